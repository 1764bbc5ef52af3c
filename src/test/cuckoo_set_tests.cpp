#include <util/cuckoo_set.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

/** An entry that names its own eight words, so a test places it in chosen slots. */
struct Entry {
    std::array<uint32_t, 8> words{};
    uint32_t id{0};
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct WordsHasher {
    std::array<uint32_t, 8> operator()(const Entry& e) const { return e.words; }
};

using Set = CuckooSet<Entry, WordsHasher>;

constexpr uint32_t SLOTS{16};

/** An entry whose i-th location is slots[i] in a 16-slot set: the slot is the word's top four bits. */
Entry At(uint32_t id, std::array<uint32_t, 8> slots)
{
    Entry e;
    e.id = id;
    for (size_t i{0}; i < 8; ++i) e.words[i] = slots[i] << 28 | id;
    return e;
}

Entry OnlyAt(uint32_t id, uint32_t slot)
{
    return At(id, {slot, slot, slot, slot, slot, slot, slot, slot});
}

TEST(CuckooSetTest, Sizing)
{
    const struct {
        size_t bytes;
        uint32_t slots;
        uint8_t depth;
        uint32_t epoch;
    } cases[]{
        {0, 2, 1, 1},
        {32, 2, 1, 1},
        {33554432, 1048576, 20, 471859},
        {100 * 32, 100, 6, 45},
    };
    for (const auto& c : cases) {
        Set set;
        // Entries of this test are 36 bytes; size through the slot count.
        EXPECT_EQ(set.Setup(static_cast<uint32_t>(c.bytes / 32)), c.slots) << c.bytes;
        EXPECT_EQ(set.depth_limit(), c.depth) << c.bytes;
        EXPECT_EQ(set.epoch_size(), c.epoch) << c.bytes;
    }
    Set set;
    const auto [slots, bytes]{set.SetupBytes(10 * sizeof(Entry) + 1)};
    EXPECT_EQ(slots, 10U);
    EXPECT_EQ(bytes, 10 * sizeof(Entry));
}

TEST(CuckooSetTest, ErasedEntriesAnswerUntilOverwritten)
{
    Set set;
    set.Setup(SLOTS);
    const Entry e{OnlyAt(1, 5)};
    const Entry f{OnlyAt(2, 5)};
    set.Insert(e);
    EXPECT_TRUE(set.Contains(e, /*erase=*/true));
    EXPECT_TRUE(set.Contains(e, false));
    // The collectable slot takes the next entry that reaches it.
    set.Insert(f);
    EXPECT_FALSE(set.Contains(e, false));
    EXPECT_TRUE(set.Contains(f, false));
}

TEST(CuckooSetTest, KeptEntriesSurviveAndTheNewcomerIsDropped)
{
    Set set;
    set.Setup(SLOTS);
    const Entry e{OnlyAt(1, 5)};
    const Entry f{OnlyAt(2, 5)};
    set.Insert(e);
    // Both entries have only slot 5: the evictions swap them back and forth an
    // even number of times (depth 4), so the newcomer is the one left in hand.
    set.Insert(f);
    EXPECT_TRUE(set.Contains(e, false));
    EXPECT_FALSE(set.Contains(f, false));
}

TEST(CuckooSetTest, ReinsertingMarksAnEntryKept)
{
    Set set;
    set.Setup(SLOTS);
    const Entry e{OnlyAt(1, 5)};
    set.Insert(e);
    EXPECT_TRUE(set.Contains(e, /*erase=*/true));
    set.Insert(e);
    // Slot 5 is kept again, so an entry that can only live there is refused.
    set.Insert(OnlyAt(2, 5));
    EXPECT_TRUE(set.Contains(e, false));
    EXPECT_FALSE(set.Contains(OnlyAt(2, 5), false));
}

TEST(CuckooSetTest, EvictionStartsAtTheSecondLocation)
{
    Set set;
    set.Setup(SLOTS);
    for (uint32_t slot{0}; slot < 8; ++slot) {
        if (slot == 1) continue;
        set.Insert(OnlyAt(100 + slot, slot));
    }
    // The occupant of slot 1 can move on to slot 9.
    const Entry movable{At(101, {1, 9, 9, 9, 9, 9, 9, 9})};
    set.Insert(movable);
    const Entry newcomer{At(1, {0, 1, 2, 3, 4, 5, 6, 7})};
    set.Insert(newcomer);
    EXPECT_TRUE(set.Contains(newcomer, false));
    EXPECT_TRUE(set.Contains(movable, false));
    for (uint32_t slot{0}; slot < 8; ++slot) {
        if (slot != 1) {
            EXPECT_TRUE(set.Contains(OnlyAt(100 + slot, slot), false)) << slot;
        }
    }

    // With every occupant pinned, the walk runs its four evictions and drops what it holds last.
    Set pinned;
    pinned.Setup(SLOTS);
    for (uint32_t slot{0}; slot < 8; ++slot) pinned.Insert(OnlyAt(100 + slot, slot));
    pinned.Insert(newcomer);
    EXPECT_FALSE(pinned.Contains(newcomer, false));
    for (uint32_t slot{0}; slot < 8; ++slot) EXPECT_TRUE(pinned.Contains(OnlyAt(100 + slot, slot), false)) << slot;
}

TEST(CuckooSetTest, OldGenerationsBecomeCollectable)
{
    Set set;
    set.Setup(SLOTS); // generations of 7 live entries
    // Sixteen insertions fill two generations; the first one (ids 0..6) is then released.
    for (uint32_t id{0}; id < 16; ++id) set.Insert(OnlyAt(id, id));
    for (uint32_t id{0}; id < 16; ++id) EXPECT_TRUE(set.Contains(OnlyAt(id, id), false)) << id;
    // A released entry gives way to a newcomer for its slot; a younger one does not.
    set.Insert(OnlyAt(50, 3));
    EXPECT_TRUE(set.Contains(OnlyAt(50, 3), false));
    EXPECT_FALSE(set.Contains(OnlyAt(3, 3), false));
    set.Insert(OnlyAt(51, 12));
    EXPECT_FALSE(set.Contains(OnlyAt(51, 12), false));
    EXPECT_TRUE(set.Contains(OnlyAt(12, 12), false));
}

} // namespace
