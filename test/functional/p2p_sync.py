#!/usr/bin/env python3
"""Header and block synchronisation between nodes over loopback: A mines 300 blocks, B (connected to A) reaches A's
tip and best header with nothing left in flight, and C, connected only to B, gets the chain from B."""
import sys

from test_framework import optrue
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until

COMMON_ARGS = ["-debug=net", "-v2transport=0"]
BLOCKS = 300
# Blocks may lie at most 300 s ahead of the clock: mine in batches and move every node's clock along.
BATCH = 50


class SyncTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        a, b, c = self.nodes
        a.start(COMMON_ARGS)
        b.start(COMMON_ARGS + [f"-connect=127.0.0.1:{a.p2p_port}"])
        c.start(COMMON_ARGS + [f"-connect=127.0.0.1:{b.p2p_port}"])

    def set_clock(self, time):
        for node in self.nodes:
            node.setmocktime(time)

    def run_test(self):
        a, b, c = self.nodes
        for _ in range(BLOCKS // BATCH):
            hashes = a.generatetoaddress(BATCH, optrue.ADDRESS)
            self.set_clock(a.getblockheader(hashes[-1])["time"] + 1)
        tip = a.getbestblockhash()
        assert_equal(a.getblockcount(), BLOCKS)

        for node in (b, c):
            wait_until(lambda node=node: node.getbestblockhash() == tip, timeout=120)
            assert_equal(node.getblockheader(tip)["height"], BLOCKS)

        def synced(node):
            # What the node knows of the peer it synced from.
            peers = [p for p in node.getpeerinfo() if not p["inbound"]]
            return (len(peers) == 1 and peers[0]["synced_headers"] == BLOCKS and peers[0]["synced_blocks"] == BLOCKS
                    and peers[0]["inflight"] == [])

        wait_until(lambda: synced(b), timeout=30)
        # C only ever spoke to B: everything it has, B served.
        assert_equal([p["addr"] for p in c.getpeerinfo()], [f"127.0.0.1:{b.p2p_port}"])
        wait_until(lambda: synced(c), timeout=30)


if __name__ == "__main__":
    sys.exit(SyncTest().main())
