"""Assertions, waits and port choice shared by the test scripts."""
import os
import socket
import time

from .rpc import JSONRPCError

PORT_MIN = 20000
PORT_RANGE_PER_TEST = 40
PORT_RANGES = 1000


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class PortAllocator:
    """Ports of a range picked by the process id, so scripts run side by side rarely meet; taken ones are skipped."""

    def __init__(self, seed=None):
        seed = os.getpid() if seed is None else seed
        self.next_port = PORT_MIN + (seed % PORT_RANGES) * PORT_RANGE_PER_TEST
        self.end = PORT_MIN + PORT_RANGES * PORT_RANGE_PER_TEST

    def take(self):
        while self.next_port < self.end:
            port = self.next_port
            self.next_port += 1
            if port_is_free(port):
                return port
        raise RuntimeError("no free port left in the test's range")


def assert_equal(a, b, *more):
    for other in (b,) + more:
        if a != other:
            raise AssertionError(f"not equal: {a!r} != {other!r}")


def assert_raises_rpc_error(code, message, fn, *args, **kwargs):
    """The call fails with exactly this JSON-RPC error code and message (a message of None is not compared)."""
    try:
        fn(*args, **kwargs)
    except JSONRPCError as e:
        if e.code != code or (message is not None and e.message != message):
            raise AssertionError(f"expected error ({code}, {message!r}), got ({e.code}, {e.message!r})") from e
        return e
    raise AssertionError(f"expected error ({code}, {message!r}), the call succeeded")


def wait_until(predicate, timeout=60, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(interval)
    raise AssertionError("condition not met in time")
