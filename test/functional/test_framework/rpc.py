"""A JSON-RPC client over http.client that authenticates with the node's cookie."""
import base64
import http.client
import itertools
import json
import time
from decimal import Decimal

RPC_IN_WARMUP = -28


class JSONRPCError(Exception):
    def __init__(self, error, http_status=None):
        super().__init__(f"{error.get('message')} ({error.get('code')})")
        self.error = error
        self.code = error.get("code")
        self.message = error.get("message")
        self.http_status = http_status


def read_cookie(path):
    with open(path, encoding="ascii") as f:
        user, _, password = f.read().strip().partition(":")
    return user, password


class RPCClient:
    """Calls methods as attributes: client.getblockcount(). One connection, reopened after a failure."""

    def __init__(self, port, cookie_path, host="127.0.0.1", timeout=60):
        self.host = host
        self.port = port
        self.cookie_path = cookie_path
        self.timeout = timeout
        self._ids = itertools.count(1)
        self._conn = None

    def _authorization(self):
        user, password = read_cookie(self.cookie_path)
        return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def call(self, method, *args, **kwargs):
        if args and kwargs:
            raise ValueError("positional and named arguments together")
        request = {"jsonrpc": "2.0", "id": next(self._ids), "method": method, "params": kwargs or list(args)}
        body = json.dumps(request, default=_json_default).encode()
        headers = {"Authorization": self._authorization(), "Content-Type": "application/json"}
        try:
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            self._conn.request("POST", "/", body, headers)
            response = self._conn.getresponse()
            status, text = response.status, response.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if not text:
            raise JSONRPCError({"code": -342, "message": f"empty reply with HTTP status {status}"}, status)
        reply = json.loads(text, parse_float=Decimal)
        if reply.get("error") is not None:
            raise JSONRPCError(reply["error"], status)
        return reply["result"]

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self.call(name, *args, **kwargs)


def _json_default(value):
    if isinstance(value, Decimal):
        return float(value)
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def wait_until_ready(client, process_alive, timeout=60, on_warmup=None):
    """Polls until a call is answered with anything but the warm-up error -28; returns the first answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process_alive():
            raise RuntimeError("the node exited while starting")
        try:
            return client.call("getblockcount")
        except JSONRPCError as e:
            if e.code != RPC_IN_WARMUP:
                raise
            if on_warmup:
                on_warmup(e.message)
        except (OSError, http.client.HTTPException, FileNotFoundError):
            pass  # not listening yet, or no cookie yet
        time.sleep(0.05)
    raise TimeoutError("the node did not finish starting in time")
