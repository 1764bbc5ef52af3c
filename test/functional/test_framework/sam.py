"""A scripted SAM 3.1 bridge on 127.0.0.1 for the I2P tests.

It answers HELLO, DEST GENERATE, SESSION CREATE, NAMING LOOKUP, STREAM CONNECT
and STREAM ACCEPT, records every request line, and hands set-up streams on:
a connected stream is spliced to a listener on 127.0.0.1, an accepted stream
announces a peer destination and is then given to the test as a socket.
"""
import base64
import hashlib
import queue
import socket
import threading


def i2p_b64encode(data):
    return base64.b64encode(data).decode().replace("+", "-").replace("/", "~")


def make_private_key(seed, cert_len=7):
    """A key as a bridge hands it out: a 387-byte destination head with its certificate, then private parts."""
    head = bytes((seed * 131 + i * 7) & 0xFF for i in range(385))
    return head + cert_len.to_bytes(2, "big") + bytes([seed]) * cert_len + bytes((seed + i * 3) & 0xFF for i in range(64))


def destination_of(key):
    cert_len = int.from_bytes(key[385:387], "big")
    return key[:387 + cert_len]


def b32_address(destination):
    return base64.b32encode(hashlib.sha256(destination).digest()).decode().lower().rstrip("=") + ".b32.i2p"


def _relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    threading.Thread(target=pump, args=(a, b), daemon=True).start()
    threading.Thread(target=pump, args=(b, a), daemon=True).start()


class SamBridge:
    def __init__(self, key, peer_key, splice_port=None, connect_result="OK"):
        self.key = key
        self.connect_result = connect_result
        self.peer_key = peer_key
        self.splice_port = splice_port
        self.requests = []
        self.accepted = queue.Queue()
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def close(self):
        self.stopping = True
        self.listener.close()

    def requests_starting(self, prefix):
        with self.lock:
            return [r for r in self.requests if r.startswith(prefix)]

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        reader = conn.makefile("rb")
        try:
            for raw in reader:
                line = raw.decode().rstrip("\n")
                with self.lock:
                    self.requests.append(line)
                words = dict(w.split("=", 1) for w in line.split(" ") if "=" in w)
                if line.startswith("HELLO VERSION"):
                    conn.sendall(b"HELLO REPLY RESULT=OK VERSION=3.1\n")
                elif line.startswith("DEST GENERATE"):
                    conn.sendall(f"DEST REPLY PUB=x PRIV={i2p_b64encode(self.key)}\n".encode())
                elif line.startswith("SESSION CREATE"):
                    transient = f" DESTINATION={i2p_b64encode(self.key)}" if words.get("DESTINATION") == "TRANSIENT" else ""
                    conn.sendall(f"SESSION STATUS RESULT=OK{transient}\n".encode())
                elif line.startswith("NAMING LOOKUP"):
                    conn.sendall(f"NAMING REPLY RESULT=OK NAME={words['NAME']} VALUE={i2p_b64encode(destination_of(self.peer_key))}\n".encode())
                elif line.startswith("STREAM CONNECT"):
                    conn.sendall(f"STREAM STATUS RESULT={self.connect_result}\n".encode())
                    if self.connect_result != "OK":
                        continue
                    target = socket.create_connection(("127.0.0.1", self.splice_port))
                    _relay(conn, target)
                    return
                elif line.startswith("STREAM ACCEPT"):
                    conn.sendall(b"STREAM STATUS RESULT=OK\n")
                    # One peer for the first accept; later accepts wait for a peer that never comes.
                    with self.lock:
                        first = len([r for r in self.requests if r.startswith("STREAM ACCEPT")]) == 1
                    if first:
                        conn.sendall(f"{i2p_b64encode(destination_of(self.peer_key))}\n".encode())
                        self.accepted.put(conn)
                    return
                else:
                    conn.sendall(b"UNKNOWN RESULT=I2P_ERROR\n")
        except OSError:
            pass
