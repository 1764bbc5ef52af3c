// AES-256-CBC as the wallet uses it: one object per operation on a 48-byte
// key record, and bulk decryption; each against the system's libcrypto in
// the same run when it is present.
#include <crypto/aes.h>
#include <crypto/aes_impl.h>

#include <bench/compare.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef QUENTA_BENCH_LIBCRYPTO
#include <openssl/evp.h>
#endif

namespace {

const unsigned char KEY[AES256_KEYSIZE]{1, 2, 3};
const unsigned char IV[AES_BLOCKSIZE]{4, 5, 6};
constexpr int WALLET_KEY_BYTES{48};
constexpr int BULK_BYTES{4096};

void AesCbcEncryptWalletKey(benchmark::State& state)
{
    const std::vector<unsigned char> plain(WALLET_KEY_BYTES, 0x42);
    std::vector<unsigned char> out(64);
    for (auto _ : state) {
        const Aes256CbcEncryptor enc{KEY, IV, true};
        benchmark::DoNotOptimize(enc.EncryptBuffer(plain.data(), WALLET_KEY_BYTES, out.data()));
    }
}
BENCHMARK(AesCbcEncryptWalletKey);

void AesCbcDecrypt(benchmark::State& state)
{
    const Aes256CbcDecryptor dec{KEY, IV, false};
    const std::vector<unsigned char> cipher(BULK_BYTES, 0x42);
    std::vector<unsigned char> out(cipher.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.DecryptBuffer(cipher.data(), static_cast<int>(cipher.size()), out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cipher.size()));
}
BENCHMARK(AesCbcDecrypt);

/** Every routine this processor offers, the portable one first (argument: its index). */
void AesCbcRoutine(benchmark::State& state, bool decrypt)
{
    const auto routines{aes_impl::Available()};
    if (static_cast<std::size_t>(state.range(0)) >= routines.size()) return state.SkipWithError("not on this processor");
    const aes_impl::Routine& routine{routines[static_cast<std::size_t>(state.range(0))]};
    state.SetLabel(routine.name);
    aes_impl::KeySchedule schedule;
    aes_impl::ExpandKey(schedule, KEY, 8, routine.sub_word);
    std::vector<unsigned char> buffer(BULK_BYTES, 0x42);
    const aes_impl::CbcFn fn{decrypt ? routine.decrypt : routine.encrypt};
    for (auto _ : state) {
        fn(schedule, IV, buffer.data(), buffer.data(), BULK_BYTES / AES_BLOCKSIZE);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BULK_BYTES);
}
BENCHMARK_CAPTURE(AesCbcRoutine, Decrypt, true)->DenseRange(0, 1);
BENCHMARK_CAPTURE(AesCbcRoutine, Encrypt, false)->DenseRange(0, 1);

#ifdef QUENTA_BENCH_LIBCRYPTO
/** A cipher context of the reference, freed on scope exit. */
struct ReferenceContext {
    EVP_CIPHER_CTX* ctx{EVP_CIPHER_CTX_new()};
    ~ReferenceContext() { EVP_CIPHER_CTX_free(ctx); }
};

void AesCbcEncryptWalletKeyVsReference(benchmark::State& state)
{
    const std::vector<unsigned char> plain(WALLET_KEY_BYTES, 0x42);
    std::vector<unsigned char> out(64), expected(64);
    ReferenceContext ref;
    int written{0};
    const auto ours = [&] {
        const Aes256CbcEncryptor enc{KEY, IV, true};
        written = enc.EncryptBuffer(plain.data(), WALLET_KEY_BYTES, out.data());
        benchmark::DoNotOptimize(out.data());
    };
    // Set up with key and vector for every record, as the wallet's object is.
    const auto reference = [&] {
        int len{0}, tail{0};
        EVP_EncryptInit_ex(ref.ctx, EVP_aes_256_cbc(), nullptr, KEY, IV);
        EVP_EncryptUpdate(ref.ctx, expected.data(), &len, plain.data(), WALLET_KEY_BYTES);
        EVP_EncryptFinal_ex(ref.ctx, expected.data() + len, &tail);
        benchmark::DoNotOptimize(expected.data());
    };
    ours();
    reference();
    if (written != 64 || out != expected) return state.SkipWithError("ciphertexts differ");
    bench::CompareRounds(state, ours, reference, WALLET_KEY_BYTES);
}
BENCHMARK(AesCbcEncryptWalletKeyVsReference)->Iterations(25);

void AesCbcDecryptVsReference(benchmark::State& state)
{
    const Aes256CbcDecryptor dec{KEY, IV, false};
    std::vector<unsigned char> cipher(BULK_BYTES);
    for (std::size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<unsigned char>(i * 31 + 7);
    std::vector<unsigned char> out(cipher.size()), expected(cipher.size());
    ReferenceContext ref;
    EVP_DecryptInit_ex(ref.ctx, EVP_aes_256_cbc(), nullptr, KEY, IV);
    EVP_CIPHER_CTX_set_padding(ref.ctx, 0);
    const auto ours = [&] {
        benchmark::DoNotOptimize(dec.DecryptBuffer(cipher.data(), BULK_BYTES, out.data()));
    };
    // The context keeps its key schedule; only the vector is set again per message.
    const auto reference = [&] {
        int len{0};
        EVP_DecryptInit_ex(ref.ctx, nullptr, nullptr, nullptr, IV);
        EVP_DecryptUpdate(ref.ctx, expected.data(), &len, cipher.data(), BULK_BYTES);
        benchmark::DoNotOptimize(expected.data());
    };
    ours();
    reference();
    if (out != expected) return state.SkipWithError("plaintexts differ");
    bench::CompareRounds(state, ours, reference, BULK_BYTES);
}
BENCHMARK(AesCbcDecryptVsReference)->Iterations(25);
#endif

} // namespace
