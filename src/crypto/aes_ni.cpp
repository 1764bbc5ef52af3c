// AES with the processor's AES instructions (constant-time by design); built
// with -maes and only called when the processor has them.
#include <crypto/aes_impl.h>

#include <util/cleanse.h>

#include <immintrin.h>

namespace aes_impl {
namespace {

using Block = __m128i;

inline Block Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const Block*>(p)); }
inline void Store(unsigned char* p, Block v) { _mm_storeu_si128(reinterpret_cast<Block*>(p), v); }

/** Blocks decrypted together: enough to keep the AES units busy across their latency. */
constexpr std::size_t PARALLEL{8};

} // namespace

uint32_t SubWordAesNi(uint32_t word)
{
    // With the word in every column each row is constant, so the ShiftRows
    // inside AESENCLAST changes nothing and a zero round key adds nothing.
    const Block s{_mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(word)), _mm_setzero_si128())};
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

void EncryptCbcAesNi(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                     unsigned char* out, std::size_t blocks)
{
    const int rounds{schedule.rounds};
    Block keys[MAX_ROUNDS + 1];
    for (int r = 0; r <= rounds; ++r) keys[r] = Load(schedule.keys[r].data());
    Block chain{Load(iv)};
    for (std::size_t b = 0; b < blocks; ++b) {
        Block x{_mm_xor_si128(_mm_xor_si128(chain, Load(in + 16 * b)), keys[0])};
        for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, keys[r]);
        chain = _mm_aesenclast_si128(x, keys[rounds]);
        Store(out + 16 * b, chain);
    }
    SecureErase(keys, sizeof(keys));
}

void DecryptCbcAesNi(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                     unsigned char* out, std::size_t blocks)
{
    // The equivalent inverse cipher: the encryption keys in reverse order,
    // the inner ones passed through InvMixColumns.
    const int rounds{schedule.rounds};
    Block keys[MAX_ROUNDS + 1];
    keys[0] = Load(schedule.keys[rounds].data());
    for (int r = 1; r < rounds; ++r) keys[r] = _mm_aesimc_si128(Load(schedule.keys[rounds - r].data()));
    keys[rounds] = Load(schedule.keys[0].data());

    Block chain{Load(iv)};
    std::size_t b{0};
    for (; b + PARALLEL <= blocks; b += PARALLEL) {
        // All of the batch's ciphertext is read before any output is written.
        // Unrolled so that the batch stays in registers.
        Block c[PARALLEL], x[PARALLEL];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < PARALLEL; ++i) {
            c[i] = Load(in + 16 * (b + i));
            x[i] = _mm_xor_si128(c[i], keys[0]);
        }
        for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
            for (std::size_t i = 0; i < PARALLEL; ++i) x[i] = _mm_aesdec_si128(x[i], keys[r]);
        }
#pragma GCC unroll 8
        for (std::size_t i = 0; i < PARALLEL; ++i) {
            x[i] = _mm_aesdeclast_si128(x[i], keys[rounds]);
            Store(out + 16 * (b + i), _mm_xor_si128(x[i], i == 0 ? chain : c[i - 1]));
        }
        chain = c[PARALLEL - 1];
    }
    for (; b < blocks; ++b) {
        const Block c{Load(in + 16 * b)};
        Block x{_mm_xor_si128(c, keys[0])};
        for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, keys[r]);
        Store(out + 16 * b, _mm_xor_si128(_mm_aesdeclast_si128(x, keys[rounds]), chain));
        chain = c;
    }
    SecureErase(keys, sizeof(keys));
}

} // namespace aes_impl
