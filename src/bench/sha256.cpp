// SHA-256 throughput under each permitted transform choice, and batch double hashing of 64-byte
// items. The label names the choice the processor allowed, so results from different machines
// are not compared blindly.
#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Permission masks that give the four choices on a processor that has every extension.
constexpr unsigned ALLOW_MASKS[]{0, SHA256_ALLOW_SSE4, SHA256_ALLOW_SSE4 | SHA256_ALLOW_AVX2, SHA256_ALLOW_ALL};

void Sha256Throughput(benchmark::State& state)
{
    state.SetLabel(SHA256AutoDetect(static_cast<unsigned>(state.range(0))));
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(1)), 0x5a);
    unsigned char out[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA256().Write(data.data(), data.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
    SHA256AutoDetect();
}

void Sha256Args(benchmark::internal::Benchmark* b)
{
    for (const unsigned allow : ALLOW_MASKS) {
        for (const int64_t size : {32, 64, 1024, 1 << 20}) b->Args({allow, size});
    }
}
BENCHMARK(Sha256Throughput)->Apply(Sha256Args)->ArgNames({"allow", "bytes"});

void Sha256dBatchInPlace(benchmark::State& state)
{
    state.SetLabel(SHA256AutoDetect(static_cast<unsigned>(state.range(0))));
    const auto count{static_cast<size_t>(state.range(1))};
    std::vector<unsigned char> buf(64 * count, 0x5a);
    for (auto _ : state) {
        SHA256dBatch(buf.data(), buf.data(), count);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    SHA256AutoDetect();
}

void BatchArgs(benchmark::internal::Benchmark* b)
{
    for (const unsigned allow : ALLOW_MASKS) {
        for (const int64_t count : {1, 2, 4, 8, 15, 1024, 4096}) b->Args({allow, count});
    }
}
BENCHMARK(Sha256dBatchInPlace)->Apply(BatchArgs)->ArgNames({"allow", "items"});

} // namespace
