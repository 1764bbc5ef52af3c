// Transactions from hex text, as RPC callers send them: the decoder never
// throws, and a text it accepts is exactly the lower-case hex of the accepted
// transaction in one of its two serialized forms.
#include <core_io.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <string>

using namespace std::string_literals;

// The first byte picks the readings tried and whether the rest is taken as text as it is or hex-encoded first
// (so that the transaction reader mostly sees real byte strings).
FUZZ_TARGET(tx_from_hex, .seeds = {"\x03"s, "\x07"
                                            "0200000001aa"s,
                                   "\x07"
                                   "020000000111111111111111111111111111111111111111111111111111111111111111110000000000fdffff"
                                   "ff01e8030000000000002200204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc3326000000000"s,
                                   "\x06"
                                   "0200000000010111111111111111111111111111111111111111111111111111111111111111110000000000fd"
                                   "ffffff01e8030000000000002200204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc3"
                                   "326001015100000000"s})
{
    fuzz::DataProvider provider{buffer};
    const uint8_t flags{provider.ConsumeIntegral<uint8_t>()};
    const bool try_no_witness{(flags & 1) != 0};
    const bool try_witness{(flags & 2) != 0};
    const std::string rest{provider.ConsumeRemainingString()};
    const std::string text{(flags & 4) != 0 ? rest : HexStr(std::as_bytes(std::span{rest}))};

    CMutableTransaction tx;
    tx.nLockTime = 0xdeadbeef;
    if (!TxFromHex(tx, text, try_no_witness, try_witness)) {
        // A failed decoding leaves the target as it was.
        Assert(tx.nLockTime == 0xdeadbeef && tx.vin.empty() && tx.vout.empty());
        return;
    }
    Assert(try_no_witness || try_witness);
    DataStream with_witness;
    with_witness << TX_WITH_WITNESS(tx);
    DataStream without_witness;
    without_witness << TX_NO_WITNESS(tx);
    const std::string lower{ToLowerCopy(text)};
    Assert(HexStr(with_witness) == lower || HexStr(without_witness) == lower);
}
