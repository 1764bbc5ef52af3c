#!/usr/bin/env python3
"""Address relay of a real node against scripted peers on loopback: a new inbound peer has one token, so of ten
addresses one is processed and nine are rate-limited; a "getaddr" is answered once per connection; a fresh address
from a small message is forwarded to another peer that takes part in address relay, in the encoding it asked for."""
import io
import socket
import struct

from test_framework.messages import deser_compact_size, ser_compact_size
from test_framework.p2p import NODE_NETWORK, NODE_WITNESS, P2PConnection
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, wait_until

BIP155_IPV4 = 1


def addr_payload(entries):
    """An "addr" message (v1 entries) of (time, IPv4 text, port)."""
    out = ser_compact_size(len(entries))
    for when, host, port in entries:
        out += struct.pack("<IQ", when, NODE_NETWORK | NODE_WITNESS)
        out += b"\x00" * 10 + b"\xff\xff" + socket.inet_aton(host) + struct.pack(">H", port)
    return out


def parse_addrv2(payload):
    """(time, services, network id, address bytes, port) of every entry of an "addrv2" message."""
    f = io.BytesIO(payload)
    entries = []
    for _ in range(deser_compact_size(f)):
        when = struct.unpack("<I", f.read(4))[0]
        services = deser_compact_size(f)
        network = f.read(1)[0]
        address = f.read(deser_compact_size(f))
        port = struct.unpack(">H", f.read(2))[0]
        entries.append((when, services, network, address, port))
    return entries


class AddrRelayTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=net", "-v2transport=0"]]

    def run_test(self):
        node = self.nodes[0]
        now = node.mocktime
        with P2PConnection(node.p2p_port) as source, P2PConnection(node.p2p_port) as listener:
            source.handshake()
            listener.handshake()
            source.ping()
            listener.ping()
            source_id, listener_id = [peer["id"] for peer in node.getpeerinfo()]

            # One token at the start: one address of ten is processed.
            source.send_message("addr", addr_payload([(now, f"20.{i}.0.1", 8333) for i in range(10)]))
            source.ping()
            info = {peer["id"]: peer for peer in node.getpeerinfo()}[source_id]
            assert_equal((info["addr_relay_enabled"], info["addr_processed"], info["addr_rate_limited"]), (True, 1, 9))

            # The listener joins address relay with its getaddr; a second one is ignored.
            listener.send_message("getaddr")
            listener.send_message("getaddr")
            listener.ping()
            node.assert_debug_log([f'Ignoring repeated "getaddr". peer={listener_id}'])

            # Ten seconds earn the source one more token; its fresh address goes to the listener.
            node.setmocktime(now + 10)
            source.send_message("addr", addr_payload([(now + 10, "21.1.2.3", 8444)]))
            source.ping()
            info = {peer["id"]: peer for peer in node.getpeerinfo()}[source_id]
            assert_equal((info["addr_processed"], info["addr_rate_limited"]), (2, 9))
            # Queued addresses leave about every 30 seconds.
            node.setmocktime(now + 600)
            entries = parse_addrv2(listener.wait_for_message("addrv2"))
            assert_equal([(e[2], e[3], e[4]) for e in entries], [(BIP155_IPV4, socket.inet_aton("21.1.2.3"), 8444)])
            assert_equal(entries[0][0], now + 10)
            assert_equal(entries[0][1], NODE_NETWORK | NODE_WITNESS)
        wait_until(lambda: node.getpeerinfo() == [], timeout=30)


if __name__ == "__main__":
    AddrRelayTest().main()
