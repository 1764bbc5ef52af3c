#!/usr/bin/env python3
"""Start-up and shutdown of quentad on regtest: warm-up, basic RPC, clean stop, signals, and the start-up failures
that must end with exit code 1."""
import os
import signal
import socket
import subprocess
import sys
import time

from test_framework.test_framework import QuentaTestFramework
from test_framework.test_node import TestNode
from test_framework.util import assert_equal, wait_until

# No peers, no transactions and no wallet: these cases are about the process itself.
SMOKE_ARGS = ["-listen=0", "-connect=0", "-blocksonly=1", "-persistmempool=0", "-disablewallet=1"]


class SmokeNode(TestNode):
    """A node with the smoke options after the framework's, less its listening address (it does not listen) and any
    framework option starting with `drop`."""

    def __init__(self, *args, drop=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.drop = ("-bind=",) + tuple(drop)

    def base_args(self):
        return [arg for arg in super().base_args() if not arg.startswith(self.drop)] + SMOKE_ARGS

    @property
    def pid_file(self):
        return os.path.join(self.chain_dir, "quentad.pid")

    def assert_clean_exit(self, status):
        assert_equal(status, 0)
        assert not os.path.exists(self.pid_file), "the PID file outlived the node"
        assert not os.path.exists(self.cookie_path), "the cookie outlived the node"
        lines = [line for line in self.debug_log_lines() if line.strip()]
        assert_equal(lines[-1], "Shutdown done")

    def stop_cleanly(self):
        self.rpc.stop()
        self.assert_clean_exit(self.wait_for_exit())

    def exit_with_error(self):
        """Waits for a node that must fail: exit status 1; returns its standard error."""
        status = self.wait_for_exit()
        _, err = self.read_output()
        assert_equal(status, 1)
        return err


class NodeSmokeTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 0

    def add_options(self, parser):
        parser.add_argument("cases", nargs="*", help="the cases to run (default: all)")

    def new_node(self, name, extra_args=(), rpc_port=None, drop=()):
        """A node of its own in the directory `name`, stopped or killed with the others when the test ends."""
        node = SmokeNode(len(self.nodes), self.binary, os.path.join(self.tmpdir, name), self.ports.take(),
                         rpc_port or self.ports.take(), extra_args, self.mocktime, drop=drop)
        self.nodes.append(node)
        return node

    def run_test(self):
        cases = {
            "rpc_and_stop": self.rpc_and_stop,
            "mempool_and_fee_files": self.mempool_and_fee_files,
            "signals": self.signals,
            "early_sigterm": self.early_sigterm,
            "failures": self.failures,
            "port_taken": self.port_taken,
            "rpc_port_held_on_both_loopbacks": self.rpc_port_held_on_both_loopbacks,
            "datadir_locked": self.datadir_locked,
            "help_version_server_off": self.help_version_server_off,
            "notify_commands": self.notify_commands,
        }
        for name in self.options.cases or cases:
            print(f"case {name}")
            cases[name]()

    def rpc_and_stop(self):
        node = self.new_node("rpc_and_stop")
        node.start()
        node.assert_debug_log(["Done loading"])
        assert os.path.exists(node.pid_file)
        assert node.uptime() >= 0
        assert node.getrpcinfo()["active_commands"]
        assert "stop" in node.help()
        node.stop_cleanly()
        # The next start finds the data directory in order.
        node.start()
        node.stop_cleanly()

    def mempool_and_fee_files(self):
        """A node that accepts transactions keeps its mempool and fee estimates across a restart."""
        node = self.new_node("mempool_and_fee_files", ["-blocksonly=0", "-persistmempool=1"])
        for _ in range(2):
            node.start()
            node.stop_cleanly()
            for name in ("mempool.dat", os.path.join("fees", "block_policy_estimates.dat")):
                assert os.path.exists(os.path.join(node.chain_dir, name)), name

    def signals(self):
        node = self.new_node("signals")
        for sig in (signal.SIGINT, signal.SIGTERM):
            node.start()
            node.send_signal(sig)
            node.assert_clean_exit(node.wait_for_exit())

    def early_sigterm(self):
        """A signal at any moment of start-up ends the node cleanly, and the next start loads."""
        node = self.new_node("early_sigterm")
        for delay in (0.05, 0.15, 0.3, 0.6):
            node.start(wait=False)
            deadline = time.monotonic() + 10
            while not os.path.exists(node.pid_file) and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(delay)
            node.send_signal(signal.SIGTERM)
            status = node.wait_for_exit()
            assert status == 0, (delay, status, node.read_output()[1])
        node.start()
        node.stop_cleanly()

    def failures(self):
        """Each row: a damage to the data directory, extra options, the error on standard error, and whether the
        node got as far as starting (and so shuts down), or was refused before; the exit status is always 1."""

        def settings_tmp_is_directory(chain_dir):
            os.makedirs(os.path.join(chain_dir, "settings.json.tmp"))

        def lock_is_directory(chain_dir):
            os.makedirs(os.path.join(chain_dir, ".lock"))

        rows = [
            (None, ["-maxuploadtarget=1x"], "Error: Unable to parse -maxuploadtarget: '1x'", True),
            (None, ["-rpcallowip=300.0.0.1"], "Error: Invalid -rpcallowip subnet specification: 300.0.0.1", True),
            (None, ["-daemon"], "Error: -daemon is not supported on this operating system", True),
            (None, ["-daemonwait"], "Error: -daemon is not supported on this operating system", True),
            (settings_tmp_is_directory, [], "Error: Settings file could not be written", False),
            (lock_is_directory, ["-nosettings"], "Error: Cannot write to directory", True),
            (None, ["stray"], "Error: Command line contains unexpected token 'stray', see quentad -h for a list of options.",
             False),
            (None, ["-nosuchoption"], "Error: Error parsing command line arguments: Invalid parameter -nosuchoption", False),
        ]
        for number, (damage, extra, expected, shuts_down) in enumerate(rows):
            node = self.new_node(f"failures{number}", extra)
            os.makedirs(node.chain_dir)
            if damage:
                damage(node.chain_dir)
            node.start(wait=False)
            err = node.exit_with_error()
            assert expected in err, (extra, err)
            log = node.read_debug_log()
            # A failure before the log file opens leaves no log, so the shutdown lines can only be looked for after it.
            if shuts_down and "Using at most" in log:
                assert "Shutdown done" in log, (extra, log[-2000:])
            if not shuts_down:
                assert "Shutdown in progress" not in log, (extra, log[-2000:])

    def rpc_port_held_on_both_loopbacks(self):
        node = self.new_node("rpc_port_held", drop=("-rpcbind=", "-rpcallowip="))
        holders = []
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            holder = socket.socket(family)
            holder.bind((address, node.rpc_port))
            holder.listen()
            holders.append(holder)
        try:
            node.start(wait=False)
            err = node.exit_with_error()
        finally:
            for holder in holders:
                holder.close()
        assert "Error: Unable to start HTTP server. See debug log for details." in err, err

    def assert_second_node_refused(self, first, second, expected):
        """While `first` runs, `second` exits with 1 and `expected` on standard error; `first` then stops cleanly."""
        first.start()
        second.start(wait=False)
        err = second.exit_with_error()
        assert expected in err, err
        first.stop_cleanly()

    def port_taken(self):
        first = self.new_node("port_taken_a")
        second = self.new_node("port_taken_b", rpc_port=first.rpc_port)
        self.assert_second_node_refused(first, second, "Error: Unable to start HTTP server. See debug log for details.")

    def datadir_locked(self):
        first = self.new_node("datadir_locked")
        second = self.new_node("datadir_locked")
        self.assert_second_node_refused(first, second, "Cannot obtain a lock on directory")

    def help_version_server_off(self):
        for flag, needle in (("-version", "Varnel Core daemon version"), ("-help", "Usage: quentad [options]")):
            out = subprocess.run([self.binary, flag], capture_output=True, text=True, timeout=30)
            assert_equal(out.returncode, 0)
            assert needle in out.stdout and " quentad\n" in out.stdout, out.stdout[:300]
        node = self.new_node("server_off", ["-server=0"], drop=("-server",))
        node.start(wait=False)
        wait_until(lambda: "Done loading" in node.read_debug_log(), timeout=60)
        with socket.socket() as s:
            assert s.connect_ex(("127.0.0.1", node.rpc_port)) != 0, "RPC port open with -server=0"
        node.send_signal(signal.SIGTERM)
        node.assert_clean_exit(node.wait_for_exit())

    def notify_commands(self):
        """A long-lived start-up child does not keep the port or the lock; a hung shutdown command is bounded."""
        node = self.new_node("notify_commands", ["-startupnotify=sleep 120", "-shutdownnotify=sleep 600"])
        node.start()
        node.rpc.stop()
        started = time.monotonic()
        status = node.wait_for_exit(timeout=90)
        assert time.monotonic() - started < 60
        node.assert_clean_exit(status)
        again = SmokeNode(len(self.nodes), self.binary, node.datadir, node.p2p_port, node.rpc_port, [], self.mocktime)
        self.nodes.append(again)
        again.start()
        again.stop_cleanly()


if __name__ == "__main__":
    sys.exit(NodeSmokeTest().main())
