#include <random.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <test/util/hook_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

/** The ChaCha20 keystream of a key from nonce (0, 0), block 0: what a seeded context must yield. */
class ReferenceStream
{
public:
    explicit ReferenceStream(const uint256& key = uint256{}) : m_chacha{std::as_bytes(std::span{key})} {}

    uint64_t Next64()
    {
        unsigned char buf[8];
        m_chacha.Keystream(std::as_writable_bytes(std::span{buf}));
        return ReadLE64(buf);
    }

    Bytes Take(std::size_t n)
    {
        Bytes out(n);
        m_chacha.Keystream(out);
        return out;
    }

private:
    ChaCha20 m_chacha;
};

uint256 SeedFromByte(unsigned char b)
{
    uint256 seed;
    std::fill(seed.begin(), seed.end(), b);
    return seed;
}

uint64_t LowBits(uint64_t x, int bits) { return bits == 64 ? x : x & ((uint64_t{1} << bits) - 1); }

// ---------------------------------------------------------------------------
// FastRandomContext

TEST(FastRandomContextTest, DeterministicContextYieldsZeroKeyKeystream)
{
    FastRandomContext ctx{true};
    // RFC 8439 A.1 test vector #1: the zero key's first block starts 76 b8 e0 ad a0 f1 3d 90.
    EXPECT_EQ(ctx.Next64(), 0x903df1a0ade0b876U);
    ReferenceStream ref;
    ref.Next64();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ctx.Next64(), ref.Next64());
}

TEST(FastRandomContextTest, DeterministicContextsGiveEqualStreams)
{
    FastRandomContext a{true};
    FastRandomContext b{true};
    std::mt19937 ops{7};
    for (int i = 0; i < 2000; ++i) {
        switch (ops() % 5) {
        case 0: EXPECT_EQ(a.Next64(), b.Next64()); break;
        case 1: {
            const int bits{static_cast<int>(ops() % 65)};
            EXPECT_EQ(a.NextBits(bits), b.NextBits(bits));
            break;
        }
        case 2: {
            const uint64_t range{1 + (uint64_t{ops()} << (ops() % 33))};
            EXPECT_EQ(a.NextBelow(range), b.NextBelow(range));
            break;
        }
        case 3: EXPECT_EQ(a.Next32(), b.Next32()); break;
        case 4: {
            Bytes x(ops() % 200), y(x.size());
            a.FillBytes(x);
            b.FillBytes(y);
            EXPECT_EQ(x, y);
            break;
        }
        }
    }

    FastRandomContext c{SeedFromByte(1)};
    FastRandomContext d{SeedFromByte(1)};
    FastRandomContext e{SeedFromByte(2)};
    const uint64_t first_c{c.Next64()};
    EXPECT_EQ(first_c, d.Next64());
    EXPECT_NE(first_c, e.Next64());
}

TEST(FastRandomContextTest, NonDeterministicContextsDiffer)
{
    FastRandomContext a;
    FastRandomContext b;
    const uint64_t first_a{a.Next64()};
    EXPECT_NE(first_a, b.Next64());
    EXPECT_NE(first_a, FastRandomContext{true}.Next64());
}

TEST(FastRandomContextTest, SeedConstructorAndReseed)
{
    const uint256 seed{SeedFromByte(0xa5)};
    FastRandomContext seeded{seed};
    ReferenceStream ref{seed};
    EXPECT_EQ(seeded.Next64(), ref.Next64());

    // Reseeding empties the bit buffer: the next small draw comes from a fresh word.
    FastRandomContext ctx{true};
    ctx.NextBits(3);
    ctx.Reseed(seed);
    ReferenceStream ref2{seed};
    EXPECT_EQ(ctx.NextBits(3), ref2.Next64() & 7);

    // Reseeding a context that has not yet drawn cancels its seeding from the pool.
    FastRandomContext unseeded;
    unseeded.Reseed(seed);
    EXPECT_EQ(unseeded.Next64(), ReferenceStream{seed}.Next64());
}

TEST(FastRandomContextTest, TwoSmallDrawsShareOne64BitValue)
{
    FastRandomContext ctx{true};
    ReferenceStream ref;
    const uint64_t g1{ref.Next64()};
    EXPECT_EQ(ctx.NextBits(3), g1 & 7);
    EXPECT_EQ(ctx.NextBits(3), (g1 >> 3) & 7);
    EXPECT_EQ(ctx.Next64(), ref.Next64());
}

TEST(FastRandomContextTest, SixtyFourBitDrawsBypassTheBuffer)
{
    FastRandomContext ctx{true};
    ReferenceStream ref;
    const uint64_t g1{ref.Next64()};
    const uint64_t g2{ref.Next64()};
    EXPECT_EQ(ctx.NextBits(3), g1 & 7);
    EXPECT_EQ(ctx.NextBits(64), g2);
    EXPECT_EQ(ctx.NextBits(3), (g1 >> 3) & 7);
}

TEST(FastRandomContextTest, ZeroBitsAndRangeOneConsumeNothing)
{
    FastRandomContext ctx{true};
    ReferenceStream ref;
    const uint64_t g1{ref.Next64()};
    EXPECT_EQ(ctx.NextBits(0), 0U);
    EXPECT_EQ(ctx.NextBelow(1), 0U);
    EXPECT_EQ(ctx.NextBits(5), g1 & 31);
    EXPECT_EQ(ctx.NextBelow(1), 0U);
    EXPECT_EQ(ctx.NextBits(0), 0U);
    EXPECT_EQ(ctx.NextBits(5), (g1 >> 5) & 31);
}

TEST(FastRandomContextTest, RefillPutsBufferedBitsBelowFreshOnes)
{
    FastRandomContext ctx{true};
    ReferenceStream ref;
    const uint64_t g1{ref.Next64()};
    const uint64_t g2{ref.Next64()};
    const uint64_t g3{ref.Next64()};
    EXPECT_EQ(ctx.NextBits(62), LowBits(g1, 62));
    // Two bits are left; a 3-bit draw uses both, then one bit of the next word, and keeps 63.
    EXPECT_EQ(ctx.NextBits(3), ((g2 << 2) | (g1 >> 62)) & 7);
    EXPECT_EQ(ctx.NextBits(63), g2 >> 1);
    EXPECT_EQ(ctx.Next64(), g3);
}

/** Draws below 64 bits form one bit stream over the keystream words, low bits first. */
class BitStreamModel
{
public:
    uint64_t NextBits(int bits)
    {
        if (bits == 64) return m_ref.Next64();
        if (static_cast<int>(m_bits.size()) < bits) {
            const uint64_t word{m_ref.Next64()};
            for (int i = 0; i < 64; ++i) m_bits.push_back((word >> i) & 1);
        }
        uint64_t out{0};
        for (int i = 0; i < bits; ++i) {
            out |= uint64_t{m_bits.front()} << i;
            m_bits.pop_front();
        }
        return out;
    }

    uint64_t NextBelow(uint64_t range)
    {
        const int bits{static_cast<int>(std::bit_width(range - 1))};
        while (true) {
            const uint64_t v{NextBits(bits)};
            if (v < range) return v;
        }
    }

private:
    ReferenceStream m_ref;
    std::deque<bool> m_bits;
};

TEST(FastRandomContextTest, DrawsMatchBitStreamModel)
{
    FastRandomContext ctx{true};
    BitStreamModel model;
    std::mt19937_64 ops{42};
    for (int i = 0; i < 5000; ++i) {
        if (ops() % 3 == 0) {
            const uint64_t range{std::max<uint64_t>(1, ops() >> (ops() % 64))};
            ASSERT_EQ(ctx.NextBelow(range), model.NextBelow(range)) << "step " << i << " range " << range;
        } else {
            const int bits{static_cast<int>(ops() % 65)};
            ASSERT_EQ(ctx.NextBits(bits), model.NextBits(bits)) << "step " << i << " bits " << bits;
        }
    }
}

TEST(FastRandomContextTest, NextBelowOfMaxRangeDrawsWholeWords)
{
    FastRandomContext ctx{true};
    ReferenceStream ref;
    const uint64_t g1{ref.Next64()};
    ASSERT_NE(g1, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ctx.NextBelow(std::numeric_limits<uint64_t>::max()), g1);
    EXPECT_EQ(ctx.Next64(), ref.Next64());
}

TEST(FastRandomContextTest, NextBelowStaysInRangeAndCoversIt)
{
    FastRandomContext ctx{true};
    for (const uint64_t range : {2U, 3U, 5U, 7U, 10U, 33U}) {
        std::vector<int> seen(range);
        for (int i = 0; i < 2000; ++i) {
            const uint64_t v{ctx.NextBelow(range)};
            ASSERT_LT(v, range);
            ++seen[v];
        }
        // Each value is expected 2000 / range >= 60 times; none may be missing or far off.
        for (const int count : seen) EXPECT_GT(count, 2000 / static_cast<int>(range) / 2) << "range " << range;
    }
    for (const uint64_t range : {uint64_t{1} << 32 | 1, (uint64_t{1} << 63) + 1, std::numeric_limits<uint64_t>::max()}) {
        for (int i = 0; i < 100; ++i) ASSERT_LT(ctx.NextBelow(range), range);
    }
}

TEST(FastRandomContextTest, FillBytesContinuesKeystreamAndKeepsBuffer)
{
    FastRandomContext ctx{true};
    ReferenceStream ref;
    const Bytes stream{ref.Take(200)};
    Bytes out(100);
    ctx.FillBytes(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin()));

    // A small draw takes the next 8 bytes; the bytes after them go to FillBytes, and the
    // buffered bits stay for the next small draw.
    FastRandomContext ctx2{true};
    const uint64_t g1{ReadLE64(reinterpret_cast<const unsigned char*>(stream.data()))};
    EXPECT_EQ(ctx2.NextBits(3), g1 & 7);
    std::array<unsigned char, 13> tail;
    ctx2.FillBytes(tail);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), stream.begin() + 8,
                           [](unsigned char a, std::byte b) { return a == std::to_integer<unsigned char>(b); }));
    EXPECT_EQ(ctx2.NextBits(3), (g1 >> 3) & 7);
}

TEST(FastRandomContextTest, ExponentialFromUniformTable)
{
    EXPECT_EQ(ExponentialFromUniform(0), 0.0);
    // Only the top 53 bits count.
    EXPECT_EQ(ExponentialFromUniform((uint64_t{1} << 11) - 1), 0.0);
    EXPECT_DOUBLE_EQ(ExponentialFromUniform(uint64_t{1} << 63), std::log(2.0));
    // The largest value: -ln(2^-53) = 53 ln 2, about 36.7368.
    EXPECT_NEAR(ExponentialFromUniform(std::numeric_limits<uint64_t>::max()), 53 * std::log(2.0), 1e-9);
    EXPECT_NEAR(ExponentialFromUniform(std::numeric_limits<uint64_t>::max()), 36.7368, 1e-4);
}

TEST(FastRandomContextTest, ExpDelay)
{
    FastRandomContext zero{true};
    EXPECT_EQ(zero.ExpDelay(0us), 0us);

    // The delay is mean * x + 0.5 microsecond, truncated: rounded to the nearest microsecond.
    FastRandomContext ctx{true};
    ReferenceStream ref;
    constexpr auto mean{300'000'000us};
    for (int i = 0; i < 100; ++i) {
        const double x{ExponentialFromUniform(ref.Next64())};
        const auto expected{std::chrono::microseconds{static_cast<int64_t>(300'000'000.0 * x + 0.5)}};
        ASSERT_EQ(ctx.ExpDelay(mean), expected);
    }

    // Truncated to the unit of the mean.
    FastRandomContext secs{true};
    ReferenceStream ref2;
    const double x{ExponentialFromUniform(ref2.Next64())};
    EXPECT_EQ(secs.ExpDelay(std::chrono::seconds{300}), std::chrono::seconds{static_cast<int64_t>(300 * x + 0.5e-6)});

    // The draws are never negative and average to the mean (standard error 300 s / sqrt(20000) = 2.1 s).
    double sum{0};
    constexpr int N{20000};
    for (int i = 0; i < N; ++i) {
        const auto d{ctx.ExpDelay(mean)};
        ASSERT_GE(d.count(), 0);
        sum += static_cast<double>(d.count());
    }
    EXPECT_NEAR(sum / N, 300'000'000.0, 9'000'000.0);
}

TEST(FastRandomContextTest, WorksWithStandardDistributions)
{
    static_assert(std::uniform_random_bit_generator<FastRandomContext>);
    FastRandomContext ctx{true};
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), ctx);
    std::vector<int> sorted{v};
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_NE(v, sorted);

    std::uniform_int_distribution<int> dist{-5, 5};
    for (int i = 0; i < 1000; ++i) {
        const int x{dist(ctx)};
        ASSERT_GE(x, -5);
        ASSERT_LE(x, 5);
    }
}

// ---------------------------------------------------------------------------
// The pool

TEST(RandomPoolTest, SelfCheckPasses)
{
    EXPECT_TRUE(RandomSelfCheck());
}

TEST(RandomPoolTest, GetRandBytesFillsEveryLength)
{
    for (std::size_t len = 0; len <= 32; ++len) {
        using Fill = void (*)(std::span<std::byte>);
        for (const Fill fill : {static_cast<Fill>(&GetRandBytes), static_cast<Fill>(&GetStrongRandBytes)}) {
            // The chance that a fresh random byte matches the marker is 1/256; over 8 tries
            // a position that is never written stands out.
            std::vector<bool> written(len);
            for (int attempt = 0; attempt < 8; ++attempt) {
                Bytes buf(len + 1, std::byte{0x5a});
                fill(std::span{buf}.first(len));
                EXPECT_EQ(buf[len], std::byte{0x5a}) << "wrote past the span";
                for (std::size_t i = 0; i < len; ++i) written[i] = written[i] || buf[i] != std::byte{0x5a};
            }
            EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](bool b) { return b; })) << "length " << len;
        }
    }
}

TEST(RandomPoolTest, SuccessiveRequestsDiffer)
{
    std::array<unsigned char, 32> a, b, c, d;
    GetRandBytes(a);
    GetRandBytes(b);
    GetStrongRandBytes(c);
    GetStrongRandBytes(d);
    EXPECT_NE(a, b);
    EXPECT_NE(c, d);
    EXPECT_NE(a, c);
}

TEST(RandomPoolTest, OversizedRequestIsAnAssertion)
{
    Bytes buf(33);
    EXPECT_DEATH(GetRandBytes(buf), "num <= 32");
    EXPECT_DEATH(GetStrongRandBytes(buf), "num <= 32");
}

TEST(RandomPoolTest, PeriodicMixStretchesAndLogsDynamicEnvironment)
{
    GetRandBytes(std::span<unsigned char>{}); // start-up seeding done before the measurement
    test::HookCapture capture;
    const auto start{std::chrono::steady_clock::now()};
    RandMixPeriodic();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    bool found{false};
    for (const auto& line : capture.Lines()) {
        if (line.text == "Feeding 48 bytes of dynamic environment data into RNG") {
            EXPECT_EQ(line.category, "rand");
            EXPECT_EQ(line.level, util::LogLevel::Debug);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(RandomPoolTest, EventsAndRequestsFromManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                RandAddEvent(static_cast<uint32_t>(t * 1000 + i));
                std::array<unsigned char, 32> buf;
                if (i % 50 == 0) {
                    GetStrongRandBytes(buf);
                } else {
                    GetRandBytes(buf);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

/** What CPUID says about the two hardware generators, asked independently of the pool. */
std::pair<bool, bool> ProcessorHasRdSeedRdRand()
{
#if defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    const auto max_leaf{static_cast<unsigned>(__get_cpuid_max(0, nullptr))};
    bool rdrand{false}, rdseed{false};
    if (max_leaf >= 1) {
        __cpuid_count(1, 0, eax, ebx, ecx, edx);
        rdrand = (ecx >> 30) & 1;
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        rdseed = (ebx >> 18) & 1;
    }
    return {rdseed, rdrand};
#else
    return {false, false};
#endif
}

TEST(RandomPoolTest, ReportHardwareRandNamesTheSourcesInUse)
{
    test::HookCapture capture;
    ReportHardwareRand();
    const auto [rdseed, rdrand] = ProcessorHasRdSeedRdRand();
    std::vector<std::string> expected;
    if (rdseed) expected.emplace_back("Using RdSeed as an additional entropy source");
    if (rdrand) expected.emplace_back("Using RdRand as an additional entropy source");
    std::vector<std::string> logged;
    for (const auto& line : capture.Lines()) {
        EXPECT_EQ(line.level, util::LogLevel::Info);
        logged.push_back(line.text);
    }
    EXPECT_EQ(logged, expected);
}

// ---------------------------------------------------------------------------
// Fresh processes: the pool is process-wide and seeds itself at its first use,
// so these run in a re-executed copy of the test program.

/** Ends the child; the parent expects exit code 0. */
[[noreturn]] void Finish(bool ok, const std::string& why)
{
    if (!ok) std::fprintf(stderr, "check failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void FirstRequestRunsStartupSeedingChild()
{
    test::HookCapture capture;
    std::array<unsigned char, 32> buf{};
    const auto start{std::chrono::steady_clock::now()};
    GetRandBytes(buf);
    const auto first{std::chrono::steady_clock::now() - start};
    if (first < 100ms) Finish(false, "first request took less than 100 ms");

    auto fastest{std::chrono::steady_clock::duration::max()};
    for (int i = 0; i < 10; ++i) {
        const auto t0{std::chrono::steady_clock::now()};
        GetRandBytes(buf);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    }
    if (fastest >= 10ms) Finish(false, "later requests are slow");

    bool logged{false};
    for (const auto& line : capture.Lines()) {
        logged |= line.category == "rand" && line.text.starts_with("Feeding ") &&
                  line.text.ends_with(" bytes of environment data into RNG");
    }
    Finish(logged, "no start-up environment line");
}

TEST(RandomFreshProcessTest, FirstRequestRunsStartupSeeding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FirstRequestRunsStartupSeedingChild(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void RandomStartSeedsAndReportsChild()
{
    test::HookCapture capture;
    const auto start{std::chrono::steady_clock::now()};
    RandomStart();
    if (std::chrono::steady_clock::now() - start < 100ms) Finish(false, "no start-up seeding");
    const auto [rdseed, rdrand] = ProcessorHasRdSeedRdRand();
    const bool seed_line{capture.Contains("Using RdSeed as an additional entropy source")};
    const bool rand_line{capture.Contains("Using RdRand as an additional entropy source")};
    if (seed_line != rdseed || rand_line != rdrand) Finish(false, "hardware lines");
    std::array<unsigned char, 32> buf;
    auto fastest{std::chrono::steady_clock::duration::max()};
    for (int i = 0; i < 5; ++i) {
        const auto t0{std::chrono::steady_clock::now()};
        GetRandBytes(buf);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    }
    Finish(fastest < 10ms, "seeding ran again");
}

TEST(RandomFreshProcessTest, RandomStartSeedsAndReports)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RandomStartSeedsAndReportsChild(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void DeterministicModeReplacesBasicOutputOnlyChild()
{
    const uint256 seed{SeedFromByte(0x42)};
    EnableDeterministicRandom(seed);
    ReferenceStream ref{seed};

    Bytes a(32), b(16);
    GetRandBytes(a);
    GetRandBytes(b);
    if (a != ref.Take(32) || b != ref.Take(16)) Finish(false, "basic output is not the keystream");

    // A fresh context keys itself with the next 32 bytes of basic output.
    uint256 next_key;
    const Bytes key_bytes{ref.Take(32)};
    std::transform(key_bytes.begin(), key_bytes.end(), next_key.begin(),
                   [](std::byte x) { return std::to_integer<unsigned char>(x); });
    FastRandomContext ctx;
    if (ctx.Next64() != ReferenceStream{next_key}.Next64()) Finish(false, "context seeding");

    // Strong requests still come from the pool.
    Bytes strong(32);
    GetStrongRandBytes(strong);
    if (strong == ref.Take(32)) Finish(false, "strong output is the keystream");

    // Turning the mode on again restarts the keystream.
    EnableDeterministicRandom(seed);
    Bytes again(32);
    GetRandBytes(again);
    Finish(again == a, "re-enabling does not restart the keystream");
}

TEST(RandomFreshProcessTest, DeterministicModeReplacesBasicOutputOnly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DeterministicModeReplacesBasicOutputOnlyChild(), testing::ExitedWithCode(0), "");
}

} // namespace
