#include <crypto/sha1.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

/** Compresses one 64-byte block (any alignment) into the state. */
void Transform(uint32_t* s, const unsigned char* block)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(block + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    // Straight-line after unrolling; the schedule is computed in place in a 16-word window.
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        if (t >= 16) w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        uint32_t f, k;
        if (t < 20) {
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t temp{std::rotl(a, 5) + f + e + k + w[t & 15]};
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e;
}

/** Compresses `blocks` consecutive 64-byte blocks into the state. */
void TransformBlocks(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    for (; blocks > 0; --blocks, chunk += 64) Transform(s, chunk);
}

} // namespace

CSha1Hasher::CSha1Hasher()
{
    Reset();
}

CSha1Hasher& CSha1Hasher::Reset()
{
    static constexpr uint32_t IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::memcpy(m_state, IV, sizeof(m_state));
    m_blocks.Reset();
    return *this;
}

CSha1Hasher& CSha1Hasher::Write(const unsigned char* data, size_t len)
{
    m_blocks.Write(m_state, data, len, TransformBlocks);
    return *this;
}

void CSha1Hasher::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    m_blocks.Pad(m_state, TransformBlocks);
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}
