"""A scripted encrypted-transport (BIP324) peer in pure Python.

Enough of the cryptography to play the initiator against a node: the
ElligatorSwift decoding of the node's public key, the x-only ECDH over
secp256k1, HKDF-SHA256, the rekeying ChaCha20 length cipher and the
ChaCha20-Poly1305 packet cipher. Our own public key is a published test
vector's (private key, encoding) pair, so no encoding step is needed here.
Only small amounts of data are meant to pass: everything is plain integers.
"""
import csv
import hashlib
import hmac
import os
import struct

from .p2p import REGTEST_MAGIC, P2PConnection

VECTORS_DIR = os.environ.get("QUENTA_VECTORS_DIR",
                             os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "shared", "vectors"))

P = 2**256 - 2**32 - 977
SALT_PREFIX = b"quenta_v2_shared_secret"
REKEY_INTERVAL = 224
TERMINATOR_LEN = 16
EXPANSION = 20
SHORT_IDS = {"addr": 1, "block": 2, "getdata": 11, "headers": 13, "inv": 14, "ping": 18, "pong": 19, "tx": 21}


def _sqrt(a):
    r = pow(a, (P + 1) // 4, P)
    return r if r * r % P == a % P else None


def _inv(a):
    return pow(a, P - 2, P)


MINUS_3_SQRT = _sqrt(P - 3)


def _on_curve_x(x):
    return _sqrt((x * x * x + 7) % P) is not None


def ellswift_decode(encoding):
    """The X coordinate a 64-byte ElligatorSwift encoding stands for."""
    u = int.from_bytes(encoding[:32], "big") % P
    t = int.from_bytes(encoding[32:], "big") % P
    if u == 0:
        u = 1
    if t == 0:
        t = 1
    if (u * u * u + t * t + 7) % P == 0:
        t = 2 * t % P
    X = (u * u * u + 7 - t * t) * _inv(2 * t) % P
    Y = (X + t) * _inv(MINUS_3_SQRT * u) % P
    for x in ((u + 4 * Y * Y) % P, (-X * _inv(Y) - u) * _inv(2) % P, (X * _inv(Y) - u) * _inv(2) % P):
        if _on_curve_x(x):
            return x
    raise AssertionError("every encoding decodes")


def _point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if (a[1] + b[1]) % P == 0:
            return None
        lam = 3 * a[0] * a[0] * _inv(2 * a[1]) % P
    else:
        lam = (b[1] - a[1]) * _inv(b[0] - a[0]) % P
    x = (lam * lam - a[0] - b[0]) % P
    return x, (lam * (a[0] - x) - a[1]) % P


def x_only_mul(x, scalar):
    """X coordinate of scalar times a point with X coordinate x (either Y gives the same X)."""
    point, result = (x, _sqrt((x * x * x + 7) % P)), None
    while scalar:
        if scalar & 1:
            result = _point_add(result, point)
        point = _point_add(point, point)
        scalar >>= 1
    return result[0]


def tagged_hash(tag, data):
    tag_hash = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(tag_hash + tag_hash + data).digest()


def shared_secret(priv, ours, theirs, initiating):
    x = x_only_mul(ellswift_decode(theirs), int.from_bytes(priv, "big"))
    ell_a, ell_b = (ours, theirs) if initiating else (theirs, ours)
    return tagged_hash("bip324_ellswift_xonly_ecdh", ell_a + ell_b + x.to_bytes(32, "big"))


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF


def chacha20_block(key, nonce, counter):
    state = list(struct.unpack("<4I", b"expand 32-byte k") + struct.unpack("<8I", key)
                 + (counter,) + struct.unpack("<3I", nonce))
    x = state[:]
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            x[a] = (x[a] + x[b]) & 0xFFFFFFFF; x[d] = _rotl(x[d] ^ x[a], 16)
            x[c] = (x[c] + x[d]) & 0xFFFFFFFF; x[b] = _rotl(x[b] ^ x[c], 12)
            x[a] = (x[a] + x[b]) & 0xFFFFFFFF; x[d] = _rotl(x[d] ^ x[a], 8)
            x[c] = (x[c] + x[d]) & 0xFFFFFFFF; x[b] = _rotl(x[b] ^ x[c], 7)
    return struct.pack("<16I", *((x[i] + state[i]) & 0xFFFFFFFF for i in range(16)))


def _keystream(key, nonce, length, counter):
    out = b""
    while len(out) < length:
        out += chacha20_block(key, nonce, counter)
        counter += 1
    return out[:length]


def _xor(data, stream):
    return bytes(a ^ b for a, b in zip(data, stream))


def poly1305(key, data):
    r = int.from_bytes(key[:16], "little") & 0x0ffffffc0ffffffc0ffffffc0fffffff
    s = int.from_bytes(key[16:], "little")
    acc = 0
    for i in range(0, len(data), 16):
        acc = (acc + int.from_bytes(data[i:i + 16] + b"\x01", "little")) * r % (2**130 - 5)
    return ((acc + s) % 2**128).to_bytes(16, "little")


def _pad16(data):
    return b"\x00" * (-len(data) % 16)


class LengthCipher:
    """The rekeying ChaCha20 of the 3-byte length fields."""

    def __init__(self, key):
        self.key, self.chunks, self.rekeys, self.stream, self.block = key, 0, 0, b"", 0

    def _take(self, n):
        while len(self.stream) < n:
            self.stream += chacha20_block(self.key, struct.pack("<IQ", 0, self.rekeys), self.block)
            self.block += 1
        out, self.stream = self.stream[:n], self.stream[n:]
        return out

    def crypt(self, chunk):
        out = _xor(chunk, self._take(len(chunk)))
        self.chunks += 1
        if self.chunks == REKEY_INTERVAL:
            self.key, self.chunks, self.stream, self.block = self._take(32), 0, b"", 0
            self.rekeys += 1
        return out


class PacketCipher:
    """ChaCha20-Poly1305 with packet-counter nonces (the scripts here never reach a rekey)."""

    def __init__(self, key):
        self.key, self.packets = key, 0

    def _nonce(self):
        assert self.packets < REKEY_INTERVAL
        return struct.pack("<IQ", self.packets, 0)

    def seal(self, plain, aad):
        nonce = self._nonce()
        self.packets += 1
        cipher = _xor(plain, _keystream(self.key, nonce, len(plain), 1))
        mac_key = chacha20_block(self.key, nonce, 0)[:32]
        mac_data = aad + _pad16(aad) + cipher + _pad16(cipher) + struct.pack("<QQ", len(aad), len(cipher))
        return cipher + poly1305(mac_key, mac_data)

    def open(self, sealed, aad):
        nonce = self._nonce()
        self.packets += 1
        cipher, tag = sealed[:-16], sealed[-16:]
        mac_key = chacha20_block(self.key, nonce, 0)[:32]
        mac_data = aad + _pad16(aad) + cipher + _pad16(cipher) + struct.pack("<QQ", len(aad), len(cipher))
        if not hmac.compare_digest(poly1305(mac_key, mac_data), tag):
            return None
        return _xor(cipher, _keystream(self.key, nonce, len(cipher), 1))


def _hkdf_expand(prk, info):
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def vector_key_pair():
    """A (private key, ElligatorSwift encoding) pair from the published packet vectors."""
    with open(os.path.join(VECTORS_DIR, "bip324_packet_encoding.csv"), encoding="utf-8") as f:
        row = next(csv.DictReader(f))
    return bytes.fromhex(row["in_priv_ours"]), bytes.fromhex(row["in_ellswift_ours"]), row


class V2Initiator(P2PConnection):
    """An encrypted connection we open to a node; every method blocks with the connection's timeout."""

    def __init__(self, port, magic=REGTEST_MAGIC, timeout=30):
        super().__init__(port, magic=magic, timeout=timeout)
        self.priv, self.ours, _ = vector_key_pair()

    def _read(self, n):
        while len(self.buffer) < n:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the node closed the connection")
            self.buffer += data
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def send_key(self, garbage=b""):
        self.garbage = garbage
        self.sock.sendall(self.ours + garbage)

    def derive(self):
        """Reads the node's key and sets up the ciphers."""
        theirs = self._read(64)
        secret = shared_secret(self.priv, self.ours, theirs, True)
        prk = hmac.new(SALT_PREFIX + self.magic, secret, hashlib.sha256).digest()
        self.send_length = LengthCipher(_hkdf_expand(prk, b"initiator_L"))
        self.send_packet = PacketCipher(_hkdf_expand(prk, b"initiator_P"))
        self.recv_length = LengthCipher(_hkdf_expand(prk, b"responder_L"))
        self.recv_packet = PacketCipher(_hkdf_expand(prk, b"responder_P"))
        terminators = _hkdf_expand(prk, b"garbage_terminators")
        self.send_terminator, self.recv_terminator = terminators[:16], terminators[16:]
        self.session_id = _hkdf_expand(prk, b"session_id")

    def packet(self, contents, aad=b"", ignore=False, length=None):
        """A packet; `length` overrides the announced contents length."""
        announced = len(contents) if length is None else length
        header = b"\x80" if ignore else b"\x00"
        return (self.send_length.crypt(announced.to_bytes(3, "little"))
                + self.send_packet.seal(header + contents, aad))

    def finish_handshake(self):
        """Sends our terminator and version packet, reads the node's garbage and version packet."""
        self.sock.sendall(self.send_terminator + self.packet(b"", self.garbage))
        garbage = b""
        while not garbage.endswith(self.recv_terminator):
            garbage += self._read(1)
            assert len(garbage) <= 4095 + TERMINATOR_LEN
        assert self.receive_contents(garbage[:-TERMINATOR_LEN]) == b""

    def receive_contents(self, aad=b""):
        length = int.from_bytes(self.recv_length.crypt(self._read(3)), "little")
        plain = self.recv_packet.open(self._read(length + 17), aad)
        assert plain is not None, "the node's packet failed authentication"
        return plain[1:]

    def send_message(self, msg_type, payload=b""):
        if msg_type in SHORT_IDS:
            contents = bytes([SHORT_IDS[msg_type]]) + payload
        else:
            contents = b"\x00" + msg_type.encode().ljust(12, b"\x00") + payload
        self.sock.sendall(self.packet(contents))

    def receive_message(self):
        contents = self.receive_contents()
        if contents[0] == 0:
            return contents[1:13].rstrip(b"\x00").decode(), contents[13:]
        names = {v: k for k, v in SHORT_IDS.items()}
        return names.get(contents[0], f"short id {contents[0]}"), contents[1:]
