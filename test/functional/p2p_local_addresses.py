#!/usr/bin/env python3
"""The node's own addresses at start-up, in a network namespace of the test's own: with discovery on and the node
listening on every address, the routable addresses of the interfaces that are up and running become local addresses
(those of loopback and of an interface without carrier never do); -externalip values are added with the manual score
and turn discovery off."""
import os
import re
import shutil
import subprocess
import sys

from test_framework.test_framework import QuentaTestFramework
from test_framework.test_node import TestNode
from test_framework.util import assert_equal

# Routable test addresses that exist only inside the namespace: on one end of a veth pair, on lo, and on a tap
# interface that is up but has no carrier (nothing holds it open).
INTERFACE, LOOPBACK, NO_CARRIER, EXTERNAL = "11.4.0.1", "11.6.0.1", "11.7.0.1", "11.5.0.1"
IN_NAMESPACE = "QUENTA_TEST_IN_NAMESPACE"


def enter_namespace():
    """Runs this script again inside a new user and network namespace holding only lo and the test interfaces."""
    if os.environ.get(IN_NAMESPACE):
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "addr", "add", f"{LOOPBACK}/32", "dev", "lo"],
                        ["ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"],
                        ["ip", "link", "set", "veth0", "up"],
                        ["ip", "link", "set", "veth1", "up"],
                        ["ip", "addr", "add", f"{INTERFACE}/32", "dev", "veth0"],
                        ["ip", "tuntap", "add", "tap0", "mode", "tap"],
                        ["ip", "link", "set", "tap0", "up"],
                        ["ip", "addr", "add", f"{NO_CARRIER}/32", "dev", "tap0"]):
            subprocess.run(command, check=True)
        return None
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is missing"
    probe = subprocess.run(["unshare", "-rn", "sh", "-c",
                            "ip link add veth0 type veth peer name veth1 && ip tuntap add tap0 mode tap"],
                           capture_output=True)
    if probe.returncode != 0:
        return "no unprivileged network namespace with veth and tap interfaces here"
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    sys.exit(subprocess.run(["unshare", "-rn", sys.executable, *sys.argv], env=env).returncode)


class AnyAddressNode(TestNode):
    """A node without the framework's listening address and discovery setting, so that it listens on every address
    of the namespace and start-up decides about discovery."""

    def base_args(self):
        return [arg for arg in super().base_args() if not arg.startswith(("-bind=", "-discover="))]


class LocalAddressesTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 0

    def run_test(self):
        node = AnyAddressNode(0, self.binary, os.path.join(self.tmpdir, "node0"), self.ports.take(), self.ports.take())
        # -connect=0 would also stop it listening; its address manager stays empty, so it dials nothing.
        node.automatic_outbound = True
        self.nodes.append(node)
        port = node.p2p_port

        node.start(["-logips"])
        added = re.findall(r"AddLocal\((\S+),(\d+)\)", node.read_debug_log())
        assert_equal(added, [(f"{INTERFACE}:{port}", "1")])
        node.assert_debug_log([f"Discover: {INTERFACE}"])
        assert_equal(node.stop(), 0)

        os.remove(node.debug_log)
        node.start(["-logips", f"-externalip={EXTERNAL}", "-externalip=[2a00::1]:9999"])
        added = re.findall(r"AddLocal\((\S+),(\d+)\)", node.read_debug_log())
        assert_equal(added, [(f"{EXTERNAL}:{port}", "4"), ("[2a00::1]:9999", "4")])
        node.assert_debug_log([], unexpected=["Discover:"])
        assert_equal(node.stop(), 0)


if __name__ == "__main__":
    reason = enter_namespace()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(77)
    sys.exit(LocalAddressesTest().main())
