#!/usr/bin/env python3
"""Compact block filters served to a light client over P2P: the service bit
offered with -peerblockfilters; "cfilter" answers equal to filters computed
here from the blocks; "cfheaders" whose hashes chain from the previous header
to the stop block's header; an empty "cfcheckpt" below height 1000; an
unsupported filter type, or a node that does not offer the service,
disconnects."""
import io
import os
import struct
import sys

from test_framework.blockfilter import basic_filter, filter_header, read_block_files
from test_framework.messages import deser_compact_size, hash256
from test_framework.optrue import ADDRESS
from test_framework.p2p import P2PConnection
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until

NODE_COMPACT_FILTERS = 1 << 6


def read_hashes(f, count):
    return [f.read(32) for _ in range(count)]


class CompactFiltersTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        # Unobfuscated block files, which the filter check reads.
        self.extra_args = [["-blockfilterindex", "-peerblockfilters", "-blocksxor=0", "-debug=net"], ["-debug=net"]]

    def run_test(self):
        node, plain = self.nodes
        node.generatetoaddress(30, ADDRESS)
        wait_until(lambda: node.getindexinfo()["basic block filter index"]["synced"], timeout=60)
        tip = node.getblockcount()
        hashes = [bytes.fromhex(node.getblockhash(h))[::-1] for h in range(tip + 1)]
        blocks = read_block_files(os.path.join(node.chain_dir, "blocks"))

        with P2PConnection(node.p2p_port) as peer:
            version = peer.handshake()
            services = struct.unpack_from("<Q", version, 4)[0]
            assert services & NODE_COMPACT_FILTERS

            print("Every filter of the chain, recomputed here from the blocks")
            peer.send_message("getcfilters", struct.pack("<BI", 0, 0) + hashes[tip])
            prev_header = b"\x00" * 32
            headers = []
            for height in range(tip + 1):
                f = io.BytesIO(peer.wait_for_message("cfilter"))
                assert_equal(f.read(1), b"\x00")
                assert_equal(f.read(32), hashes[height])
                encoded = f.read(deser_compact_size(f))
                outputs = [out.script_pubkey for tx in blocks[hashes[height]].vtx for out in tx.vout]
                assert_equal(encoded, basic_filter(hashes[height], outputs, []))
                prev_header = filter_header(encoded, prev_header)
                headers.append(prev_header)

            print("Filter hashes from height 10 chain from the header of height 9")
            peer.send_message("getcfheaders", struct.pack("<BI", 0, 10) + hashes[tip])
            f = io.BytesIO(peer.wait_for_message("cfheaders"))
            assert_equal(f.read(1), b"\x00")
            assert_equal(f.read(32), hashes[tip])
            header = f.read(32)
            assert_equal(header, headers[9])
            for filter_hash in read_hashes(f, deser_compact_size(f)):
                header = hash256(filter_hash + header)
            assert_equal(header, headers[tip])

            print("No checkpoint below height 1000")
            peer.send_message("getcfcheckpt", b"\x00" + hashes[tip])
            assert_equal(peer.wait_for_message("cfcheckpt"), b"\x00" + hashes[tip] + b"\x00")

            print("Filter type 1 disconnects")
            peer.send_message("getcfilters", struct.pack("<BI", 1, 0) + hashes[tip])
            peer.wait_for_disconnect()
        node.assert_debug_log(["peer requested unsupported block filter type: 1"])

        print("A node that does not offer filters disconnects on any request")
        with P2PConnection(plain.p2p_port) as peer:
            version = peer.handshake()
            assert not struct.unpack_from("<Q", version, 4)[0] & NODE_COMPACT_FILTERS
            peer.send_message("getcfcheckpt", b"\x00" + bytes.fromhex(plain.getblockhash(0))[::-1])
            peer.wait_for_disconnect()
        plain.assert_debug_log(["peer requested unsupported block filter type: 0"])


if __name__ == "__main__":
    sys.exit(CompactFiltersTest().main())
