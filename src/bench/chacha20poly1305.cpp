// Poly1305 throughput and the AEAD per packet; sealing goes through the
// forward-secure AEAD, rekeying every 224 packets as the transport does.
// With the system's libcrypto present, Poly1305 and the RFC AEAD are also
// measured against it in the same run.
#include <crypto/chacha20poly1305.h>
#include <crypto/common.h>
#include <crypto/poly1305.h>

#include <bench/compare.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef QUENTA_BENCH_LIBCRYPTO
#include <openssl/evp.h>
#endif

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

#ifdef QUENTA_BENCH_LIBCRYPTO
std::vector<std::byte> Pattern(std::size_t size, unsigned seed)
{
    std::vector<std::byte> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = std::byte(static_cast<unsigned char>(i * 131 + seed));
    return v;
}

const unsigned char* Raw(const std::vector<std::byte>& v) { return reinterpret_cast<const unsigned char*>(v.data()); }
unsigned char* Raw(std::vector<std::byte>& v) { return reinterpret_cast<unsigned char*>(v.data()); }

void Poly1305VsReference(benchmark::State& state)
{
    const auto key{Pattern(32, 1)};
    const auto msg{Pattern(static_cast<std::size_t>(state.range(0)), 2)};
    std::vector<std::byte> tag(Poly1305Mac::TAGLEN), expected(Poly1305Mac::TAGLEN);
    EVP_MAC* const mac{EVP_MAC_fetch(nullptr, "POLY1305", nullptr)};
    EVP_MAC_CTX* const ctx{mac ? EVP_MAC_CTX_new(mac) : nullptr};
    if (ctx == nullptr) {
        EVP_MAC_free(mac);
        return state.SkipWithError("reference has no Poly1305");
    }
    const auto ours = [&] {
        Poly1305Mac{key}.Write(msg).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    };
    const auto reference = [&] {
        std::size_t written{0};
        EVP_MAC_init(ctx, Raw(key), key.size(), nullptr);
        EVP_MAC_update(ctx, Raw(msg), msg.size());
        EVP_MAC_final(ctx, Raw(expected), &written, expected.size());
        benchmark::DoNotOptimize(expected.data());
    };
    ours();
    reference();
    if (tag != expected) {
        state.SkipWithError("tags differ");
    } else {
        bench::CompareRounds(state, ours, reference, state.range(0));
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(Poly1305VsReference)->Arg(64)->Arg(1024)->Arg(16384)->Iterations(25);

/** The reference's AEAD with the key set once; each packet sets only the nonce. */
class ReferenceAead
{
public:
    explicit ReferenceAead(const std::vector<std::byte>& key)
    {
        EVP_EncryptInit_ex(m_seal, EVP_chacha20_poly1305(), nullptr, Raw(key), nullptr);
        EVP_DecryptInit_ex(m_open, EVP_chacha20_poly1305(), nullptr, Raw(key), nullptr);
    }
    ~ReferenceAead()
    {
        EVP_CIPHER_CTX_free(m_seal);
        EVP_CIPHER_CTX_free(m_open);
    }
    ReferenceAead(const ReferenceAead&) = delete;
    ReferenceAead& operator=(const ReferenceAead&) = delete;

    void Seal(const unsigned char nonce[12], const unsigned char* plain, int size, unsigned char* cipher)
    {
        int len{0};
        EVP_EncryptInit_ex(m_seal, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(m_seal, cipher, &len, plain, size);
        EVP_EncryptFinal_ex(m_seal, cipher + len, &len);
        EVP_CIPHER_CTX_ctrl(m_seal, EVP_CTRL_AEAD_GET_TAG, 16, cipher + size);
    }

    bool Open(const unsigned char nonce[12], const unsigned char* cipher, int size, unsigned char* plain)
    {
        int len{0};
        EVP_DecryptInit_ex(m_open, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(m_open, plain, &len, cipher, size);
        EVP_CIPHER_CTX_ctrl(m_open, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(cipher + size));
        return EVP_DecryptFinal_ex(m_open, plain + len, &len) > 0;
    }

private:
    EVP_CIPHER_CTX* const m_seal{EVP_CIPHER_CTX_new()};
    EVP_CIPHER_CTX* const m_open{EVP_CIPHER_CTX_new()};
};

/** The same packet both ways: no associated data, a whole message of the given size. */
void AeadVsReference(benchmark::State& state, bool seal)
{
    const auto key{Pattern(32, 3)};
    const auto plain{Pattern(static_cast<std::size_t>(state.range(0)), 4)};
    const int size{static_cast<int>(plain.size())};
    const ChaCha20Nonce nonce{7, 0x0102030405060708};
    unsigned char nonce_bytes[12];
    WriteLE32(nonce_bytes, nonce.first);
    WriteLE64(nonce_bytes + 4, nonce.second);
    ChaCha20Poly1305Aead aead{key};
    ReferenceAead ref{key};

    std::vector<std::byte> sealed(plain.size() + ChaCha20Poly1305Aead::EXPANSION), expected(sealed.size());
    aead.Seal(plain, {}, {}, nonce, sealed);
    ref.Seal(nonce_bytes, Raw(plain), size, Raw(expected));
    if (sealed != expected) return state.SkipWithError("ciphertexts differ");

    std::vector<std::byte> ours_out(seal ? sealed.size() : plain.size()), ref_out(ours_out.size());
    bool ok{true};
    const auto ours = [&] {
        if (seal) {
            aead.Seal(plain, {}, {}, nonce, ours_out);
        } else {
            ok &= aead.Open(sealed, {}, nonce, ours_out, {});
        }
        benchmark::DoNotOptimize(ours_out.data());
    };
    const auto reference = [&] {
        if (seal) {
            ref.Seal(nonce_bytes, Raw(plain), size, Raw(ref_out));
        } else {
            ok &= ref.Open(nonce_bytes, Raw(sealed), size, Raw(ref_out));
        }
        benchmark::DoNotOptimize(ref_out.data());
    };
    bench::CompareRounds(state, ours, reference, state.range(0));
    if (!ok || ours_out != ref_out) state.SkipWithError("results differ");
}
BENCHMARK_CAPTURE(AeadVsReference, Seal, true)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->Arg(4 << 20)->Iterations(25);
BENCHMARK_CAPTURE(AeadVsReference, Open, false)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->Arg(4 << 20)->Iterations(25);
#endif

} // namespace
