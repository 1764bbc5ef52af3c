#!/usr/bin/env python3
"""peers.dat at start-up: created on the first start, loaded when valid, a corrupt file stops
start-up untouched, a file of a newer format is kept as peers.dat.bak and replaced."""
import hashlib
import os
import struct
import sys

from test_framework.p2p import REGTEST_MAGIC
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal


def hash256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def ipv4_record(ip, port, origin, seen):
    """One entry in the BIP155 disk form: version word, time, services, address, port, origin, success, attempts."""
    record = struct.pack("<II", 0x20035B60, seen) + b"\x01"
    record += b"\x01\x04" + bytes(int(x) for x in ip.split(".")) + struct.pack(">H", port)
    record += b"\x01\x04" + bytes(int(x) for x in origin.split("."))
    return record + struct.pack("<qi", 0, 0)


def peers_file(entries, *, fmt=4, compat=36, magic=REGTEST_MAGIC):
    """A peers.dat of new entries. Its bucket count is 1023, so the node places every entry from its origin."""
    body = bytes([fmt, compat]) + b"\x01" * 32 + struct.pack("<iii", len(entries), 0, 1023 ^ (1 << 30))
    body += b"".join(entries)
    for bucket in range(1023):
        body += struct.pack("<i", 1) + struct.pack("<i", bucket % len(entries)) if bucket < len(entries) else struct.pack("<i", 0)
    body += bytes(32)
    data = magic + body
    return data + hash256(data)


class AddrmanFileTest(QuentaTestFramework):
    def run_test(self):
        node = self.nodes[0]
        peers_dat = os.path.join(node.chain_dir, "peers.dat")

        print("A first start creates peers.dat")
        assert os.path.exists(peers_dat)
        node.assert_debug_log(["Creating peers.dat because the file was not found"])
        assert_equal(node.stop(), 0)
        with open(peers_dat, "rb") as f:
            created = f.read()
        assert_equal(created[:4], REGTEST_MAGIC)
        assert_equal(created[4:6], b"\x04\x24")

        print("A peers.dat written here loads, its entries placed from their origin")
        seen = node.mocktime - 3600
        entries = [ipv4_record(f"{12 + i}.{i}.1.1", 8333, f"250.{i}.1.1", seen) for i in range(5)]
        good = peers_file(entries)
        self.write(peers_dat, good)
        node.start()
        node.assert_debug_log(["Loaded 5 addresses from peers.dat"])
        assert_equal(node.stop(), 0)

        print("Corrupt files stop start-up and stay untouched")
        corrupt = {
            "foreign magic": (peers_file(entries, magic=bytes.fromhex("a1c02611")), "Invalid network magic number"),
            "flipped checksum": (good[:-1] + bytes([good[-1] ^ 1]), "Checksum mismatch, data corrupted"),
            "truncated": (good[:len(good) // 2], "AutoFile::read: end of file"),
        }
        for name, (data, reason) in corrupt.items():
            print(f"  {name}")
            self.write(peers_dat, data)
            node.start(wait=False)
            assert_equal(node.wait_for_exit(), 1)
            _, stderr = node.read_output()
            assert f"Invalid or corrupt peers.dat ({reason}" in stderr, stderr
            assert "you can move the file (" in stderr, stderr
            with open(peers_dat, "rb") as f:
                assert_equal(f.read(), data)

        print("A newer format is backed up and replaced")
        newer = peers_file(entries, fmt=9, compat=37)
        self.write(peers_dat + ".bak", b"an older backup")
        self.write(peers_dat, newer)
        node.start()
        node.assert_debug_log(["Creating new peers.dat because the file version was not compatible",
                               "Original backed up to peers.dat.bak"])
        with open(peers_dat + ".bak", "rb") as f:
            assert_equal(f.read(), newer)
        assert_equal(node.stop(), 0)
        with open(peers_dat, "rb") as f:
            assert_equal(f.read()[4:6], b"\x04\x24")

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    sys.exit(AddrmanFileTest().main())
