"""Basic compact block filters computed independently of the node: SipHash-2-4,
Golomb-Rice coding, the basic filter of a block from the scripts it pays to and
spends, and the chain of filter headers; and readers of the node's block files
(written unobfuscated, -blocksxor=0) and filter files."""
import io
import os
import struct

from test_framework.messages import CBlock, deser_compact_size, hash256, ser_compact_size

BASIC_FILTER_P = 19
BASIC_FILTER_M = 784931
MASK64 = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK64


def siphash24(k0, k1, data):
    v0 = k0 ^ 0x736f6d6570736575
    v1 = k1 ^ 0x646f72616e646f6d
    v2 = k0 ^ 0x6c7967656e657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(count):
        nonlocal v0, v1, v2, v3
        for _ in range(count):
            v0 = (v0 + v1) & MASK64
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & MASK64
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK64
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK64
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)

    tail = len(data) % 8
    padded = data[:len(data) - tail] + data[len(data) - tail:] + bytes(7 - tail) + bytes([len(data) & 0xff])
    for i in range(0, len(padded), 8):
        m = struct.unpack("<Q", padded[i:i + 8])[0]
        v3 ^= m
        rounds(2)
        v0 ^= m
    v2 ^= 0xff
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


def gcs_encode(elements, k0, k1, p=BASIC_FILTER_P, m=BASIC_FILTER_M):
    """The encoded Golomb-coded set of the distinct byte strings `elements`: CompactSize N, then the bits."""
    f = len(elements) * m
    values = sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)
    bits = []
    last = 0
    for value in values:
        delta = value - last
        last = value
        bits.extend([1] * (delta >> p) + [0])
        bits.extend((delta >> (p - 1 - i)) & 1 for i in range(p))
    bits.extend([0] * (-len(bits) % 8))
    data = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return ser_compact_size(len(elements)) + data


def basic_filter(block_hash, output_scripts, spent_scripts):
    """The basic filter of a block (hash in internal byte order): non-empty output scripts other than
    OP_RETURN ones, and non-empty spent scripts."""
    elements = {s for s in output_scripts if s and s[0] != 0x6a} | {s for s in spent_scripts if s}
    k0, k1 = struct.unpack("<QQ", block_hash[:16])
    return gcs_encode(elements, k0, k1)


def filter_header(encoded_filter, prev_header):
    return hash256(hash256(encoded_filter) + prev_header)


def read_block_files(blocks_dir):
    """Every block stored in the block files, by hash in internal byte order."""
    blocks = {}
    names = sorted(n for n in os.listdir(blocks_dir) if n.startswith("blk") and n.endswith(".dat"))
    for name in names:
        with open(os.path.join(blocks_dir, name), "rb") as f:
            data = f.read()
        pos = 0
        while pos + 8 <= len(data) and data[pos:pos + 4] != bytes(4):
            size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
            raw = data[pos + 8:pos + 8 + size]
            block = CBlock.deserialize(io.BytesIO(raw))
            blocks[bytes.fromhex(block.hash_hex())[::-1]] = block
            pos += 8 + size
    return blocks


def read_filter_files(index_dir):
    """The records at the start of each filter file, up to the first that does not parse, as (block hash, filter) pairs."""
    records = []
    names = sorted(n for n in os.listdir(index_dir) if n.startswith("fltr") and n.endswith(".dat"))
    for name in names:
        with open(os.path.join(index_dir, name), "rb") as f:
            data = f.read()
        stream = io.BytesIO(data)
        while True:
            start = stream.tell()
            block_hash = stream.read(32)
            if len(block_hash) < 32 or block_hash == bytes(32):
                break
            try:
                size = deser_compact_size(stream)
            except Exception:
                break
            encoded = stream.read(size)
            if len(encoded) < size:
                stream.seek(start)
                break
            records.append((block_hash, encoded))
    return records
