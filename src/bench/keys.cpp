// Private- and public-key operations over secp256k1: ECDSA signing with low-R
// grinding (with the average number of signing attempts), verification,
// key recovery, BIP340 signing and verification, BIP32 derivation, and the
// BIP324 ElligatorSwift encoding and shared secret.
#include <hash.h>
#include <key.h>
#include <pubkey.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace {

/** Holds the signing context for the duration of one benchmark. */
struct Context {
    EccContextHolder holder;
    CKey key;
    CPubKey pubkey;
    Context()
    {
        key.Assign(Hash(std::string{"benchmark key"}), true);
        pubkey = key.GetPubKey();
    }
};

uint256 MessageHash(uint64_t n)
{
    return Hash(std::span{reinterpret_cast<const unsigned char*>(&n), sizeof(n)});
}

void EcdsaSignGrind(benchmark::State& state)
{
    const Context ctx;
    std::vector<unsigned char> sig;
    uint64_t n{0};
    for (auto _ : state) {
        ctx.key.SignECDSA(MessageHash(n++), sig);
        benchmark::DoNotOptimize(sig.data());
    }
    // Half of the first nonces give a high R; each retry costs one more signature.
    uint64_t attempts{0};
    for (uint64_t i = 0; i < 256; ++i) {
        const uint256 hash{MessageHash(i)};
        std::vector<unsigned char> plain, ground;
        for (uint32_t counter = 0;; ++counter) {
            ++attempts;
            ctx.key.SignECDSA(hash, plain, /*grind=*/false, counter);
            if (plain[3] <= 32) break; // R needed no padding byte: it is low
        }
    }
    state.counters["attempts"] = static_cast<double>(attempts) / 256;
}
BENCHMARK(EcdsaSignGrind);

void EcdsaVerify(benchmark::State& state)
{
    const Context ctx;
    const uint256 hash{MessageHash(1)};
    std::vector<unsigned char> sig;
    ctx.key.SignECDSA(hash, sig);
    for (auto _ : state) benchmark::DoNotOptimize(ctx.pubkey.Verify(hash, sig));
}
BENCHMARK(EcdsaVerify);

void EcdsaRecover(benchmark::State& state)
{
    const Context ctx;
    const uint256 hash{MessageHash(2)};
    std::vector<unsigned char> sig;
    ctx.key.SignRecoverable(hash, sig);
    CPubKey recovered;
    for (auto _ : state) benchmark::DoNotOptimize(recovered.RecoverFromSignature(hash, sig));
}
BENCHMARK(EcdsaRecover);

void SchnorrSign(benchmark::State& state)
{
    const Context ctx;
    std::array<unsigned char, 64> sig;
    const uint256 aux;
    uint64_t n{0};
    for (auto _ : state) {
        ctx.key.SignBIP340(MessageHash(n++), sig, nullptr, aux);
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(SchnorrSign);

void SchnorrVerify(benchmark::State& state)
{
    const Context ctx;
    const uint256 hash{MessageHash(3)};
    std::array<unsigned char, 64> sig;
    ctx.key.SignBIP340(hash, sig, nullptr, uint256{});
    const XOnlyPubKey xonly{ctx.pubkey};
    for (auto _ : state) benchmark::DoNotOptimize(xonly.VerifySchnorr(hash, sig));
}
BENCHMARK(SchnorrVerify);

void Bip32DerivePrivate(benchmark::State& state)
{
    const EccContextHolder holder;
    CExtKey key;
    key.SetSeed(std::array<std::byte, 32>{});
    const auto child_number{static_cast<unsigned int>(state.range(0))};
    CExtKey child;
    for (auto _ : state) benchmark::DoNotOptimize(key.Derive(child, child_number));
}
BENCHMARK(Bip32DerivePrivate)->Arg(0)->Arg(0x80000000)->ArgName("child");

void Bip32DerivePublic(benchmark::State& state)
{
    const EccContextHolder holder;
    CExtKey key;
    key.SetSeed(std::array<std::byte, 32>{});
    const CExtPubKey xpub{key.Neuter()};
    CExtPubKey child;
    for (auto _ : state) benchmark::DoNotOptimize(xpub.Derive(child, 0));
}
BENCHMARK(Bip32DerivePublic);

void EllSwiftCreate(benchmark::State& state)
{
    const Context ctx;
    std::array<std::byte, 32> entropy{};
    for (auto _ : state) {
        entropy[0] = std::byte(std::to_integer<int>(entropy[0]) + 1);
        benchmark::DoNotOptimize(ctx.key.CreateEllSwift(entropy));
    }
}
BENCHMARK(EllSwiftCreate);

void EllSwiftSharedSecret(benchmark::State& state)
{
    const Context ctx;
    CKey peer;
    peer.Assign(Hash(std::string{"benchmark peer"}), true);
    const std::array<std::byte, 32> entropy{};
    const EllSwiftKey ours{ctx.key.CreateEllSwift(entropy)};
    const EllSwiftKey theirs{peer.CreateEllSwift(entropy)};
    for (auto _ : state) benchmark::DoNotOptimize(ctx.key.DeriveBIP324Secret(theirs, ours, true));
}
BENCHMARK(EllSwiftSharedSecret);

} // namespace
