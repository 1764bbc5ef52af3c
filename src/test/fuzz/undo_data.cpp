// Undo data read from arbitrary bytes: reading either fails with a stream
// error or gives data whose canonical encoding reads back to the same coins
// (amounts compared where they are valid amounts: the compact amount code
// round-trips only those).
#include <consensus/amount.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <undo.h>
#include <util/check.h>

#include <ios>
#include <string>

FUZZ_TARGET(undo_data, .seeds = {std::string("\x00", 1), std::string("\x01\x01\x03\x00\x00", 5) + std::string(20, '\x11'),
                                 std::string("\x01\x02\x00\x00\x07\x51\x80\x00\x00\x09\x06", 11)})
{
    DataStream stream{buffer};
    CBlockUndo undo;
    try {
        stream >> undo;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream canonical;
    canonical << undo;
    CBlockUndo again;
    canonical >> again;
    Assert(canonical.empty());
    Assert(again.vtxundo.size() == undo.vtxundo.size());
    for (size_t i = 0; i < undo.vtxundo.size(); ++i) {
        const auto& coins{undo.vtxundo[i].vprevout};
        const auto& coins_again{again.vtxundo[i].vprevout};
        Assert(coins_again.size() == coins.size());
        for (size_t j = 0; j < coins.size(); ++j) {
            Assert(coins_again[j].nHeight == coins[j].nHeight && coins_again[j].fCoinBase == coins[j].fCoinBase);
            Assert(coins_again[j].out.scriptPubKey == coins[j].out.scriptPubKey);
            if (MoneyRange(coins[j].out.nValue)) Assert(coins_again[j].out.nValue == coins[j].out.nValue);
        }
    }
}
