#!/usr/bin/env python3
"""-addnode: the added-nodes thread of one node reaches another over loopback, and connects again after the
connection was dropped (neither side's peer manager says anything yet, so both drop it after -peertimeout)."""
import sys
import time

from test_framework.test_framework import QuentaTestFramework

# Both nodes log their peers' addresses so that the connections to A can be told apart.
COMMON_ARGS = ["-debug=net", "-v2transport=0", "-peertimeout=2", "-logips=1"]


class AddNodeTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        # A fixed mock time would freeze the node clock, and the handshake timeout would never run out.
        self.mocktime = None

    def setup_nodes(self):
        a, b = self.nodes
        a.start(COMMON_ARGS)
        b.start(COMMON_ARGS + [f"-addnode=127.0.0.1:{a.p2p_port}"])

    def connections_to_a(self):
        a, b = self.nodes
        return sum(f"Added connection to 127.0.0.1:{a.p2p_port} peer=" in line for line in b.debug_log_lines())

    def wait_for_connections_to_a(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.connections_to_a() < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"node1 opened {self.connections_to_a()} connections to node0, not {count}")
            # Keeps the RPC connections from idling out during the long wait.
            for node in self.nodes:
                node.rpc.getblockcount()
            time.sleep(1)

    def run_test(self):
        a, b = self.nodes
        self.wait_for_connections_to_a(1, timeout=30)
        a.assert_debug_log(["Added connection to 127.0.0.1:"], timeout=30)

        # Nothing is said on the connection, so it is dropped once the handshake time is over.
        b.assert_debug_log(["socket no message in first 2 seconds"], timeout=30)
        # The thread looks at its list again within a minute and connects anew.
        self.wait_for_connections_to_a(2, timeout=90)


if __name__ == "__main__":
    sys.exit(AddNodeTest().main())
