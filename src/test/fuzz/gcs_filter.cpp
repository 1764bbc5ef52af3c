// A Golomb-coded set filter from stored bytes under arbitrary parameters,
// matched against a few elements: only the stream errors may escape, a
// single-element MatchAny agrees with MatchElement, and a filter built from
// the query elements matches each of them, also when read back from its bytes.
#include <gcsfilter.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <string>
#include <vector>

FUZZ_TARGET(gcs_filter, .seeds = {std::string(21, '\x00') + "\x01\x74\xa1\x70", std::string(21, '\x13') + std::string("\x02\x00\x00\x00\x00\x00", 6),
                                  std::string(21, '\xff') + std::string("\xfe\x00\x00\x00\x02\xff", 6)})
{
    fuzz::DataProvider provider{buffer};
    const GolombCodedSetFilter::Params params{
        .m_siphash_k0 = provider.ConsumeIntegral<uint64_t>(),
        .m_siphash_k1 = provider.ConsumeIntegral<uint64_t>(),
        .m_P = provider.ConsumeIntegralInRange<uint8_t>(0, 64),
        .m_M = provider.ConsumeIntegral<uint32_t>(),
    };
    GolombCodedSetFilter::ElementSet query;
    const int query_size{provider.ConsumeIntegralInRange<int>(0, 4)};
    for (int i{0}; i < query_size; ++i) query.insert(provider.ConsumeRandomLengthBytes(40));
    const std::vector<unsigned char> stored{provider.ConsumeRemainingBytes()};

    try {
        const GolombCodedSetFilter filter{params, stored};
        Assert(filter.GetEncoded() == stored);
        bool any{false};
        for (const auto& element : query) {
            const bool match{filter.MatchElement(element)};
            Assert(filter.MatchAny(GolombCodedSetFilter::ElementSet{element}) == match);
            any |= match;
        }
        if (any) Assert(filter.MatchAny(query));
    } catch (const std::ios_base::failure&) {
    }

    // Building writes every quotient in unary: keep the largest one small.
    if (((query.size() * uint64_t{params.m_M}) >> std::min<int>(params.m_P, 63)) > 1 << 16) return;
    const GolombCodedSetFilter built{params, query};
    const GolombCodedSetFilter reread{params, built.GetEncoded()};
    Assert(reread.GetN() == query.size());
    for (const auto& element : query) Assert(built.MatchElement(element) && reread.MatchElement(element));
}
