#!/usr/bin/env python3
"""Compact blocks between two nodes: C, connected to A, chooses A as a high-bandwidth peer once a block
from A validated; then A pushes every new block to C as a compact block. C rebuilds a block whose
transactions all wait in its mempool without asking anything, and one with a transaction it lacks
with exactly one "getblocktxn"."""
import sys

from test_framework import optrue
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until

COMMON_ARGS = ["-debug=net", "-debug=cmpctblock", "-v2transport=0"]
# Regtest pays 5000 coins a block until its first halving.
SUBSIDY = 5000 * 100_000_000


class CompactBlocksTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        a, c = self.nodes
        a.start(COMMON_ARGS)
        c.start(COMMON_ARGS + [f"-addnode=127.0.0.1:{a.p2p_port}"])

    def synced(self):
        a, c = self.nodes
        return a.getbestblockhash() == c.getbestblockhash()

    def peer(self, node):
        peers = node.getpeerinfo()
        assert_equal(len(peers), 1)
        return peers[0]

    def getblocktxn_sent(self):
        _, c = self.nodes
        return sum("sending getblocktxn (" in line for line in c.debug_log_lines())

    def spend_coinbase(self, height):
        a, _ = self.nodes
        # Blocks mined by generatetoaddress hold only their coinbase: its txid is the Merkle root.
        txid = a.getblockheader(a.getblockhash(height))["merkleroot"]
        return optrue.spend([(txid, 0)], [(optrue.SCRIPT_PUBKEY, SUBSIDY - 10_000)])

    def run_test(self):
        a, c = self.nodes
        wait_until(lambda: len(a.getpeerinfo()) == 1 and len(c.getpeerinfo()) == 1, timeout=30)

        # The first block from A that validates on C makes A one of C's high-bandwidth peers.
        a.generatetoaddress(1, optrue.ADDRESS)
        wait_until(self.synced, timeout=30)
        wait_until(lambda: self.peer(a)["bip152_hb_from"], timeout=30)
        assert self.peer(c)["bip152_hb_to"]

        # Mature coinbases to spend; from now on blocks travel as compact blocks.
        a.generatetoaddress(101, optrue.ADDRESS)
        wait_until(self.synced, timeout=60)
        assert_equal(self.getblocktxn_sent(), 0)

        # Everything in C's mempool: rebuilt without a round trip.
        complete = self.spend_coinbase(1)
        c.sendrawtransaction(complete.serialize().hex())
        block = a.generateblock(optrue.ADDRESS, [complete.serialize().hex()])["hash"]
        wait_until(self.synced, timeout=30)
        c.assert_debug_log([f"Successfully reconstructed block {block} with 1 txn prefilled, 1 txn from mempool "
                            "(incl at least 0 from extra pool) and 0 txn (0 bytes) requested"], timeout=10)
        assert_equal(self.getblocktxn_sent(), 0)
        assert_equal(c.getmempoolinfo()["size"], 0)

        # One transaction C never saw: one "getblocktxn", answered from A's most recent block.
        known = self.spend_coinbase(2)
        unknown = self.spend_coinbase(3)
        c.sendrawtransaction(known.serialize().hex())
        block = a.generateblock(optrue.ADDRESS, [known.serialize().hex(), unknown.serialize().hex()])["hash"]
        wait_until(self.synced, timeout=30)
        c.assert_debug_log([f"Successfully reconstructed block {block} with 1 txn prefilled, 1 txn from mempool "
                            "(incl at least 0 from extra pool) and 1 txn ("], timeout=10)
        assert_equal(self.getblocktxn_sent(), 1)
        a.assert_debug_log([f"sending a BLOCKTXN with 1 txns."])


if __name__ == "__main__":
    sys.exit(CompactBlocksTest().main())
