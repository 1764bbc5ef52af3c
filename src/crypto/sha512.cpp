#include <crypto/sha512.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t IV[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                            0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

inline uint64_t Sigma0(uint64_t a) { return std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39); }
inline uint64_t Sigma1(uint64_t e) { return std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41); }
inline uint64_t sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
inline uint64_t sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f, uint64_t g, uint64_t& h, uint64_t kw)
{
    const uint64_t t1{h + Sigma1(e) + (g ^ (e & (f ^ g))) + kw};
    const uint64_t t2{Sigma0(a) + ((a & b) | (c & (a | b)))};
    d += t1;
    h = t1 + t2;
}

/** Schedule word t in the 16-word window, computed in place (t is a constant after unrolling). */
inline uint64_t Schedule(uint64_t (&w)[16], int t)
{
    if (t >= 16) w[t & 15] += sigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + sigma0(w[(t - 15) & 15]);
    return w[t & 15];
}

/** Compresses one 128-byte block (any alignment) into the state. */
void Sha512Transform(uint64_t* s, const unsigned char* block)
{
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE64(block + 8 * i);
    uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 10
    for (int r = 0; r < 80; r += 8) {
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

/** Compresses `blocks` consecutive 128-byte blocks into the state. */
void Sha512TransformBlocks(uint64_t* s, const unsigned char* chunk, size_t blocks)
{
    for (; blocks > 0; --blocks, chunk += 128) Sha512Transform(s, chunk);
}

} // namespace

CSHA512::CSHA512()
{
    Reset();
}

CSHA512& CSHA512::Reset()
{
    std::memcpy(m_state, IV, sizeof(m_state));
    m_blocks.Reset();
    return *this;
}

CSHA512& CSHA512::Write(const unsigned char* data, size_t len)
{
    m_blocks.Write(m_state, data, len, Sha512TransformBlocks);
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    m_blocks.Pad(m_state, Sha512TransformBlocks);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, m_state[i]);
}
