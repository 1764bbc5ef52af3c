// Poly1305 throughput and the AEAD per packet; sealing goes through the
// forward-secure AEAD, rekeying every 224 packets as the transport does.
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void Poly1305(benchmark::State& state)
{
    const std::vector<std::byte> key(32, std::byte{1});
    const std::vector<std::byte> msg(static_cast<std::size_t>(state.range(0)));
    std::vector<std::byte> tag(Poly1305Mac::TAGLEN);
    for (auto _ : state) {
        Poly1305Mac{key}.Write(msg).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Poly1305)->Arg(64)->Arg(1024)->Arg(16384);

void AeadSeal(benchmark::State& state)
{
    const std::vector<std::byte> key(32);
    RekeyingChaCha20Poly1305Aead aead{key, 224};
    const std::vector<std::byte> header(1);
    const std::vector<std::byte> body(static_cast<std::size_t>(state.range(0)));
    std::vector<std::byte> sealed(1 + body.size() + RekeyingChaCha20Poly1305Aead::EXPANSION);
    for (auto _ : state) {
        aead.Seal(header, body, {}, sealed);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(AeadSeal)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->Arg(4 << 20);

void AeadOpen(benchmark::State& state)
{
    // The base AEAD at a fixed nonce: each open checks and decrypts the same
    // valid packet (a forward-secure receiver adds only the amortised rekey
    // that AeadSeal already measures).
    const std::vector<std::byte> key(32);
    ChaCha20Poly1305Aead aead{key};
    const std::vector<std::byte> header(1);
    const std::vector<std::byte> body(static_cast<std::size_t>(state.range(0)));
    std::vector<std::byte> sealed(1 + body.size() + ChaCha20Poly1305Aead::EXPANSION);
    aead.Seal(header, body, {}, {0, 0}, sealed);
    std::vector<std::byte> out_header(1), out_body(body.size());
    for (auto _ : state) {
        if (!aead.Open(sealed, {}, {0, 0}, out_header, out_body)) state.SkipWithError("tag mismatch");
        benchmark::DoNotOptimize(out_body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(AeadOpen)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->Arg(4 << 20);

} // namespace
