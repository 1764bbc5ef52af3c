#!/usr/bin/env python3
"""Send rate against acceptance-test rate, on one keep-alive connection.

A send runs at most two acceptance passes and waits for the notification
queue, so it should reach at least 0.4 of the rate at which the same
transactions are merely tested. Prints both rates and `vs_test` = send rate
over test rate; fails when it is below 0.4. A benchmark: not a CTest test.
"""
import sys
import time

from test_framework.messages import COIN
from test_framework.optrue import ADDRESS, SCRIPT_PUBKEY, spend
from test_framework.test_framework import QuentaTestFramework

SUBSIDY = 5000 * COIN
TXS = 600
FLOOR = 0.4


class SendRateBench(QuentaTestFramework):
    def set_test_params(self):
        # Regtest checks the whole pool after every change, which would grow with each send.
        self.extra_args = [["-checkmempool=0"]]

    def add_options(self, parser):
        parser.add_argument("--txs", type=int, default=TXS, help="transactions per measurement")

    def run_test(self):
        node = self.nodes[0]
        count = self.options.txs
        hashes = node.generatetoaddress(101, ADDRESS)
        # One coinbase split into independent coins, confirmed, then one spend of each.
        share = (SUBSIDY - 1_000_000) // count
        split = spend([(node.getblockheader(hashes[0])["merkleroot"], 0)], [(SCRIPT_PUBKEY, share)] * count)
        node.sendrawtransaction(split.serialize().hex(), 0)
        node.generatetoaddress(1, ADDRESS)
        txs = [spend([(split.txid_hex(), n)], [(SCRIPT_PUBKEY, share - 2_000)]).serialize().hex() for n in range(count)]

        start = time.perf_counter()
        for tx in txs:
            assert node.testmempoolaccept([tx])[0]["allowed"]
        test_rate = count / (time.perf_counter() - start)

        start = time.perf_counter()
        for tx in txs:
            node.sendrawtransaction(tx)
        send_rate = count / (time.perf_counter() - start)
        assert len(node.getrawmempool()) == count

        ratio = send_rate / test_rate
        print(f"testmempoolaccept {test_rate:.0f}/s, sendrawtransaction {send_rate:.0f}/s, vs_test {ratio:.2f} (floor {FLOOR})")
        sys.stdout.flush()
        assert ratio >= FLOOR, f"send rate {ratio:.2f} of the test rate"


if __name__ == "__main__":
    sys.exit(SendRateBench().main())
