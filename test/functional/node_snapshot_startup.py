#!/usr/bin/env python3
"""Start-up over a snapshot chainstate directory left in the data directory.

A snapshot chainstate whose base this chain offers no snapshot for stops
start-up, and stays where it is; rebuilding the coins with -reindex-chainstate
deletes it, and the node then runs on its own chainstate alone.
"""
import os
import sys

from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal


class SnapshotStartupTest(QuentaTestFramework):
    def run_test(self):
        node = self.nodes[0]
        genesis = node.getbestblockhash()
        assert_equal(node.stop(), 0)

        snapshot_dir = os.path.join(node.chain_dir, "chainstate_snapshot")
        os.makedirs(snapshot_dir)
        with open(os.path.join(snapshot_dir, "base_blockhash"), "wb") as f:
            f.write(bytes.fromhex(genesis)[::-1])

        node.start(wait=False)
        assert node.wait_for_exit() != 0, "a node started on a snapshot it cannot know"
        _, stderr = node.read_output()
        assert f"Assumeutxo data not found for the given blockhash '{genesis}'." in stderr, stderr
        node.assert_debug_log(["[snapshot] detected active snapshot chainstate"])
        assert os.path.exists(os.path.join(snapshot_dir, "base_blockhash"))

        node.start(extra_args=["-reindex-chainstate"])
        node.assert_debug_log(["[snapshot] deleting snapshot chainstate due to reindexing"], timeout=30)
        assert not os.path.exists(snapshot_dir)
        assert_equal(node.getbestblockhash(), genesis)
        assert_equal(node.stop(), 0)

        # Later starts find no snapshot chainstate.
        with open(node.debug_log, "w", encoding="utf-8"):
            pass
        node.start()
        assert_equal(node.getbestblockhash(), genesis)
        node.assert_debug_log(["Done loading"], unexpected=["[snapshot]"], timeout=30)


if __name__ == "__main__":
    sys.exit(SnapshotStartupTest().main())
