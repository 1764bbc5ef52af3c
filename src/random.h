// Random numbers for the whole process.
//
// One entropy pool per process, kept in locked memory and stirred with
// SHA-512, serves every request. A request names how much fresh entropy to
// gather first: the basic level takes a few cheap values (stack address,
// RDRAND, time-stamp counter), the full level adds 32 bytes of the operating
// system's generator and the digest of network events, the periodic level adds
// changing environment data and 10 ms of hash stretching. The first request of
// the process also runs the start-up seeding (hardware generator, all
// environment data, 100 ms of stretching), so it takes at least 100 ms; until
// then the pool does not count as strongly seeded. The pool hands out at most
// 32 bytes per request.
//
// Most callers draw from a `FastRandomContext`: a ChaCha20 keystream keyed
// once from the pool on its first draw, with a bit buffer that serves small
// draws without spending keystream.
//
// Thread-safety: the pool functions may be called from any thread at any time.
// A FastRandomContext has no lock and belongs to one thread at a time.
#ifndef QUENTA_RANDOM_H
#define QUENTA_RANDOM_H

#include <crypto/chacha20.h>
#include <uint256.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

/** Fills `bytes` (at most 32) from the pool at the basic level. */
void GetRandBytes(std::span<std::byte> bytes);
inline void GetRandBytes(std::span<unsigned char> bytes) { GetRandBytes(std::as_writable_bytes(bytes)); }

/** Fills `bytes` (at most 32) from the pool at the full level: the system generator is read every time. */
void GetStrongRandBytes(std::span<std::byte> bytes);
inline void GetStrongRandBytes(std::span<unsigned char> bytes) { GetStrongRandBytes(std::as_writable_bytes(bytes)); }

/** Mixes changing environment data and 10 ms of stretching into the pool; the scheduler runs it every minute. */
void RandMixPeriodic();

/**
 * Feeds an unpredictable event (a message timing, a connection id) into the
 * event digest, with the time-stamp counter. Cheap: peers can trigger it often.
 */
void RandAddEvent(uint32_t event_info) noexcept;

/** Creates the pool and runs the start-up seeding now, then reports the hardware sources in use. */
void RandomStart();

/**
 * Checks that the system generator overwrites every byte of a buffer and that
 * the time-stamp counter advances; mixes the counter readings into the pool.
 * False means the node must not start.
 */
[[nodiscard]] bool RandomSelfCheck();

/** Logs, at info level, which hardware generators (RDSEED, RDRAND) feed the pool. */
void ReportHardwareRand();

/**
 * Turns on the pool's deterministic mode: from now on the basic and periodic
 * requests return the ChaCha20 keystream of `seed` instead of pool output.
 * Strong requests are unaffected. For tests that need reproducible runs.
 */
void EnableDeterministicRandom(const uint256& seed);

/** -ln(1 - U) for U = (u >> 11) * 2^-53: an exponential variate with mean 1 from a uniform 64-bit value. */
double ExponentialFromUniform(uint64_t uniform) noexcept;

/**
 * A fast generator over a ChaCha20 keystream. Draws of 64 bits take the next
 * 8 keystream bytes as a little-endian number; draws of fewer bits come from a
 * 64-bit buffer, low bits first. Also a uniform random bit generator for the
 * standard library's distributions and shuffles.
 *
 * Not copyable: a copy would repeat the original's numbers.
 */
class FastRandomContext
{
public:
    using result_type = uint64_t;

    /**
     * A non-deterministic context keys itself from the pool at its first
     * draw. A deterministic one is never seeded and yields the keystream of
     * the all-zero key.
     */
    explicit FastRandomContext(bool deterministic = false) noexcept;

    /** A context yielding the fixed keystream of `seed`. */
    explicit FastRandomContext(const uint256& seed) noexcept;

    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;

    /** Re-keys with `seed`, empties the bit buffer and drops any pending seeding from the pool. */
    void Reseed(const uint256& seed) noexcept;

    /** Keys the keystream with 32 bytes from the pool; the bit buffer is kept. */
    void RandomSeed();

    /** The next 8 keystream bytes as a little-endian number; the bit buffer is not touched. */
    uint64_t Next64();

    /**
     * A value below 2^bits for bits in 0..64. Draws of 63 bits or fewer are
     * served from the bit buffer, refilled by one Next64 when it holds too
     * few; 64 bits go straight to Next64; 0 bits give 0 and consume nothing.
     */
    uint64_t NextBits(int bits);

    uint32_t Next32() { return static_cast<uint32_t>(NextBits(32)); }

    /**
     * A uniform value in [0, range), range > 0: draws of bit width of
     * (range - 1) bits until one is at most range - 1. A range of 1 gives 0
     * and consumes nothing.
     */
    uint64_t NextBelow(uint64_t range);

    /** Fills `output` (any length) with the next keystream bytes; the bit buffer is not touched. */
    void FillBytes(std::span<std::byte> output);
    void FillBytes(std::span<unsigned char> output) { FillBytes(std::as_writable_bytes(output)); }

    /**
     * An exponentially distributed duration with the given mean, rounded to
     * the nearest microsecond and truncated to the unit of the mean. Never
     * negative; a zero mean gives zero.
     */
    template <typename Rep, typename Period>
    std::chrono::duration<Rep, Period> ExpDelay(std::chrono::duration<Rep, Period> mean)
    {
        using FloatMicros = std::chrono::duration<double, std::micro>;
        const FloatMicros delay{FloatMicros{mean} * ExponentialFromUniform(Next64()) + FloatMicros{0.5}};
        return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(delay);
    }

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return Next64(); }

private:
    uint64_t m_bitbuf{0};
    /** Valid bits in m_bitbuf, 0..63. */
    int m_bitbuf_size{0};
    bool m_requires_seed;
    ChaCha20 m_rng;
};

#endif // QUENTA_RANDOM_H
