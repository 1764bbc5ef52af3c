#include <crypto/sha3.h>

#include <crypto/common.h>
#include <util/check.h>

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

/** Rotation offsets of the rho step, for lane (x, y) at index x + 5y. */
constexpr int RHO[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

/** The 24 rounds of Keccak-f[1600]; the inner loops unroll so that every lane lives in a local. */
void KeccakF1600(uint64_t (&lanes)[25])
{
    uint64_t a[25];
    std::memcpy(a, lanes, sizeof(a));
    for (const uint64_t rc : ROUND_CONSTANTS) {
        // theta
        uint64_t c[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const uint64_t d{c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1)};
#pragma GCC unroll 5
            for (int y = 0; y < 5; ++y) a[x + 5 * y] ^= d;
        }
        // rho and pi: lane (x, y) moves to (y, 2x + 3y)
        uint64_t b[25];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
#pragma GCC unroll 5
            for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], RHO[x + 5 * y]);
        }
        // chi
#pragma GCC unroll 5
        for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        }
        // iota
        a[0] ^= rc;
    }
    std::memcpy(lanes, a, sizeof(a));
}

} // namespace

CSHA3_256& CSHA3_256::Write(std::span<const unsigned char> data)
{
    // A full rate of words runs the permutation.
    const auto absorb_word = [this](const unsigned char* word) {
        m_lanes[m_next_lane++] ^= ReadLE64(word);
        if (m_next_lane == RATE_LANES) {
            KeccakF1600(m_lanes);
            m_next_lane = 0;
        }
    };
    if (m_partial_size > 0 && data.size() >= 8 - m_partial_size) {
        const size_t take{8 - m_partial_size};
        std::memcpy(m_partial + m_partial_size, data.data(), take);
        data = data.subspan(take);
        absorb_word(m_partial);
        m_partial_size = 0;
    }
    while (data.size() >= 8) {
        absorb_word(data.data());
        data = data.subspan(8);
    }
    if (!data.empty()) {
        std::memcpy(m_partial + m_partial_size, data.data(), data.size());
        m_partial_size += data.size();
    }
    return *this;
}

CSHA3_256& CSHA3_256::Finalize(std::span<unsigned char> output)
{
    Assert(output.size() == OUTPUT_SIZE);
    // The domain bits 01 and the first padding bit, then the closing padding bit at the end of the rate.
    std::memset(m_partial + m_partial_size, 0, sizeof(m_partial) - m_partial_size);
    m_partial[m_partial_size] ^= 0x06;
    m_lanes[m_next_lane] ^= ReadLE64(m_partial);
    m_lanes[RATE_LANES - 1] ^= uint64_t{1} << 63;
    KeccakF1600(m_lanes);
    for (int i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_lanes[i]);
    return *this;
}

CSHA3_256& CSHA3_256::Reset()
{
    std::memset(m_lanes, 0, sizeof(m_lanes));
    m_partial_size = 0;
    m_next_lane = 0;
    return *this;
}
