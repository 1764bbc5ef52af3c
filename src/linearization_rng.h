// The random generator of one cluster linearization.
//
// Small and fast: xoroshiro128++ seeded through SplitMix64 from a 64-bit
// seed, with a bit buffer so that single-bit and small draws use up one
// 64-bit output a few bits at a time. Its output is fixed by the seed, which
// makes every linearization reproducible. Not for anything secret.
//
// Thread-safety: none; a generator belongs to one computation.
#ifndef QUENTA_LINEARIZATION_RNG_H
#define QUENTA_LINEARIZATION_RNG_H

#include <util/check.h>

#include <bit>
#include <cstdint>

class LinearizationRng
{
    uint64_t m_s0;
    uint64_t m_s1;
    uint64_t m_buffer{0};
    /** Valid low bits of m_buffer, 0..63. */
    int m_buffered{0};

    static constexpr uint64_t SplitMix64(uint64_t& state) noexcept
    {
        state += 0x9e3779b97f4a7c15;
        uint64_t z{state};
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    static constexpr uint64_t LowBits(uint64_t value, int bits) noexcept { return value & ((uint64_t{1} << bits) - 1); }

public:
    constexpr explicit LinearizationRng(uint64_t seed) noexcept : m_s0{SplitMix64(seed)}, m_s1{SplitMix64(seed)} {}

    /** One xoroshiro128++ output; the bit buffer is not touched. */
    constexpr uint64_t Next64() noexcept
    {
        const uint64_t result{std::rotl(m_s0 + m_s1, 17) + m_s0};
        const uint64_t t{m_s1 ^ m_s0};
        m_s0 = std::rotl(m_s0, 49) ^ t ^ (t << 21);
        m_s1 = std::rotl(t, 28);
        return result;
    }

    /** A value below 2^bits, for bits in 0..63, served from the bit buffer first. */
    constexpr uint64_t TakeBits(int bits) noexcept
    {
        Assume(bits >= 0 && bits < 64);
        if (m_buffered >= bits) {
            const uint64_t result{LowBits(m_buffer, bits)};
            m_buffer >>= bits;
            m_buffered -= bits;
            return result;
        }
        const uint64_t fresh{Next64()};
        const uint64_t result{LowBits((fresh << m_buffered) | m_buffer, bits)};
        m_buffer = fresh >> (bits - m_buffered);
        m_buffered += 64 - bits;
        return result;
    }

    constexpr bool TakeBit() noexcept { return TakeBits(1) != 0; }

    /** A uniform value in [0, range), for range in 1..2^63, by rejection of out-of-range draws. */
    constexpr uint64_t UniformBelow(uint64_t range) noexcept
    {
        Assume(range >= 1 && range <= uint64_t{1} << 63);
        const uint64_t max{range - 1};
        const int bits{static_cast<int>(std::bit_width(max))};
        while (true) {
            const uint64_t value{TakeBits(bits)};
            if (value <= max) return value;
        }
    }
};

#endif // QUENTA_LINEARIZATION_RNG_H
