// The random pool at its basic and full levels, and the fast generator's draws.
#include <random.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

void GetRandBytes32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    GetRandBytes(buf); // the start-up seeding stays out of the measurement
    for (auto _ : state) {
        GetRandBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(GetRandBytes32);

void GetStrongRandBytes32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    GetRandBytes(buf);
    for (auto _ : state) {
        GetStrongRandBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(GetStrongRandBytes32);

void FastRandomNext64(benchmark::State& state)
{
    FastRandomContext ctx{true};
    for (auto _ : state) benchmark::DoNotOptimize(ctx.Next64());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8);
}
BENCHMARK(FastRandomNext64);

void FastRandomNextBits3(benchmark::State& state)
{
    FastRandomContext ctx{true};
    for (auto _ : state) benchmark::DoNotOptimize(ctx.NextBits(3));
}
BENCHMARK(FastRandomNextBits3);

void FastRandomNextBelow(benchmark::State& state)
{
    FastRandomContext ctx{true};
    // 1,200,000,000,000 (a 20-minute jitter in nanoseconds) needs 41 bits and rejects about 45% of them.
    for (auto _ : state) benchmark::DoNotOptimize(ctx.NextBelow(1'200'000'000'000));
}
BENCHMARK(FastRandomNextBelow);

void FastRandomFillBytes(benchmark::State& state)
{
    FastRandomContext ctx{true};
    std::vector<std::byte> buf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ctx.FillBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(FastRandomFillBytes)->Arg(32)->Arg(1024);

} // namespace
