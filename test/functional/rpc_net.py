#!/usr/bin/env python3
"""The network methods on two nodes over loopback: peer statistics, network status and traffic,
the network switch, and manual connections; a scripted peer that never answers pings."""
import hashlib
import os
import sys
import time

from test_framework.p2p import P2PConnection, version_payload
from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, wait_until

REGTEST_DEFAULT_PORT = 39333

PEER_KEYS = [
    "id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames", "relaytxes",
    "last_inv_sequence", "inv_to_send", "lastsend", "lastrecv", "last_transaction", "last_block", "bytessent",
    "bytesrecv", "conntime", "timeoffset", "pingtime", "minping", "pingwait", "version", "subver", "inbound",
    "bip152_hb_to", "bip152_hb_from", "presynced_headers", "synced_headers", "synced_blocks", "inflight",
    "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions", "minfeefilter", "bytessent_per_msg",
    "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id",
]
OPTIONAL_KEYS = {"addrbind", "addrlocal", "mapped_as", "pingtime", "minping", "pingwait"}


def assert_key_order(entry):
    expected = [k for k in PEER_KEYS if k in entry or k not in OPTIONAL_KEYS]
    assert_equal(list(entry.keys()), expected)


class RPCNetTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        # Round trips and ping waits are measured on the node clock: a fixed mock time would make them 0.
        self.mocktime = None
        self.extra_args = [["-debug=net", "-v2transport=0", "-whitelist=noban@127.0.0.1"],
                           ["-debug=net", "-v2transport=0"]]

    def run_test(self):
        a, b = self.nodes
        self.empty_node(a)
        self.network_info(a)
        self.two_nodes(a, b)
        self.manual_connections(a, b)
        self.silent_peer(b)
        self.network_switch(a)
        self.upload_target(a)
        self.option_rows(a)

    def empty_node(self, a):
        assert_equal(a.getpeerinfo(), [])
        assert_equal(a.getconnectioncount(), 0)
        assert_equal(a.ping(), None)
        assert_equal(a.getaddednodeinfo(), [])
        totals = a.getnettotals()
        assert_equal(totals["uploadtarget"], {"timeframe": 86400, "target": 0, "target_reached": False,
                                              "serve_historical_blocks": True, "bytes_left_in_cycle": 0,
                                              "time_left_in_cycle": 0})

    def network_info(self, a):
        info = a.getnetworkinfo()
        keys = list(info.keys())
        assert keys.index("networkactive") < keys.index("connections"), keys
        assert_equal(info["version"], 320100)
        assert_equal(info["subversion"], "/Varnel:32.1.0/")
        assert_equal(info["protocolversion"], 70017)
        assert_equal(len(info["localservices"]), 16)
        assert_equal([n["name"] for n in info["networks"]], ["ipv4", "ipv6", "onion", "i2p", "cjdns"])
        for n in info["networks"]:
            assert_equal((n["proxy"], n["proxy_randomize_credentials"]), ("", False))
        assert "asmap_version" not in info
        assert_equal(info["warnings"], [])
        assert_equal((info["connections"], info["connections_in"], info["connections_out"]), (0, 0, 0))
        assert_equal(list(info["inv_buckets"].keys()), ["inbound", "outbound"])
        assert_equal(info["localrelay"], True)

    def two_nodes(self, a, b):
        assert_equal(a.addnode(f"127.0.0.1:{b.p2p_port}", "onetry"), None)
        wait_until(lambda: len(a.getpeerinfo()) == 1 and len(b.getpeerinfo()) == 1, timeout=30)
        wait_until(lambda: a.getpeerinfo()[0]["version"] != 0 and b.getpeerinfo()[0]["version"] != 0, timeout=30)
        # onetry connections are not in the added-node list.
        assert_equal(a.getaddednodeinfo(), [])
        assert_equal(a.getconnectioncount(), 1)
        out, = a.getpeerinfo()
        inb, = b.getpeerinfo()
        assert_equal((out["connection_type"], out["inbound"]), ("manual", False))
        assert_equal((inb["connection_type"], inb["inbound"]), ("inbound", True))
        assert_equal(out["addr"], f"127.0.0.1:{b.p2p_port}")
        for entry in (out, inb):
            assert_key_order(entry)
            assert_equal(entry["transport_protocol_type"], "v1")
            assert_equal(entry["session_id"], "")
            assert_equal(entry["network"], "not_publicly_routable")
            for direction in ("bytessent_per_msg", "bytesrecv_per_msg"):
                counts = entry[direction]
                assert_equal(list(counts.keys()), sorted(counts.keys()))
                assert all(v > 0 for v in counts.values()), counts
                assert "version" in counts and "verack" in counts, counts
        # B grants A's inbound connection no permission.
        assert_equal(inb["permissions"], [])
        info = a.getnetworkinfo()
        assert_equal((info["connections"], info["connections_in"], info["connections_out"]), (1, 0, 1))

        assert_equal(a.ping(), None)
        wait_until(lambda: "pingtime" in a.getpeerinfo()[0] and "minping" in a.getpeerinfo()[0], timeout=30)

        # B connecting to A comes in whitelisted.
        b.addnode(f"127.0.0.1:{a.p2p_port}", "onetry")
        wait_until(lambda: any(p["inbound"] for p in a.getpeerinfo()), timeout=30)
        inbound_at_a = [p for p in a.getpeerinfo() if p["inbound"]][0]
        assert_equal(inbound_at_a["permissions"], ["noban", "download"])

        # Disconnect everything by id so the next part starts clean.
        for peer in a.getpeerinfo():
            a.disconnectnode("", peer["id"])
        wait_until(lambda: a.getconnectioncount() == 0 and b.getconnectioncount() == 0, timeout=30)

    def manual_connections(self, a, b):
        target = f"127.0.0.1:{b.p2p_port}"
        assert_raises_rpc_error(-1, None, a.addnode, target, "Add")
        e = assert_raises_rpc_error(-1, None, a.addnode, target, "")
        assert e.message.startswith("addnode \"node\" \"command\""), e.message
        assert_raises_rpc_error(-8, "Error: Node address cannot be empty", a.addnode, "   ", "add")
        assert_raises_rpc_error(-8, "Error: v2transport requested but not enabled (see -v2transport)",
                                a.addnode, target, "remove", True)
        assert_raises_rpc_error(-24, "Error: Node could not be removed. It has not been added previously.",
                                a.addnode, "10.1.1.1", "remove")
        assert_raises_rpc_error(-24, "Error: Node has not been added.", a.getaddednodeinfo, "10.1.1.1")
        a.addnode(f"10.1.1.1:{REGTEST_DEFAULT_PORT}", "add")
        assert_raises_rpc_error(-23, "Error: Node already added", a.addnode, "10.1.1.1", "add")
        assert_raises_rpc_error(-23, "Error: Node already added", a.addnode, f"10.1.1.1:{REGTEST_DEFAULT_PORT}", "add")
        a.addnode(f"10.1.1.1:{REGTEST_DEFAULT_PORT}", "remove")

        a.addnode(target, "add")
        wait_until(lambda: a.getaddednodeinfo(target)[0]["connected"], timeout=60)
        assert_equal(a.getaddednodeinfo(target)[0]["addresses"], [{"address": target, "connected": "outbound"}])

        assert_raises_rpc_error(-32602, "Only one of address and nodeid should be provided.", a.disconnectnode)
        assert_raises_rpc_error(-32602, "Only one of address and nodeid should be provided.",
                                a.disconnectnode, target, 0)
        assert_raises_rpc_error(-29, "Node not found in connected nodes", a.disconnectnode, "127.0.0.1")
        a.addnode(target, "remove")
        a.disconnectnode(target)
        wait_until(lambda: a.getconnectioncount() == 0, timeout=30)

        assert_raises_rpc_error(-8, None, a.addconnection, target, "manual", False)
        result = a.addconnection(target, " feeler ", False)
        assert_equal(result, {"address": target, "connection_type": "feeler"})

        assert_raises_rpc_error(-8, "Error: msg_type too long, max length is 12", a.sendmsgtopeer, 0, "x" * 13, "")
        assert_raises_rpc_error(-8, "Error parsing input for msg", a.sendmsgtopeer, 0, "ping", "fff")
        assert_raises_rpc_error(-1, "Error: Could not send message to peer", a.sendmsgtopeer, 999, "ping", "")

    def silent_peer(self, b):
        # Other peers (such as a feeler from the other node) may still be listed.
        earlier = {p["id"] for p in b.getpeerinfo()}
        def ours():
            return [p for p in b.getpeerinfo() if p["id"] not in earlier and p["version"] != 0]
        with P2PConnection(b.p2p_port, timeout=10) as peer:
            peer.send_message("version", version_payload())
            wait_until(lambda: len(ours()) == 1, timeout=30)
            peer_id = ours()[0]["id"]
            # No verack from the peer yet: the handshake is not complete.
            assert_raises_rpc_error(-1, "Error: Could not send message to peer", b.sendmsgtopeer, peer_id, "ping", "")
            peer.send_message("wtxidrelay")
            peer.send_message("sendaddrv2")
            peer.send_message("verack")
            # The node pings a peer once the handshake is complete; this first ping is answered.
            peer.wait_for_message("ping")

            assert_equal(b.sendmsgtopeer(peer_id, "twelve_chars", "ff ff"), {})
            received = dict(peer.messages_until_quiet())
            assert_equal(received.get("twelve_chars"), b"\xff\xff")

            b.ping()
            def pingwait():
                entry = [p for p in b.getpeerinfo() if p["id"] == peer_id][0]
                return entry.get("pingwait", 0)
            wait_until(lambda: pingwait() > 0, timeout=30)
            first = pingwait()
            wait_until(lambda: pingwait() > first, timeout=30)

            peer.send_message("nonsense", b"\x00" * 10)
            wait_until(lambda: "*other*" in [p for p in b.getpeerinfo() if p["id"] == peer_id][0]["bytesrecv_per_msg"],
                       timeout=30)

    def network_switch(self, a):
        assert_equal(a.setnetworkactive(False), False)
        assert_equal(a.getnetworkinfo()["networkactive"], False)
        wait_until(lambda: a.getconnectioncount() == 0, timeout=30)
        assert_equal(a.setnetworkactive(False), False)
        a.assert_debug_log(["SetNetworkActive: false"], timeout=5)
        assert_raises_rpc_error(-3, None, a.setnetworkactive, "true")
        assert_raises_rpc_error(-1, None, a.setnetworkactive)
        assert_equal(a.setnetworkactive(True), True)

    def upload_target(self, a):
        a.stop()
        a.start(extra_args=self.extra_args[0] + ["-maxuploadtarget=800M"])
        before = a.getnettotals()["uploadtarget"]
        assert_equal(before["time_left_in_cycle"], 86400)
        b = self.nodes[1]
        # The cycle starts with the first bytes sent, at this mock time.
        start = int(time.time())
        a.setmocktime(start)
        a.addnode(f"127.0.0.1:{b.p2p_port}", "onetry")
        wait_until(lambda: a.getnettotals()["totalbytessent"] > 0, timeout=30)
        millis = a.getnettotals()["timemillis"]
        a.setmocktime(start + 600)
        totals = a.getnettotals()
        assert_equal(totals["uploadtarget"]["time_left_in_cycle"], 86400 - 600)
        # The wall clock, not the mock clock: it moves by real milliseconds only.
        assert 0 <= totals["timemillis"] - millis < 60_000, (millis, totals["timemillis"])

    def option_rows(self, a):
        for args, key, expected in [
            (["-blocksonly"], "localrelay", False),
            (["-txsendrate=0"], "tx_send_rate", 1),
            (["-txsendrate=5000"], "tx_send_rate", 1000),
        ]:
            a.stop()
            a.start(extra_args=self.extra_args[0] + args)
            assert_equal(a.getnetworkinfo()[key], expected)
        a.stop()
        a.start(extra_args=self.extra_args[0] + ["-deprecatedrpc=warnings"])
        assert_equal(a.getnetworkinfo()["warnings"], "")
        a.stop()
        # The one-instruction map that sends every address to AS1.
        asmap = bytes(3)
        with open(os.path.join(a.chain_dir, "ip_asn.map"), "wb") as f:
            f.write(asmap)
        a.start(extra_args=self.extra_args[0] + ["-asmap=ip_asn.map"])
        assert_equal(a.getnetworkinfo()["asmap_version"], hashlib.sha256(asmap).hexdigest())


if __name__ == "__main__":
    sys.exit(RPCNetTest().main())
