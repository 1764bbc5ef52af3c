#!/usr/bin/env python3
"""Low-work header chains over loopback. B requires more chain work than A's first 2000 headers show: 1999 headers
are ignored; once A's chain has the work, B follows it without storing it (presync), then syncs it. C's clock lies
ten minutes before the genesis block, so it cannot bound a presync: it warns and keeps running."""
import sys

from test_framework import optrue
from test_framework.test_framework import QuentaTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME
from test_framework.util import assert_equal, assert_raises_rpc_error, wait_until

COMMON_ARGS = ["-debug=net", "-v2transport=0"]
# Each regtest block adds 2 to the chain work: 2048 blocks beyond the genesis are needed, 2000 are not enough.
MINIMUM_WORK = ["-minimumchainwork=0x1000"]
BATCH = 50


class HeadersPresyncTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        a, b, c = self.nodes
        c.mocktime = REGTEST_GENESIS_TIME - 600
        a.start(COMMON_ARGS)
        b.start(COMMON_ARGS + MINIMUM_WORK)

    def mine(self, count):
        a, b, _ = self.nodes
        while count > 0:
            hashes = a.generatetoaddress(min(BATCH, count), optrue.ADDRESS)
            count -= len(hashes)
            clock = a.getblockheader(hashes[-1])["time"] + 1
            for node in (a, b):
                node.setmocktime(clock)

    def connect(self, node, peer):
        node.addnode(f"127.0.0.1:{peer.p2p_port}", "onetry")

    def disconnect(self, node):
        for peer in node.getpeerinfo():
            node.disconnectnode(peer["addr"])
        wait_until(lambda: node.getpeerinfo() == [], timeout=30)

    def run_test(self):
        a, b, c = self.nodes
        self.mine(1999)
        self.connect(b, a)
        b.assert_debug_log(["Ignoring low-work chain (height=1999)"], timeout=60)
        assert_raises_rpc_error(-5, "Block not found", b.getblockheader, a.getblockhash(1))
        self.disconnect(b)

        self.mine(101)
        tip = a.getbestblockhash()
        self.connect(b, a)
        seen_presync = []

        def synced():
            seen_presync.extend(p["presynced_headers"] for p in b.getpeerinfo())
            return b.getbestblockhash() == tip

        wait_until(synced, timeout=180)
        b.assert_debug_log(["Initial headers sync started with peer=", "Initial headers sync complete with peer="])
        # Checking 2000 proofs of work takes seconds: the presync's progress was visible meanwhile.
        assert max(seen_presync, default=-1) >= 2000, seen_presync[-5:]
        assert_equal(b.getblockcount(), 2100)

        # A clock far behind the chain is the node's own fault: no presync, a warning, and the node stays up.
        # (Started only now, so that its RPC connection does not idle out while A mines.)
        c.start(COMMON_ARGS + MINIMUM_WORK)
        self.connect(c, a)
        c.assert_debug_log(["Failure when attempting to initiate headers sync"], timeout=60)
        assert c.getnetworkinfo()["warnings"], "the clock warning is shown"
        assert_equal(c.getblockcount(), 0)


if __name__ == "__main__":
    sys.exit(HeadersPresyncTest().main())
