// The packed bit deque: block and gap bookkeeping at the 32,768-bit block
// boundaries, and agreement with std::deque<bool> under random operations.
#include <util/packed_bit_deque.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>

struct PackedBitDequeTestAccess {
    static size_t Blocks(const PackedBitDeque& d) { return d.m_blocks.size(); }
    static int32_t FrontGap(const PackedBitDeque& d) { return d.m_front_gap; }
    static int32_t BackGap(const PackedBitDeque& d) { return d.m_back_gap; }
    /** Whether every position that holds no element reads zero, apart from those in the first element's word. */
    static bool VacantPositionsAreZero(const PackedBitDeque& d)
    {
        if (d.m_blocks.empty()) return true;
        const auto bit{[](const PackedBitDeque::Block& block, int32_t pos) { return (block[pos / 64] >> (pos % 64)) & 1; }};
        for (int32_t pos{0}; pos < d.m_front_gap / 64 * 64; ++pos) {
            if (bit(d.m_blocks.front(), pos)) return false;
        }
        for (int32_t pos{PackedBitDeque::BLOCK_BITS - d.m_back_gap}; pos < PackedBitDeque::BLOCK_BITS; ++pos) {
            if (bit(d.m_blocks.back(), pos)) return false;
        }
        return true;
    }
};

namespace {

using Access = PackedBitDequeTestAccess;
constexpr int32_t BLOCK{PackedBitDeque::BLOCK_BITS};

struct Layout {
    size_t blocks;
    int32_t front_gap;
    int32_t back_gap;
    uint64_t size;
};

void ExpectLayout(const PackedBitDeque& d, const Layout& want, const std::string& label)
{
    SCOPED_TRACE(label);
    EXPECT_EQ(Access::Blocks(d), want.blocks);
    EXPECT_EQ(Access::FrontGap(d), want.front_gap);
    EXPECT_EQ(Access::BackGap(d), want.back_gap);
    EXPECT_EQ(d.size(), want.size);
    EXPECT_TRUE(Access::VacantPositionsAreZero(d));
}

TEST(PackedBitDequeTest, BlocksAndGapsAtTheBoundaries)
{
    PackedBitDeque d;
    ExpectLayout(d, {0, 0, 0, 0}, "new container");

    d.push_back(true);
    ExpectLayout(d, {1, 0, BLOCK - 1, 1}, "first append");
    EXPECT_TRUE(d.front());

    // The last element leaves, its block stays and the next append reuses it.
    d.pop_front();
    ExpectLayout(d, {1, 1, BLOCK - 1, 0}, "emptied");
    d.push_back(false);
    ExpectLayout(d, {1, 1, BLOCK - 2, 1}, "append into the kept block");
    EXPECT_FALSE(d.front());

    // grow_back(back_gap) fills the block exactly; one more opens the next.
    d.grow_back(BLOCK - 2);
    ExpectLayout(d, {1, 1, 0, uint64_t{BLOCK} - 1}, "block filled");
    d.push_back(true);
    ExpectLayout(d, {2, 1, BLOCK - 1, uint64_t{BLOCK}}, "second block");

    // shrink_front(32,768 - front_gap) frees exactly the first block.
    d.shrink_front(BLOCK - 1);
    ExpectLayout(d, {1, 0, BLOCK - 1, 1}, "first block freed");
    EXPECT_TRUE(d.front());
}

TEST(PackedBitDequeTest, GrowBackAddsBlocksByTheVacantRoom)
{
    struct Case {
        uint64_t first; // applied to an empty container
        uint64_t second;
        Layout want;
    };
    const Case cases[]{
        {BLOCK, BLOCK, {2, 0, 0, 2 * uint64_t{BLOCK}}},
        {BLOCK, BLOCK + 1, {3, 0, BLOCK - 1, 2 * uint64_t{BLOCK} + 1}},
        {10, BLOCK - 10, {1, 0, 0, uint64_t{BLOCK}}},
        {10, BLOCK - 9, {2, 0, BLOCK - 1, uint64_t{BLOCK} + 1}},
        {1, 3 * uint64_t{BLOCK}, {4, 0, BLOCK - 1, 3 * uint64_t{BLOCK} + 1}},
        {5, 0, {1, 0, BLOCK - 5, 5}},
    };
    for (const Case& c : cases) {
        PackedBitDeque d;
        d.grow_back(c.first);
        d.grow_back(c.second);
        ExpectLayout(d, c.want, std::to_string(c.first) + " then " + std::to_string(c.second));
        // Grown elements read false all the way through.
        uint64_t trues{0};
        while (d.size() > 0) {
            trues += d.front();
            d.pop_front();
        }
        EXPECT_EQ(trues, 0u);
    }
}

TEST(PackedBitDequeTest, RemovingTheLastPositionFreesTheBlock)
{
    // The only element at position 32,767 of the only block, with back_gap 0.
    PackedBitDeque d;
    d.grow_back(BLOCK);
    d.shrink_front(BLOCK - 1);
    ExpectLayout(d, {1, BLOCK - 1, 0, 1}, "one element at the block's end");
    d.pop_front();
    ExpectLayout(d, {0, 0, 0, 0}, "everything freed");
    d.push_back(true);
    ExpectLayout(d, {1, 0, BLOCK - 1, 1}, "fresh start");

    // Removing everything across several full blocks frees them all.
    PackedBitDeque e;
    e.grow_back(3 * uint64_t{BLOCK});
    e.shrink_front(e.size());
    ExpectLayout(e, {0, 0, 0, 0}, "three full blocks removed");

    // Removing everything with back_gap above 0 keeps the last block.
    PackedBitDeque f;
    f.grow_back(2 * uint64_t{BLOCK} + 7);
    f.shrink_front(f.size());
    ExpectLayout(f, {1, 7, BLOCK - 7, 0}, "last block kept");
}

TEST(PackedBitDequeTest, RemovalClearsWhatItGivesUp)
{
    // Removal clears the words it leaves, by pop_front and by shrink_front alike,
    // and everything grown afterwards reads false.
    for (const bool by_pop : {true, false}) {
        SCOPED_TRACE(by_pop);
        PackedBitDeque d;
        for (int i{0}; i < 200; ++i) d.push_back(true);
        if (by_pop) {
            for (int i{0}; i < 130; ++i) d.pop_front();
        } else {
            d.shrink_front(3);
            d.shrink_front(127);
        }
        EXPECT_TRUE(Access::VacantPositionsAreZero(d));
        d.shrink_front(70);
        EXPECT_TRUE(Access::VacantPositionsAreZero(d));
        d.grow_back(2 * uint64_t{BLOCK});
        EXPECT_TRUE(Access::VacantPositionsAreZero(d));
        while (d.size() > 0) {
            ASSERT_FALSE(d.front());
            d.pop_front();
        }
    }
}

TEST(PackedBitDequeTest, SwapExchangesWithoutCopying)
{
    PackedBitDeque d;
    for (int i{0}; i < BLOCK + 3; ++i) d.push_back(i % 3 == 0);
    d.shrink_front(2);
    PackedBitDeque empty;
    d.swap(empty);
    ExpectLayout(d, {0, 0, 0, 0}, "after swap with a new container");
    ExpectLayout(empty, {2, 2, BLOCK - 3, uint64_t{BLOCK} + 1}, "the former contents");
    for (int i{2}; i < BLOCK + 3; ++i) {
        ASSERT_EQ(empty.front(), i % 3 == 0) << i;
        empty.pop_front();
    }
}

TEST(PackedBitDequeTest, MatchesStandardDequeUnderRandomOperations)
{
    // Bit patterns the queue must return unchanged: alternating, long runs and
    // random, over more than two blocks so blocks are added and freed many times.
    std::mt19937_64 rng{20261218};
    PackedBitDeque packed;
    std::deque<bool> reference;
    for (int step{0}; step < 3'000; ++step) {
        const uint64_t op{rng() % 16};
        const uint64_t count{(rng() % 8 == 0) ? rng() % (3 * uint64_t{BLOCK}) : rng() % 70};
        if (op < 6) {
            const uint64_t pattern{rng() % 3};
            for (uint64_t i{0}; i < count; ++i) {
                const bool bit{pattern == 0 ? (i % 2 == 0) : pattern == 1 ? (count % 2 == 0) : (rng() & 1) != 0};
                packed.push_back(bit);
                reference.push_back(bit);
            }
        } else if (op < 8) {
            packed.grow_back(count);
            reference.insert(reference.end(), count, false);
        } else if (op < 14) {
            const uint64_t n{std::min<uint64_t>(count, reference.size())};
            for (uint64_t i{0}; i < n; ++i) {
                ASSERT_EQ(packed.front(), reference.front()) << "step " << step;
                packed.pop_front();
                reference.pop_front();
            }
        } else if (op < 15) {
            const uint64_t n{std::min<uint64_t>(count, reference.size())};
            packed.shrink_front(n);
            reference.erase(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            PackedBitDeque other;
            packed.swap(other);
            other.swap(packed);
        }
        ASSERT_EQ(packed.size(), reference.size()) << "step " << step;
        if (!reference.empty()) {
            ASSERT_EQ(packed.front(), reference.front()) << "step " << step;
        }
        // At most one partly vacant block at either end: memory stays near one bit per element.
        ASSERT_LE(Access::Blocks(packed), reference.size() / BLOCK + 2) << "step " << step;
    }
    while (!reference.empty()) {
        ASSERT_EQ(packed.front(), reference.front());
        packed.pop_front();
        reference.pop_front();
    }
    EXPECT_EQ(packed.size(), 0u);
}

} // namespace
