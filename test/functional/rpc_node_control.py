#!/usr/bin/env python3
"""The node-control methods over RPC: the mock clock and scheduler, the logging categories and the memory statistics."""
import os
import sys
import time

from test_framework import optrue
from test_framework.test_framework import QuentaTestFramework
from test_framework.test_node import TestNode
from test_framework.util import assert_equal, assert_raises_rpc_error, wait_until

# Beyond this many seconds ahead of the node's clock a block is refused as too new.
MAX_FUTURE_DRIFT = 300


class NodeControlTest(QuentaTestFramework):
    def run_test(self):
        node = self.nodes[0]
        self.mock_time(node)
        self.mock_scheduler(node)
        self.logging_categories(node)
        self.memory_info(node)
        self.off_regtest()

    def mock_time(self, node):
        pinned = self.mocktime
        node.generatetoaddress(1, optrue.ADDRESS)
        # A template takes the node's time: a block 1000 s past the pinned clock connects only once the clock moved.
        ahead = pinned + 1000
        assert ahead > pinned + MAX_FUTURE_DRIFT
        assert node.setmocktime(ahead) is None
        block = node.generatetoaddress(1, optrue.ADDRESS)[0]
        assert_equal(node.getbestblockhash(), block)
        assert_equal(node.getblockheader(block)["time"], ahead)

        for value, code, message in [
            (4294967296, -8, "Mocktime must be in the range [0, 4294967295], not 4294967296."),
            (-1, -8, "Mocktime must be in the range [0, 4294967295], not -1."),
            (1.5, -1, "JSON integer out of range"),
        ]:
            assert_raises_rpc_error(code, message, node.setmocktime, value)
        assert_raises_rpc_error(-3, None, node.setmocktime, "1")
        # A refused value left the clock where it was.
        assert_equal(node.getblockheader(node.generatetoaddress(1, optrue.ADDRESS)[0])["time"], ahead)

        # 0 returns to the system clock, far past the pinned one.
        node.setmocktime(0)
        block = node.generatetoaddress(1, optrue.ADDRESS)[0]
        assert node.getblockheader(block)["time"] >= int(time.time()) - 60

    def mock_scheduler(self, node):
        # The fee estimates are written once an hour; a fresh node has not written them yet.
        estimates = os.path.join(node.chain_dir, "fees", "block_policy_estimates.dat")
        assert not os.path.exists(estimates)
        for delta in (0, 3601, -1):
            assert_raises_rpc_error(-1, "delta_time must be between 1 and 3600 seconds (1 hr)", node.mockscheduler, delta)
        assert node.mockscheduler(3599) is None
        time.sleep(0.5)
        assert not os.path.exists(estimates), "a task ran before it was due"
        node.mockscheduler(1)
        wait_until(lambda: os.path.exists(estimates), timeout=30)
        node.mockscheduler(3600)

    def logging_categories(self, node):
        initial = node.logging()
        names = list(initial)
        assert_equal(names, sorted(names))
        assert initial["rpc"] and not initial["net"], initial

        assert_equal(node.logging(["all"]), {name: True for name in names})
        assert_equal(node.logging([], ["all"]), {name: False for name in names})
        assert_equal(node.logging(["all"], ["all"]), {name: False for name in names})
        assert_equal(node.logging(["1"]), {name: True for name in names})
        assert_equal(node.logging(exclude=["all"]), {name: False for name in names})
        assert_equal(node.logging(["net", "http"]), {name: name in ("net", "http") for name in names})
        assert_equal(node.logging(None, ["http"]), {name: name == "net" for name in names})

        assert_raises_rpc_error(-8, "unknown logging category nosuch", node.logging, ["rpc", "nosuch"])
        for name in ("none", "0"):
            assert_raises_rpc_error(-8, f"unknown logging category {name}", node.logging, [name])
        assert_raises_rpc_error(-3, "JSON value of type number is not of expected type string", node.logging, [5])
        assert_equal(node.logging(), {name: name in ("net", "rpc") for name in names})

        assert_equal(node.logging(["libevent"]), node.logging())
        node.assert_debug_log(["libevent"], timeout=10)
        node.logging(["rpc"], ["net"])

    def memory_info(self, node):
        stats = node.getmemoryinfo()
        assert_equal(stats, node.getmemoryinfo("stats"))
        locked = stats["locked"]
        assert_equal(list(locked), ["used", "free", "total", "locked", "chunks_used", "chunks_free"])
        assert_equal(locked["total"], locked["used"] + locked["free"])
        assert_raises_rpc_error(-8, "mallocinfo mode not available", node.getmemoryinfo, "mallocinfo")
        assert_raises_rpc_error(-8, "unknown mode Stats", node.getmemoryinfo, "Stats")

    def off_regtest(self):
        """The clock methods refuse to run on any other chain; a signet node that connects nowhere shows it."""
        other = TestNode(1, self.binary, os.path.join(self.tmpdir, "signet"), self.ports.take(), self.ports.take(),
                         mocktime=None, chain="signet")
        self.nodes.append(other)
        other.start()
        for value in (1, 0):
            assert_raises_rpc_error(-1, "setmocktime is for regression testing (-regtest mode) only", other.setmocktime, value)
            assert_raises_rpc_error(-1, "mockscheduler is for regression testing (-regtest mode) only", other.mockscheduler,
                                    value)
        assert_equal(other.stop(), 0)


if __name__ == "__main__":
    sys.exit(NodeControlTest().main())
