#include <prevector.h>

#include <serialize.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

/** Applies the same random operations to a prevector and a std::vector and compares them after each. */
template <unsigned int N, typename T>
class DifferentialRun
{
    prevector<N, T> m_pre;
    std::vector<T> m_ref;
    std::mt19937_64& m_rng;

    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>{0, n - 1}(m_rng); }
    T Value() { return static_cast<T>(m_rng()); }

    void Check(int step)
    {
        ASSERT_EQ(m_pre.size(), m_ref.size()) << "step " << step;
        ASSERT_EQ(m_pre.empty(), m_ref.empty());
        ASSERT_GE(m_pre.capacity(), m_pre.size());
        ASSERT_GE(m_pre.capacity(), N);
        ASSERT_EQ(m_pre.allocated_memory() == 0, m_pre.capacity() == N);
        ASSERT_TRUE(std::equal(m_pre.begin(), m_pre.end(), m_ref.begin(), m_ref.end())) << "step " << step;
        ASSERT_EQ(m_pre.end() - m_pre.begin(), static_cast<std::ptrdiff_t>(m_ref.size()));
        for (size_t i{0}; i < m_ref.size(); ++i) ASSERT_EQ(m_pre[i], m_ref[i]);
        if (!m_ref.empty()) {
            ASSERT_EQ(m_pre.front(), m_ref.front());
            ASSERT_EQ(m_pre.back(), m_ref.back());
            ASSERT_EQ(m_pre.data(), &m_pre[0]);
        }
        const prevector<N, T> copy{m_pre};
        ASSERT_TRUE(copy == m_pre);
        ASSERT_FALSE(copy < m_pre);
    }

public:
    explicit DifferentialRun(std::mt19937_64& rng) : m_rng{rng} {}

    void Run(int steps, size_t max_size)
    {
        for (int step{0}; step < steps; ++step) {
            const size_t size{m_ref.size()};
            switch (Below(size > max_size ? 6 : 16)) {
            case 0: { // erase one
                if (size == 0) break;
                const size_t p{Below(size)};
                m_pre.erase(m_pre.begin() + p);
                m_ref.erase(m_ref.begin() + p);
                break;
            }
            case 1: { // erase a range
                const size_t a{Below(size + 1)}, b{a + Below(size - a + 1)};
                m_pre.erase(m_pre.begin() + a, m_pre.begin() + b);
                m_ref.erase(m_ref.begin() + a, m_ref.begin() + b);
                break;
            }
            case 2: { // shrink
                const size_t n{Below(size + 1)};
                m_pre.resize(n);
                m_ref.resize(n);
                break;
            }
            case 3:
                if (size == 0) break;
                m_pre.pop_back();
                m_ref.pop_back();
                break;
            case 4:
                m_pre.shrink_to_fit();
                break;
            case 5: { // swap with a fresh pair, then back
                prevector<N, T> other(3, Value());
                m_pre.swap(other);
                m_pre.swap(other);
                break;
            }
            case 6: { // insert one
                const size_t p{Below(size + 1)};
                const T v{Value()};
                m_pre.insert(m_pre.begin() + p, v);
                m_ref.insert(m_ref.begin() + p, v);
                break;
            }
            case 7: { // insert copies
                const size_t p{Below(size + 1)}, n{Below(20)};
                const T v{Value()};
                m_pre.insert(m_pre.begin() + p, static_cast<uint32_t>(n), v);
                m_ref.insert(m_ref.begin() + p, n, v);
                break;
            }
            case 8: { // insert a range from outside
                std::vector<T> src(Below(40));
                for (auto& x : src) x = Value();
                const size_t p{Below(size + 1)};
                m_pre.insert(m_pre.begin() + p, src.begin(), src.end());
                m_ref.insert(m_ref.begin() + p, src.begin(), src.end());
                break;
            }
            case 9: { // insert a range of itself (aliasing)
                const size_t a{Below(size + 1)}, b{a + Below(size - a + 1)}, p{Below(size + 1)};
                const std::vector<T> src(m_ref.begin() + a, m_ref.begin() + b);
                m_pre.insert(m_pre.begin() + p, m_pre.begin() + a, m_pre.begin() + b);
                m_ref.insert(m_ref.begin() + p, src.begin(), src.end());
                break;
            }
            case 10: { // grow
                const size_t n{size + Below(40)};
                m_pre.resize(static_cast<uint32_t>(n));
                m_ref.resize(n);
                break;
            }
            case 11: { // push / emplace
                const T v{Value()};
                if (Below(2)) {
                    m_pre.push_back(v);
                } else {
                    m_pre.emplace_back(v);
                }
                m_ref.push_back(v);
                break;
            }
            case 12: { // assign copies
                const size_t n{Below(60)};
                const T v{Value()};
                m_pre.assign(static_cast<uint32_t>(n), v);
                m_ref.assign(n, v);
                break;
            }
            case 13: { // assign a range, sometimes of itself
                if (Below(2) && size > 0) {
                    const size_t a{Below(size)}, b{a + Below(size - a + 1)};
                    const std::vector<T> src(m_ref.begin() + a, m_ref.begin() + b);
                    m_pre.assign(m_pre.begin() + a, m_pre.begin() + b);
                    m_ref = src;
                } else {
                    std::vector<T> src(Below(60));
                    for (auto& x : src) x = Value();
                    m_pre.assign(src.begin(), src.end());
                    m_ref = src;
                }
                break;
            }
            case 14: { // copy and move round trips
                prevector<N, T> copy{m_pre};
                prevector<N, T> moved{std::move(copy)};
                EXPECT_TRUE(copy.empty());
                m_pre = moved;
                prevector<N, T> target(5, Value());
                target = std::move(moved);
                m_pre = std::move(target);
                break;
            }
            case 15:
                m_pre.reserve(static_cast<uint32_t>(size + Below(50)));
                break;
            }
            Check(step);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
};

TEST(PrevectorTests, MatchesStdVectorOverRandomOperations)
{
    std::mt19937_64 rng{0xC0FFEE};
    for (int run{0}; run < 40; ++run) {
        DifferentialRun<16, unsigned char>{rng}.Run(300, 40);
        DifferentialRun<36, unsigned char>{rng}.Run(300, 80);
        DifferentialRun<8, uint32_t>{rng}.Run(300, 30);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(PrevectorTests, SizeWordAndGrowth)
{
    prevector<36, unsigned char> script(36, 0xAB);
    EXPECT_EQ(script.capacity(), 36u);
    EXPECT_EQ(script.allocated_memory(), 0u);
    script.push_back(0xCD); // the first spill of a full 36-byte script
    EXPECT_EQ(script.capacity(), 55u);
    EXPECT_EQ(script.allocated_memory(), 55u);
    EXPECT_EQ(script.size(), 37u);

    prevector<36, unsigned char> resized(36);
    resized.resize(40); // resize allocates exactly
    EXPECT_EQ(resized.capacity(), 40u);
    resized.resize(10);
    resized.shrink_to_fit();
    EXPECT_EQ(resized.capacity(), 36u);
    EXPECT_EQ(resized.allocated_memory(), 0u);

    prevector<16, unsigned char> addr(16, 1);
    addr.assign(32, 2); // a 32-byte onion address lives on the heap
    EXPECT_EQ(addr.capacity(), 32u);
}

TEST(PrevectorTests, OrderIsShorterFirstThenBytewise)
{
    using Script = prevector<36, unsigned char>;
    EXPECT_TRUE((Script{0xFF} < Script{0x00, 0x00}));
    EXPECT_FALSE((Script{0x00, 0x00} < Script{0xFF}));
    EXPECT_TRUE((Script{0x01, 0x80} < Script{0x01, 0x81}));
    EXPECT_FALSE((Script{0x01, 0x81} < Script{0x01, 0x81}));
    const Script long_a(40, 0x10), long_b(40, 0x11);
    EXPECT_TRUE(long_a < long_b);
    EXPECT_FALSE(long_a == long_b);
}

TEST(PrevectorTests, SerializesAsByteString)
{
    const prevector<36, unsigned char> script(100, 0x51);
    DataStream s;
    s << script;
    EXPECT_EQ(s.size(), 101u);
    prevector<36, unsigned char> back{1, 2, 3};
    s >> back;
    EXPECT_TRUE(back == script);
}

// GCC marks address and thread sanitizer builds with macros, clang with feature tests.
// Both sanitizers report a huge allocation themselves before it can fail.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATOR_SANITIZER_BUILD
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOCATOR_SANITIZER_BUILD
#endif
#endif

TEST(PrevectorDeathTest, FailedAllocationIsAnAssertion)
{
#ifdef ALLOCATOR_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizer reports huge allocations itself";
#else
    // 2^60 eight-byte elements can never be allocated.
    using Huge = prevector<1, uint64_t, uint64_t, int64_t>;
    EXPECT_DEATH(Huge{}.reserve(uint64_t{1} << 60), "Assertion `new_indirect' failed");
    EXPECT_DEATH(
        {
            Huge v(4, 0);
            v.reserve(uint64_t{1} << 60);
        },
        "Assertion `_union.indirect_contents.indirect' failed");
#endif
}

} // namespace
