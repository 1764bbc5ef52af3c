#!/usr/bin/env python3
"""A scripted peer fetches headers and blocks from a node that mined a chain, and hears about a newly mined
block by headers after "sendheaders" and by "inv" otherwise."""
import io
import struct
import sys

from test_framework import optrue
from test_framework.messages import (
    CBlock,
    CBlockHeader,
    deser_compact_size,
    from_bytes,
    ser_compact_size,
    ser_uint256,
    uint256_from_hex,
)
from test_framework.p2p import P2PConnection, parse_inv
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal

INV_BLOCK = 2
INV_WITNESS_BLOCK = 0x40000002


def locator_payload(hashes, stop="00" * 32):
    return (struct.pack("<i", 70016) + ser_compact_size(len(hashes)) + b"".join(ser_uint256(uint256_from_hex(h)) for h in hashes)
            + ser_uint256(uint256_from_hex(stop)))


def inv_payload(entries):
    return ser_compact_size(len(entries)) + b"".join(struct.pack("<I", t) + ser_uint256(uint256_from_hex(h)) for t, h in entries)


def parse_headers(payload):
    f = io.BytesIO(payload)
    hashes = []
    for _ in range(deser_compact_size(f)):
        hashes.append(CBlockHeader.deserialize(f).hash_hex())
        assert_equal(deser_compact_size(f), 0)
    return hashes


class P2PServingTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=net", "-v2transport=0"]]

    def run_test(self):
        node = self.nodes[0]
        hashes = [node.getblockhash(0)] + node.generatetoaddress(30, optrue.ADDRESS)

        with P2PConnection(node.p2p_port) as peer:
            peer.handshake()
            self.fetch_headers(peer, hashes)
            self.fetch_blocks(peer, hashes)

        self.announcements(node, hashes)

    def fetch_headers(self, peer, hashes):
        peer.send_message("getheaders", locator_payload([hashes[0]]))
        assert_equal(parse_headers(peer.wait_for_message("headers")), hashes[1:])
        peer.send_message("getheaders", locator_payload([hashes[10]], stop=hashes[12]))
        assert_equal(parse_headers(peer.wait_for_message("headers")), hashes[11:13])

    def fetch_blocks(self, peer, hashes):
        # Three blocks in one request come back in the order asked, in the forms asked.
        peer.send_message("getdata", inv_payload([(INV_WITNESS_BLOCK, hashes[5]), (INV_BLOCK, hashes[5]),
                                                  (INV_WITNESS_BLOCK, hashes[30])]))
        full, stripped, tip = (peer.wait_for_message("block") for _ in range(3))
        block = from_bytes(CBlock, full)
        assert_equal(block.hash_hex(), hashes[5])
        assert block.vtx[0].has_witness()
        assert_equal(stripped, block.serialize(with_witness=False))
        assert_equal(from_bytes(CBlock, tip).hash_hex(), hashes[30])
        # An unknown transaction is "notfound"; an unknown block gets no answer at all.
        unknown = "ab" * 32
        peer.send_message("getdata", inv_payload([(INV_BLOCK, unknown), (1, unknown)]))
        assert_equal(parse_inv(peer.wait_for_message("notfound")), [(1, unknown)])
        peer.ping()

    def announcements(self, node, hashes):
        with P2PConnection(node.p2p_port) as by_headers, P2PConnection(node.p2p_port) as by_inv:
            for peer in (by_headers, by_inv):
                peer.handshake()
                # Our getheaders tells the node which headers we have: the announcement connects to them.
                peer.send_message("getheaders", locator_payload([hashes[0]]))
                peer.wait_for_message("headers")
            by_headers.send_message("sendheaders")
            by_headers.ping()

            new_block = node.generatetoaddress(1, optrue.ADDRESS)[0]
            assert_equal(parse_headers(by_headers.wait_for_message("headers")), [new_block])
            assert_equal(parse_inv(by_inv.wait_for_message("inv")), [(INV_BLOCK, new_block)])


if __name__ == "__main__":
    sys.exit(P2PServingTest().main())
