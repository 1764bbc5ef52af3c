#!/usr/bin/env python3
"""The encrypted transport between real nodes and against scripted peers.

Two nodes with -v2transport=1 agree on one session id; a v2 dialler falls back
to plaintext against a -v2transport=0 node; a plaintext peer still reaches a
v2 node; a scripted v2 peer completes the handshake and exchanges messages,
and scripted peers with endless garbage, an oversized packet or a forged tag
are dropped while the node keeps serving.
"""
import re

from test_framework.p2p import P2PConnection, version_payload
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until
from test_framework.v2_p2p import V2Initiator, vector_key_pair, shared_secret

ARGS = ["-debug=net", "-peertimeout=5"]


def peers(node, transport=None):
    return [p for p in node.getpeerinfo() if transport is None or p["transport_protocol_type"] == transport]


class V2TransportTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 3
        # Inactivity rules read the real clock.
        self.mocktime = None
        self.extra_args = [ARGS + ["-v2transport=1"], ARGS + ["-v2transport=1"], ARGS + ["-v2transport=0"]]

    def run_test(self):
        self.check_python_crypto()
        self.two_v2_nodes()
        self.fallback_to_v1()
        self.v1_peer_reaches_v2_node()
        self.scripted_v2_peer()
        self.endless_garbage()
        self.oversized_packet()
        self.forged_tag()

    def check_python_crypto(self):
        # The scripted peer's ECDH must reproduce the published shared secret.
        priv, ours, row = vector_key_pair()
        secret = shared_secret(priv, ours, bytes.fromhex(row["in_ellswift_theirs"]), row["in_initiating"] == "1")
        assert_equal(secret.hex(), row["mid_shared_secret"])

    def two_v2_nodes(self):
        a, b = self.nodes[0], self.nodes[1]
        a.addnode(f"127.0.0.1:{b.p2p_port}", "onetry")
        wait_until(lambda: len(peers(a, "v2")) == 1 and len(peers(b, "v2")) == 1, timeout=30)
        session_a, session_b = peers(a)[0]["session_id"], peers(b)[0]["session_id"]
        assert re.fullmatch(r"[0-9a-f]{64}", session_a), session_a
        assert_equal(session_a, session_b)
        a.assert_debug_log(["New manual peer connected: transport: v2"], timeout=10)

    def fallback_to_v1(self):
        a, c = self.nodes[0], self.nodes[2]
        a.addnode(f"127.0.0.1:{c.p2p_port}", "onetry")
        a.assert_debug_log(["retrying with v1 transport protocol for peer="], timeout=30)
        wait_until(lambda: any(p["addr"].endswith(f":{c.p2p_port}") for p in peers(a, "v1")), timeout=30)
        wait_until(lambda: len(peers(c, "v1")) == 1, timeout=30)
        assert_equal(peers(c)[0]["session_id"], "")

    def v1_peer_reaches_v2_node(self):
        node = self.nodes[1]
        with P2PConnection(node.p2p_port, timeout=10) as peer:
            peer.handshake()
            peer.ping()
            assert len(peers(node, "v1")) >= 1

    def scripted_v2_peer(self):
        node = self.nodes[1]
        before = len(peers(node, "v2"))
        with V2Initiator(node.p2p_port, timeout=10) as peer:
            peer.send_key(garbage=b"\x07" * 100)
            peer.derive()
            peer.finish_handshake()
            peer.send_message("version", version_payload())
            msg_type, _ = peer.receive_message()
            assert_equal(msg_type, "version")
            wait_until(lambda: len(peers(node, "v2")) == before + 1, timeout=10)
            assert peer.session_id.hex() in [p["session_id"] for p in peers(node, "v2")]

    def dropped(self, send, log_line):
        node = self.nodes[1]
        with V2Initiator(node.p2p_port, timeout=10) as peer:
            send(peer)
            peer.wait_for_disconnect()
        node.assert_debug_log([log_line], timeout=10)
        assert_equal(node.getblockcount(), 0)

    def endless_garbage(self):
        def send(peer):
            peer.send_key(garbage=b"\x55" * 4095)
            peer.sock.sendall(b"\x55" * 2000)
        self.dropped(send, "V2 transport error: missing garbage terminator")

    def handshake_then(self, tail):
        def send(peer):
            peer.send_key()
            peer.derive()
            peer.finish_handshake()
            peer.sock.sendall(tail(peer))
        return send

    def oversized_packet(self):
        self.dropped(self.handshake_then(lambda peer: peer.packet(b"\x12" * 8, length=4_000_014)),
                     "V2 transport error: packet too large (4000014 bytes)")

    def forged_tag(self):
        def forged(peer):
            packet = bytearray(peer.packet(b"\x12" + b"\x01" * 8))
            packet[-1] ^= 1
            return bytes(packet)
        self.dropped(self.handshake_then(forged), "V2 transport error: packet decryption failure")


if __name__ == "__main__":
    import sys
    sys.exit(V2TransportTest().main())
