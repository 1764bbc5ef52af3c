#!/usr/bin/env python3
"""Block generation over RPC: generatetoaddress, generateblock and the retired generate."""
import sys

from test_framework import optrue
from test_framework.messages import COIN, CBlock, from_bytes, hash256
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

# Regtest pays 5000 coins a block until its first halving at height 150, and no development fund.
REGTEST_SUBSIDY = 5000 * COIN
WITNESS_COMMITMENT_PREFIX = bytes.fromhex("6a24aa21a9ed")


class GenerateTest(QuentaTestFramework):
    def run_test(self):
        node = self.nodes[0]
        self.generate_to_address(node)
        self.generate_block(node)
        self.generate_block_without_submitting(node)

        assert_raises_rpc_error(-32601, node.help("generate"), node.generate)
        listing = node.help()
        for hidden in ("generatetoaddress", "generateblock", "generate "):
            assert hidden not in listing, hidden
        assert node.help("generatetoaddress").startswith("generatetoaddress nblocks \"address\" ( maxtries )\n")

    def generate_to_address(self, node):
        hashes = node.generatetoaddress(101, optrue.ADDRESS)
        assert_equal(hashes, [node.getblockhash(height) for height in range(1, 102)])
        assert_equal(node.getbestblockhash(), hashes[-1])

        for args in [(0, optrue.ADDRESS), (-1, optrue.ADDRESS), (1, optrue.ADDRESS, 0)]:
            assert_equal(node.generatetoaddress(*args), [])
        assert_equal(node.getblockcount(), 101)
        # -1 tries is no limit at all; regtest's target is met within a few hashes.
        assert_equal(len(node.generatetoaddress(1, optrue.ADDRESS, -1)), 1)

        for address in ("", "notanaddress", optrue.ADDRESS[:-1] + "x", optrue.segwit_v0_address("tvnl", optrue.SCRIPT_PUBKEY[2:])):
            assert_raises_rpc_error(-5, "Error: Invalid address", node.generatetoaddress, 1, address)
        assert_raises_rpc_error(-1, "JSON integer out of range", node.generatetoaddress, 1, optrue.ADDRESS, 2**31)

    def generate_block(self, node):
        start = node.getblockcount()
        # Block 1 holds only its coinbase, so the coinbase's txid is the block's Merkle root.
        coinbase_txid = node.getblockheader(node.getblockhash(1))["merkleroot"]
        spend = optrue.spend([(coinbase_txid, 0)], [(optrue.SCRIPT_PUBKEY, REGTEST_SUBSIDY - 10_000)])
        child = optrue.spend([(spend.txid_hex(), 0)], [(optrue.SCRIPT_PUBKEY, REGTEST_SUBSIDY - 20_000)])

        # A child before its parent spends an output that does not exist yet.
        error = assert_raises_rpc_error(-25, None, node.generateblock, optrue.ADDRESS, [child.serialize().hex(),
                                                                                        spend.serialize().hex()])
        assert error.message.startswith("TestBlockValidity failed: bad-txns-inputs-missingorspent"), error.message
        assert_equal(node.getblockcount(), start)

        result = node.generateblock(optrue.ADDRESS, [spend.serialize().hex(), child.serialize().hex()])
        assert_equal(list(result), ["hash"])
        assert_equal(node.getbestblockhash(), result["hash"])
        assert_equal(node.getblockcount(), start + 1)
        assert_equal(node.getblockheader(result["hash"])["nTx"], 3)

        error = assert_raises_rpc_error(-25, None, node.generateblock, optrue.ADDRESS, [spend.serialize().hex()])
        assert error.message.startswith("TestBlockValidity failed: "), error.message
        assert_equal(node.getblockcount(), start + 1)

        empty = node.generateblock(output=optrue.ADDRESS, transactions=[])
        assert_equal(node.getblockheader(empty["hash"])["nTx"], 1)

        unknown = "ab" * 32
        assert_raises_rpc_error(-5, f"Transaction {unknown} not in mempool.", node.generateblock, optrue.ADDRESS, [unknown])
        for text in ("zz", "00", spend.serialize().hex() + "00"):
            assert_raises_rpc_error(-22, f"Transaction decode failed for {text}. Make sure the tx has at least one input.",
                                    node.generateblock, optrue.ADDRESS, [text])
        for output in ("", "notanaddress", "raw(51)"):
            assert_raises_rpc_error(-5, "Error: Invalid address or descriptor", node.generateblock, output, [])
        assert_raises_rpc_error(-3, None, node.generateblock, optrue.ADDRESS, [5])
        assert_equal(node.getblockcount(), start + 2)

    def generate_block_without_submitting(self, node):
        tip = node.getbestblockhash()
        height = node.getblockcount() + 1
        result = node.generateblock(optrue.ADDRESS, [], False)
        assert_equal(sorted(result), ["hash", "hex"])
        raw = bytes.fromhex(result["hex"])
        assert_equal(hash256(raw[:80])[::-1].hex(), result["hash"])
        assert_equal(node.getbestblockhash(), tip)

        block = from_bytes(CBlock, raw)
        assert_equal(f"{block.prev_block:064x}", tip)
        assert_equal(len(block.vtx), 1)
        coinbase = block.vtx[0]
        # The subsidy to the address and the witness commitment: regtest has no development fund.
        assert_equal(len(coinbase.vout), 2)
        assert_equal((coinbase.vout[0].value, coinbase.vout[0].script_pubkey), (REGTEST_SUBSIDY, optrue.SCRIPT_PUBKEY))
        assert_equal(coinbase.vout[1].value, 0)
        assert coinbase.vout[1].script_pubkey.startswith(WITNESS_COMMITMENT_PREFIX), coinbase.vout[1].script_pubkey.hex()
        # The height push opens the coinbase's input script.
        assert_equal(coinbase.vin[0].script_sig[:2], bytes([1, height]))


if __name__ == "__main__":
    sys.exit(GenerateTest().main())
