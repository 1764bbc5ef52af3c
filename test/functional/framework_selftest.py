#!/usr/bin/env python3
"""Checks of the test framework itself, without a node: wire framing, serialization and teardown."""
import argparse
import contextlib
import io
import json
import os
import socket
import stat
import struct
import sys
import tempfile
import textwrap
import threading
import time
import unittest

from test_framework import optrue
from test_framework.messages import (CBlockHeader, CTransaction, deser_compact_size, from_bytes, hash256,
                                     ser_compact_size)
from test_framework.p2p import (REGTEST_MAGIC, FrameError, P2PConnection, build_frame, parse_frame,
                                version_payload)
from test_framework.test_framework import EXIT_FAILED, QuentaTestFramework

VECTORS_DIR = os.environ.get("QUENTA_VECTORS_DIR",
                             os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "vectors"))


class FramingTest(unittest.TestCase):
    def test_round_trip(self):
        self.assertEqual(REGTEST_MAGIC.hex(), "a1c0debf")
        for msg_type, payload in [("verack", b""), ("ping", struct.pack("<Q", 7)), ("version", version_payload()),
                                  ("sendaddrv2x1", bytes(range(256)) * 300)]:
            frame = build_frame(msg_type, payload)
            self.assertEqual(frame[:4], bytes.fromhex("a1c0debf"))
            self.assertEqual(frame[20:24], hash256(payload)[:4])
            # Every prefix is incomplete, the whole frame parses, and a following frame stays in the buffer.
            for cut in {0, 1, 23, min(24, len(frame) - 1), len(frame) - 1}:
                self.assertIsNone(parse_frame(frame[:cut]))
            self.assertEqual(parse_frame(frame + build_frame("pong", b"x")), (msg_type, payload, len(frame)))

    def test_rejects(self):
        good = build_frame("ping", b"12345678")
        cases = {
            "wrong magic": bytes.fromhex("a1c02611") + good[4:],
            "checksum": good[:20] + bytes(4) + good[24:],
            "type with a byte after its NUL": good[:8] + b"\x00x" + good[10:],
            "unprintable type": good[:4] + b"\x01" + good[5:],
            "oversized length": good[:16] + struct.pack("<I", 4_000_001) + good[20:],
        }
        for name, frame in cases.items():
            with self.subTest(name), self.assertRaises(FrameError):
                parse_frame(frame)
        with self.assertRaises(ValueError):
            build_frame("a" * 13, b"")


class ConnectionTest(unittest.TestCase):
    def test_handshake_and_ping_against_a_scripted_peer(self):
        """A peer on loopback that answers like a node, sending its frames in small pieces."""
        server = socket.create_server(("127.0.0.1", 0))
        received = []

        def peer():
            conn, _ = server.accept()
            with conn:
                buffer = bytearray()

                def receive():
                    while (frame := parse_frame(buffer)) is None:
                        buffer.extend(conn.recv(4096))
                    del buffer[:frame[2]]
                    received.append(frame[0])
                    return frame

                def send(msg_type, payload=b""):
                    data = build_frame(msg_type, payload)
                    for i in range(0, len(data), 7):
                        conn.sendall(data[i:i + 7])

                receive()  # version
                send("version", version_payload(start_height=3))
                send("ping", struct.pack("<Q", 99))
                send("verack")
                while (frame := receive())[0] != "ping":
                    pass
                send("pong", struct.pack("<Q", 1))  # a stale nonce is skipped
                send("pong", frame[1])
                receive()

        thread = threading.Thread(target=peer)
        thread.start()
        with P2PConnection(server.getsockname()[1], timeout=10) as conn:
            theirs = conn.handshake()
            self.assertEqual(struct.unpack("<i", theirs[-5:-1])[0], 3)
            conn.ping()
            conn.send_message("mempool")
        thread.join(10)
        server.close()
        self.assertEqual(received, ["version", "wtxidrelay", "sendaddrv2", "verack", "pong", "ping", "mempool"])

    def test_loopback_only(self):
        with self.assertRaises(ValueError):
            P2PConnection(1, host="192.0.2.1")


class SerializationTest(unittest.TestCase):
    def test_compact_size(self):
        for n, length in [(0, 1), (252, 1), (253, 3), (0xFFFF, 3), (0x10000, 5), (0xFFFFFFFF, 5), (0x100000000, 9)]:
            with self.subTest(n):
                encoded = ser_compact_size(n)
                self.assertEqual(len(encoded), length)
                if n <= 0x02000000:
                    self.assertEqual(deser_compact_size(io.BytesIO(encoded)), n)
        for bad in ["fdfc00", "feffff0000", "ff0000000001000000", "fe01000002", "fd01"]:
            with self.subTest(bad), self.assertRaises(ValueError):
                deser_compact_size(io.BytesIO(bytes.fromhex(bad)))

    def test_bip143_transactions_reencode(self):
        with open(os.path.join(VECTORS_DIR, "bip143_sighash.json"), encoding="utf-8") as f:
            vectors = json.load(f)
        texts = [case["unsigned_tx"] for case in vectors["sighash_cases"]]
        for case in vectors["signed_transactions"]:
            texts += [case["unsigned_tx"], case["signed_tx"]]
        self.assertGreater(len(texts), 0)
        for text in texts:
            with self.subTest(text[:32]):
                tx = CTransaction.from_hex(text)
                self.assertEqual(tx.serialize().hex(), text)
        # The signed forms carry witnesses; their txid is the stripped encoding's.
        signed = CTransaction.from_hex(vectors["signed_transactions"][0]["signed_tx"])
        unsigned = CTransaction.from_hex(vectors["signed_transactions"][0]["unsigned_tx"])
        self.assertTrue(signed.has_witness())
        self.assertNotEqual(signed.wtxid_hex(), signed.txid_hex())
        self.assertEqual(len(signed.serialize(with_witness=False)) < len(signed.serialize()), True)
        self.assertEqual(unsigned.txid_hex(), unsigned.wtxid_hex())

    def test_malformed_transactions(self):
        tx = optrue.spend([("11" * 32, 0)], [(optrue.SCRIPT_PUBKEY, 1000)])
        raw = tx.serialize()
        cases = {
            "truncated": raw[:-1],
            "trailing byte": raw + b"\x00",
            "unknown flag": raw[:4] + b"\x00\x02" + raw[6:],
            "witness flag without a witness": tx.serialize(False)[:4] + b"\x00\x01" + tx.serialize(False)[4:-4]
                                              + b"\x00" + raw[-4:],
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(ValueError):
                from_bytes(CTransaction, data)

    def test_header(self):
        header = CBlockHeader(0x20000000, 0, 0xAB, 1795448016, 0x207FFFFF, 5)
        raw = header.serialize()
        self.assertEqual(len(raw), 80)
        self.assertEqual(from_bytes(CBlockHeader, raw).serialize(), raw)
        self.assertEqual(raw[4:36], bytes(32))

    def test_op_true_coins(self):
        self.assertEqual(optrue.SCRIPT_PUBKEY.hex(),
                         "00204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260")
        self.assertEqual(optrue.ADDRESS, "rvnl1qft5p2uhsdcdc3l2ua4ap5qqfg4pjaqlp250x7us7a8qqhrxrxfsq6ngsst")
        tx = optrue.spend_to_self("ab" * 32, 3, 50_000, 1_000, count=2)
        self.assertEqual([txin.witness for txin in tx.vin], [[b"\x51"]])
        self.assertEqual([o.value for o in tx.vout], [24_500, 24_500])
        self.assertEqual(CTransaction.from_hex(tx.serialize().hex()).serialize(), tx.serialize())
        self.assertEqual(tx.vin[0].prevout.n, 3)
        self.assertEqual(tx.vin[0].prevout.txid.to_bytes(32, "big").hex(), "ab" * 32)


# A stand-in for quentad that logs one line and waits to be killed.
STUB = textwrap.dedent("""\
    #!{python}
    import os, sys, time
    datadir = next(a.split("=", 1)[1] for a in sys.argv if a.startswith("-datadir="))
    os.makedirs(os.path.join(datadir, "regtest"), exist_ok=True)
    with open(os.path.join(datadir, "regtest", "debug.log"), "w") as f:
        f.write("2026-12-17T00:00:00Z stub node started\\n")
    with open(os.path.join(datadir, "pid"), "w") as f:
        f.write(str(os.getpid()))
    time.sleep(600)
    """)


class FailingTest(QuentaTestFramework):
    def setup_nodes(self):
        self.nodes[0].start(wait=False)

    def run_test(self):
        pid_file = os.path.join(self.nodes[0].datadir, "pid")
        deadline = time.monotonic() + 30
        while not os.path.exists(pid_file) and time.monotonic() < deadline:
            time.sleep(0.01)
        raise AssertionError("deliberate failure")


class TeardownTest(unittest.TestCase):
    def test_failing_test_kills_its_nodes_and_prints_logs(self):
        with tempfile.TemporaryDirectory() as tmp:
            stub = os.path.join(tmp, "quentad")
            with open(stub, "w", encoding="utf-8") as f:
                f.write(STUB.format(python=sys.executable))
            os.chmod(stub, os.stat(stub).st_mode | stat.S_IXUSR)
            test = FailingTest()
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                status = test.main([f"--quentad={stub}", f"--tmpdir={os.path.join(tmp, 'run')}"])
            self.assertEqual(status, EXIT_FAILED)
            self.assertFalse(test.nodes[0].running())
            with open(os.path.join(tmp, "run", "node0", "pid"), encoding="ascii") as f:
                pid = int(f.read())
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
            self.assertIn("===== node0", out.getvalue())
            self.assertIn("stub node started", out.getvalue())
            self.assertIn("FAILED", out.getvalue())

    def test_program_choice(self):
        # No program: the build has none yet. A named program that is missing is a failure, never a skip.
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(FailingTest().main(["--quentad="]), 77)
            self.assertEqual(FailingTest().main(["--quentad=/nonexistent/quentad"]), EXIT_FAILED)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quentad")  # accepted like every script's; these checks need no node
    parser.add_argument("--port-seed")
    _, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
