#!/usr/bin/env python3
"""The connection manager of real nodes on loopback: a -connect peer reaches the listening node and completes the
handshake; the listener drops a connection that never speaks after -peertimeout while the talking peer stays; the
-connect side dials again when the listener comes back; a full inbound set evicts one peer for a newcomer; a node
started with more than 1024 inherited descriptors still accepts; -networkactive=0 refuses inbound; stop joins
promptly and writes peers.dat."""
import os
import re
import resource
import socket
import time

from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until

# Automatic connections that leave exactly 30 inbound slots: 8 full-relay, 2 block-relay-only and a feeler go first.
MAX_CONNECTIONS_30_INBOUND = 41


def count_lines(node, pattern):
    return len(re.findall(pattern, node.read_debug_log()))


def raw_connection(port):
    """A loopback connection that says nothing, as a silent peer would."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.settimeout(0)
    return sock


def closed_by_peer(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


class ConnmanTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        # A fixed mock time would freeze the clock the inactivity rules read.
        self.mocktime = None

    def setup_nodes(self):
        pass

    def run_test(self):
        listener, dialer = self.nodes
        self.connect_and_time_out(listener, dialer)
        self.evict_for_newcomer(listener)
        self.many_inherited_descriptors(listener)
        self.network_inactive(listener)

    def connect_and_time_out(self, listener, dialer):
        listener.start(["-v2transport=0", "-debug=net", "-peertimeout=2"])
        dialer.start(["-v2transport=0", "-debug=net", "-peertimeout=2", f"-connect=127.0.0.1:{listener.p2p_port}"])
        wait_until(lambda: count_lines(listener, r"connection from 127\.0\.0\.1:\d+ accepted") >= 1, timeout=30)
        assert count_lines(dialer, rf"trying v1 connection \(manual\) to 127\.0\.0\.1:{listener.p2p_port}") >= 1
        wait_until(lambda: count_lines(dialer, r"New manual peer connected: transport: v1") >= 1, timeout=30)
        # A connection that never speaks is given up after 2 seconds; the talking peer stays.
        silent_sock = raw_connection(listener.p2p_port)
        silent = r"socket no message in first 2 seconds, never received from peer, never sent to peer, disconnecting peer=\d+"
        wait_until(lambda: count_lines(listener, silent) >= 1, timeout=30)
        wait_until(lambda: closed_by_peer(silent_sock), timeout=30)
        silent_sock.close()
        assert_equal(count_lines(dialer, silent), 0)
        # When the listener comes back, the -connect destination is dialled again.
        self.stop_promptly(listener)
        accepted = count_lines(listener, r"connection from 127\.0\.0\.1:\d+ accepted")
        listener.start(["-v2transport=0", "-debug=net", "-peertimeout=2"])
        wait_until(lambda: count_lines(listener, r"connection from 127\.0\.0\.1:\d+ accepted") > accepted, timeout=60)
        wait_until(lambda: count_lines(dialer, r"New manual peer connected: transport: v1") >= 2, timeout=60)
        self.stop_promptly(dialer)
        self.stop_promptly(listener)

    def stop_promptly(self, node):
        flushed = r"Flushed \d+ addresses to peers\.dat \d+ms"
        before = count_lines(node, flushed)
        start = time.monotonic()
        assert_equal(node.stop(), 0)
        elapsed = time.monotonic() - start
        assert elapsed < 10, f"stop took {elapsed:.1f} s"
        assert_equal(count_lines(node, flushed), before + 1)
        assert os.path.exists(os.path.join(node.chain_dir, "peers.dat"))

    def evict_for_newcomer(self, node):
        node.start(["-v2transport=0", "-debug=net", f"-maxconnections={MAX_CONNECTIONS_30_INBOUND}"])
        accepted = r"connection from 127\.0\.0\.1:\d+ accepted"
        before = count_lines(node, accepted)
        peers = [raw_connection(node.p2p_port) for _ in range(30)]
        wait_until(lambda: count_lines(node, accepted) == before + 30, timeout=30)
        assert not any(closed_by_peer(sock) for sock in peers)

        newcomer = raw_connection(node.p2p_port)
        wait_until(lambda: count_lines(node, accepted) == before + 31, timeout=30)
        assert count_lines(node, r"selected inbound connection for eviction, disconnecting peer=\d+") == 1
        # Exactly one of the thirty goes; the newcomer stays.
        wait_until(lambda: sum(closed_by_peer(sock) for sock in peers) == 1, timeout=30)
        assert not closed_by_peer(newcomer)
        for sock in peers + [newcomer]:
            sock.close()
        self.stop_promptly(node)

    def many_inherited_descriptors(self, node):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        assert wanted >= 1400, "the hard descriptor limit is too low for this check"
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        pipes = [os.pipe() for _ in range(550)]
        inherited = [fd for pair in pipes for fd in pair]
        try:
            assert max(inherited) > 1100
            node.start(["-v2transport=0", "-debug=net"], pass_fds=inherited)
        finally:
            for fd in inherited:
                os.close(fd)
        accepted = r"connection from 127\.0\.0\.1:\d+ accepted"
        before = count_lines(node, accepted)
        sock = raw_connection(node.p2p_port)
        wait_until(lambda: count_lines(node, accepted) == before + 1, timeout=30)
        time.sleep(0.5)
        assert not closed_by_peer(sock)
        sock.close()
        self.stop_promptly(node)

    def network_inactive(self, node):
        accepted = r"connection from 127\.0\.0\.1:\d+ accepted"
        before = count_lines(node, accepted)
        node.start(["-v2transport=0", "-debug=net", "-networkactive=0"])
        sock = raw_connection(node.p2p_port)
        wait_until(lambda: closed_by_peer(sock), timeout=30)
        assert_equal(count_lines(node, r"connection from 127\.0\.0\.1:\d+ dropped: not accepting new connections"), 1)
        assert_equal(count_lines(node, accepted), before)
        sock.close()
        self.stop_promptly(node)


if __name__ == "__main__":
    import sys
    sys.exit(ConnmanTest().main())
