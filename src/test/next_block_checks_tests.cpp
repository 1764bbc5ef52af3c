// Lock points and finality of a transaction in the block after the tip.
#include <next_block_checks.h>

#include <coins.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <txmempool_coins_view.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using test::ChainHarness;

/** A 30-block chain and a view over its coins with one made-up mempool coin. */
struct NextBlockFixture {
    ChainHarness harness;
    std::vector<CBlock> blocks{harness.MineCoinbases(30)};
    CCoinsViewCache view{[&]() -> CCoinsView* {
        LOCK(::cs_main);
        return &harness.chainstate().CoinsTip();
    }()};
    const COutPoint mempool_coin{Txid::FromUint256(*uint256::FromHexPadded("77")), 0};

    NextBlockFixture() { view.AddCoin(mempool_coin, Coin{CTxOut{1000, test::OpTrueOutputScript()}, MEMPOOL_COIN_HEIGHT, false}, false); }

    /** The coinbase output of the block at `height`. */
    COutPoint CoinAt(int height) { return ChainHarness::MinerOutput(blocks.at(height - 1)).outpoint; }
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return harness.chainstate().m_chain.Tip()); }

    CTransaction Spending(const std::vector<std::pair<COutPoint, uint32_t>>& inputs, uint32_t lock_time = 0)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.nLockTime = lock_time;
        for (const auto& [outpoint, sequence] : inputs) mtx.vin.emplace_back(outpoint, CScript{}, sequence);
        mtx.vout.emplace_back(1, test::OpTrueOutputScript());
        return CTransaction{mtx};
    }
};

TEST(NextBlockChecksTest, LockPointsOfConfirmedInputs)
{
    NextBlockFixture f;
    LOCK(::cs_main);
    CBlockIndex* tip{f.Tip()};
    // Five blocks after the coin of height 10; no relative lock on the coin of height 20.
    const auto lp{CalculateLockPointsAtTip(tip, f.view, f.Spending({{f.CoinAt(10), 5}, {f.CoinAt(20), CTxIn::SEQUENCE_FINAL}}))};
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->height, 10 + 5 - 1);
    EXPECT_EQ(lp->max_input_block, tip->GetAncestor(10)) << "a disabled lock counts no height";
    EXPECT_TRUE(SequenceLocksPassForNextBlock(tip, *lp));

    const auto both{CalculateLockPointsAtTip(tip, f.view, f.Spending({{f.CoinAt(10), 1}, {f.CoinAt(20), 1}}))};
    ASSERT_TRUE(both);
    EXPECT_EQ(both->max_input_block, tip->GetAncestor(20));

    // A lock reaching past the next block.
    const auto locked{CalculateLockPointsAtTip(tip, f.view, f.Spending({{f.CoinAt(20), 12}}))};
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->height, 31);
    EXPECT_FALSE(SequenceLocksPassForNextBlock(tip, *locked));
}

TEST(NextBlockChecksTest, MempoolInputsConfirmInTheNextBlock)
{
    NextBlockFixture f;
    LOCK(::cs_main);
    CBlockIndex* tip{f.Tip()};
    const auto heights{CalculatePrevHeights(*tip, f.view, f.Spending({{f.mempool_coin, 0}, {f.CoinAt(3), 0}}))};
    EXPECT_EQ(heights, (std::vector<int>{31, 3}));

    const auto lp{CalculateLockPointsAtTip(tip, f.view, f.Spending({{f.mempool_coin, 1}}))};
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->max_input_block, tip->GetAncestor(0));
    EXPECT_FALSE(SequenceLocksPassForNextBlock(tip, *lp)) << "one confirmation is only reached a block later";
    const auto none{CalculateLockPointsAtTip(tip, f.view, f.Spending({{f.mempool_coin, 0}}))};
    ASSERT_TRUE(none);
    EXPECT_TRUE(SequenceLocksPassForNextBlock(tip, *none));
}

TEST(NextBlockChecksTest, MissingInputIsLogged)
{
    NextBlockFixture f;
    test::LogCapture capture;
    const COutPoint missing{Txid::FromUint256(*uint256::FromHexPadded("99")), 4};
    const CTransaction tx{f.Spending({{f.CoinAt(5), 0}, {missing, 0}})};
    LOCK(::cs_main);
    EXPECT_FALSE(CalculateLockPointsAtTip(f.Tip(), f.view, tx));
    EXPECT_EQ(capture.LinesWith("ERROR: CalculatePrevHeights: Missing input 1 in transaction '" + tx.GetHash().ToString() + "'")
                  .size(),
              1u);
}

TEST(NextBlockChecksTest, FinalityInTheNextBlock)
{
    NextBlockFixture f;
    LOCK(::cs_main);
    const CBlockIndex& tip{*f.Tip()};
    EXPECT_TRUE(IsFinalForNextBlock(tip, f.Spending({{f.CoinAt(5), 0}}, 30)));
    EXPECT_FALSE(IsFinalForNextBlock(tip, f.Spending({{f.CoinAt(5), 0}}, 31)));
    EXPECT_TRUE(IsFinalForNextBlock(tip, f.Spending({{f.CoinAt(5), CTxIn::SEQUENCE_FINAL}}, 31)));
    // By time: the cut-off is the tip's median time past.
    const auto mtp{static_cast<uint32_t>(tip.MedianTimePast())};
    EXPECT_TRUE(IsFinalForNextBlock(tip, f.Spending({{f.CoinAt(5), 0}}, mtp - 1)));
    EXPECT_FALSE(IsFinalForNextBlock(tip, f.Spending({{f.CoinAt(5), 0}}, mtp)));
}

} // namespace
