#include <chain.h>
#include <consensus/params.h>
#include <random.h>
#include <test/util/block_tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace {

constexpr uint32_t REGTEST_BITS{0x207fffff};

uint256 SomeHash()
{
    uint256 hash;
    hash.data()[0] = 1;
    hash.data()[31] = 0xa5;
    return hash;
}

// Reference walks, one parent at a time.
const CBlockIndex* NaiveAncestor(const CBlockIndex* entry, int height)
{
    if (height < 0 || height > entry->nHeight) return nullptr;
    while (entry->nHeight > height) entry = entry->pprev;
    return entry;
}

const CBlockIndex* NaiveCommonAncestor(const CBlockIndex* a, const CBlockIndex* b)
{
    std::set<const CBlockIndex*> seen;
    for (const CBlockIndex* walk{a}; walk; walk = walk->pprev) seen.insert(walk);
    for (const CBlockIndex* walk{b}; walk; walk = walk->pprev) {
        if (seen.count(walk)) return walk;
    }
    return nullptr;
}

std::vector<const CBlockIndex*> NaivePath(const CBlockIndex* tip)
{
    std::vector<const CBlockIndex*> path;
    for (const CBlockIndex* walk{tip}; walk; walk = walk->pprev) path.push_back(walk);
    std::reverse(path.begin(), path.end());
    return path;
}

/**
 * A tree of several thousand entries with many forks: each new entry extends
 * the previous one most of the time and otherwise branches off a random
 * earlier entry. Timestamps wander back and forth so nMaxTime matters.
 */
class RandomTreeTest : public ::testing::Test
{
protected:
    static constexpr int ENTRIES{5000};

    void SetUp() override
    {
        CBlockIndex* last{&m_tree.Add(nullptr, 1'600'000'000, REGTEST_BITS)};
        for (int i = 1; i < ENTRIES; ++i) {
            CBlockIndex* parent{last};
            if (m_rng.NextBelow(8) == 0) parent = &m_tree[m_rng.NextBelow(m_tree.size())];
            const uint32_t time{static_cast<uint32_t>(parent->nTime + m_rng.NextBelow(240)) - 60};
            last = &m_tree.Add(parent, time, REGTEST_BITS);
        }
    }

    CBlockIndex& RandomEntry() { return m_tree[m_rng.NextBelow(m_tree.size())]; }

    FastRandomContext m_rng{/*deterministic=*/true};
    test::BlockTree m_tree;
};

TEST(ChainTest, SkipHeights)
{
    const std::pair<int, int> rows[]{{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 4}, {7, 1},
                                     {12, 8}, {13, 1}, {100, 96}, {101, 65}};
    for (const auto& [height, skip] : rows) EXPECT_EQ(SkipHeight(height), skip) << height;
    for (int height = 1; height < 100'000; ++height) ASSERT_LT(SkipHeight(height), height);
}

TEST_F(RandomTreeTest, SkipPointersLinkTheSkipHeightAncestor)
{
    for (size_t i = 0; i < m_tree.size(); ++i) {
        const CBlockIndex& entry{m_tree[i]};
        if (entry.nHeight == 0) {
            EXPECT_EQ(entry.pskip, nullptr);
        } else {
            ASSERT_EQ(entry.pskip, NaiveAncestor(&entry, SkipHeight(entry.nHeight))) << entry.nHeight;
        }
    }
}

TEST_F(RandomTreeTest, GetAncestorAgreesWithParentWalk)
{
    for (size_t i = 0; i < m_tree.size(); ++i) {
        const CBlockIndex& entry{m_tree[i]};
        const int h{entry.nHeight};
        EXPECT_EQ(entry.GetAncestor(h), &entry);
        EXPECT_EQ(entry.GetAncestor(h + 1), nullptr);
        EXPECT_EQ(entry.GetAncestor(-1), nullptr);
        EXPECT_EQ(entry.GetAncestor(0), NaiveAncestor(&entry, 0));
        for (int k = 0; k < 8; ++k) {
            const int target{static_cast<int>(m_rng.NextBelow(h + 1))};
            ASSERT_EQ(entry.GetAncestor(target), NaiveAncestor(&entry, target)) << h << " -> " << target;
        }
    }
    // Every height below a few deep entries.
    for (int k = 0; k < 20; ++k) {
        CBlockIndex& entry{RandomEntry()};
        for (int target = 0; target <= entry.nHeight; ++target) {
            ASSERT_EQ(entry.GetAncestor(target), NaiveAncestor(&entry, target));
        }
    }
}

TEST(ChainTest, AncestorOfEntryAtHeightOneIsGenesisThroughSkip)
{
    test::BlockTree tree;
    CBlockIndex& genesis{tree.Add(nullptr, 100, REGTEST_BITS)};
    CBlockIndex& one{tree.Add(&genesis, 101, REGTEST_BITS)};
    EXPECT_EQ(one.pskip, &genesis);
    EXPECT_EQ(one.GetAncestor(0), &genesis);
}

TEST_F(RandomTreeTest, LastCommonAncestorAgreesWithNaiveSearch)
{
    for (int k = 0; k < 3000; ++k) {
        const CBlockIndex& a{RandomEntry()};
        const CBlockIndex& b{RandomEntry()};
        ASSERT_EQ(LastCommonAncestor(&a, &b), NaiveCommonAncestor(&a, &b));
    }
    const CBlockIndex& entry{RandomEntry()};
    EXPECT_EQ(LastCommonAncestor(&entry, &entry), &entry);
    EXPECT_EQ(LastCommonAncestor(&entry, &m_tree[0]), &m_tree[0]);
}

TEST_F(RandomTreeTest, AssignTipFollowsRandomTipMoves)
{
    CChain chain;
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Genesis(), nullptr);
    for (int k = 0; k < 300; ++k) {
        CBlockIndex& tip{RandomEntry()};
        chain.AssignTip(tip);
        const std::vector<const CBlockIndex*> path{NaivePath(&tip)};
        ASSERT_EQ(chain.Height(), tip.nHeight);
        ASSERT_EQ(chain.Tip(), &tip);
        ASSERT_EQ(chain.Genesis(), &m_tree[0]);
        for (int h = 0; h <= chain.Height(); ++h) ASSERT_EQ(chain[h], path[h]);
        EXPECT_EQ(chain[-1], nullptr);
        EXPECT_EQ(chain[chain.Height() + 1], nullptr);
    }
    chain.Clear();
    EXPECT_EQ(chain.Height(), -1);
}

TEST_F(RandomTreeTest, IncludesSuccessorAndFindForkAgreeWithNaiveSearch)
{
    CChain chain;
    for (int k = 0; k < 40; ++k) {
        chain.AssignTip(RandomEntry());
        const std::vector<const CBlockIndex*> path{NaivePath(chain.Tip())};
        const std::set<const CBlockIndex*> on_chain(path.begin(), path.end());
        for (int q = 0; q < 100; ++q) {
            const CBlockIndex& entry{RandomEntry()};
            const bool included{on_chain.count(&entry) > 0};
            ASSERT_EQ(chain.Includes(&entry), included);
            const CBlockIndex* expected_successor{included && entry.nHeight < chain.Height() ? path[entry.nHeight + 1] : nullptr};
            ASSERT_EQ(chain.Successor(&entry), expected_successor);
            // The fork point is the common ancestor with the tip.
            ASSERT_EQ(chain.FindFork(&entry), NaiveCommonAncestor(&entry, chain.Tip()));
        }
    }
}

TEST(ChainTest, FindForkCases)
{
    test::BlockTree tree;
    std::vector<CBlockIndex*> main_branch{&tree.Add(nullptr, 1000, REGTEST_BITS)};
    for (int h = 1; h <= 20; ++h) main_branch.push_back(&tree.Add(main_branch.back(), 1000 + h, REGTEST_BITS));
    CBlockIndex* side{main_branch[10]};
    for (int h = 11; h <= 15; ++h) side = &tree.Add(side, 2000 + h, REGTEST_BITS);

    CChain chain;
    EXPECT_EQ(chain.FindFork(main_branch[5]), nullptr);
    chain.AssignTip(*main_branch[15]);
    EXPECT_EQ(chain.FindFork(main_branch[7]), main_branch[7]);   // on the chain
    EXPECT_EQ(chain.FindFork(main_branch[20]), main_branch[15]); // above the tip on the same branch
    EXPECT_EQ(chain.FindFork(side), main_branch[10]);            // side branch: the branch point

    // Moving the tip to a lower entry of another branch truncates the chain.
    chain.AssignTip(*side->pprev->pprev);
    EXPECT_EQ(chain.Height(), 13);
    EXPECT_EQ(chain[10], main_branch[10]);
    EXPECT_NE(chain[11], main_branch[11]);
    EXPECT_FALSE(chain.Includes(main_branch[14]));
}

TEST_F(RandomTreeTest, FindFirstAtOrAfterTimeAgreesWithLinearScan)
{
    CChain chain;
    for (int k = 0; k < 20; ++k) {
        chain.AssignTip(RandomEntry());
        const int64_t first_time{chain.Genesis()->nTime};
        const int64_t last_time{chain.Tip()->nMaxTime};
        for (int q = 0; q < 200; ++q) {
            const int64_t time{first_time - 100 + static_cast<int64_t>(m_rng.NextBelow(last_time - first_time + 300))};
            const int height{static_cast<int>(m_rng.NextBelow(chain.Height() + 3))};
            const CBlockIndex* expected{nullptr};
            for (int h = 0; h <= chain.Height(); ++h) {
                if (chain[h]->nMaxTime >= time && h >= height) {
                    expected = chain[h];
                    break;
                }
            }
            ASSERT_EQ(chain.FindFirstAtOrAfterTime(time, height), expected) << time << " " << height;
        }
        EXPECT_EQ(chain.FindFirstAtOrAfterTime(last_time + 1, 0), nullptr);
    }
}

TEST(ChainTest, FindFirstAtOrAfterTimeComparesIn64Bits)
{
    test::BlockTree tree;
    CBlockIndex& genesis{tree.Add(nullptr, 0xFFFFFFF0, REGTEST_BITS)};
    CChain chain;
    chain.AssignTip(genesis);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(int64_t{0xFFFFFFF0}, 0), &genesis);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(-1, 0), &genesis);
    EXPECT_EQ(chain.FindFirstAtOrAfterTime(int64_t{1} << 32, 0), nullptr);
}

TEST_F(RandomTreeTest, LocatorsFollowTheStepRule)
{
    for (int k = 0; k < 200; ++k) {
        const CBlockIndex& entry{RandomEntry()};
        const std::vector<uint256> hashes{LocatorHashes(&entry)};
        // The heights the rule gives: 12 one by one, then steps doubling, ending at 0.
        std::vector<int> heights;
        int step{1};
        for (int h = entry.nHeight;;) {
            heights.push_back(h);
            if (h == 0) break;
            h = std::max(h - step, 0);
            if (heights.size() > 10) step *= 2;
        }
        ASSERT_EQ(hashes.size(), heights.size());
        for (size_t i = 0; i < hashes.size(); ++i) {
            ASSERT_EQ(hashes[i], NaiveAncestor(&entry, heights[i])->GetBlockHash());
        }
        EXPECT_EQ(hashes.back(), m_tree[0].GetBlockHash());
    }
}

TEST(ChainTest, LocatorSizes)
{
    test::BlockTree tree;
    std::vector<CBlockIndex*> chain{&tree.Add(nullptr, 1000, REGTEST_BITS)};
    for (int h = 1; h <= 100'000; ++h) chain.push_back(&tree.Add(chain.back(), 1000 + h, REGTEST_BITS));

    EXPECT_TRUE(LocatorHashes(nullptr).empty());
    EXPECT_TRUE(GetLocator(nullptr).IsNull());
    EXPECT_EQ(LocatorHashes(chain[0]).size(), 1u);
    EXPECT_EQ(LocatorHashes(chain[11]).size(), 12u);
    const std::vector<uint256> twelve{LocatorHashes(chain[12])};
    ASSERT_EQ(twelve.size(), 13u);
    EXPECT_EQ(twelve[11], chain[1]->GetBlockHash());
    EXPECT_EQ(twelve[12], chain[0]->GetBlockHash());
    // About 12 + log2(height) entries.
    EXPECT_EQ(LocatorHashes(chain[100'000]).size(), 28u);
    EXPECT_EQ(GetLocator(chain[100'000]).m_hashes, LocatorHashes(chain[100'000]));
}

TEST(ChainTest, MedianTimePast)
{
    test::BlockTree tree;
    CBlockIndex& genesis{tree.Add(nullptr, 500, REGTEST_BITS)};
    EXPECT_EQ(genesis.MedianTimePast(), 500);
    CBlockIndex& one{tree.Add(&genesis, 400, REGTEST_BITS)};
    EXPECT_EQ(one.MedianTimePast(), 500); // upper middle of two values

    // Times 0..n-1 in a scrambled order; the median uses only the last 11 entries from height 10 on.
    const uint32_t times[]{90, 10, 80, 20, 70, 30, 60, 40, 50, 0, 1000, 999, 998, 997, 996, 995};
    test::BlockTree timed;
    CBlockIndex* walk{nullptr};
    std::vector<int64_t> seen;
    for (const uint32_t time : times) {
        walk = &timed.Add(walk, time, REGTEST_BITS);
        seen.push_back(time);
        std::vector<int64_t> window(seen.end() - std::min<size_t>(seen.size(), 11), seen.end());
        std::sort(window.begin(), window.end());
        EXPECT_EQ(walk->MedianTimePast(), window[window.size() / 2]) << walk->nHeight;
    }
}

TEST(ChainTest, BlockProof)
{
    const std::pair<uint32_t, uint64_t> rows[]{
        {0x207fffff, 2},           // regtest limit
        {0x1f0fffff, 4096},        // main limit
        {0x1f3fffff, 1024},        // test limit
        {0x1f00ffff, 65537},       // main blocks 1 and 2
        {0x1d00ffff, 0x100010001}, // a harder target
        {0x00000000, 0},           // zero
        {0x01003456, 0},           // mantissa shifted out: zero
        {0x04923456, 0},           // negative
        {0x23000001, 0},           // overflow
        {0xff123456, 0},           // overflow
    };
    for (const auto& [bits, work] : rows) EXPECT_EQ(GetBlockProof(bits), arith_uint256{work}) << std::hex << bits;
    // The smallest possible target: 2^256 / 2.
    EXPECT_EQ(GetBlockProof(0x01010000), arith_uint256{1} << 255);

    // A larger target never gives more work.
    FastRandomContext rng{/*deterministic=*/true};
    for (int k = 0; k < 2000; ++k) {
        const uint32_t a{0x03000000u + static_cast<uint32_t>(rng.NextBelow(0x1d000000)) + static_cast<uint32_t>(rng.NextBelow(0x7fffff))};
        const uint32_t b{0x03000000u + static_cast<uint32_t>(rng.NextBelow(0x1d000000)) + static_cast<uint32_t>(rng.NextBelow(0x7fffff))};
        arith_uint256 ta, tb;
        bool neg_a, neg_b, ovf_a, ovf_b;
        ta.SetCompact(a, &neg_a, &ovf_a);
        tb.SetCompact(b, &neg_b, &ovf_b);
        if (neg_a || neg_b || ovf_a || ovf_b || ta == 0 || tb == 0) continue;
        if (ta <= tb) {
            ASSERT_GE(GetBlockProof(a), GetBlockProof(b)) << std::hex << a << " " << b;
        }
    }
}

TEST(ChainTest, EquivalentWorkTime)
{
    Consensus::Params params;
    params.nTargetSpacing = 60;
    test::BlockTree tree;
    std::vector<CBlockIndex*> chain{&tree.Add(nullptr, 1000, 0x1f0fffff)};
    for (int h = 1; h <= 30; ++h) chain.push_back(&tree.Add(chain.back(), 1000 + 60 * h, 0x1f0fffff));
    const CBlockIndex& tip{*chain.back()};

    EXPECT_EQ(EquivalentWorkTime(*chain[10], *chain[10], tip, params), 0);
    EXPECT_EQ(EquivalentWorkTime(*chain[25], *chain[10], tip, params), 15 * 60);
    EXPECT_EQ(EquivalentWorkTime(*chain[10], *chain[25], tip, params), -15 * 60);

    // A huge work difference saturates with the proper sign.
    test::BlockTree far;
    CBlockIndex& light{far.Add(nullptr, 1000, 0x207fffff)};
    CBlockIndex& heavy{far.Add(nullptr, 1000, 0x03010000)};
    EXPECT_EQ(EquivalentWorkTime(heavy, light, light, params), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(EquivalentWorkTime(light, heavy, light, params), -std::numeric_limits<int64_t>::max());
}

TEST(ChainTest, ChainWorkAndMaxTimeAccumulate)
{
    test::BlockTree tree;
    CBlockIndex& genesis{tree.Add(nullptr, 1000, 0x1f0fffff)};
    CBlockIndex& one{tree.Add(&genesis, 900, 0x1f00ffff)};
    EXPECT_EQ(genesis.nChainWork, arith_uint256{4096});
    EXPECT_EQ(one.nChainWork, arith_uint256{4096 + 65537});
    EXPECT_EQ(one.nMaxTime, 1000u);
}

TEST(ChainTest, ValidityLevels)
{
    LOCK(cs_main);
    CBlockIndex entry;
    EXPECT_TRUE(entry.IsValid(BLOCK_VALID_NONE));
    EXPECT_FALSE(entry.IsValid(BLOCK_VALID_TREE));
    EXPECT_TRUE(entry.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_FALSE(entry.RaiseValidity(BLOCK_VALID_TREE));
    entry.nStatus |= BLOCK_HAVE_DATA;
    EXPECT_TRUE(entry.RaiseValidity(BLOCK_VALID_FULL));
    EXPECT_EQ(entry.nStatus, uint32_t{BLOCK_VALID_FULL | BLOCK_HAVE_DATA});
    EXPECT_TRUE(entry.IsValid(BLOCK_VALID_SPENDS)); // implied by the full level
    EXPECT_FALSE(entry.RaiseValidity(BLOCK_VALID_TRANSACTIONS));

    entry.nStatus |= BLOCK_FAILED_VALID;
    EXPECT_FALSE(entry.IsValid(BLOCK_VALID_NONE));
    EXPECT_FALSE(entry.IsValid(BLOCK_VALID_TREE));
    CBlockIndex failed;
    failed.nStatus = BLOCK_FAILED_VALID;
    EXPECT_FALSE(failed.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_EQ(failed.nStatus, uint32_t{BLOCK_FAILED_VALID});
}

TEST(ChainTest, StoredPositions)
{
    LOCK(cs_main);
    CBlockIndex entry;
    entry.nBlockFile = 3;
    entry.nBlockPos = 1000;
    entry.nRevPos = 200;
    EXPECT_TRUE(entry.GetBlockPosition().IsNull());
    EXPECT_TRUE(entry.GetUndoPosition().IsNull());
    entry.nStatus |= BLOCK_HAVE_DATA;
    EXPECT_EQ(entry.GetBlockPosition(), (FlatFilePos{3, 1000}));
    EXPECT_TRUE(entry.GetUndoPosition().IsNull());
    entry.nStatus |= BLOCK_HAVE_UNDO_RECORD;
    EXPECT_EQ(entry.GetUndoPosition(), (FlatFilePos{3, 200}));
}

TEST(ChainTest, HeaderAndText)
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashMerkleRoot = SomeHash();
    header.nTime = 1'700'000'000;
    header.nBits = 0x1f0fffff;
    header.nNonce = 42;
    test::BlockTree tree;
    CBlockIndex& genesis{tree.Add(nullptr, 1'699'999'000, 0x1f0fffff)};
    CBlockIndex& entry{tree.Add(&genesis, header.nTime, header.nBits)};
    entry.nVersion = header.nVersion;
    entry.hashMerkleRoot = header.hashMerkleRoot;
    entry.nNonce = header.nNonce;
    header.hashPrevBlock = genesis.GetBlockHash();

    const CBlockIndex from_header{header};
    EXPECT_EQ(from_header.nSequenceId, SEQ_ID_INIT_FROM_DISK);
    EXPECT_EQ(from_header.nTime, header.nTime);
    EXPECT_EQ(entry.GetBlockHeader().GetHash(), header.GetHash());
    EXPECT_TRUE(genesis.GetBlockHeader().hashPrevBlock.IsNull());

    const std::string text{entry.ToString()};
    EXPECT_EQ(text.rfind("CBlockIndex(pprev=0x", 0), 0u) << text;
    EXPECT_NE(text.find(", nHeight=1, merkle=" + SomeHash().ToString() + ", hashBlock=" + entry.GetBlockHash().ToString() + ")"),
              std::string::npos)
        << text;
}

} // namespace
