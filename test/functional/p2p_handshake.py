#!/usr/bin/env python3
"""The version handshake and the message-loop gates against a scripted peer, then between two nodes.

After every case the node must still answer RPC: no peer input may stop it.
"""
import struct
import sys

from test_framework.messages import ser_compact_size, ser_string
from test_framework.p2p import (
    HEADER_SIZE,
    REGTEST_MAGIC,
    P2PConnection,
    version_payload,
)
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until


def feature_payload(feature_id, data=b""):
    return ser_string(feature_id) + ser_compact_size(len(data)) + data


class P2PHandshakeTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-debug=net", "-v2transport=0"], ["-debug=net", "-v2transport=0"]]

    def setup_nodes(self):
        self.nodes[0].start()

    def run_test(self):
        node = self.nodes[0]
        self.oversized_frame(node)
        self.gates(node)
        self.version_acceptance(node)
        self.repeated_messages(node)
        self.negotiation_after_verack(node)
        self.feature_id(node)
        self.throwing_payload(node)
        self.alert(node)
        self.peer_filters(node)
        self.misbehaving_local_peer(node)
        self.two_nodes()

    def connect(self, node):
        return P2PConnection(node.p2p_port, timeout=10)

    def still_serving(self, node):
        assert_equal(node.getblockcount(), 0)

    def oversized_frame(self, node):
        with self.connect(node) as peer:
            length = 4_000_001
            peer.send_raw(REGTEST_MAGIC + b"ping".ljust(12, b"\x00") + struct.pack("<I", length) + b"\x00" * 4)
            peer.wait_for_disconnect()
        self.still_serving(node)

    def gates(self, node):
        with self.connect(node) as peer:
            peer.send_message("ping", struct.pack("<Q", 1))
            peer.send_message("version", version_payload())
            peer.send_message("tx", b"\x01\x02")
            types = [t for t, _ in peer.messages_until_quiet()]
            assert_equal(types, ["version", "wtxidrelay", "sendaddrv2", "verack"])
            node.assert_debug_log(["non-version message before version handshake. Message \"ping\"",
                                   "Unsupported message \"tx\" prior to verack"], timeout=5)
            # The connection stays: the handshake completes.
            peer.send_message("verack")
            peer.ping()
        self.still_serving(node)

    def version_acceptance(self, node):
        with self.connect(node) as peer:
            peer.send_message("version", version_payload(version=31799))
            peer.wait_for_disconnect()
        node.assert_debug_log(["peer using obsolete version 31799"], timeout=5)
        with self.connect(node) as peer:
            peer.send_message("version", version_payload(version=31800))
            # So old a peer also gets the fixed alert.
            assert_equal([t for t, _ in peer.messages_until_quiet()], ["version", "verack", "alert"])
        with self.connect(node) as peer:
            peer.send_message("version", version_payload(end="receiver"))
            assert_equal([t for t, _ in peer.messages_until_quiet()], ["version", "wtxidrelay", "sendaddrv2", "verack"])
        node.assert_debug_log(["<no user agent>"], timeout=5)
        with self.connect(node) as peer:
            peer.send_message("version", version_payload(end="sender"))
            assert_equal(peer.messages_until_quiet(), [])
            node.assert_debug_log(["ProcessMessages(version, 72 bytes): Exception 'DataStream::read(): end of data"],
                                  timeout=5)
            # The message was dropped, the connection kept: a complete version is still welcome.
            peer.handshake()
        self.still_serving(node)

    def repeated_messages(self, node):
        with self.connect(node) as peer:
            peer.handshake()
            peer.send_message("version", version_payload())
            peer.send_message("verack")
            peer.ping()
            node.assert_debug_log(["redundant version message from peer=", "ignoring redundant verack message"], timeout=5)
        self.still_serving(node)

    def negotiation_after_verack(self, node):
        for msg_type, payload in [("wtxidrelay", b""), ("sendaddrv2", b""), ("feature", feature_payload(b"abcd"))]:
            with self.connect(node) as peer:
                peer.handshake(version=70017)
                peer.send_message(msg_type, payload)
                peer.wait_for_disconnect()
            node.assert_debug_log([f"{msg_type} received after verack"], timeout=5)
        self.still_serving(node)

    def feature_id(self, node):
        with self.connect(node) as peer:
            peer.send_message("version", version_payload(version=70017))
            peer.send_message("feature", feature_payload(b"abcd"))
            peer.send_message("feature", feature_payload(b"abc"))
            peer.wait_for_disconnect()
        node.assert_debug_log(["unknown feature advertised: abcd", "invalid feature payload"], timeout=5)
        self.still_serving(node)

    def throwing_payload(self, node):
        with self.connect(node) as peer:
            peer.handshake()
            peer.send_message("ping", b"\x01\x02\x03")
            peer.ping()
        node.assert_debug_log(["ProcessMessages(ping, 3 bytes): Exception"], timeout=5)
        self.still_serving(node)

    def alert(self, node):
        for version, expected in [(70012, ["version", "verack", "alert"]), (70013, ["version", "verack"])]:
            with self.connect(node) as peer:
                peer.send_message("version", version_payload(version=version))
                received = peer.messages_until_quiet()
                assert_equal([t for t, _ in received], expected)
                if version == 70012:
                    assert_equal(len(received[-1][1]), 168)
        self.still_serving(node)

    def peer_filters(self, node):
        node.stop()
        node.start(extra_args=self.extra_args[0] + ["-peerbloomfilters=1"])
        filterload = ser_compact_size(36001) + b"\xff" * 36001 + struct.pack("<IIB", 50, 0, 0)
        for msg_type, payload in [("filterload", filterload), ("filteradd", ser_string(b"\x01"))]:
            with self.connect(node) as peer:
                peer.handshake()
                peer.send_message(msg_type, payload)
                peer.wait_for_disconnect()
        node.assert_debug_log(["Misbehaving: peer=", ": too-large bloom filter", ": bad filteradd message"], timeout=5)
        self.still_serving(node)

    def misbehaving_local_peer(self, node):
        with self.connect(node) as peer:
            peer.handshake()
            peer.send_message("sendcmpct", struct.pack("<BQ", 2, 2))
            peer.wait_for_disconnect()
        node.assert_debug_log(["Misbehaving: peer=", "disconnecting but not discouraging local peer"], timeout=5)
        self.still_serving(node)

        node.stop()
        node.start(extra_args=self.extra_args[0] + ["-whitelist=noban@127.0.0.1"])
        with self.connect(node) as peer:
            peer.handshake()
            peer.send_message("sendcmpct", struct.pack("<BQ", 2, 2))
            peer.ping()
        node.assert_debug_log(["Not punishing noban peer"], timeout=5)
        self.still_serving(node)

    def two_nodes(self):
        a, b = self.nodes
        a.stop()
        a.start()
        b.start(extra_args=self.extra_args[1] + [f"-connect=127.0.0.1:{a.p2p_port}"])
        # -connect opens manual connections, and the line names the connection type.
        b.assert_debug_log(["New manual peer connected: transport: v1, version: 70017"], timeout=30)
        a.assert_debug_log(["New inbound peer connected: transport: v1, version: 70017"], timeout=30)
        # B's log is fresh and has one peer: what it sent went to A, what it received came from A.
        for msg_type in ["wtxidrelay", "sendaddrv2", "sendcmpct", "ping", "pong"]:
            b.assert_debug_log([f"received: {msg_type} (", f"sending {msg_type} ("], timeout=30)
        b.stop()
        a.stop()
        # A node told to connect to itself drops the connection when its own nonce comes back.
        a.start(extra_args=self.extra_args[0] + [f"-connect=127.0.0.1:{a.p2p_port}"])
        a.assert_debug_log(["connected to self at 127.0.0.1"], timeout=30)
        self.still_serving(a)


if __name__ == "__main__":
    sys.exit(P2PHandshakeTest().main())
