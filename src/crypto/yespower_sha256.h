// The proof-of-work hash's own SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104)
// and single-iteration PBKDF2-HMAC-SHA-256 (RFC 8018).
//
// They are private to the yespower module so that the consensus-critical hash
// depends on no shared hashing code. Every routine works on caller-owned state
// only, so any number of threads may use them at once.
#ifndef QUENTA_CRYPTO_YESPOWER_SHA256_H
#define QUENTA_CRYPTO_YESPOWER_SHA256_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace yespower_sha256 {

inline constexpr size_t OUTPUT_SIZE{32};

/** Incremental SHA-256 state. */
struct Sha256Ctx {
    uint32_t state[8];
    uint64_t bit_count;
    unsigned char buf[64];
};

/** Work area for one message schedule, supplied by the caller so hashing allocates nothing. */
using Sha256Work = uint32_t[64];

void Sha256Init(Sha256Ctx& ctx);
void Sha256Update(Sha256Ctx& ctx, std::span<const unsigned char> data, Sha256Work& work);
void Sha256Final(Sha256Ctx& ctx, std::span<unsigned char, OUTPUT_SIZE> out, Sha256Work& work);
void Sha256(std::span<const unsigned char> data, std::span<unsigned char, OUTPUT_SIZE> out);

/** Incremental HMAC-SHA-256 state: the inner and outer hash contexts. */
struct HmacSha256Ctx {
    Sha256Ctx inner;
    Sha256Ctx outer;
};

void HmacSha256Init(HmacSha256Ctx& ctx, std::span<const unsigned char> key, Sha256Work& work);
void HmacSha256Update(HmacSha256Ctx& ctx, std::span<const unsigned char> data, Sha256Work& work);
void HmacSha256Final(HmacSha256Ctx& ctx, std::span<unsigned char, OUTPUT_SIZE> out, Sha256Work& work);
void HmacSha256(std::span<const unsigned char> key, std::span<const unsigned char> data,
                std::span<unsigned char, OUTPUT_SIZE> out);

/** PBKDF2-HMAC-SHA-256 with one iteration: output block i (from 1) is HMAC(password, salt || BE32(i)). */
void Pbkdf2Sha256OneIteration(std::span<const unsigned char> password, std::span<const unsigned char> salt,
                              std::span<unsigned char> out);

} // namespace yespower_sha256

#endif // QUENTA_CRYPTO_YESPOWER_SHA256_H
