// ChaCha20 keystream throughput, through the buffered cipher and per
// block routine.
#include <crypto/chacha20.h>
#include <crypto/chacha20_impl.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void ChaCha20Apply(benchmark::State& state)
{
    const std::vector<std::byte> key(32);
    ChaCha20 chacha{key};
    std::vector<std::byte> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        chacha.Apply(buffer, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ChaCha20Apply)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);

void ChaCha20Routine(benchmark::State& state)
{
    const auto& routine{chacha20_impl::Available()[static_cast<std::size_t>(state.range(0))]};
    state.SetLabel(routine.name);
    const uint32_t words[12]{};
    std::vector<std::byte> buffer(64 * 256);
    for (auto _ : state) {
        routine.fn(words, buffer.data(), buffer.data(), 256);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 256);
}
BENCHMARK(ChaCha20Routine)->DenseRange(0, static_cast<int64_t>(chacha20_impl::Available().size()) - 1);

} // namespace
