#!/usr/bin/env python3
"""The header and height queries over RPC on a chain of only the genesis block."""
import sys
from decimal import Decimal

from test_framework.messages import CBlockHeader, from_bytes, hash256
from test_framework.test_framework import QuentaTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME
from test_framework.util import assert_equal, assert_raises_rpc_error

GENESIS = "c9808f2f710cc6370b8d4c5692235fcf5e86d9af3e6cd742af0212f06da23d80"


class BlockchainHeadersTest(QuentaTestFramework):
    def run_test(self):
        node = self.nodes[0]
        assert_equal(node.getblockcount(), 0)
        assert_equal(node.getblockhash(0), GENESIS)
        assert_equal(node.getblockhash(height=0), GENESIS)
        assert_equal(node.getbestblockhash(), GENESIS)
        for height, code, message in [
            (1, -8, "Block height out of range"),
            (-1, -8, "Block height out of range"),
            (1.5, -1, "JSON integer out of range"),
            (4294967296, -1, "JSON integer out of range"),
        ]:
            assert_raises_rpc_error(code, message, node.getblockhash, height)

        # The raw header: 80 bytes rebuilt from the index, a zero previous hash, hashing to the block hash.
        raw = bytes.fromhex(node.getblockheader(GENESIS, False))
        assert_equal(len(raw), 80)
        assert_equal(raw[4:36], bytes(32))
        assert_equal(hash256(raw)[::-1].hex(), GENESIS)
        header = from_bytes(CBlockHeader, raw)

        verbose = node.getblockheader(GENESIS)
        assert_equal(node.getblockheader(GENESIS, None), verbose)
        assert_equal(node.getblockheader(blockhash=GENESIS, verbose=True), verbose)
        assert_equal(list(verbose), ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time",
                                     "mediantime", "nonce", "bits", "target", "difficulty", "chainwork", "nTx"])
        assert_equal(verbose["hash"], GENESIS)
        assert_equal(verbose["confirmations"], 1)
        assert_equal(verbose["height"], 0)
        assert_equal(verbose["version"], header.version)
        assert_equal(verbose["versionHex"], f"{header.version & 0xFFFFFFFF:08x}")
        assert_equal(verbose["merkleroot"], f"{header.merkle_root:064x}")
        assert_equal(verbose["time"], verbose["mediantime"], header.time, REGTEST_GENESIS_TIME)
        assert_equal(verbose["nonce"], header.nonce)
        assert_equal(verbose["bits"], "207fffff")
        assert_equal(verbose["target"], "7fffff" + "0" * 58)
        assert_equal(verbose["difficulty"], Decimal("4.656542373906925e-10"))
        assert_equal(verbose["chainwork"], "0" * 63 + "2")
        assert_equal(verbose["nTx"], 1)

        short = "1" * 63
        not_hex = "1" * 63 + "g"
        assert_raises_rpc_error(-8, f"hash must be of length 64 (not 63, for '{short}')", node.getblockheader, short)
        assert_raises_rpc_error(-8, f"hash must be hexadecimal string (not '{not_hex}')", node.getblockheader, not_hex)
        assert_raises_rpc_error(-5, "Block not found", node.getblockheader, "ab" * 32)
        assert_raises_rpc_error(-3, None, node.getblockheader, GENESIS, 1)
        assert_raises_rpc_error(-1, None, node.getblockcount, 1)


if __name__ == "__main__":
    sys.exit(BlockchainHeadersTest().main())
