"""A scripted Tor control port on 127.0.0.1 for the onion service tests.

It answers PROTOCOLINFO, AUTHCHALLENGE, AUTHENTICATE, GETINFO
net/listeners/socks and ADD_ONION the way a Tor daemon does, checks the
authentication it is given (none, a hex password, or the SAFECOOKIE exchange
with the protocol's published key strings), and records every command line
with the connection it came on.
"""
import base64
import hashlib
import hmac
import os
import socket
import threading
import time

SERVER_KEY = b"Tor safe cookie authentication server-to-controller hash"
CLIENT_KEY = b"Tor safe cookie authentication controller-to-server hash"


def onion_v3_address(seed):
    """The service id of a version 3 onion service: base32 of key, checksum and version."""
    pubkey = hashlib.sha256(bytes([seed])).digest()
    version = b"\x03"
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + version).digest()[:2]
    return base64.b32encode(pubkey + checksum + version).decode().lower()


class TorControlPort:
    def __init__(self, methods="NULL", cookie_file=None, password=None, cookie=None, listeners=None,
                 add_onion_codes=(), bad_server_hash=False, seed=1):
        self.methods = methods
        self.cookie_file = cookie_file
        self.password = password
        self.cookie = cookie
        self.listeners = listeners
        self.add_onion_codes = list(add_onion_codes)
        self.bad_server_hash = bad_server_hash
        self.service_id = onion_v3_address(seed)
        self.private_key = "ED25519-V3:" + base64.b64encode(hashlib.sha512(bytes([seed])).digest()).decode()
        self.commands = []
        self.connections = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def close(self):
        self.stopping = True
        # Shutting the listener down wakes the blocked accept; closing alone would leave it listening.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.drop_connections()

    def drop_connections(self):
        with self.lock:
            for conn in self.connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
            self.connections = []

    def commands_starting(self, prefix):
        with self.lock:
            return [c for c in self.commands if c.startswith(prefix)]

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        state = {}
        buffer = b""
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buffer += data
                while b"\r\n" in buffer:
                    line, buffer = buffer.split(b"\r\n", 1)
                    text = line.decode("latin-1")
                    with self.lock:
                        self.commands.append(text)
                    reply = self._answer(text, state)
                    if reply:
                        conn.sendall(reply.encode("latin-1"))
        except OSError:
            return

    def _answer(self, command, state):
        verb, _, rest = command.partition(" ")
        if verb == "PROTOCOLINFO":
            cookie = f' COOKIEFILE="{self.cookie_file}"' if self.cookie_file is not None else ""
            return (f"250-PROTOCOLINFO 1\r\n250-AUTH METHODS={self.methods}{cookie}\r\n"
                    f'250-VERSION Tor="0.4.8.9"\r\n250 OK\r\n')
        if verb == "AUTHCHALLENGE":
            client_nonce = bytes.fromhex(rest.split(" ")[1])
            server_nonce = os.urandom(32)
            cookie = self.cookie[:32]
            server_hash = hmac.new(SERVER_KEY, cookie + client_nonce + server_nonce, hashlib.sha256).digest()
            if self.bad_server_hash:
                server_hash = bytes([server_hash[0] ^ 1]) + server_hash[1:]
            state["client_hash"] = hmac.new(CLIENT_KEY, cookie + client_nonce + server_nonce, hashlib.sha256).hexdigest()
            return f"250 AUTHCHALLENGE SERVERHASH={server_hash.hex().upper()} SERVERNONCE={server_nonce.hex().upper()}\r\n"
        if verb == "AUTHENTICATE":
            if "client_hash" in state:
                ok = rest == state["client_hash"]
            elif self.password is not None:
                ok = rest == self.password.encode("latin-1").hex()
            else:
                ok = rest == "" and "NULL" in self.methods.split(",")
            state["authenticated"] = ok
            return "250 OK\r\n" if ok else "515 Authentication failed: Password did not match\r\n"
        if not state.get("authenticated"):
            return "514 Authentication required.\r\n"
        if verb == "GETINFO":
            if self.listeners is None:
                return "552 Unrecognized key\r\n"
            return f"250-net/listeners/socks={self.listeners}\r\n250 OK\r\n"
        if verb == "ADD_ONION":
            code = self.add_onion_codes.pop(0) if self.add_onion_codes else 250
            if code != 250:
                return f"{code} Failure\r\n"
            key_line = f"250-PrivateKey={self.private_key}\r\n" if rest.startswith("NEW:") else ""
            return f"250-ServiceID={self.service_id}\r\n{key_line}250 OK\r\n"
        return "510 Unrecognized command\r\n"

    def wait_for_command(self, prefix, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.commands_starting(prefix)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"no {count} command(s) starting with {prefix!r}: {self.commands}")
