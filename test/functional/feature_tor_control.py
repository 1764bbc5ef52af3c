#!/usr/bin/env python3
"""The onion service through a scripted Tor control port on 127.0.0.1: the
authentication method chosen (no authentication before SAFECOOKIE, a password
whenever one is configured and offered, sent hex encoded; SAFECOOKIE with the
protocol's key strings, cookie files of the wrong size or a wrong server hash
refused); ADD_ONION with PoW defenses and exactly one retry without them; the
onion endpoint advertised while connected and withdrawn on disconnect; the
key file written owner-only and reused after a restart; Tor's SOCKS listener
installed as the onion proxy; reconnection delays growing by half; a
password with a line end refused at start; no key in debug.log."""
import os
import stat
import sys

from test_framework.test_framework import QuentaTestFramework
from test_framework.torcontrol import TorControlPort
from test_framework.util import assert_equal, wait_until

REGTEST_PORT = 39333


class TorControlTest(QuentaTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        pass

    def start_with(self, tor, *extra):
        node = self.nodes[0]
        # Each start gets a log of its own, so that what one part looks for cannot come from another.
        if os.path.exists(node.debug_log):
            os.remove(node.debug_log)
        node.start(["-listenonion=1", f"-torcontrol=127.0.0.1:{tor.port}", "-debug=tor"] + list(extra))
        return node

    def onion_addresses(self, node):
        return [a for a in node.getnetworkinfo()["localaddresses"] if a["address"].endswith(".onion")]

    def run_test(self):
        node = self.nodes[0]
        key_file = os.path.join(node.chain_dir, "onion_v3_private_key")

        print("No authentication preferred to SAFECOOKIE; PoW refused once; the service published")
        tor = TorControlPort(methods="NULL,SAFECOOKIE", cookie_file="/nonexistent", listeners='"0.0.0.0:9050" "127.0.0.1:9150"',
                             add_onion_codes=[512])
        self.start_with(tor)
        adds = tor.wait_for_command("ADD_ONION", 2)
        assert_equal(tor.commands_starting("AUTHENTICATE"), ["AUTHENTICATE"])
        assert_equal(tor.commands_starting("AUTHCHALLENGE"), [])
        target = f"127.0.0.1:{node.p2p_port}"
        assert_equal(adds, [f"ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 Port={REGTEST_PORT},{target}",
                            f"ADD_ONION NEW:ED25519-V3 Port={REGTEST_PORT},{target}"])
        assert_equal(tor.commands_starting("GETINFO"), ["GETINFO net/listeners/socks"])
        wait_until(lambda: self.onion_addresses(node), timeout=30)
        assert_equal(self.onion_addresses(node), [{"address": f"{tor.service_id}.onion", "port": REGTEST_PORT, "score": 4}])
        networks = {n["name"]: n for n in node.getnetworkinfo()["networks"]}
        assert_equal(networks["onion"]["proxy"], "127.0.0.1:9150")
        assert_equal(networks["onion"]["proxy_randomize_credentials"], True)
        assert_equal(networks["onion"]["reachable"], True)
        node.assert_debug_log(["ADD_ONION failed with PoW defenses, retrying without",
                               f"Got tor service ID {tor.service_id}, advertising service {tor.service_id}.onion:{REGTEST_PORT}"])

        # The key Tor returned is kept owner-only, and never logged.
        with open(key_file) as f:
            assert_equal(f.read(), tor.private_key)
        assert_equal(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        secret = tor.private_key.split(":", 1)[1]

        # A lost connection withdraws the address; the reconnection publishes it again with the same key.
        tor.drop_connections()
        wait_until(lambda: not self.onion_addresses(node), timeout=30)
        tor.wait_for_command("ADD_ONION", 3)
        assert_equal(tor.commands_starting("ADD_ONION")[2],
                     f"ADD_ONION {tor.private_key} PoWDefensesEnabled=1 Port={REGTEST_PORT},{target}")
        wait_until(lambda: self.onion_addresses(node), timeout=30)
        node.stop()
        tor.close()
        with open(node.debug_log, encoding="utf-8") as f:
            assert secret not in f.read()

        print("After a restart the key file gives the same service; a password wins over NULL, sent as hex")
        password = 'pa"ss\\word'
        tor = TorControlPort(methods="NULL,HASHEDPASSWORD", password=password, listeners="garbage")
        self.start_with(tor, f"-torpassword={password}")
        tor.wait_for_command("ADD_ONION")
        assert_equal(tor.commands_starting("AUTHENTICATE"), ["AUTHENTICATE " + password.encode().hex()])
        assert_equal(tor.commands_starting("ADD_ONION"),
                     [f"ADD_ONION {tor.private_key} PoWDefensesEnabled=1 Port={REGTEST_PORT},{target}"])
        # A listener that does not parse gives Tor's default SOCKS port.
        wait_until(lambda: {n["name"]: n for n in node.getnetworkinfo()["networks"]}["onion"]["proxy"] == "127.0.0.1:9050")
        with open(key_file) as f:
            assert_equal(f.read(), tor.private_key)
        node.stop()
        tor.close()

        print("SAFECOOKIE: the exchange, a 40-byte cookie read to 32, a 31-byte cookie, a wrong server hash")
        cookie_path = os.path.join(self.tmpdir, "control_auth_cookie")
        for size, bad_hash, authenticated in [(32, False, True), (40, False, True), (31, False, False), (32, True, False)]:
            cookie = os.urandom(size)
            with open(cookie_path, "wb") as f:
                f.write(cookie)
            tor = TorControlPort(methods="SAFECOOKIE,COOKIE", cookie_file=cookie_path, cookie=cookie, bad_server_hash=bad_hash,
                                 listeners='"127.0.0.1:9150"')
            self.start_with(tor, "-onion=127.0.0.1:9999")
            if authenticated:
                tor.wait_for_command("ADD_ONION")
                # With -onion set the controller leaves the onion proxy alone.
                assert_equal(tor.commands_starting("GETINFO"), [])
            elif size == 31:
                node.assert_debug_log([f"tor: Authentication cookie {cookie_path} is not exactly 32 bytes"], timeout=30)
                assert_equal(tor.commands_starting("AUTHCHALLENGE"), [])
            else:
                node.assert_debug_log(["tor: ServerHash", "does not match expected ServerHash"], timeout=30)
                assert_equal(tor.commands_starting("AUTHENTICATE"), [])
            node.stop()
            tor.close()

        print("With -onlynet=ipv4 the onion proxy is installed all the same")
        tor = TorControlPort(listeners='"127.0.0.1:9150"')
        self.start_with(tor, "-onlynet=ipv4")
        tor.wait_for_command("ADD_ONION")
        wait_until(lambda: {n["name"]: n for n in node.getnetworkinfo()["networks"]}["onion"]["proxy"] == "127.0.0.1:9150")
        node.stop()
        tor.close()

        print("A cookie file named by a relative path is not read")
        tor = TorControlPort(methods="SAFECOOKIE", cookie_file="control_auth_cookie")
        self.start_with(tor)
        node.assert_debug_log(["tor: Authentication cookie control_auth_cookie could not be opened"], timeout=30)
        node.stop()
        tor.close()

        print("A malformed key file is not sent; a new key is asked for")
        with open(key_file, "w") as f:
            f.write("ED25519-V3:abc Port=1")
        tor = TorControlPort()
        self.start_with(tor)
        tor.wait_for_command("ADD_ONION")
        assert tor.commands_starting("ADD_ONION")[0].startswith("ADD_ONION NEW:ED25519-V3 ")
        node.assert_debug_log(["is not well formed; a new key is requested"], unexpected=["abc Port"])
        node.stop()
        tor.close()

        print("Without a control port the delays grow by half")
        if os.path.exists(node.debug_log):
            os.remove(node.debug_log)
        node.start(["-listenonion=1", f"-torcontrol=127.0.0.1:{self.ports.take()}", "-debug=tor"])
        node.assert_debug_log([f"retrying in {delay} s" for delay in ("1.00", "1.50", "2.25")], timeout=30)
        node.stop()

        print("A password with a line end is refused at start")
        os.remove(node.debug_log)
        node.start(["-listenonion=1", "-torpassword=a\rb"], wait=False)
        assert_equal(node.wait_for_exit(), 1)
        _, stderr = node.read_output()
        assert "-torpassword must not contain a carriage return, line feed or NUL character" in stderr, stderr


if __name__ == "__main__":
    sys.exit(TorControlTest().main())
