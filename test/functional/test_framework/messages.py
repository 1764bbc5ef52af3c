"""Serialization of the wire types the tests build and read.

Little-endian integers, compact sizes, transactions with and without witness
data, block headers and blocks, the same bytes the node writes.
"""
import hashlib
import io
import struct

MAX_SIZE = 0x02000000
COIN = 100_000_000
WITNESS_SCALE_FACTOR = 4


def sha256(data):
    return hashlib.sha256(data).digest()


def hash256(data):
    return sha256(sha256(data))


def ser_compact_size(n):
    if n < 253:
        return struct.pack("<B", n)
    if n < 0x10000:
        return struct.pack("<BH", 253, n)
    if n < 0x100000000:
        return struct.pack("<BI", 254, n)
    return struct.pack("<BQ", 255, n)


def _read_exact(f, n):
    data = f.read(n)
    if len(data) != n:
        raise ValueError("unexpected end of data")
    return data


def deser_compact_size(f):
    n = _read_exact(f, 1)[0]
    if n == 253:
        n, minimum = struct.unpack("<H", _read_exact(f, 2))[0], 253
    elif n == 254:
        n, minimum = struct.unpack("<I", _read_exact(f, 4))[0], 0x10000
    elif n == 255:
        n, minimum = struct.unpack("<Q", _read_exact(f, 8))[0], 0x100000000
    else:
        return n
    if n < minimum:
        raise ValueError("non-canonical compact size")
    if n > MAX_SIZE:
        raise ValueError("compact size too large")
    return n


def ser_string(data):
    return ser_compact_size(len(data)) + data


def deser_string(f):
    return _read_exact(f, deser_compact_size(f))


def ser_uint256(value):
    return value.to_bytes(32, "little")


def deser_uint256(f):
    return int.from_bytes(_read_exact(f, 32), "little")


def uint256_from_hex(text):
    """A hash in display order (most significant byte first) as an integer."""
    return int(text, 16)


def hex_from_uint256(value):
    return f"{value:064x}"


class COutPoint:
    def __init__(self, txid=0, n=0):
        self.txid = txid
        self.n = n

    def serialize(self):
        return ser_uint256(self.txid) + struct.pack("<I", self.n)

    @classmethod
    def deserialize(cls, f):
        return cls(deser_uint256(f), struct.unpack("<I", _read_exact(f, 4))[0])


class CTxIn:
    def __init__(self, prevout=None, script_sig=b"", sequence=0xFFFFFFFF):
        self.prevout = prevout or COutPoint()
        self.script_sig = script_sig
        self.sequence = sequence
        self.witness = []

    def serialize(self):
        return self.prevout.serialize() + ser_string(self.script_sig) + struct.pack("<I", self.sequence)

    @classmethod
    def deserialize(cls, f):
        prevout = COutPoint.deserialize(f)
        script_sig = deser_string(f)
        return cls(prevout, script_sig, struct.unpack("<I", _read_exact(f, 4))[0])


class CTxOut:
    def __init__(self, value=0, script_pubkey=b""):
        self.value = value
        self.script_pubkey = script_pubkey

    def serialize(self):
        return struct.pack("<q", self.value) + ser_string(self.script_pubkey)

    @classmethod
    def deserialize(cls, f):
        value = struct.unpack("<q", _read_exact(f, 8))[0]
        return cls(value, deser_string(f))


class CTransaction:
    def __init__(self, version=2, vin=None, vout=None, locktime=0):
        self.version = version
        self.vin = vin or []
        self.vout = vout or []
        self.locktime = locktime

    def has_witness(self):
        return any(txin.witness for txin in self.vin)

    def serialize(self, with_witness=True):
        witness = with_witness and self.has_witness()
        out = struct.pack("<I", self.version)
        if witness:
            out += b"\x00\x01"
        out += ser_compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
        out += ser_compact_size(len(self.vout)) + b"".join(o.serialize() for o in self.vout)
        if witness:
            for txin in self.vin:
                out += ser_compact_size(len(txin.witness)) + b"".join(ser_string(e) for e in txin.witness)
        return out + struct.pack("<I", self.locktime)

    @classmethod
    def deserialize(cls, f):
        tx = cls(struct.unpack("<I", _read_exact(f, 4))[0])
        count = deser_compact_size(f)
        flags = 0
        if count == 0:
            # Either no inputs at all or the witness marker followed by its flag byte.
            flags = _read_exact(f, 1)[0]
            if flags != 0:
                count = deser_compact_size(f)
        tx.vin = [CTxIn.deserialize(f) for _ in range(count)]
        if flags == 0 or tx.vin:
            tx.vout = [CTxOut.deserialize(f) for _ in range(deser_compact_size(f))]
        if flags & 1:
            for txin in tx.vin:
                txin.witness = [deser_string(f) for _ in range(deser_compact_size(f))]
            if not tx.has_witness():
                raise ValueError("superfluous witness record")
        elif flags:
            raise ValueError("unknown transaction optional data")
        tx.locktime = struct.unpack("<I", _read_exact(f, 4))[0]
        return tx

    @classmethod
    def from_hex(cls, text):
        return from_bytes(cls, bytes.fromhex(text))

    def txid_hex(self):
        return hash256(self.serialize(with_witness=False))[::-1].hex()

    def wtxid_hex(self):
        return hash256(self.serialize())[::-1].hex()

    def vsize(self):
        weight = len(self.serialize(False)) * (WITNESS_SCALE_FACTOR - 1) + len(self.serialize())
        return (weight + WITNESS_SCALE_FACTOR - 1) // WITNESS_SCALE_FACTOR


class CBlockHeader:
    SIZE = 80

    def __init__(self, version=0, prev_block=0, merkle_root=0, time=0, bits=0, nonce=0):
        self.version = version
        self.prev_block = prev_block
        self.merkle_root = merkle_root
        self.time = time
        self.bits = bits
        self.nonce = nonce

    def serialize(self):
        return (struct.pack("<i", self.version) + ser_uint256(self.prev_block) + ser_uint256(self.merkle_root)
                + struct.pack("<III", self.time, self.bits, self.nonce))

    @classmethod
    def deserialize(cls, f):
        version = struct.unpack("<i", _read_exact(f, 4))[0]
        prev_block, merkle_root = deser_uint256(f), deser_uint256(f)
        return cls(version, prev_block, merkle_root, *struct.unpack("<III", _read_exact(f, 12)))

    def hash_hex(self):
        """The block hash (double SHA-256 of the header) in display order."""
        return hash256(self.serialize())[::-1].hex()


class CBlock(CBlockHeader):
    def __init__(self, header=None, vtx=None):
        header = header or CBlockHeader()
        super().__init__(header.version, header.prev_block, header.merkle_root, header.time, header.bits, header.nonce)
        self.vtx = vtx or []

    def serialize(self, with_witness=True):
        return (super().serialize() + ser_compact_size(len(self.vtx))
                + b"".join(tx.serialize(with_witness) for tx in self.vtx))

    def header_bytes(self):
        return CBlockHeader.serialize(self)

    def hash_hex(self):
        return hash256(self.header_bytes())[::-1].hex()

    @classmethod
    def deserialize(cls, f):
        header = CBlockHeader.deserialize(f)
        return cls(header, [CTransaction.deserialize(f) for _ in range(deser_compact_size(f))])


def from_bytes(cls, data):
    """Decodes one whole object; trailing bytes are an error, as for the node."""
    f = io.BytesIO(data)
    obj = cls.deserialize(f)
    if f.read(1):
        raise ValueError("trailing bytes after " + cls.__name__)
    return obj
