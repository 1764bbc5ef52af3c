// The SHA-256 compression function (FIPS 180-4), written once as templates over the word type:
// plain 32-bit words for the portable code, or vectors of 32-bit lanes (one message per lane)
// for the multi-lane double hashes.
//
// Everything here has internal linkage on purpose: this header is compiled into translation
// units built for different instruction sets, and the linker must never hand one unit's copy of
// a function to another (which is also why it uses no library templates). Stateless; safe to call from any thread.
#ifndef QUENTA_CRYPTO_SHA256_ROUNDS_H
#define QUENTA_CRYPTO_SHA256_ROUNDS_H

#include <cstdint>

#define SHA256_INLINE inline __attribute__((always_inline))

namespace sha256_rounds {
namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/** The initial hash value H(0). */
constexpr uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Rotation as two shifts and an OR: the vector instruction sets used here have no 32-bit
// rotate, and for plain words the compiler turns this back into one rotate instruction.
template <typename T> constexpr SHA256_INLINE T Rotr(T x, int n) { return (x >> n) | (x << (32 - n)); }
template <typename T> constexpr SHA256_INLINE T Ch(T e, T f, T g) { return g ^ (e & (f ^ g)); }
template <typename T> constexpr SHA256_INLINE T Maj(T a, T b, T c) { return (a & b) | (c & (a | b)); }
template <typename T> constexpr SHA256_INLINE T Sigma0(T a) { return Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22); }
template <typename T> constexpr SHA256_INLINE T Sigma1(T e) { return Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25); }
template <typename T> constexpr SHA256_INLINE T sigma0(T x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
template <typename T> constexpr SHA256_INLINE T sigma1(T x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }

/** One round; `kw` is the round constant plus the schedule word. */
template <typename T>
SHA256_INLINE void Round(T a, T b, T c, T& d, T e, T f, T g, T& h, T kw)
{
    const T t1 = h + Sigma1(e) + Ch(e, f, g) + kw;
    const T t2 = Sigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

/** Schedule word t, computed in place in the 16-word window (t must be a constant after unrolling). */
template <typename T>
SHA256_INLINE T Schedule(T (&w)[16], int t)
{
    if (t >= 16) w[t & 15] += sigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + sigma0(w[(t - 15) & 15]);
    return w[t & 15];
}

/** Compresses the block whose 16 big-endian words are in `w` into `s` (feed-forward included). `w` is consumed. */
template <typename T>
SHA256_INLINE void Compress(T (&s)[8], T (&w)[16])
{
    T a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 8
    for (int r = 0; r < 64; r += 8) {
        Round(a, b, c, d, e, f, g, h, Schedule(w, r + 0) + K[r + 0]);
        Round(h, a, b, c, d, e, f, g, Schedule(w, r + 1) + K[r + 1]);
        Round(g, h, a, b, c, d, e, f, Schedule(w, r + 2) + K[r + 2]);
        Round(f, g, h, a, b, c, d, e, Schedule(w, r + 3) + K[r + 3]);
        Round(e, f, g, h, a, b, c, d, Schedule(w, r + 4) + K[r + 4]);
        Round(d, e, f, g, h, a, b, c, Schedule(w, r + 5) + K[r + 5]);
        Round(c, d, e, f, g, h, a, b, Schedule(w, r + 6) + K[r + 6]);
        Round(b, c, d, e, f, g, h, a, Schedule(w, r + 7) + K[r + 7]);
    }
    s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}

/** The 64 values W[t] + K[t] of one fixed block. */
struct KwTable {
    uint32_t kw[64];
};

/** W + K of a block whose words are `block`, computed at compile time. */
constexpr KwTable ScheduleWithConstants(const uint32_t (&block)[16])
{
    uint32_t w[64]{};
    for (int t = 0; t < 64; ++t) {
        w[t] = t < 16 ? block[t] : sigma1(w[t - 2]) + w[t - 7] + sigma0(w[t - 15]) + w[t - 16];
    }
    KwTable table{};
    for (int t = 0; t < 64; ++t) table.kw[t] = w[t] + K[t];
    return table;
}

/** The padding block that follows a 64-byte message: a 0x80 byte, zeros, the bit length 512. */
constexpr uint32_t PAD64_BLOCK[16]{0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x200};
constexpr KwTable KW_PAD64{ScheduleWithConstants(PAD64_BLOCK)};
static_assert(KW_PAD64.kw[0] == 0xc28a2f98 && KW_PAD64.kw[15] == 0xc19bf374 && KW_PAD64.kw[63] == 0x4c191d76);

/** Compresses the constant padding block of a 64-byte message into `s`; no schedule is computed. */
template <typename T>
SHA256_INLINE void CompressPad64(T (&s)[8])
{
    T a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 8
    for (int r = 0; r < 64; r += 8) {
        Round(a, b, c, d, e, f, g, h, T{} + KW_PAD64.kw[r + 0]);
        Round(h, a, b, c, d, e, f, g, T{} + KW_PAD64.kw[r + 1]);
        Round(g, h, a, b, c, d, e, f, T{} + KW_PAD64.kw[r + 2]);
        Round(f, g, h, a, b, c, d, e, T{} + KW_PAD64.kw[r + 3]);
        Round(e, f, g, h, a, b, c, d, T{} + KW_PAD64.kw[r + 4]);
        Round(d, e, f, g, h, a, b, c, T{} + KW_PAD64.kw[r + 5]);
        Round(c, d, e, f, g, h, a, b, T{} + KW_PAD64.kw[r + 6]);
        Round(b, c, d, e, f, g, h, a, T{} + KW_PAD64.kw[r + 7]);
    }
    s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}

/**
 * SHA-256(SHA-256(x)) of a 64-byte message x given as its 16 big-endian words; the digest words
 * (to be written big-endian) replace w[0..7]. With constant padding the compiler folds every term
 * that involves only fixed words into immediates.
 */
template <typename T>
SHA256_INLINE void DoubleSha256Of64(T (&w)[16])
{
    T s[8];
    for (int i = 0; i < 8; ++i) s[i] = T{} + IV[i];
    Compress(s, w);
    CompressPad64(s);

    // Second hash: the 32-byte digest followed by the padding of a 32-byte message (bit length 256).
    T w2[16];
    for (int i = 0; i < 8; ++i) w2[i] = s[i];
    w2[8] = T{} + 0x80000000u;
    for (int i = 9; i < 15; ++i) w2[i] = T{};
    w2[15] = T{} + 0x100u;
    T t[8];
    for (int i = 0; i < 8; ++i) t[i] = T{} + IV[i];
    Compress(t, w2);
    for (int i = 0; i < 8; ++i) w[i] = t[i];
}

} // namespace
} // namespace sha256_rounds

#endif // QUENTA_CRYPTO_SHA256_ROUNDS_H
