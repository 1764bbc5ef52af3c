#!/usr/bin/env python3
"""The ban list file of a real node: a banlist.json written before the start loads entry by entry (an expired ban,
a record of another version and an unparseable subnet are dropped, the later of two records for one subnet wins),
the banned address is refused, the list survives a restart, a ban ends at its own second, and an unusable file is
kept aside while a fresh one is written."""
import json
import os
import re

from test_framework.p2p import P2PConnection
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until


def record(address, until, version=1, created=1):
    return {"version": version, "ban_created": created, "banned_until": until, "address": address}


def count_lines(node, pattern):
    return len(re.findall(pattern, node.read_debug_log()))


class BanListTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=net", "-v2transport=0"]]

    def setup_nodes(self):
        pass

    def run_test(self):
        node = self.nodes[0]
        self.banlist = os.path.join(node.chain_dir, "banlist.json")
        now = node.mocktime
        os.makedirs(node.chain_dir, exist_ok=True)
        with open(self.banlist, "w", encoding="utf-8") as f:
            json.dump({"banned_nets": [
                record("127.0.0.1", now + 1000),
                record("10.0.0.0/8", now + 500, created=2),
                record("1.2.3.4", now - 10),
                record("6.6.6.6", now + 1000, version=2),
                record("nonsense", now + 1000),
                record("10.0.0.0/255.0.0.0", now + 2000, created=3),
            ]}, f)

        node.start()
        node.assert_debug_log([
            "Dropping entry with unknown version (2) from ban list",
            "Dropping entry with unparseable address or subnet (nonsense) from ban list",
            "Removed banned node address/subnet: 1.2.3.4/32",
            "Loaded 2 banned node addresses/subnets",
        ])
        expected = [record("10.0.0.0/8", now + 2000, created=3), record("127.0.0.1/32", now + 1000)]
        # The sweep at loading changed the list, so it was written back at once.
        self.check_file(expected)
        self.assert_refused(node)

        node.stop()
        self.check_file(expected)
        node.start()
        assert_equal(count_lines(node, r"Loaded 2 banned node addresses/subnets"), 2)
        self.assert_refused(node)

        # At the second the ban ends the address is welcome again, and the entry is still listed.
        node.setmocktime(now + 1000)
        with P2PConnection(node.p2p_port) as peer:
            peer.handshake()
            peer.ping()
        node.stop()
        self.check_file(expected)

        # A file the node cannot use is kept for the operator, and a fresh list is written.
        truncated = '{"banned_nets": [{"version": 1, "ban_cr'
        with open(self.banlist, "w", encoding="utf-8") as f:
            f.write(truncated)
        node.start()
        node.assert_debug_log(["Cannot load banlist", "Recreating the banlist database"])
        with open(self.banlist + ".bak", encoding="utf-8") as f:
            assert_equal(f.read(), truncated)
        self.check_file([])
        with P2PConnection(node.p2p_port) as peer:
            peer.handshake()
        node.stop()

    def check_file(self, expected):
        with open(self.banlist, encoding="utf-8") as f:
            content = json.load(f)
        assert_equal(list(content.keys()), ["_warning_", "banned_nets"])
        assert_equal(content["banned_nets"], expected)

    def assert_refused(self, node):
        before = count_lines(node, r"connection from 127\.0\.0\.1:\d+ dropped \(banned\)")
        peer = P2PConnection(node.p2p_port)
        peer.wait_for_disconnect(timeout=30)
        peer.close()
        wait_until(lambda: count_lines(node, r"connection from 127\.0\.0\.1:\d+ dropped \(banned\)") == before + 1,
                   timeout=30)


if __name__ == "__main__":
    BanListTest().main()
