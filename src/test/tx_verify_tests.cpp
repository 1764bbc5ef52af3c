#include <chain.h>
#include <consensus/tx_verify.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/block_tree.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

CMutableTransaction LockedTx(uint32_t lock_time, uint32_t sequence)
{
    CMutableTransaction tx;
    uint256 prev;
    prev.data()[0] = 7;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript(), sequence);
    tx.vout.emplace_back(1, CScript() << OP_TRUE);
    tx.nLockTime = lock_time;
    return tx;
}

TEST(TxVerifyTest, Finality)
{
    struct Row {
        uint32_t lock_time;
        uint32_t sequence;
        int height;
        int64_t time;
        bool final;
    };
    const Row rows[]{
        {0, 0, 0, 0, true},                                      // no lock time
        {99, 0, 100, 0, true},                                   // height below the block's
        {100, 0, 100, 0, false},                                 // equal height is not enough
        {100, CTxIn::SEQUENCE_FINAL, 100, 0, true},              // unless every input is final
        {499'999'999, 0, 499'999'999, 2'000'000'000, false},     // still a height: the time does not matter
        {499'999'999, 0, 500'000'000, 0, true},
        {500'000'000, 0, 1'000'000'000, 500'000'000, false},     // a time: compared with the time
        {500'000'000, 0, 0, 500'000'001, true},
        {0xffffffff, 0, 0, int64_t{0xffffffff}, false},          // compared in 64 bits
        {0xffffffff, 0, 0, int64_t{0xffffffff} + 1, true},
        {0xffffffff, 0xfffffffe, 0, 0, false},
    };
    for (const Row& row : rows) {
        const CTransaction tx{LockedTx(row.lock_time, row.sequence)};
        EXPECT_EQ(IsFinalTx(tx, row.height, row.time), row.final) << row.lock_time << " at " << row.height << "/" << row.time;
    }
    CMutableTransaction no_inputs{LockedTx(1000, 0)};
    no_inputs.vin.clear();
    EXPECT_TRUE(IsFinalTx(CTransaction{no_inputs}, 10, 0));
}

TEST(TxVerifyTest, LegacySigOpCount)
{
    CMutableTransaction tx{LockedTx(0, 0)};
    tx.vin[0].scriptSig = CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY;
    tx.vout[0].scriptPubKey = CScript() << OP_1 << OP_CHECKMULTISIG;
    tx.vout.emplace_back(1, CScript() << OP_CHECKMULTISIGVERIFY << OP_CHECKSIG);
    EXPECT_EQ(GetLegacySigOpCount(CTransaction{tx}), 2u + 20u + 21u);
}

// A chain of 21 entries, one every 600 seconds, so median times past are easy to name.
class SequenceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CBlockIndex* parent{nullptr};
        for (int height = 0; height <= 20; ++height) parent = &m_tree.Add(parent, TimeAt(height), 0x207fffff);
    }

    static uint32_t TimeAt(int height) { return 1'600'000'000 + 600 * height; }
    CBlockIndex& At(int height) { return m_tree[height]; }

    test::BlockTree m_tree;
};

CTransaction TxWithSequences(uint32_t version, std::vector<uint32_t> sequences)
{
    CMutableTransaction mtx;
    mtx.version = version;
    for (size_t i = 0; i < sequences.size(); ++i) {
        mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)}, CScript{}, sequences[i]);
    }
    mtx.vout.emplace_back(1, CScript{});
    return CTransaction{mtx};
}

TEST_F(SequenceLockTest, CalculateSequenceLocks)
{
    constexpr uint32_t DISABLE{CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG};
    constexpr uint32_t TIME{CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG};
    // Median time past of the entry at height h (h >= 10): the time of height h - 5.
    const auto mtp{[&](int h) { return At(h).MedianTimePast(); }};
    struct Case {
        const char* name;
        uint32_t version;
        int flags;
        std::vector<uint32_t> sequences;
        std::vector<int> prev_heights;
        std::pair<int, int64_t> locks;
        std::vector<int> prev_heights_after;
    };
    const Case cases[]{
        {"version 1 ignores relative locks", 1, LOCKTIME_VERIFY_SEQUENCE, {10, DISABLE}, {5, 7}, {-1, -1}, {5, 7}},
        {"without the flag nothing is enforced", 2, 0, {10, DISABLE}, {5, 7}, {-1, -1}, {5, 7}},
        {"disabled input zeroes its height", 2, LOCKTIME_VERIFY_SEQUENCE, {DISABLE | 10, 3}, {5, 7}, {9, -1}, {0, 7}},
        {"height lock 0 is the coin height - 1", 2, LOCKTIME_VERIFY_SEQUENCE, {0}, {5}, {4, -1}, {5}},
        {"largest height lock wins", 2, LOCKTIME_VERIFY_SEQUENCE, {10, 2}, {5, 12}, {14, -1}, {5, 12}},
        {"lock value uses only the low 16 bits", 2, LOCKTIME_VERIFY_SEQUENCE, {0x00010003}, {5}, {7, -1}, {5}},
        {"time lock counts from the block before the coin", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 2}, {15},
         {-1, mtp(14) + 2 * 512 - 1}, {15}},
        {"time lock on a coin at height 0 uses genesis", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 1}, {0},
         {-1, mtp(0) + 512 - 1}, {0}},
        {"time and height locks together", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 3, 4}, {12, 12},
         {15, mtp(11) + 3 * 512 - 1}, {12, 12}},
        {"version above 2^31 counts as at least 2", 0x80000000, LOCKTIME_VERIFY_SEQUENCE, {1}, {5}, {5, -1}, {5}},
        // A coin height at the top of the range must not wrap into a passed height.
        {"height sum past 32 bits saturates", 2, LOCKTIME_VERIFY_SEQUENCE, {0xffff}, {std::numeric_limits<int>::max()},
         {std::numeric_limits<int>::max(), -1}, {std::numeric_limits<int>::max()}},
    };
    for (const auto& c : cases) {
        std::vector<int> prev_heights{c.prev_heights};
        const CTransaction tx{TxWithSequences(c.version, c.sequences)};
        EXPECT_EQ(CalculateSequenceLocks(tx, c.flags, prev_heights, At(20)), c.locks) << c.name;
        EXPECT_EQ(prev_heights, c.prev_heights_after) << c.name;
    }

    // A time lock needs the ancestor before the coin's block.
    std::vector<int> beyond_the_block{25};
    EXPECT_DEATH((void)CalculateSequenceLocks(TxWithSequences(2, {CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 1}),
                                              LOCKTIME_VERIFY_SEQUENCE, beyond_the_block, At(20)),
                 "block.GetAncestor\\(std::max\\(nCoinHeight - 1, 0\\)\\)");

    std::vector<int> too_few{1};
    EXPECT_DEATH((void)CalculateSequenceLocks(TxWithSequences(2, {1, 1}), LOCKTIME_VERIFY_SEQUENCE, too_few, At(20)),
                 "prevHeights.size\\(\\) == tx.vin.size\\(\\)");
}

TEST_F(SequenceLockTest, EvaluateSequenceLocks)
{
    const CBlockIndex& block{At(20)};
    const int64_t parent_mtp{At(19).MedianTimePast()};
    struct Case {
        std::pair<int, int64_t> locks;
        bool met;
    };
    const Case cases[]{
        {{-1, -1}, true},
        {{19, -1}, true},
        {{20, -1}, false},
        {{-1, parent_mtp - 1}, true},
        {{-1, parent_mtp}, false},
        {{std::numeric_limits<int>::max(), -1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EvaluateSequenceLocks(block, c.locks), c.met) << c.locks.first << " " << c.locks.second;
    }
    // (-1, -1) passes for every block with a parent, even the first after genesis.
    EXPECT_TRUE(EvaluateSequenceLocks(At(1), {-1, -1}));
    EXPECT_DEATH((void)EvaluateSequenceLocks(At(0), {-1, -1}), "block.pprev");

    std::vector<int> heights{10};
    EXPECT_TRUE(SequenceLocks(TxWithSequences(2, {10}), LOCKTIME_VERIFY_SEQUENCE, heights, At(20)));
    heights = {11};
    EXPECT_FALSE(SequenceLocks(TxWithSequences(2, {10}), LOCKTIME_VERIFY_SEQUENCE, heights, At(20)));
}

} // namespace
