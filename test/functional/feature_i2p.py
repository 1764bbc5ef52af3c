#!/usr/bin/env python3
"""I2P through a SAM bridge (a scripted one on 127.0.0.1): the persistent key
file is created once, owner-only, and reused across restarts with the same
address; an inbound stream becomes a peer that completes the handshake; -connect
to an I2P address opens a
stream through the same session, spliced to a second node; without inbound
I2P, outbound streams use a transient session, kept for the next attempt when
the peer cannot be reached; the key never reaches debug.log."""
import os
import stat
import sys

from test_framework.p2p import P2PConnection
from test_framework.sam import SamBridge, b32_address, destination_of, i2p_b64encode, make_private_key
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until


class I2PTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        # node1 is the peer the outbound stream reaches; node0 starts with the bridge.
        self.nodes[1].start(["-debug=net", "-v2transport=0"])

    def run_test(self):
        node, peer = self.nodes
        key = make_private_key(1)
        peer_key = make_private_key(9)
        own_address = b32_address(destination_of(key))
        peer_address = b32_address(destination_of(peer_key))
        key_file = os.path.join(node.chain_dir, "i2p_private_key")

        bridge = SamBridge(key, peer_key, splice_port=peer.p2p_port)
        args = ["-v2transport=0", f"-i2psam=127.0.0.1:{bridge.port}", "-i2pacceptincoming=1", "-debug=i2p", "-debug=net",
                f"-connect={peer_address}"]
        node.start(args)

        # The key file is written once, owner-only, with the raw key.
        wait_until(lambda: os.path.exists(key_file), timeout=30)
        assert_equal(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        with open(key_file, "rb") as f:
            assert_equal(f.read(), key)
        assert_equal(len(bridge.requests_starting("DEST GENERATE")), 1)
        node.assert_debug_log([f"Persistent I2P SAM session", f"created, my address={own_address}:0"], timeout=30)
        assert_equal(len(own_address), 52 + len(".b32.i2p"))

        # An inbound stream becomes an inbound peer with the peer's I2P address, and the handshake runs over it.
        with P2PConnection.from_socket(bridge.accepted.get(timeout=30)) as inbound:
            node.assert_debug_log([f"connection from {peer_address}:0 accepted"], timeout=30)
            inbound.handshake()
            inbound.ping()

        # -connect to an I2P name opens a stream through the persistent session, spliced to node1.
        wait_until(lambda: bridge.requests_starting("STREAM CONNECT"), timeout=30)
        session_id = bridge.requests_starting("SESSION CREATE")[0].split("ID=")[1].split(" ")[0]
        connect = bridge.requests_starting("STREAM CONNECT")[0]
        assert connect.startswith(f"STREAM CONNECT ID={session_id} DESTINATION={i2p_b64encode(destination_of(peer_key))}")
        assert bridge.requests_starting(f"NAMING LOOKUP NAME={peer_address}")
        peer.assert_debug_log(["connection from 127.0.0.1:"], timeout=30)
        node.assert_debug_log(["New manual peer connected"], timeout=30)

        # A restart reuses the file: the same address, no new key.
        node.stop()
        bridge.close()
        bridge = SamBridge(make_private_key(2), peer_key, splice_port=peer.p2p_port)
        os.rename(node.debug_log, node.debug_log + ".first")
        node.start([f"-i2psam=127.0.0.1:{bridge.port}", "-i2pacceptincoming=1", "-debug=i2p"])
        node.assert_debug_log([f"created, my address={own_address}:0"], timeout=30)
        assert_equal(bridge.requests_starting("DEST GENERATE"), [])
        with open(key_file, "rb") as f:
            assert_equal(f.read(), key)

        # Without inbound I2P an outbound stream takes a transient session; after a failed connect the
        # same session serves the next attempt.
        node.stop()
        bridge.close()
        bridge = SamBridge(make_private_key(3), peer_key, connect_result="CANT_REACH_PEER")
        os.rename(node.debug_log, node.debug_log + ".second")
        node.start([f"-i2psam=127.0.0.1:{bridge.port}", "-i2pacceptincoming=0", "-debug=i2p", f"-connect={peer_address}"])
        wait_until(lambda: len(bridge.requests_starting("STREAM CONNECT")) >= 3, timeout=30)
        creates = bridge.requests_starting("SESSION CREATE")
        assert_equal(len(creates), 1)
        assert " DESTINATION=TRANSIENT " in creates[0]
        session_id = creates[0].split("ID=")[1].split(" ")[0]
        assert all(r.startswith(f"STREAM CONNECT ID={session_id} ") for r in bridge.requests_starting("STREAM CONNECT"))
        node.assert_debug_log(["Transient I2P SAM session"], unexpected=["Persistent I2P SAM session"])

        # No key text in any log.
        encoded = i2p_b64encode(key)
        for log_file in (node.debug_log, node.debug_log + ".first", node.debug_log + ".second"):
            with open(log_file, encoding="utf-8", errors="replace") as f:
                text = f.read()
            assert encoded[:40] not in text and encoded[-40:] not in text, f"key text in {log_file}"
        bridge.close()


if __name__ == "__main__":
    sys.exit(I2PTest().main())
