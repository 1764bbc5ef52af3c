#include <crypto/ripemd160.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

// The two lines' message-word selection, rotation amounts and round constants.
constexpr uint8_t SEL_LEFT[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr uint8_t SEL_RIGHT[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr uint8_t ROT_LEFT[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr uint8_t ROT_RIGHT[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
constexpr uint32_t K_LEFT[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t K_RIGHT[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

/** The five Boolean functions; `round` is a constant once the steps are unrolled. */
inline uint32_t F(int round, uint32_t x, uint32_t y, uint32_t z)
{
    switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

/** One step of a line: (a, b, c, d, e) -> (e, a', b, rotl(c, 10), d). */
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t f, uint32_t x, uint32_t k, int rot)
{
    const uint32_t t{std::rotl(a + f + x + k, rot) + e};
    a = e;
    e = d;
    d = std::rotl(c, 10);
    c = b;
    b = t;
}

/** Compresses one 64-byte block (any alignment) into the state. */
void Transform(uint32_t* s, const unsigned char* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = ReadLE32(block + 4 * i);
    uint32_t al = s[0], bl = s[1], cl = s[2], dl = s[3], el = s[4];
    uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    // Straight-line after unrolling: every table index below is a constant.
#pragma GCC unroll 80
    for (int j = 0; j < 80; ++j) {
        const int round{j / 16};
        Step(al, bl, cl, dl, el, F(round, bl, cl, dl), x[SEL_LEFT[j]], K_LEFT[round], ROT_LEFT[j]);
        Step(ar, br, cr, dr, er, F(4 - round, br, cr, dr), x[SEL_RIGHT[j]], K_RIGHT[round], ROT_RIGHT[j]);
    }
    const uint32_t t{s[1] + cl + dr};
    s[1] = s[2] + dl + er;
    s[2] = s[3] + el + ar;
    s[3] = s[4] + al + br;
    s[4] = s[0] + bl + cr;
    s[0] = t;
}

/** Compresses `blocks` consecutive 64-byte blocks into the state. */
void TransformBlocks(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    for (; blocks > 0; --blocks, chunk += 64) Transform(s, chunk);
}

} // namespace

CRIPEMD160::CRIPEMD160()
{
    Reset();
}

CRIPEMD160& CRIPEMD160::Reset()
{
    static constexpr uint32_t IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::memcpy(m_state, IV, sizeof(m_state));
    m_blocks.Reset();
    return *this;
}

CRIPEMD160& CRIPEMD160::Write(const unsigned char* data, size_t len)
{
    m_blocks.Write(m_state, data, len, TransformBlocks);
    return *this;
}

void CRIPEMD160::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    m_blocks.Pad(m_state, TransformBlocks);
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, m_state[i]);
}
