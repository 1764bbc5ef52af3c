#!/usr/bin/env python3
"""Submission, acceptance tests, the entry object, the listings and the pool information over RPC.

Coins come from blocks mined to the P2WSH(OP_TRUE) address; a block holding
only its coinbase has the coinbase's txid as its Merkle root.
"""
import sys
from decimal import Decimal

from test_framework.messages import COIN, CTransaction, CTxOut
from test_framework.optrue import ADDRESS, SCRIPT_PUBKEY, spend
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

SUBSIDY = 5000 * COIN
OP_RETURN = b"\x6a"
DECODE_FAILED = "TX decode failed. Make sure the tx has at least one input."
FEE_EXCEEDS = "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"
BURN_EXCEEDS = "Unspendable output exceeds maximum configured by user (maxburnamount)"
ENTRY_KEYS = ["vsize_adjusted", "vsize", "vsize_bip141", "weight", "time", "height", "descendantcount",
              "descendantsize", "ancestorcount", "ancestorsize", "wtxid", "chunkweight", "fees", "depends",
              "spentby", "unbroadcast"]
INFO_KEYS = ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee", "minrelaytxfee",
             "incrementalrelayfee", "unbroadcastcount", "permitbaremultisig", "maxdatacarriersize",
             "limitclustercount", "limitclustersize", "optimal"]


def amount(tovins):
    return Decimal(tovins) / COIN


def padded(inputs, value, fee, vsize):
    """A spend to one P2WSH(OP_TRUE) output plus a zero-value data output, padded to exactly `vsize`."""
    for length in range(0, 400):
        data = OP_RETURN + (bytes([0x4c, length]) + bytes(length) if length > 75 else bytes([length]) + bytes(length))
        tx = spend(inputs, [(SCRIPT_PUBKEY, value - fee), (data, 0)])
        if tx.vsize() == vsize:
            return tx
    raise AssertionError(f"no padding gives {vsize} vbytes")


class MempoolBasicsTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        self.node = self.nodes[0]
        hashes = self.node.generatetoaddress(130, ADDRESS)
        # Coinbases of blocks 1-30 are mature; each pays the whole subsidy to output 0.
        self.coins = [(self.node.getblockheader(h)["merkleroot"], 0) for h in hashes[:30]]

        self.test_empty_pool()
        self.test_send()
        self.test_fee_ceiling()
        self.test_burns()
        self.test_entries_and_listings()
        self.test_acceptance()
        self.test_sigop_heavy()
        self.test_deprecated_keys()

    def coin(self):
        return self.coins.pop(0)

    def pool(self):
        return self.node.getrawmempool(True)

    def test_empty_pool(self):
        node = self.node
        assert_equal(node.getrawmempool(), [])
        assert_equal(node.getrawmempool(True), {})
        sequenced = node.getrawmempool(False, True)
        assert_equal(list(sequenced), ["txids", "mempool_sequence"])
        assert_equal(sequenced["txids"], [])
        assert_raises_rpc_error(-8, "Verbose results cannot contain mempool sequence values.", node.getrawmempool, True, True)
        info = node.getmempoolinfo()
        assert_equal(list(info), INFO_KEYS)
        assert_equal((info["size"], info["bytes"], info["total_fee"], info["unbroadcastcount"], info["optimal"]),
                     (0, 0, Decimal("0E-8"), 0, True))
        assert_equal(info["mempoolminfee"], info["minrelaytxfee"])

        help_text = node.help("sendrawtransaction")
        assert '(numeric or string, optional, default="0.10")' in help_text, help_text
        assert '(numeric or string, optional, default="0.00")' in help_text, help_text

    def test_send(self):
        node = self.node
        tx = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY - 10_000)])
        assert_equal(node.sendrawtransaction(tx.serialize().hex()), tx.txid_hex())
        assert_equal(node.getrawmempool(), [tx.txid_hex()])
        assert_equal(node.getmempoolentry(tx.txid_hex())["unbroadcast"], True)
        assert_equal(node.getmempoolinfo()["unbroadcastcount"], 1)
        # Resending the same transaction answers its txid again.
        assert_equal(node.sendrawtransaction(hexstring=tx.serialize().hex()), tx.txid_hex())

        pool = self.pool()
        missing = spend([("11" * 32, 0)], [(SCRIPT_PUBKEY, 1000)])
        good = tx.serialize().hex()
        for params, code, message in [
            ([good + "00"], -22, DECODE_FAILED),
            ([""], -22, DECODE_FAILED),
            ([good[:-1]], -22, DECODE_FAILED),
            ([missing.serialize().hex()], -25, "bad-txns-inputs-missingorspent"),
            ([good, 1], -8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"),
            ([good, "1"], -8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"),
        ]:
            assert_raises_rpc_error(code, message, node.sendrawtransaction, *params)
        assert_equal(self.pool(), pool)

        # Once confirmed, its outputs are coins of the chain.
        node.generatetoaddress(1, ADDRESS)
        assert_equal(node.getrawmempool(), [])
        assert_raises_rpc_error(-27, "Transaction outputs already in utxo set", node.sendrawtransaction, good)

    def test_fee_ceiling(self):
        node = self.node
        at_200 = padded([self.coin()], SUBSIDY, 2_000_000, 200)
        over_200 = padded([self.coin()], SUBSIDY, 2_000_001, 200)
        at_201 = padded([self.coin()], SUBSIDY, 2_010_000, 201)
        assert_equal(at_200.vsize(), 200)
        pool = self.pool()
        assert_raises_rpc_error(-25, FEE_EXCEEDS, node.sendrawtransaction, over_200.serialize().hex())
        assert_raises_rpc_error(-25, FEE_EXCEEDS, node.sendrawtransaction, over_200.serialize().hex(), None)
        assert_equal(self.pool(), pool)
        assert_equal(node.sendrawtransaction(at_200.serialize().hex()), at_200.txid_hex())
        assert_equal(node.sendrawtransaction(at_201.serialize().hex()), at_201.txid_hex())
        assert_equal(node.sendrawtransaction(over_200.serialize().hex(), 0), over_200.txid_hex())
        big_fee = padded([self.coin()], SUBSIDY, 19_000_000, 200)
        assert_equal(node.sendrawtransaction(big_fee.serialize().hex(), "0.99999999"), big_fee.txid_hex())
        # Resending a pool transaction ignores the ceiling.
        assert_equal(node.sendrawtransaction(big_fee.serialize().hex(), "0.00000001"), big_fee.txid_hex())

    def test_burns(self):
        node = self.node
        coin = self.coin()
        value = SUBSIDY - 10_000
        one_tovin = spend([coin], [(SCRIPT_PUBKEY, value - 1), (OP_RETURN, 1)])
        bad_opcode = spend([coin], [(SCRIPT_PUBKEY, value - 1), (b"\x51\xba", 1)])
        empty = spend([coin], [(SCRIPT_PUBKEY, value - 1), (b"", 1)])
        pool = self.pool()
        assert_raises_rpc_error(-25, BURN_EXCEEDS, node.sendrawtransaction, one_tovin.serialize().hex())
        assert_raises_rpc_error(-25, BURN_EXCEEDS, node.sendrawtransaction, bad_opcode.serialize().hex(), 0, 0)
        # Past the burn test, policy judges these scripts.
        assert_raises_rpc_error(-26, "scriptpubkey", node.sendrawtransaction, bad_opcode.serialize().hex(), 0, "0.00000001")
        assert_raises_rpc_error(-26, "scriptpubkey", node.sendrawtransaction, empty.serialize().hex())
        assert_equal(self.pool(), pool)
        assert_equal(node.sendrawtransaction(one_tovin.serialize().hex(), 0, Decimal("0.00000001")), one_tovin.txid_hex())
        zero = spend([self.coin()], [(SCRIPT_PUBKEY, value), (OP_RETURN + b"\x01\x07", 0)])
        assert_equal(node.sendrawtransaction(zero.serialize().hex()), zero.txid_hex())

    def test_entries_and_listings(self):
        node = self.node
        node.generatetoaddress(1, ADDRESS)
        assert_equal(node.getrawmempool(), [])
        start = node.getrawmempool(False, True)["mempool_sequence"]

        # A chain a -> b -> c, each paying 10,000; b spends both outputs of a, c both of b.
        half = SUBSIDY // 2
        a = spend([self.coin()], [(SCRIPT_PUBKEY, half), (SCRIPT_PUBKEY, half - 10_000)])
        b = spend([(a.txid_hex(), 0), (a.txid_hex(), 1)], [(SCRIPT_PUBKEY, half), (SCRIPT_PUBKEY, half - 20_000)])
        c = spend([(b.txid_hex(), 0), (b.txid_hex(), 1)], [(SCRIPT_PUBKEY, SUBSIDY - 30_000)])
        for tx in (a, b, c):
            node.sendrawtransaction(tx.serialize().hex())
        assert_equal(node.getrawmempool(False, True)["mempool_sequence"], start + 3)

        entry = node.getmempoolentry(b.txid_hex())
        assert_equal(list(entry), ENTRY_KEYS)
        assert_equal(list(entry["fees"]), ["base", "modified", "ancestor", "descendant", "chunk"])
        assert_equal(entry["depends"], [a.txid_hex()])
        assert_equal(entry["spentby"], [c.txid_hex()])
        assert_equal((entry["ancestorcount"], entry["descendantcount"]), (2, 2))
        assert_equal(entry["fees"]["base"], amount(10_000))
        assert_equal(entry["fees"]["ancestor"], amount(20_000))
        assert_equal(entry["vsize_bip141"], b.vsize())
        assert_equal(entry["wtxid"], b.wtxid_hex())

        def stored_order(txids):
            return sorted(txids, key=lambda t: bytes.fromhex(t)[::-1])

        assert_equal(node.getmempoolancestors(c.txid_hex()), stored_order([a.txid_hex(), b.txid_hex()]))
        assert_equal(node.getmempooldescendants(a.txid_hex()), stored_order([b.txid_hex(), c.txid_hex()]))
        assert_equal(node.getmempoolancestors(a.txid_hex()), [])
        assert_equal(node.getmempooldescendants(c.txid_hex(), True), {})
        verbose = node.getmempoolancestors(c.txid_hex(), True)
        assert_equal(list(verbose), stored_order([a.txid_hex(), b.txid_hex()]))
        assert_equal(verbose[a.txid_hex()], node.getmempoolentry(a.txid_hex()))

        # Children spending one parent, listed by stored bytes; a grandchild of them lists them by hex text.
        parent = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY // 8)] * 8)
        parent.vout[0].value -= 10_000
        node.sendrawtransaction(parent.serialize().hex())
        children = [spend([(parent.txid_hex(), n)], [(SCRIPT_PUBKEY, parent.vout[n].value - 10_000)]) for n in range(8)]
        for child in children:
            node.sendrawtransaction(child.serialize().hex())
        ids = [child.txid_hex() for child in children]
        assert stored_order(ids) != sorted(ids), "the two orders coincide for these eight ids"
        assert_equal(node.getmempoolentry(parent.txid_hex())["spentby"], stored_order(ids))
        grandchild = spend([(i, 0) for i in ids], [(SCRIPT_PUBKEY, sum(ch.vout[0].value for ch in children) - 50_000)])
        node.sendrawtransaction(grandchild.serialize().hex())
        assert_equal(node.getmempoolentry(grandchild.txid_hex())["depends"], sorted(ids))

        # A chunk paying more per byte is listed first.
        rich = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY - 5_000_000)])
        node.sendrawtransaction(rich.serialize().hex(), 0)
        assert_equal(node.getrawmempool()[0], rich.txid_hex())
        assert_equal(list(node.getrawmempool(True)), node.getrawmempool())

        for method in (node.getmempoolentry, node.getmempoolancestors, node.getmempooldescendants):
            assert_raises_rpc_error(-5, "Transaction not in mempool", method, self.coins[-1][0])
            assert_raises_rpc_error(-8, f"txid must be of length 64 (not 63, for '{'a' * 63}')", method, "a" * 63)

        # A block removes them all, which moves the sequence on.
        count = len(node.getrawmempool())
        before = node.getrawmempool(False, True)["mempool_sequence"]
        node.generatetoaddress(1, ADDRESS)
        assert_equal(node.getrawmempool(), [])
        assert node.getrawmempool(False, True)["mempool_sequence"] >= before + count

    def test_acceptance(self):
        node = self.node
        tx = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY - 20_000)])
        pool = self.pool()
        [result] = node.testmempoolaccept([tx.serialize().hex()])
        assert_equal(list(result), ["txid", "wtxid", "allowed", "vsize_adjusted", "vsize", "vsize_bip141", "fees"])
        assert_equal(result["allowed"], True)
        assert_equal(result["vsize_adjusted"], result["vsize"], result["vsize_bip141"], tx.vsize())
        assert_equal(result["fees"], {"base": amount(20_000), "effective-feerate": amount(20_000 * 1000 // tx.vsize()),
                                      "effective-includes": [tx.wtxid_hex()]})

        second = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY - 1000)])
        third = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY - 1000)])
        capped = node.testmempoolaccept([tx.serialize().hex(), second.serialize().hex(), third.serialize().hex()],
                                        "0.00000001")
        assert_equal(capped[0]["reject-reason"], "max-fee-exceeded")
        assert_equal([list(r) for r in capped[1:]], [["txid", "wtxid"], ["txid", "wtxid"]])

        missing = spend([("22" * 32, 0)], [(SCRIPT_PUBKEY, 1000)])
        [orphan] = node.testmempoolaccept([missing.serialize().hex()])
        assert_equal(list(orphan), ["txid", "wtxid", "allowed", "reject-reason"])
        assert_equal(orphan["reject-reason"], "missing-inputs")

        overspend = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY + 1)])
        pair = node.testmempoolaccept([overspend.serialize().hex(), tx.serialize().hex()])
        assert_equal(pair[0]["allowed"], False)
        assert "reject-details" in pair[0]

        parent = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY // 2)] * 2)
        parent.vout[1].value -= 10_000
        child = spend([(parent.txid_hex(), 1)], [(SCRIPT_PUBKEY, SUBSIDY // 2 - 20_000)])
        for element in node.testmempoolaccept([child.serialize().hex(), parent.serialize().hex()]):
            assert_equal(element["package-error"], "package-not-sorted")
            assert "allowed" not in element

        hex_tx = tx.serialize().hex()
        for params, code, message in [
            ([[]], -8, "Array must contain between 1 and 25 transactions."),
            ([[hex_tx] * 26], -8, "Array must contain between 1 and 25 transactions."),
            ([[hex_tx, 1]], -3, "JSON value of type number is not of expected type string"),
            ([[hex_tx, hex_tx + "00"]], -22, f"TX decode failed: {hex_tx}00 Make sure the tx has at least one input."),
        ]:
            assert_raises_rpc_error(code, message, node.testmempoolaccept, *params)
        assert_equal(self.pool(), pool)

    def test_sigop_heavy(self):
        """A ceiling that fits the adjusted size but not the BIP 141 size: the test allows it, the send refuses it."""
        node = self.node
        bare_multisig = b"\x51\x21" + b"\x02" * 33 + b"\x51\xae"
        fee = 2_000_000
        tx = spend([self.coin()], [(bare_multisig, 10_000), (SCRIPT_PUBKEY, SUBSIDY - 10_000 - fee)])
        assert tx.vsize() * 10_000 < fee <= 400 * 10_000
        [result] = node.testmempoolaccept([tx.serialize().hex()])
        assert_equal(result["allowed"], True)
        assert_equal(result["vsize_bip141"], tx.vsize())
        assert result["vsize"] > result["vsize_bip141"], result
        pool = self.pool()
        assert_raises_rpc_error(-25, FEE_EXCEEDS, node.sendrawtransaction, tx.serialize().hex())
        assert_equal(self.pool(), pool)

    def test_deprecated_keys(self):
        node = self.node
        assert "fullrbf" not in node.getmempoolinfo()
        node.stop()
        node.start(extra_args=["-deprecatedrpc=fullrbf", "-deprecatedrpc=bip125", "-datacarrier=0"])
        info = node.getmempoolinfo()
        assert_equal(list(info), INFO_KEYS + ["fullrbf"])
        assert_equal(info["fullrbf"], True)
        assert_equal(info["maxdatacarriersize"], 0)

        parent = spend([self.coin()], [(SCRIPT_PUBKEY, SUBSIDY - 10_000)], sequence=0xFFFFFFFD)
        child = spend([(parent.txid_hex(), 0)], [(SCRIPT_PUBKEY, SUBSIDY - 20_000)], sequence=0xFFFFFFFF)
        for tx in (parent, child):
            node.sendrawtransaction(tx.serialize().hex())
        entry = node.getmempoolentry(child.txid_hex())
        assert_equal(list(entry), ENTRY_KEYS + ["bip125-replaceable"])
        assert_equal(entry["bip125-replaceable"], True)


if __name__ == "__main__":
    sys.exit(MempoolBasicsTest().main())
