#!/usr/bin/env python3
"""The transaction, coin-statistics, spent-output and block-filter indexes across
restarts, kills, a reindex and pruning, seen through getindexinfo, the debug log
and the filter files; and the echo methods."""
import os
import re
import sys

from test_framework.blockfilter import basic_filter, read_block_files, read_filter_files
from test_framework.optrue import ADDRESS, SCRIPT_PUBKEY, spend
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, wait_until

INDEXES = ["-txindex", "-txospenderindex", "-blockfilterindex", "-coinstatsindex"]
# In the order getindexinfo lists them.
NAMES = ["txindex", "coinstatsindex", "txospenderindex", "basic block filter index"]
# What an index reports when it cannot resume or keep up.
UNEXPECTED = ["Please rebuild the index", "Failed to rewind", "Failed to write block", "Failed to read block",
              "First block connected is not the genesis block"]


class IndexesTest(QuentaTestFramework):
    def set_test_params(self):
        # Unobfuscated block files, which the filter check reads.
        self.extra_args = [INDEXES + ["-blocksxor=0"]]

    def synced_at(self, height=None):
        """Waits until every index reports that they follow the chain at `height` (the tip when None)."""
        node = self.nodes[0]
        if height is None:
            height = node.getblockcount()
        expected = {name: {"synced": True, "best_block_height": height} for name in NAMES}
        wait_until(lambda: node.getindexinfo() == expected, timeout=60)

    def check_filter_files(self):
        """The filter files hold, for every block of the active chain, the basic filter recomputed from the block files."""
        node = self.nodes[0]
        blocks = read_block_files(os.path.join(node.chain_dir, "blocks"))
        stored = {}
        for block_hash, encoded in read_filter_files(os.path.join(node.chain_dir, "indexes", "blockfilter", "basic")):
            stored.setdefault(block_hash, set()).add(encoded)
        coins = {}
        for height in range(node.getblockcount() + 1):
            block_hash = bytes.fromhex(node.getblockhash(height))[::-1]
            block = blocks[block_hash]
            outputs, spent = [], []
            for i, tx in enumerate(block.vtx):
                txid = int(tx.txid_hex(), 16)
                if i > 0 and height > 0:
                    spent.extend(coins.pop((txin.prevout.txid, txin.prevout.n)) for txin in tx.vin)
                for n, txout in enumerate(tx.vout):
                    outputs.append(txout.script_pubkey)
                    coins[(txid, n)] = txout.script_pubkey
            expected = basic_filter(block_hash, outputs, spent)
            assert expected in stored.get(block_hash, set()), f"filter of block {height} not stored"

    def mine_spends(self, count):
        """Mines `count` blocks with generateblock, each spending the coinbase mined 100 blocks below it.

        Those blocks hold only their coinbase, so the coinbase's txid is their Merkle root.
        """
        node = self.nodes[0]
        for _ in range(count):
            coinbase_txid = node.getblockheader(node.getblockhash(node.getblockcount() - 99))["merkleroot"]
            tx = spend([(coinbase_txid, 0)], [(SCRIPT_PUBKEY, 1000)] * 3)
            node.generateblock(ADDRESS, [tx.serialize().hex()])

    def restart(self, extra_args=INDEXES, kill=False):
        node = self.nodes[0]
        if kill:
            node.process.kill()
            node.wait_for_exit()
        else:
            assert_equal(node.stop(), 0)
        self.log_mark()
        node.start(extra_args)

    def assert_enabled_at_tip(self):
        node = self.nodes[0]
        height = node.getblockcount()
        node.assert_debug_log([f"{name} is enabled at height {height}" for name in NAMES],
                              unexpected=UNEXPECTED, timeout=60)
        self.synced_at(height)

    def run_test(self):
        node = self.nodes[0]
        self.test_echo()
        node.generatetoaddress(110, ADDRESS)
        self.synced_at(110)
        self.test_getindexinfo_filter()
        self.mine_spends(3)
        self.synced_at(113)

        self.restart()
        self.assert_enabled_at_tip()

        self.mine_spends(2)
        self.synced_at(115)
        self.check_filter_files()
        # Killed: blocks not yet written down are lost, and the indexes resume at or below the tip.
        self.restart(kill=True)
        self.assert_enabled_at_tip()
        self.check_filter_files()
        # They follow new blocks again.
        self.mine_spends(2)
        self.synced_at()

        # Killed while it catches up: the next start still ends at the tip.
        self.restart(extra_args=[])
        assert_equal(node.getindexinfo(), {})
        node.generatetoaddress(400, ADDRESS)
        self.restart()
        self.restart(kill=True)
        self.assert_enabled_at_tip()

        # A reindex wipes the indexes and builds them again.
        height = node.getblockcount()
        assert_equal(node.stop(), 0)
        self.log_mark()
        node.start(INDEXES + ["-reindex"])
        self.synced_at(height)
        # The wiped indexes follow the reindexed blocks' notifications from the start: they may report
        # the tip before their sync threads start, and the height those threads then log is wherever
        # the notification queue has got to.
        node.assert_debug_log([f"{name} is enabled at height " for name in NAMES], unexpected=UNEXPECTED,
                              timeout=60)
        for name in NAMES:
            enabled = [int(m) for m in re.findall(rf"{name} is enabled at height (\d+)", node.read_debug_log())]
            assert len(enabled) == 1 and enabled[0] <= height, enabled
        self.check_filter_files()

        self.test_prune_refused()

    def log_mark(self):
        """Forgets the debug log of the stopped node, so that later checks see only what follows."""
        node = self.nodes[0]
        with open(node.debug_log, "w", encoding="utf-8"):
            pass

    def test_getindexinfo_filter(self):
        node = self.nodes[0]
        assert_equal(node.getindexinfo("txindex"), {"txindex": {"synced": True, "best_block_height": 110}})
        assert_equal(node.getindexinfo("txospenderindex"), {"txospenderindex": {"synced": True, "best_block_height": 110}})
        assert_equal(node.getindexinfo(""), node.getindexinfo())
        assert_equal(list(node.getindexinfo()), NAMES)
        assert_equal(node.getindexinfo("basic block filter index"),
                     {"basic block filter index": {"synced": True, "best_block_height": 110}})
        assert_equal(node.getindexinfo("TXINDEX"), {})
        assert_equal(node.getindexinfo("coinstats"), {})
        assert_raises_rpc_error(-3, None, node.getindexinfo, 5)

    def test_echo(self):
        node = self.nodes[0]
        for method in (node.echo, node.echojson):
            assert_equal(method(), [])
            assert_equal(method(1, True), [1, True])
            assert_equal(method(*range(9), 5), list(range(9)) + [5])
            error = assert_raises_rpc_error(-1, None, method, *range(9), "trigger_internal_bug")
            assert error.message.startswith('Internal bug detected: request.params[9].get_str() != "trigger_internal_bug"\n'), \
                error.message
        assert_raises_rpc_error(-1, None, node.echo, *range(11))
        assert_equal(node.echoipc("Hello world"), "Hello world")

    def test_prune_refused(self):
        node = self.nodes[0]
        assert_equal(node.stop(), 0)
        for option, message in [("-txindex", "Prune mode is incompatible with -txindex."),
                                ("-txospenderindex", "Prune mode is incompatible with -txospenderindex.")]:
            node.start(["-prune=550", option], wait=False)
            assert node.wait_for_exit() != 0
            assert message in node.read_output()[1], node.read_output()
        # The filter and coin-statistics indexes work on a pruned node.
        self.log_mark()
        node.start(["-prune=550", "-blockfilterindex", "-coinstatsindex"])
        height = node.getblockcount()
        expected = {name: {"synced": True, "best_block_height": height} for name in ["coinstatsindex", "basic block filter index"]}
        wait_until(lambda: node.getindexinfo() == expected, timeout=60)
        assert_equal(node.stop(), 0)
        node.start()


if __name__ == "__main__":
    sys.exit(IndexesTest().main())
