#!/usr/bin/env python3
"""Message capture (-capturemessages): every message sent and every message
processed is appended to the peer's files as a record of time (mock time, in
microseconds), a 12-byte NUL-padded type and the payload length; a capture
directory that cannot be written leaves the node and the peer running."""
import glob
import os
import struct
import sys

from test_framework.p2p import P2PConnection
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    records, pos = [], 0
    while pos < len(data):
        assert len(data) - pos >= 24, "torn record header"
        time_us, msg_type, length = struct.unpack_from("<q12sI", data, pos)
        assert len(data) - pos - 24 >= length, "torn record payload"
        records.append((time_us, msg_type, data[pos + 24:pos + 24 + length]))
        pos += 24 + length
    return records


class CaptureTest(QuentaTestFramework):
    def set_test_params(self):
        self.extra_args = [["-capturemessages", "-v2transport=0"]]

    def run_test(self):
        node = self.nodes[0]
        capture_dir = os.path.join(node.chain_dir, "message_capture")
        with P2PConnection(node.p2p_port) as peer:
            peer.handshake()
            peer.ping()
        peer_dirs = glob.glob(os.path.join(capture_dir, "127.0.0.1_*"))
        assert_equal(len(peer_dirs), 1)

        sent = read_records(os.path.join(peer_dirs[0], "msgs_sent.dat"))
        received = read_records(os.path.join(peer_dirs[0], "msgs_recv.dat"))
        assert_equal(sent[0][1], b"version\0\0\0\0\0")
        assert_equal([r[1].rstrip(b"\0") for r in received][:2], [b"version", b"wtxidrelay"])
        verack = [r for r in sent if r[1] == b"verack\0\0\0\0\0\0"]
        assert_equal(len(verack), 1)
        assert_equal(verack[0][2], b"")
        # The node runs on the mock clock: every record carries it.
        assert all(r[0] == self.mocktime * 1_000_000 for r in sent + received)
        assert b"pong\0\0\0\0\0\0\0\0" in [r[1] for r in sent]

        # A file where the capture directory should be: every capture fails, nothing else does.
        node.stop()
        for path in glob.glob(os.path.join(capture_dir, "*", "*")):
            os.remove(path)
        for path in glob.glob(os.path.join(capture_dir, "*")):
            os.rmdir(path)
        os.rmdir(capture_dir)
        with open(capture_dir, "w") as f:
            f.write("not a directory")
        node.start()
        with P2PConnection(node.p2p_port) as peer:
            peer.handshake()
            peer.ping()
        node.assert_debug_log(["Could not capture sent message version", "Could not capture received message version"])
        assert_equal(node.getblockcount(), 0)


if __name__ == "__main__":
    sys.exit(CaptureTest().main())
