#!/usr/bin/env python3
"""-blocknotify runs its command for each new tip, one at a time and in order, and skips to the newest tip when
the command falls behind."""
import os
import sys
import time

from test_framework import optrue
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until


class BlockNotifyTest(QuentaTestFramework):
    def set_test_params(self):
        self.notify_file = None

    def setup_nodes(self):
        node = self.nodes[0]
        self.notify_file = os.path.join(self.tmpdir, "tips.txt")
        # Slow enough that a burst of blocks arrives while the command for the first one still runs.
        node.start(node.extra_args + [f"-blocknotify=sleep 0.3; echo %s >> {self.notify_file}"])

    def notified(self):
        if not os.path.exists(self.notify_file):
            return []
        with open(self.notify_file, encoding="ascii") as f:
            return f.read().split()

    def run_test(self):
        node = self.nodes[0]
        # One block at a time: every tip is reported.
        single = []
        for _ in range(3):
            single += node.generatetoaddress(1, optrue.ADDRESS)
            wait_until(lambda: len(self.notified()) == len(single), timeout=30)
        assert_equal(self.notified(), single)

        # A burst: the command sees the tips in chain order, ends with the newest, and skips the ones it fell behind on.
        burst = node.generatetoaddress(20, optrue.ADDRESS)
        wait_until(lambda: self.notified()[-1:] == burst[-1:], timeout=30)
        reported = self.notified()[len(single):]
        assert len(reported) < len(burst), f"no tip was coalesced: {len(reported)} commands for {len(burst)} blocks"
        heights = [burst.index(tip) for tip in reported]
        assert_equal(heights, sorted(set(heights)))
        # Nothing more is pending once the newest tip was reported.
        time.sleep(1)
        assert_equal(self.notified()[len(single):], reported)


if __name__ == "__main__":
    sys.exit(BlockNotifyTest().main())
