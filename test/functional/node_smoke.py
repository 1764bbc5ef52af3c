#!/usr/bin/env python3
"""Start-up and shutdown of quentad on regtest: warm-up, basic RPC, clean stop,
signals, and the start-up failures that must end with exit code 1."""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BASE_ARGS = [
    "-regtest", "-printtoconsole=0", "-listen=0", "-connect=0", "-dnsseed=0", "-fixedseeds=0",
    "-natpmp=0", "-listenonion=0", "-discover=0", "-blocksonly=1", "-persistmempool=0", "-disablewallet=1",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, binary, datadir, extra=()):
        self.binary = binary
        self.datadir = datadir
        self.port = free_port()
        self.args = [binary, f"-datadir={datadir}", f"-rpcport={self.port}", "-rpcbind=127.0.0.1",
                     "-rpcallowip=127.0.0.1", *BASE_ARGS, *extra]
        self.proc = None

    @property
    def netdir(self):
        return os.path.join(self.datadir, "regtest")

    def start(self):
        # Files, not pipes: a notification command's child may hold them open after the node has gone.
        self.stdout = tempfile.TemporaryFile(mode="w+")
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(self.args, stdout=self.stdout, stderr=self.stderr, text=True)

    def output(self):
        self.stdout.seek(0)
        self.stderr.seek(0)
        return self.stdout.read(), self.stderr.read()

    def rpc(self, method, params=None):
        with open(os.path.join(self.netdir, ".cookie")) as f:
            auth = base64.b64encode(f.read().encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []})
        conn.request("POST", "/", body, {"Authorization": "Basic " + auth, "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        conn.close()
        return reply

    def wait_ready(self, timeout=60):
        """Polls until calls stop being refused with the warm-up error; every warm-up reply carries a message."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"quentad exited early: {self.proc.returncode}\n{self.output()[1]}")
            try:
                reply = self.rpc("uptime")
            except (OSError, FileNotFoundError, http.client.HTTPException, json.JSONDecodeError):
                time.sleep(0.05)
                continue
            if reply.get("error") and reply["error"]["code"] == -28:
                assert reply["error"]["message"], reply
                time.sleep(0.05)
                continue
            return reply
        raise AssertionError("quentad did not finish loading")

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return (code, *self.output())

    def debug_log(self):
        with open(os.path.join(self.netdir, "debug.log")) as f:
            return f.read()

    def assert_clean_exit(self, code):
        assert code == 0, code
        assert not os.path.exists(os.path.join(self.netdir, "quentad.pid"))
        assert not os.path.exists(os.path.join(self.netdir, ".cookie"))
        lines = [l for l in self.debug_log().splitlines() if l.strip()]
        assert lines[-1].endswith("Shutdown done"), lines[-1]


def run_case(binary, name, body):
    datadir = tempfile.mkdtemp(prefix=f"quentad_{name}_")
    node = None
    try:
        node = body(binary, datadir)
        print(f"ok {name}")
    except Exception:
        print(f"FAIL {name}")
        if node and os.path.exists(os.path.join(node.netdir, "debug.log")):
            print(node.debug_log()[-4000:])
        raise
    finally:
        if node and node.proc and node.proc.poll() is None:
            node.proc.kill()
            node.proc.wait()
        shutil.rmtree(datadir, ignore_errors=True)


def case_rpc_and_stop(binary, datadir):
    node = Node(binary, datadir)
    node.start()
    node.wait_ready()
    assert "Done loading" in node.debug_log()
    assert os.path.exists(os.path.join(node.netdir, "quentad.pid"))
    uptime = node.rpc("uptime")
    assert uptime.get("error") is None and uptime["result"] >= 0, uptime
    info = node.rpc("getrpcinfo")
    assert info.get("error") is None and info["result"]["active_commands"], info
    help_text = node.rpc("help")
    assert help_text.get("error") is None and "stop" in help_text["result"], help_text
    assert node.rpc("stop").get("error") is None
    code, _, _ = node.wait_exit()
    node.assert_clean_exit(code)
    # The next start finds the data directory in order.
    node.start()
    node.wait_ready()
    node.rpc("stop")
    node.assert_clean_exit(node.wait_exit()[0])
    return node


def case_mempool_and_fee_files(binary, datadir):
    """A node that accepts transactions keeps its mempool and fee estimates across a restart."""
    node = Node(binary, datadir, ["-blocksonly=0", "-persistmempool=1"])
    for _ in range(2):
        node.start()
        node.wait_ready()
        node.rpc("stop")
        node.assert_clean_exit(node.wait_exit()[0])
        for name in ("mempool.dat", os.path.join("fees", "block_policy_estimates.dat")):
            assert os.path.exists(os.path.join(node.netdir, name)), name
    return node


def case_signals(binary, datadir):
    node = Node(binary, datadir)
    for sig in (signal.SIGINT, signal.SIGTERM):
        node.start()
        node.wait_ready()
        node.proc.send_signal(sig)
        node.assert_clean_exit(node.wait_exit()[0])
    return node


def case_early_sigterm(binary, datadir):
    """A signal at any moment of start-up ends the node cleanly, and the next start loads."""
    node = Node(binary, datadir)
    for delay in (0.05, 0.15, 0.3, 0.6):
        node.start()
        deadline = time.time() + 10
        while not os.path.exists(os.path.join(node.netdir, "quentad.pid")) and time.time() < deadline:
            time.sleep(0.005)
        time.sleep(delay)
        node.proc.send_signal(signal.SIGTERM)
        code, _, err = node.wait_exit(timeout=60)
        assert code == 0, (delay, code, err)
    node.start()
    node.wait_ready()
    node.rpc("stop")
    node.assert_clean_exit(node.wait_exit()[0])
    return node


def settings_tmp_is_directory(netdir):
    os.makedirs(os.path.join(netdir, "settings.json.tmp"))


def lock_is_directory(netdir):
    os.makedirs(os.path.join(netdir, ".lock"))


def case_failures(binary, datadir):
    """Each row: a damage to the data directory, extra options, the error on standard error, and whether the
    node got as far as starting (and so shuts down), or was refused before; the exit code is always 1."""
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
    node = None
    for number, (damage, extra, expected, shuts_down) in enumerate(rows):
        node = Node(binary, os.path.join(datadir, str(number)), extra)
        os.makedirs(node.netdir)
        if damage:
            damage(node.netdir)
        node.start()
        code, _, err = node.wait_exit()
        assert code == 1, (extra, code, err)
        assert expected in err, (extra, err)
        log_path = os.path.join(node.netdir, "debug.log")
        log = open(log_path).read() if os.path.exists(log_path) else ""
        # A failure before the log file opens leaves no log, so the shutdown lines can only be looked for after it.
        if shuts_down and "Using at most" in log:
            assert "Shutdown done" in log, (extra, log[-2000:])
        if not shuts_down:
            assert "Shutdown in progress" not in log, (extra, log[-2000:])
    return node


def case_rpc_port_held_on_both_loopbacks(binary, datadir):
    node = Node(binary, datadir)
    node.args = [a for a in node.args if not a.startswith(("-rpcbind=", "-rpcallowip="))]
    holders = []
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        holder = socket.socket(family)
        holder.bind((address, node.port))
        holder.listen()
        holders.append(holder)
    try:
        node.start()
        code, _, err = node.wait_exit()
    finally:
        for holder in holders:
            holder.close()
    assert code == 1 and "Error: Unable to start HTTP server. See debug log for details." in err, (code, err)
    return node


def assert_second_node_refused(first, second, expected):
    """While `first` runs, `second` exits with 1 and `expected` on standard error; `first` then stops cleanly."""
    first.start()
    first.wait_ready()
    second.start()
    code, _, err = second.wait_exit()
    assert code == 1 and expected in err, (code, err)
    first.rpc("stop")
    first.assert_clean_exit(first.wait_exit()[0])
    return first


def case_port_taken(binary, datadir):
    first = Node(binary, os.path.join(datadir, "a"))
    second = Node(binary, os.path.join(datadir, "b"))
    for node in (first, second):
        os.makedirs(node.datadir)
    second.port = first.port
    second.args = [a if not a.startswith("-rpcport=") else f"-rpcport={first.port}" for a in second.args]
    return assert_second_node_refused(first, second, "Error: Unable to start HTTP server. See debug log for details.")


def case_datadir_locked(binary, datadir):
    return assert_second_node_refused(Node(binary, datadir), Node(binary, datadir), "Cannot obtain a lock on directory")


def case_help_version_server_off(binary, datadir):
    for flag, needle in (("-version", "Varnel Core daemon version"), ("-help", "Usage: quentad [options]")):
        out = subprocess.run([binary, flag], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out
        assert needle in out.stdout and " quentad\n" in out.stdout, out.stdout[:300]
    node = Node(binary, datadir, ["-server=0"])
    node.start()
    deadline = time.time() + 60
    while time.time() < deadline and not (os.path.exists(os.path.join(node.netdir, "debug.log"))
                                           and "Done loading" in node.debug_log()):
        time.sleep(0.05)
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", node.port)) != 0, "RPC port open with -server=0"
    node.proc.send_signal(signal.SIGTERM)
    node.assert_clean_exit(node.wait_exit()[0])
    return node


def case_notify_commands(binary, datadir):
    """A long-lived start-up child does not keep the port or the lock; a hung shutdown command is bounded."""
    node = Node(binary, datadir, ["-startupnotify=sleep 120", "-shutdownnotify=sleep 600"])
    node.start()
    node.wait_ready()
    node.rpc("stop")
    started = time.time()
    code, _, _ = node.wait_exit(timeout=90)
    assert time.time() - started < 60
    node.assert_clean_exit(code)
    again = Node(binary, datadir)
    again.port = node.port
    again.args = [a if not a.startswith("-rpcport=") else f"-rpcport={node.port}" for a in again.args]
    again.start()
    again.wait_ready()
    again.rpc("stop")
    again.assert_clean_exit(again.wait_exit()[0])
    return again


CASES = {
    "rpc_and_stop": case_rpc_and_stop,
    "mempool_and_fee_files": case_mempool_and_fee_files,
    "signals": case_signals,
    "early_sigterm": case_early_sigterm,
    "failures": case_failures,
    "port_taken": case_port_taken,
    "rpc_port_held_on_both_loopbacks": case_rpc_port_held_on_both_loopbacks,
    "datadir_locked": case_datadir_locked,
    "help_version_server_off": case_help_version_server_off,
    "notify_commands": case_notify_commands,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quentad", required=True)
    parser.add_argument("cases", nargs="*")
    options = parser.parse_args()
    for name in options.cases or CASES:
        run_case(options.quentad, name, CASES[name])
    return 0


if __name__ == "__main__":
    sys.exit(main())
