// MuHash3072: adding an element (hash, expansion, one modular multiplication)
// and finalising (one modular inverse), alone and after a block's worth of work.
#include <crypto/muhash.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

/** A 60-byte element that differs per index, about the size of a serialized coin. */
std::array<std::byte, 60> Element(uint64_t i)
{
    std::array<std::byte, 60> e{};
    std::memcpy(e.data(), &i, sizeof(i));
    return e;
}

void MuHashAddElement(benchmark::State& state)
{
    MuHash3072 hash;
    uint64_t i{0};
    for (auto _ : state) hash.AddElement(Element(i++));
    benchmark::DoNotOptimize(hash);
}
BENCHMARK(MuHashAddElement);

void MuHashFinalize(benchmark::State& state)
{
    MuHash3072 hash;
    hash.AddElement(Element(1)).RemoveElement(Element(2));
    uint256 out;
    for (auto _ : state) {
        MuHash3072 copy{hash};
        copy.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(MuHashFinalize)->Unit(benchmark::kMicrosecond);

void MuHashBlockOfChanges(benchmark::State& state)
{
    // About a block's worth of spent and created outputs, then one digest.
    const uint64_t changes{static_cast<uint64_t>(state.range(0))};
    uint256 out;
    for (auto _ : state) {
        MuHash3072 hash;
        for (uint64_t i = 0; i < changes; ++i) {
            hash.AddElement(Element(2 * i));
            hash.RemoveElement(Element(2 * i + 1));
        }
        hash.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(MuHashBlockOfChanges)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace
