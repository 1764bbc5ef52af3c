// A stored MuHash state from arbitrary bytes (numerator and denominator limbs,
// not necessarily reduced, possibly zero). It writes back unchanged, its
// final hash does not depend on how it is later used, and adding an element
// and then removing it again leaves that hash as it was.
#include <crypto/muhash.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <string>

FUZZ_TARGET(muhash, .seeds = {std::string(1, '\x01') + std::string(383, '\x00') + std::string(1, '\x01') + std::string(383, '\x00') + "element",
                              std::string(768, '\xff'), std::string(768, '\x00')})
{
    SpanReader reader{buffer};
    MuHash3072 state;
    try {
        reader >> state;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream written;
    written << state;
    Assert(std::ranges::equal(written, fuzz::AsBytes(buffer.first(written.size()))));

    const auto element{fuzz::AsBytes(buffer.subspan(written.size()))};
    MuHash3072 copy{state};
    uint256 plain;
    copy.Finalize(plain);
    uint256 again;
    copy.Finalize(again);
    Assert(again == plain);

    MuHash3072 round{state};
    round.AddElement(element);
    round.RemoveElement(element);
    uint256 after;
    round.Finalize(after);
    Assert(after == plain);

    MuHash3072 product{state};
    product *= MuHash3072{element};
    product /= MuHash3072{element};
    product.Finalize(after);
    Assert(after == plain);
}
