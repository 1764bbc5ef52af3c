#!/usr/bin/env python3
"""A fresh node starts on regtest, answers the first calls and stops cleanly."""
import os
import sys

from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal

REGTEST_GENESIS_HASH = "c9808f2f710cc6370b8d4c5692235fcf5e86d9af3e6cd742af0212f06da23d80"


class NodeStartupSmokeTest(QuentaTestFramework):
    def setup_nodes(self):
        node = self.nodes[0]
        node.start(wait=False)
        node.wait_for_rpc()

    def run_test(self):
        node = self.nodes[0]
        # Every refusal while starting names what start-up is doing.
        for message in node.warmup_messages:
            assert message, "a warm-up refusal without an init message"
        node.assert_debug_log(["Done loading"], timeout=30)

        assert_equal(node.getblockcount(), 0)
        assert_equal(node.getbestblockhash(), node.getblockhash(0), REGTEST_GENESIS_HASH)

        uptime = node.uptime()
        assert isinstance(uptime, int) and uptime >= 0, uptime
        info = node.getrpcinfo()
        assert_equal([c["method"] for c in info["active_commands"]], ["getrpcinfo"])
        assert_equal(os.path.realpath(info["logpath"]), os.path.realpath(node.debug_log))
        listing = node.help()
        assert "== Blockchain ==" in listing and "getblockheader" in listing, listing
        assert node.help("getblockhash").startswith("getblockhash height\n")

        pid_file = os.path.join(node.chain_dir, "quentad.pid")
        assert os.path.exists(pid_file) and os.path.exists(node.cookie_path)
        assert node.rpc.stop().endswith("stopping")
        assert_equal(node.wait_for_exit(), 0)
        assert not os.path.exists(pid_file), "the PID file outlived the node"
        assert not os.path.exists(node.cookie_path), "the cookie outlived the node"
        assert_equal(node.debug_log_lines()[-1], "Shutdown done")


if __name__ == "__main__":
    sys.exit(NodeStartupSmokeTest().main())
