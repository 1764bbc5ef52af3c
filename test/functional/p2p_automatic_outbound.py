#!/usr/bin/env python3
"""Automatic outbound connections between ten real nodes, in a network namespace of the test's own whose lo carries
routable addresses of several /16 groups (two nodes share one group). With discovery off and their own -externalip,
the nodes learn each other from a single -seednode through address relay and open outbound connections, at most one
per network group. A node runs a feeler once its outbound slots are filled and its feeler timer is due (with ten
nodes in nine groups no node fills its slots alone: the test tops them up with connections to the nodes' loopback
endpoints). Block-relay-only peers are written as anchors at stop and read back at the next start."""
import os
import re
import shutil
import struct
import subprocess
import sys
import time

from test_framework.p2p import NODE_NETWORK, P2PConnection, ser_net_address
from test_framework.test_framework import QuentaTestFramework
from test_framework.test_node import TestNode
from test_framework.util import assert_equal, wait_until

IN_NAMESPACE = "QUENTA_TEST_IN_NAMESPACE"
# Node i listens on ADDRESSES[i]; the last two share the group 11.9.
ADDRESSES = [f"11.{i + 1}.0.1" for i in range(9)] + ["11.9.0.2"]
# Routable, but on no interface of the namespace.
UNUSED = "11.20.0.1"
AUTOMATIC = ("outbound-full-relay", "block-relay-only")
NODE = 2
NODE_WITNESS = 8


def enter_namespace():
    """Runs this script again inside a new user and network namespace holding only lo with the test addresses."""
    if os.environ.get(IN_NAMESPACE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for address in ADDRESSES:
            subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
        return None
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is missing"
    probe = subprocess.run(["unshare", "-rn", "sh", "-c", "ip link set lo up && ip addr add 11.1.0.1/32 dev lo"],
                           capture_output=True)
    if probe.returncode != 0:
        return "no unprivileged network namespace with addresses on lo here"
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    sys.exit(subprocess.run(["unshare", "-rn", sys.executable, *sys.argv], env=env).returncode)


def group(endpoint):
    return tuple(endpoint.split(":")[0].split(".")[:2])


class AutomaticOutboundTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 0
        # The clock runs: address relay and the outbound timers are driven by it.
        self.mocktime = None

    def node_args(self, i):
        args = [f"-bind={ADDRESSES[i]}", f"-externalip={ADDRESSES[i]}", "-debug=net", "-logips", "-v2transport=0"]
        if i > 0:
            args.append(f"-seednode={ADDRESSES[0]}:{self.nodes[0].p2p_port}")
        return args

    def outbound(self, node):
        return [p for p in node.getpeerinfo() if p["connection_type"] in AUTOMATIC]

    def check_one_per_group(self):
        for node in self.nodes:
            groups = [group(p["addr"]) for p in self.outbound(node)]
            assert_equal(len(groups), len(set(groups)))

    def run_test(self):
        for i in range(len(ADDRESSES)):
            node = TestNode(i, self.binary, os.path.join(self.tmpdir, f"node{i}"), self.ports.take(), self.ports.take(),
                            mocktime=None)
            node.automatic_outbound = True
            self.nodes.append(node)
        for i, node in enumerate(self.nodes):
            node.extra_args = self.node_args(i)
            node.start()

        print("The nodes learn each other through the seed node and connect out, one peer per group")
        seed = f"{ADDRESSES[0]}:{self.nodes[0].p2p_port}"

        def learned():
            # Every node but the seed has outbound peers it was never told about. Every node is asked each time, so
            # that no RPC connection idles long enough to be closed.
            outbound = [self.outbound(node) for node in self.nodes]
            return all(any(p["addr"] != seed for p in peers) for peers in outbound[1:])
        # The seed's answer to address requests is cached for a day, so most addresses travel as relayed
        # self-announcements, every 30 s on average: the last node to start may take minutes.
        wait_until(learned, timeout=600, interval=1)
        self.check_one_per_group()
        for node in self.nodes[1:]:
            node.assert_debug_log(["Empty addrman, adding seednode"])

        print("With its outbound slots filled, a node runs a feeler once the timer is due")
        node = self.nodes[NODE]
        loopback = [f"127.0.0.1:{n.p2p_port}" for n in self.nodes if n is not node]
        full = len([p for p in self.outbound(node) if p["connection_type"] == "outbound-full-relay"])
        extra = [(endpoint, "outbound-full-relay") for endpoint in loopback[:max(8 - full, 0)]]
        anchors = loopback[len(extra):len(extra) + 2]
        extra += [(endpoint, "block-relay-only") for endpoint in anchors]
        for endpoint, kind in extra:
            node.addconnection(endpoint, kind, False)
        wait_until(lambda: len(self.outbound(node)) >= 10, timeout=60)
        # A feeler tests an address it has not connected to yet: make sure one is known.
        with P2PConnection(node.p2p_port) as peer:
            peer.handshake()
            peer.send_message("addr", b"\x01" + struct.pack("<I", int(time.time())) +
                              ser_net_address(NODE_NETWORK | NODE_WITNESS, UNUSED, 8333))
            peer.ping()
        # Ten minutes on: the feeler timer (two minutes on average) is due, inactivity limits are not reached.
        node.setmocktime(int(time.time()) + 600)
        node.assert_debug_log(["Making feeler connection to"], timeout=30)
        node.setmocktime(0)

        print("The block-relay-only peers become anchors at stop and are read at the next start")
        assert_equal(node.stop(), 0)
        assert os.path.exists(os.path.join(node.chain_dir, "anchors.dat"))
        os.remove(node.debug_log)
        node.start()
        # Read once, so that a crash cannot make the node retry the same anchors forever. These two were opened by
        # name and carry no service bits, so the selection passes them over (the order of the attempts for anchors
        # with services is covered by the unit tests).
        node.assert_debug_log(["2 block-relay-only anchors will be tried for connections."], timeout=30)
        assert not os.path.exists(os.path.join(node.chain_dir, "anchors.dat"))


if __name__ == "__main__":
    reason = enter_namespace()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(77)
    sys.exit(AutomaticOutboundTest().main())
