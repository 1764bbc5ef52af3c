#!/usr/bin/env python3
"""Transaction relay over a line of three nodes A - B - C on loopback: a transaction submitted to A reaches C;
a child sent to B before its parent waits in the orphan pool until the parent comes; a parent too cheap on its own
enters B's mempool together with its child as a package; a peer's fee filter keeps cheaper transactions from
being announced to it."""
import struct
import sys
import time

from test_framework import optrue
from test_framework.messages import COIN
from test_framework.p2p import P2PConnection, parse_inv
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until

COMMON_ARGS = ["-debug=net", "-debug=mempool", "-debug=txpackages", "-v2transport=0"]
SUBSIDY = 5000 * COIN
INV_WTX = 5


class TxRelayTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 3
        # Announcements go out on a randomised schedule of the node clock: it must run.
        self.mocktime = None

    def setup_nodes(self):
        a, b, c = self.nodes
        a.start(COMMON_ARGS)
        b.start(COMMON_ARGS + [f"-addnode=127.0.0.1:{a.p2p_port}"])
        c.start(COMMON_ARGS + [f"-addnode=127.0.0.1:{b.p2p_port}"])

    def run_test(self):
        a, b, c = self.nodes
        hashes = a.generatetoaddress(110, optrue.ADDRESS)
        # Coinbases of the first blocks are mature; each pays the whole subsidy to output 0.
        self.coins = [(a.getblockheader(h)["merkleroot"], 0) for h in hashes[:10]]
        for node in (b, c):
            wait_until(lambda node=node: node.getblockcount() == 110, timeout=120)

        for phase in (self.test_relay_across_the_line, self.test_orphan_resolution, self.test_package,
                      self.test_fee_filter):
            phase()
            self.keep_rpc_alive()

    def keep_rpc_alive(self):
        # Each phase uses some of the nodes only; an RPC connection left idle too long is closed by the node.
        for node in self.nodes:
            node.getblockcount()

    def in_pool(self, node, tx):
        return tx.txid_hex() in node.getrawmempool()

    def test_relay_across_the_line(self):
        a, b, c = self.nodes
        tx = optrue.spend_to_self(*self.coins.pop(0), SUBSIDY, fee=10000)
        a.sendrawtransaction(tx.serialize().hex())
        wait_until(lambda: self.in_pool(c, tx), timeout=60)
        assert self.in_pool(b, tx)

    def test_orphan_resolution(self):
        a, b, c = self.nodes
        parent = optrue.spend_to_self(*self.coins.pop(0), SUBSIDY, fee=10000)
        child = optrue.spend_to_self(parent.txid_hex(), 0, SUBSIDY - 10000, fee=10000)
        with P2PConnection(b.p2p_port) as peer:
            peer.handshake()
            peer.send_message("tx", child.serialize())
            peer.ping()
            assert not self.in_pool(b, child)
            b.assert_debug_log([f"stored orphan tx {child.txid_hex()}"], timeout=10)
            peer.send_message("tx", parent.serialize())
            peer.ping()
            wait_until(lambda: self.in_pool(b, parent) and self.in_pool(b, child), timeout=30)
        for node in (a, c):
            wait_until(lambda node=node: self.in_pool(node, child), timeout=60)

    def test_package(self):
        a, b, c = self.nodes
        cheap_parent = optrue.spend_to_self(*self.coins.pop(0), SUBSIDY, fee=0)
        rich_child = optrue.spend_to_self(cheap_parent.txid_hex(), 0, SUBSIDY, fee=100000)
        with P2PConnection(b.p2p_port) as peer:
            peer.handshake()
            peer.send_message("tx", rich_child.serialize())
            peer.ping()
            # The parent alone pays too little; with the orphan child from the same peer it is tried as a package.
            peer.send_message("tx", cheap_parent.serialize())
            peer.ping()
            wait_until(lambda: self.in_pool(b, cheap_parent) and self.in_pool(b, rich_child), timeout=30)
        b.assert_debug_log(["package accepted"], timeout=10)

    def test_fee_filter(self):
        a, b, c = self.nodes
        with P2PConnection(c.p2p_port) as peer:
            peer.handshake()
            # 50000 tovins per 1000 virtual bytes: about 5000 for these one-input, one-output spends.
            peer.send_message("feefilter", struct.pack("<q", 50000))
            peer.ping()
            cheap = optrue.spend_to_self(*self.coins.pop(0), SUBSIDY, fee=1000)
            rich = optrue.spend_to_self(*self.coins.pop(0), SUBSIDY, fee=100000)
            a.sendrawtransaction(cheap.serialize().hex())
            wait_until(lambda: self.in_pool(c, cheap), timeout=60)
            a.sendrawtransaction(rich.serialize().hex())
            wait_until(lambda: self.in_pool(c, rich), timeout=60)
            announced = set()
            deadline = time.monotonic() + 30
            while rich.wtxid_hex() not in announced and time.monotonic() < deadline:
                self.keep_rpc_alive()
                for name, payload in peer.messages_until_quiet(quiet=1):
                    if name == "ping":
                        peer.send_message("pong", payload)
                    if name == "inv":
                        announced.update(h for kind, h in parse_inv(payload) if kind == INV_WTX)
            assert rich.wtxid_hex() in announced
            assert cheap.wtxid_hex() not in announced


if __name__ == "__main__":
    sys.exit(TxRelayTest().main())
