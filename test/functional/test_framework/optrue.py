"""Coins without a wallet: outputs locked to P2WSH(OP_TRUE), spent with the witness [OP_TRUE].

No keys are involved: anyone can spend these outputs, which suits a regtest
node that only the test talks to.
"""
from .messages import COutPoint, CTransaction, CTxIn, CTxOut, sha256

OP_TRUE = b"\x51"
WITNESS_SCRIPT = OP_TRUE
SCRIPT_PUBKEY = b"\x00\x20" + sha256(WITNESS_SCRIPT)
REGTEST_HRP = "rvnl"

_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _polymod(values):
    generator = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for value in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            chk ^= generator[i] if (top >> i) & 1 else 0
    return chk


def _convert_bits(data, from_bits, to_bits):
    acc, bits, out = 0, 0, []
    for value in data:
        acc = (acc << from_bits) | value
        bits += from_bits
        while bits >= to_bits:
            bits -= to_bits
            out.append((acc >> bits) & ((1 << to_bits) - 1))
    if bits:
        out.append((acc << (to_bits - bits)) & ((1 << to_bits) - 1))
    return out


def segwit_v0_address(hrp, program):
    """The bech32 address of a version-0 witness program."""
    data = [0] + _convert_bits(program, 8, 5)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    checksum = _polymod(expanded + data + [0] * 6) ^ 1
    data += [(checksum >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(_CHARSET[d] for d in data)


ADDRESS = segwit_v0_address(REGTEST_HRP, SCRIPT_PUBKEY[2:])
DESCRIPTOR = f"raw({SCRIPT_PUBKEY.hex()})"


def spend(inputs, outputs, version=2, locktime=0, sequence=0xFFFFFFFD):
    """A transaction spending P2WSH(OP_TRUE) outpoints [(txid hex, vout)] to [(script bytes, value)]."""
    tx = CTransaction(version, locktime=locktime)
    for txid, n in inputs:
        txin = CTxIn(COutPoint(int(txid, 16), n), b"", sequence)
        txin.witness = [WITNESS_SCRIPT]
        tx.vin.append(txin)
    tx.vout = [CTxOut(value, script) for script, value in outputs]
    return tx


def spend_to_self(txid, n, value, fee, count=1):
    """Splits one output of `value` into `count` equal P2WSH(OP_TRUE) outputs after `fee`."""
    share = (value - fee) // count
    if share <= 0:
        raise ValueError("the fee leaves nothing to send")
    return spend([(txid, n)], [(SCRIPT_PUBKEY, share)] * count)
