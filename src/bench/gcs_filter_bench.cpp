// Golomb-coded set filters against the work they cannot avoid: building a
// 2,000-script block's filter against SipHashing those scripts alone (ceiling
// 4x, so vs_reference at least 0.25), and MatchAny of 100 scripts against one
// plain decode of every code of that filter (ceiling 1.5x, vs_reference at
// least 0.67).
#include <bench/compare.h>
#include <crypto/siphash.h>
#include <gcsfilter.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

constexpr GolombCodedSetFilter::Params BASIC{.m_siphash_k0 = 0x8877665544332211, .m_siphash_k1 = 0x1122334455667788, .m_P = 19, .m_M = 784931};

/** Scripts of the usual output sizes (22 to 34 bytes). */
GolombCodedSetFilter::ElementSet Scripts(FastRandomContext& rng, size_t count)
{
    GolombCodedSetFilter::ElementSet scripts;
    while (scripts.size() < count) {
        GolombCodedSetFilter::Element script(22 + rng.NextBelow(13));
        rng.FillBytes(script);
        scripts.insert(std::move(script));
    }
    return scripts;
}

/** Sum of all values coded in the filter, read one bit at a time: the decode any match must do. */
uint64_t DecodeAll(const GolombCodedSetFilter& filter)
{
    SpanReader reader{std::span<const unsigned char>{filter.GetEncoded()}};
    const uint64_t n{ReadCompactSize(reader)};
    const std::span<const unsigned char> bits{filter.GetEncoded().data() + filter.GetEncoded().size() - reader.size(), reader.size()};
    size_t pos{0};
    const auto next_bit = [&] { const bool bit{((bits[pos / 8] >> (7 - pos % 8)) & 1) != 0}; ++pos; return bit; };
    uint64_t value{0};
    for (uint64_t i{0}; i < n; ++i) {
        uint64_t q{0};
        while (next_bit()) ++q;
        uint64_t r{0};
        for (int b{0}; b < filter.GetParams().m_P; ++b) r = (r << 1) | next_bit();
        value += (q << filter.GetParams().m_P) + r;
    }
    return value;
}

void GcsFilterBuildVsSipHash(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    const GolombCodedSetFilter::ElementSet scripts{Scripts(rng, 2000)};
    bench::CompareRounds(
        state,
        [&] { benchmark::DoNotOptimize(GolombCodedSetFilter{BASIC, scripts}.GetEncoded().data()); },
        [&] {
            uint64_t sum{0};
            for (const auto& script : scripts) sum += CSipHasher{BASIC.m_siphash_k0, BASIC.m_siphash_k1}.Write(script).Finalize();
            benchmark::DoNotOptimize(sum);
        });
}
BENCHMARK(GcsFilterBuildVsSipHash)->Iterations(30);

void GcsFilterMatchAnyVsDecode(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    const GolombCodedSetFilter filter{BASIC, Scripts(rng, 2000)};
    const GolombCodedSetFilter::ElementSet query{Scripts(rng, 100)};
    bench::CompareRounds(
        state, [&] { benchmark::DoNotOptimize(filter.MatchAny(query)); }, [&] { benchmark::DoNotOptimize(DecodeAll(filter)); });
}
BENCHMARK(GcsFilterMatchAnyVsDecode)->Iterations(30);

} // namespace
