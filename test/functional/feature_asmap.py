#!/usr/bin/env python3
"""-asmap at start-up: a valid map file is used and its SHA-256 logged; a missing, invalid or
unavailable map stops start-up; without the option addresses are grouped by prefix."""
import hashlib
import os
import sys

from test_framework.test_framework import QuentaTestFramework
from test_framework.util import assert_equal

# The one-instruction map "RETURN AS1": the type bit 0, the AS number's class bit 0 and 15 zero
# bits, padded with zero bits to 3 bytes. It maps every address to AS1.
VALID_MAP = bytes(3)
# The same with a padding bit of 1, which the check rejects.
INVALID_MAP = bytes([0, 0, 0x80])


class AsmapTest(QuentaTestFramework):
    def start_and_expect(self, node, args, expected):
        """Starts with the arguments and checks that this start logged every expected text."""
        before = len(node.read_debug_log())
        node.start(extra_args=args)
        log = node.read_debug_log()[before:]
        missing = [text for text in expected if text not in log]
        assert not missing, f"missing in debug.log: {missing}"
        assert_equal(node.stop(), 0)

    def run_test(self):
        node = self.nodes[0]
        node.assert_debug_log(["Using /16 prefix for IP bucketing"])
        assert_equal(node.stop(), 0)

        print("A valid map, named relative to the network data directory")
        with open(os.path.join(node.chain_dir, "ip_asn.map"), "wb") as f:
            f.write(VALID_MAP)
        self.start_and_expect(node, ["-asmap=ip_asn.map"], [
            f"Opened asmap file \"{os.path.join(node.chain_dir, 'ip_asn.map')}\" (3 bytes) from disk",
            f"Using asmap version {hashlib.sha256(VALID_MAP).hexdigest()} for IP bucketing",
            # The network start checks the map against the known addresses, of which there are none.
            "ASMap Health Check: 0 clearnet peers are mapped to 0 ASNs with 0 peers being unmapped"])

        print("An absolute path to a valid map")
        absolute = os.path.join(node.datadir, "elsewhere.map")
        with open(absolute, "wb") as f:
            f.write(VALID_MAP)
        self.start_and_expect(node, [f"-asmap={absolute}"], [
            f"Opened asmap file \"{absolute}\" (3 bytes) from disk",
            f"Using asmap version {hashlib.sha256(VALID_MAP).hexdigest()} for IP bucketing"])

        failures = {
            "an invalid map": (INVALID_MAP, "bad.map", "Could not parse asmap file"),
            "a missing map": (None, "missing.map", "Could not find asmap file"),
        }
        for name, (data, file_name, message) in failures.items():
            print(f"{name} stops start-up")
            path = os.path.join(node.chain_dir, file_name)
            if data is not None:
                with open(path, "wb") as f:
                    f.write(data)
            node.start(extra_args=[f"-asmap={file_name}"], wait=False)
            assert_equal(node.wait_for_exit(), 1)
            _, stderr = node.read_output()
            assert f"{message} \"{path}\"" in stderr, stderr

        print("The option alone asks for a map this program does not carry")
        node.start(extra_args=["-asmap"], wait=False)
        assert_equal(node.wait_for_exit(), 1)
        _, stderr = node.read_output()
        assert "Could not read embedded asmap data" in stderr, stderr

        print("A negated option uses prefixes")
        self.start_and_expect(node, ["-noasmap"], ["Using /16 prefix for IP bucketing"])


if __name__ == "__main__":
    sys.exit(AsmapTest().main())
