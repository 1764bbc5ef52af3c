// AES-256-CBC as the wallet uses it: one object per operation on a 48-byte
// key record, and bulk throughput.
#include <crypto/aes.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

const unsigned char KEY[AES256_KEYSIZE]{1, 2, 3};
const unsigned char IV[AES_BLOCKSIZE]{4, 5, 6};

void AesCbcEncryptWalletKey(benchmark::State& state)
{
    const std::vector<unsigned char> plain(48, 0x42);
    std::vector<unsigned char> out(64);
    for (auto _ : state) {
        const Aes256CbcEncryptor enc{KEY, IV, true};
        benchmark::DoNotOptimize(enc.EncryptBuffer(plain.data(), 48, out.data()));
    }
}
BENCHMARK(AesCbcEncryptWalletKey);

void AesCbcDecrypt(benchmark::State& state)
{
    const Aes256CbcDecryptor dec{KEY, IV, false};
    const std::vector<unsigned char> cipher(4096, 0x42);
    std::vector<unsigned char> out(cipher.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.DecryptBuffer(cipher.data(), static_cast<int>(cipher.size()), out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cipher.size()));
}
BENCHMARK(AesCbcDecrypt);

} // namespace
