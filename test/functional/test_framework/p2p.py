"""The node's version-1 message framing and a blocking peer connection.

A frame is the 4-byte network magic, the message type NUL-padded to 12 bytes,
the payload length (little-endian 32 bits), the first 4 bytes of the payload's
double SHA-256 and the payload.
"""
import io
import random
import socket
import struct
import time

from .messages import deser_compact_size, hash256, ser_string

REGTEST_MAGIC = bytes.fromhex("a1c0debf")
HEADER_SIZE = 24
MAX_PROTOCOL_MESSAGE_LENGTH = 4_000_000
P2P_PROTOCOL_VERSION = 70016
NODE_NETWORK = 1
NODE_WITNESS = 1 << 3


class FrameError(ValueError):
    pass


def build_frame(msg_type, payload, magic=REGTEST_MAGIC):
    raw_type = msg_type.encode("ascii")
    if len(raw_type) > 12:
        raise ValueError("message type longer than 12 bytes")
    return magic + raw_type.ljust(12, b"\x00") + struct.pack("<I", len(payload)) + hash256(payload)[:4] + payload


def parse_frame(buffer, magic=REGTEST_MAGIC):
    """(type, payload, bytes used) of the first complete frame, or None while it is incomplete."""
    if len(buffer) < HEADER_SIZE:
        return None
    if buffer[:4] != magic:
        raise FrameError(f"wrong magic {buffer[:4].hex()}")
    raw_type = buffer[4:16]
    name, _, padding = raw_type.partition(b"\x00")
    if padding.strip(b"\x00") or not all(0x20 <= c <= 0x7E for c in name):
        raise FrameError(f"malformed message type {raw_type!r}")
    length = struct.unpack("<I", buffer[16:20])[0]
    if length > MAX_PROTOCOL_MESSAGE_LENGTH:
        raise FrameError(f"payload of {length} bytes is too long")
    if len(buffer) < HEADER_SIZE + length:
        return None
    payload = bytes(buffer[HEADER_SIZE:HEADER_SIZE + length])
    if hash256(payload)[:4] != buffer[20:24]:
        raise FrameError("checksum mismatch")
    return name.decode("ascii"), payload, HEADER_SIZE + length


def parse_inv(payload):
    """The (type, hash hex) entries of an "inv", "getdata" or "notfound" payload."""
    f = io.BytesIO(payload)
    entries = []
    for _ in range(deser_compact_size(f)):
        kind = struct.unpack("<I", f.read(4))[0]
        entries.append((kind, f.read(32)[::-1].hex()))
    return entries


def ser_net_address(services, host="127.0.0.1", port=0):
    """The 26-byte address of a version message: services, IPv4-mapped IPv6 address, big-endian port."""
    return struct.pack("<Q", services) + b"\x00" * 10 + b"\xff\xff" + socket.inet_aton(host) + struct.pack(">H", port)


def version_payload(start_height=0, services=NODE_NETWORK | NODE_WITNESS, relay=True, nonce=None,
                    version=P2P_PROTOCOL_VERSION, end=None):
    """A version message; `end` cuts it after "receiver" or "sender" (the optional fields start after the receiver)."""
    head = struct.pack("<iQq", version, services, int(time.time())) + ser_net_address(0)
    if end == "receiver":
        return head
    head += ser_net_address(services)
    if end == "sender":
        return head
    return (head + struct.pack("<Q", random.getrandbits(64) if nonce is None else nonce)
            + ser_string(b"/quenta-functional-test:0.1/") + struct.pack("<i?", start_height, relay))


class P2PConnection:
    """One outbound connection to a node on loopback; reads and writes whole frames, blocking with a deadline."""

    def __init__(self, port, host="127.0.0.1", magic=REGTEST_MAGIC, timeout=30):
        if host not in ("127.0.0.1", "::1"):
            raise ValueError("tests connect to loopback only")
        self.magic = magic
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = bytearray()

    @classmethod
    def from_socket(cls, sock, magic=REGTEST_MAGIC, timeout=30):
        """A connection over a socket set up elsewhere (a proxy's stream, for instance)."""
        conn = cls.__new__(cls)
        conn.magic = magic
        conn.timeout = timeout
        conn.sock = sock
        conn.buffer = bytearray()
        return conn

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_message(self, msg_type, payload=b""):
        self.sock.sendall(build_frame(msg_type, payload, self.magic))

    def send_raw(self, data):
        self.sock.sendall(data)

    def wait_for_disconnect(self, timeout=None):
        """Reads until the node closes the connection; fails when it is still open after the timeout."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("the node kept the connection open")
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                return
            except socket.timeout:
                continue
            if not data:
                return
            self.buffer += data

    def messages_until_quiet(self, quiet=0.5):
        """Every complete message the node sends until it stays silent for `quiet` seconds: (type, payload) pairs."""
        received = []
        while True:
            frame = parse_frame(self.buffer, self.magic)
            if frame is not None:
                del self.buffer[:frame[2]]
                received.append((frame[0], frame[1]))
                continue
            self.sock.settimeout(quiet)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return received
            if not data:
                return received
            self.buffer += data

    def receive_message(self):
        deadline = time.monotonic() + self.timeout
        while True:
            frame = parse_frame(self.buffer, self.magic)
            if frame is not None:
                del self.buffer[:frame[2]]
                return frame[0], frame[1]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no complete message in time")
            self.sock.settimeout(remaining)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("peer closed the connection")
            self.buffer += data

    def wait_for_message(self, msg_type):
        """Answers pings while waiting; returns the payload of the first message of that type."""
        while True:
            name, payload = self.receive_message()
            if name == "ping":
                self.send_message("pong", payload)
            if name == msg_type:
                return payload

    def handshake(self, start_height=0, version=P2P_PROTOCOL_VERSION):
        """Sends version, then verack once the node's version came; returns the node's version payload."""
        self.send_message("version", version_payload(start_height, version=version))
        theirs = self.wait_for_message("version")
        self.send_message("wtxidrelay")
        self.send_message("sendaddrv2")
        self.send_message("verack")
        self.wait_for_message("verack")
        return theirs

    def ping(self):
        nonce = random.getrandbits(64)
        self.send_message("ping", struct.pack("<Q", nonce))
        while self.wait_for_message("pong") != struct.pack("<Q", nonce):
            pass

