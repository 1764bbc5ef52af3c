"""The base of every functional test script.

A script subclasses QuentaTestFramework, sets `num_nodes` (and `extra_args`)
in set_test_params and writes run_test. The framework gives each script a
temporary directory, one data directory and one pair of loopback ports per
node, starts the nodes, and always ends with no quentad left running: after a
failure it kills them and prints their logs.
"""
import argparse
import os
import shutil
import sys
import tempfile
import traceback

from .test_node import DEFAULT_MOCKTIME, TestNode
from .util import PortAllocator

EXIT_PASSED = 0
EXIT_FAILED = 1
EXIT_SKIPPED = 77


class SkipTest(Exception):
    pass


class QuentaTestFramework:
    def __init__(self):
        self.num_nodes = 1
        self.extra_args = None
        self.mocktime = DEFAULT_MOCKTIME
        self.setup_clean_chain = True
        self.nodes = []
        self.set_test_params()

    # Overridden by scripts.
    def set_test_params(self):
        pass

    def setup_nodes(self):
        """Starts every node; a script that tests start-up itself overrides this."""
        for node in self.nodes:
            node.start()

    def run_test(self):
        raise NotImplementedError

    def add_options(self, parser):
        pass

    # The run.
    def parse_args(self, argv):
        parser = argparse.ArgumentParser(description=type(self).__doc__)
        parser.add_argument("--quentad", default=os.environ.get("QUENTAD"), help="the quentad program to test; none skips the test")
        parser.add_argument("--tmpdir", help="root of the test's directory (default: a new temporary one)")
        parser.add_argument("--nocleanup", action="store_true", help="keep the directory after a success")
        parser.add_argument("--port-seed", type=int, help="selects the test's port range (default: the process id)")
        self.add_options(parser)
        self.options = parser.parse_args(argv)

    def main(self, argv=None):
        self.parse_args(sys.argv[1:] if argv is None else argv)
        binary = self.options.quentad
        if not binary:
            print("SKIPPED: no quentad to test (the build has none yet)")
            return EXIT_SKIPPED
        if not os.access(binary, os.X_OK):
            print(f"FAILED: {binary} is not an executable program (build it first)")
            return EXIT_FAILED
        self.binary = os.path.abspath(binary)
        if self.options.tmpdir:
            os.makedirs(self.options.tmpdir, exist_ok=False)
            self.tmpdir = self.options.tmpdir
        else:
            self.tmpdir = tempfile.mkdtemp(prefix="quenta_func_")
        self.ports = PortAllocator(self.options.port_seed)
        status = EXIT_FAILED
        try:
            self.create_nodes()
            self.setup_nodes()
            self.run_test()
            status = EXIT_PASSED
        except SkipTest as e:
            print(f"SKIPPED: {e}")
            status = EXIT_SKIPPED
        except BaseException:  # KeyboardInterrupt too: no node may outlive the script
            traceback.print_exc()
        status = self.shutdown(status)
        if status == EXIT_FAILED:
            self.print_logs()
            print(f"FAILED; the test's files are kept in {self.tmpdir}")
        elif not self.options.nocleanup:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        return status

    def create_nodes(self):
        extra = self.extra_args or [[] for _ in range(self.num_nodes)]
        for i in range(self.num_nodes):
            self.nodes.append(TestNode(i, self.binary, os.path.join(self.tmpdir, f"node{i}"), self.ports.take(),
                                       self.ports.take(), extra[i], self.mocktime))

    def shutdown(self, status):
        """Stops running nodes cleanly after a success, kills them after a failure; never leaves one running."""
        for node in self.nodes:
            if not node.running():
                continue
            if status == EXIT_PASSED:
                try:
                    exit_code = node.stop()
                    if exit_code != 0:
                        print(f"node{node.index} exited with status {exit_code}")
                        status = EXIT_FAILED
                except Exception:
                    traceback.print_exc()
                    status = EXIT_FAILED
            node.kill()
        return status

    def print_logs(self, lines=200):
        for node in self.nodes:
            print(f"\n===== node{node.index}: last {lines} lines of {node.debug_log}")
            print("\n".join(node.read_debug_log().splitlines()[-lines:]))
            if node.process is not None:
                stdout, stderr = node.read_output()
                print(f"===== node{node.index}: stdout\n{stdout}===== node{node.index}: stderr\n{stderr}")
