"""Starts and stops one quentad process on regtest in its own data directory."""
import os
import re
import signal
import subprocess
import time

from .rpc import RPCClient, wait_until_ready

# A debug.log line starts with its time, then the mock time while one is set.
_LOG_PREFIX = re.compile(r"^\S+ (\(mocktime: [^)]*\) )?")

# The regtest genesis block's time; a node whose clock is far past its tip counts as in initial download.
REGTEST_GENESIS_TIME = 1795448016
DEFAULT_MOCKTIME = REGTEST_GENESIS_TIME + 1


class TestNode:
    def __init__(self, index, binary, datadir, p2p_port, rpc_port, extra_args=(), mocktime=DEFAULT_MOCKTIME,
                 chain="regtest"):
        self.index = index
        # Another chain than regtest only for checks that need one; its node never connects anywhere.
        self.chain = chain
        self.binary = binary
        self.datadir = datadir
        self.p2p_port = p2p_port
        self.rpc_port = rpc_port
        self.extra_args = list(extra_args)
        self.mocktime = mocktime
        self.process = None
        self.rpc = None
        self.warmup_messages = []
        # Off unless a test asks for it: a node would otherwise dial every routable address it learns, and test
        # traffic must stay on loopback (or inside a network namespace the test made).
        self.automatic_outbound = False
        os.makedirs(datadir, exist_ok=True)

    @property
    def chain_dir(self):
        return os.path.join(self.datadir, self.chain)

    @property
    def debug_log(self):
        return os.path.join(self.chain_dir, "debug.log")

    @property
    def cookie_path(self):
        return os.path.join(self.chain_dir, ".cookie")

    def base_args(self):
        args = [
            f"-chain={self.chain}", f"-datadir={self.datadir}", "-server", "-rpcdoccheck=1",
            f"-port={self.p2p_port}", f"-rpcport={self.rpc_port}",
            "-bind=127.0.0.1", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
            "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0", "-natpmp=0",
            "-printtoconsole=0", "-debug=rpc",
        ]
        if self.mocktime is not None:
            args.append(f"-mocktime={self.mocktime}")
        return args

    def start(self, extra_args=None, wait=True, **popen_args):
        args = self.base_args() + (self.extra_args if extra_args is None else list(extra_args))
        if not self.automatic_outbound and not any(arg.startswith(("-connect", "-noconnect")) for arg in args):
            args.append("-connect=0")
        self.stdout = open(os.path.join(self.datadir, "stdout.txt"), "w+b")
        self.stderr = open(os.path.join(self.datadir, "stderr.txt"), "w+b")
        self.process = subprocess.Popen([self.binary] + args, stdout=self.stdout, stderr=self.stderr, **popen_args)
        self.rpc = RPCClient(self.rpc_port, self.cookie_path)
        if wait:
            self.wait_for_rpc()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_for_rpc(self, timeout=60):
        self.warmup_messages = []
        wait_until_ready(self.rpc, self.running, timeout, self.warmup_messages.append)

    def __getattr__(self, name):
        # RPC methods are called on the node itself: node.getblockcount().
        if name.startswith("_") or self.__dict__.get("rpc") is None:
            raise AttributeError(name)
        return getattr(self.rpc, name)

    def stop(self, timeout=60):
        """stop over RPC; returns the exit status."""
        self.rpc.stop()
        return self.wait_for_exit(timeout)

    def wait_for_exit(self, timeout=60):
        try:
            status = self.process.wait(timeout)
        finally:
            if self.rpc:
                self.rpc.close()
        return status

    def send_signal(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)

    def kill(self):
        """Ends the process however it is, for the teardown of a failed test."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.kill()
        self.process.wait(30)

    def read_output(self):
        """(stdout, stderr) of the process so far."""
        out = []
        for f in (self.stdout, self.stderr):
            f.flush()
            f.seek(0)
            out.append(f.read().decode(errors="replace"))
        return out[0], out[1]

    def read_debug_log(self):
        try:
            with open(self.debug_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def assert_debug_log(self, expected, unexpected=(), timeout=0):
        """Each expected text appears in debug.log (within `timeout` seconds), none of the unexpected ones."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.read_debug_log()
            missing = [text for text in expected if text not in log]
            if not missing or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        found = [text for text in unexpected if text in log]
        if missing or found:
            raise AssertionError(f"node{self.index} debug.log: missing {missing}, unexpected {found}")

    def debug_log_lines(self):
        """The messages of debug.log without their time prefixes."""
        return [_LOG_PREFIX.sub("", line, count=1) for line in self.read_debug_log().splitlines()]
