// CompareFeerateDiagrams against a naive model: both diagrams evaluated as
// exact fractions at every corner of either, then compared point by point.
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace {

/** The diagram's fee at `size` as numerator / denominator (denominator > 0). */
std::pair<__int128, __int128> FeeAt(const std::vector<FeeFrac>& chunks, int64_t size)
{
    __int128 fee{0};
    int64_t done{0};
    for (const FeeFrac& chunk : chunks) {
        if (size <= done + chunk.size) {
            // Inside this chunk: fee + chunk.fee × (size - done) / chunk.size.
            return {fee * chunk.size + static_cast<__int128>(chunk.fee) * (size - done), chunk.size};
        }
        fee += chunk.fee;
        done += chunk.size;
    }
    return {fee, 1}; // flat beyond the end
}

std::vector<FeeFrac> ConsumeDiagram(fuzz::DataProvider& provider)
{
    std::vector<FeeFrac> chunks(provider.ConsumeIntegralInRange<size_t>(0, 32));
    // A narrow fee range now and then makes equal points and touching diagrams likely.
    const int64_t range{provider.ConsumeBool() ? 4 : int64_t{1} << 40};
    for (FeeFrac& chunk : chunks) {
        chunk = {provider.ConsumeIntegralInRange<int64_t>(-range, range), provider.ConsumeIntegralInRange<int32_t>(1, 1 << 20)};
    }
    return chunks;
}

} // namespace

FUZZ_TARGET(feerate_diagram, .seeds = {std::string(""), std::string("\x02\x01\x00\x00\x05\x00\x01\x03", 8), std::string(64, '\x07')})
{
    fuzz::DataProvider provider{buffer};
    const std::vector<FeeFrac> a{ConsumeDiagram(provider)};
    const std::vector<FeeFrac> b{provider.ConsumeBool() ? a : ConsumeDiagram(provider)};

    std::vector<int64_t> corners{0};
    for (const auto* diagram : {&a, &b}) {
        int64_t size{0};
        for (const FeeFrac& chunk : *diagram) corners.push_back(size += chunk.size);
    }
    bool a_above{false};
    bool b_above{false};
    for (const int64_t size : corners) {
        const auto [num_a, den_a]{FeeAt(a, size)};
        const auto [num_b, den_b]{FeeAt(b, size)};
        const auto cmp{num_a * den_b <=> num_b * den_a};
        a_above = a_above || cmp > 0;
        b_above = b_above || cmp < 0;
    }
    const std::partial_ordering expected{a_above && b_above ? std::partial_ordering::unordered
                                         : a_above          ? std::partial_ordering::greater
                                         : b_above          ? std::partial_ordering::less
                                                            : std::partial_ordering::equivalent};
    Assert(CompareFeerateDiagrams(a, b) == expected);
    Assert(CompareFeerateDiagrams(b, a) == (0 <=> expected));
}
