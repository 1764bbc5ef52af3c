#!/usr/bin/env python3
"""Listening endpoints and the node's own addresses, in a network namespace of the test's own whose loopback
carries routable test addresses: a routable bind becomes a local address, while a private bind, an onion bind and a
noban white bind never do; a bind that fails stops start-up with its message."""
import os
import re
import shutil
import socket
import subprocess
import sys

from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal

# Routable test addresses, present only on the namespace's loopback.
PLAIN, ONION, WHITE = "11.1.0.1", "11.2.0.1", "11.3.0.1"
IN_NAMESPACE = "QUENTA_TEST_IN_NAMESPACE"


def enter_namespace():
    """Runs this script again inside a new user and network namespace with only lo, up, holding the test addresses."""
    if os.environ.get(IN_NAMESPACE):
        for command in (["ip", "link", "set", "lo", "up"],
                        *(["ip", "addr", "add", f"{address}/32", "dev", "lo"] for address in (PLAIN, ONION, WHITE))):
            subprocess.run(command, check=True)
        return None
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is missing"
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        return "no unprivileged network namespace here"
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    sys.exit(subprocess.run(["unshare", "-rn", sys.executable, *sys.argv], env=env).returncode)


class BindLocalTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        pass

    def run_test(self):
        node = self.nodes[0]
        port = node.p2p_port
        node.start(["-discover=1", "-logips", "-debug=net",
                    f"-bind={PLAIN}", f"-bind={ONION}:{port + 1}=onion", f"-whitebind=noban@{WHITE}:{port}"])
        log = node.read_debug_log()
        for address in (PLAIN, ONION, WHITE, "127.0.0.1"):
            assert f"Bound to {address}:" in log, address
        added = re.findall(r"AddLocal\((\S+),(\d+)\)", log)
        assert_equal(added, [(f"{PLAIN}:{port}", "2")])
        assert_equal(node.stop(), 0)

        # The endpoint taken by another program: start-up fails with the bind error and the listen hint.
        blocker = socket.socket()
        blocker.bind((PLAIN, port))
        blocker.listen()
        try:
            node.start([f"-bind={PLAIN}"], wait=False)
            status = node.wait_for_exit(60)
        finally:
            blocker.close()
        assert status != 0
        _, stderr = node.read_output()
        assert f"Unable to bind to {PLAIN}:{port} on this computer" in stderr, stderr
        assert "Failed to listen on any port. Use -listen=0 if you want this." in stderr, stderr

if __name__ == "__main__":
    reason = enter_namespace()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(77)
    sys.exit(BindLocalTest().main())
