#include <arith_uint256.h>
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/warning.h>
#include <test/util/block_tree.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/time.h>
#include <uint256.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;

constexpr std::chrono::seconds TIP_AGE{3600};
constexpr const char* LEAVING{"Leaving InitialBlockDownload (latching to false)"};
constexpr const char* FORK_WARNING{"Warning: Found invalid chain more than 6 blocks longer than our best chain. This "
                                   "could be due to database corruption or consensus incompatibility with peers."};

ChainHarnessOptions WithTipAge(std::optional<arith_uint256> minimum_work = std::nullopt)
{
    ChainHarnessOptions options;
    options.configure = [minimum_work](ChainstateManager::Options& opts) {
        opts.tip_age_limit = TIP_AGE;
        if (minimum_work) opts.minimum_chain_work = minimum_work;
    };
    return options;
}

bool InInitialDownload(ChainHarness& harness)
{
    LOCK(::cs_main);
    harness.chainman->UpdateIBDStatus();
    return harness.chainman->IsInitialBlockDownload();
}

TEST(InitialDownloadLatchTests, LeavesOnlyWithARecentHeavyTipOutsideImport)
{
    struct Row {
        std::string name;
        int64_t seconds_after_tip;
        bool importing;
        bool files_indexed;
        bool heavy_enough;
        bool stays;
    };
    const Row rows[]{
        {"tip exactly as old as the limit", TIP_AGE.count(), false, true, true, false},
        {"tip one second older than the limit", TIP_AGE.count() + 1, false, true, true, true},
        {"fresh tip", 0, false, true, true, false},
        {"importing blocks", 0, true, true, true, true},
        {"block files not indexed yet", 0, false, false, true, true},
        {"below the minimum chain work", 0, false, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Three blocks give the tip chain work 8; the minimum is set either at it or just above it,
        // so the first two blocks leave the node in initial download.
        ChainHarness harness{WithTipAge(arith_uint256{row.heavy_enough ? 8u : 9u})};
        harness.MineCoinbases(2);
        ASSERT_TRUE(harness.chainman->IsInitialBlockDownload());
        const CBlock third{harness.MakeBlock()};
        harness.chainman->m_blockman.m_importing = row.importing;
        harness.chainman->m_blockman.m_blockfiles_indexed = row.files_indexed;
        SetMockTime(third.nTime + row.seconds_after_tip);
        test::LogCapture log;
        // Connecting the block decides.
        ASSERT_TRUE(harness.Connect(third).IsValid());
        ASSERT_EQ(harness.Tip().nChainWork, arith_uint256{8});
        EXPECT_EQ(harness.chainman->IsInitialBlockDownload(), row.stays);
        EXPECT_EQ(log.LinesWith(LEAVING).size(), row.stays ? 0u : 1u);
    }
}

TEST(InitialDownloadLatchTests, NeverReturnsOnceLeft)
{
    // The genesis block alone lacks the minimum work.
    ChainHarness harness{WithTipAge(arith_uint256{4})};
    EXPECT_TRUE(InInitialDownload(harness));
    test::LogCapture log;
    harness.MineCoinbases(1);
    EXPECT_FALSE(harness.chainman->IsInitialBlockDownload());
    // A tip gone stale, an import or unindexed files do not bring it back, nor log again.
    SetMockTime(harness.Tip().nTime + 10 * TIP_AGE.count());
    harness.chainman->m_blockman.m_importing = true;
    harness.chainman->m_blockman.m_blockfiles_indexed = false;
    EXPECT_FALSE(InInitialDownload(harness));
    harness.chainman->m_blockman.m_importing = false;
    harness.chainman->m_blockman.m_blockfiles_indexed = true;
    harness.MineCoinbases(1);
    EXPECT_FALSE(InInitialDownload(harness));
    EXPECT_EQ(log.LinesWith(LEAVING).size(), 1u);
}

class ForkWarningTest : public ::testing::Test
{
protected:
    ChainHarness harness;
    /** An entry standing for a known invalid chain of chosen work. */
    CBlockIndex invalid;

    void SetUp() override { harness.MineCoinbases(5); }
    void TearDown() override
    {
        LOCK(::cs_main);
        harness.chainman->m_most_work_invalid = nullptr;
    }

    /** Runs the check with an invalid chain leading the tip by `lead` units of work (none when empty). */
    bool Warned(std::optional<arith_uint256> lead, const std::function<void(Chainstate&)>& before = {})
    {
        LOCK(::cs_main);
        Chainstate& chainstate{harness.chainstate()};
        const CBlockIndex& tip{*chainstate.m_chain.Tip()};
        if (lead) {
            invalid.nChainWork = tip.nChainWork + *lead;
            harness.chainman->m_most_work_invalid = &invalid;
        } else {
            harness.chainman->m_most_work_invalid = nullptr;
        }
        if (before) before(chainstate);
        chainstate.CheckForkWarningConditions();
        return harness.notifications.warnings.contains(kernel::KernelWarning::INVALID_CHAIN_AHEAD);
    }

    arith_uint256 SixTipProofs()
    {
        LOCK(::cs_main);
        return GetBlockProof(harness.Tip().nBits) * 6;
    }
};

TEST_F(ForkWarningTest, RaisedOnlyBeyondSixTipBlocksOfWork)
{
    const arith_uint256 six{SixTipProofs()};
    EXPECT_FALSE(Warned(std::nullopt));
    EXPECT_FALSE(Warned(six));
    test::LogCapture log;
    EXPECT_TRUE(Warned(six + 1));
    EXPECT_EQ(harness.notifications.warnings.at(kernel::KernelWarning::INVALID_CHAIN_AHEAD), FORK_WARNING);
    EXPECT_EQ(log.LinesWith("Found invalid chain more than 6 blocks longer than our best chain.").size(), 1u);

    // The tip catching up to within six blocks clears it; forgetting the invalid chain does too.
    EXPECT_FALSE(Warned(six));
    EXPECT_TRUE(Warned(six + 1));
    EXPECT_FALSE(Warned(std::nullopt));
}

TEST_F(ForkWarningTest, BackgroundChainstateLeavesTheWarningAlone)
{
    const arith_uint256 six{SixTipProofs()};
    const auto as_background{[](Chainstate& chainstate) {
        AssertLockHeld(::cs_main);
        chainstate.m_target_blockhash = chainstate.m_chain.Tip()->GetBlockHash();
    }};
    const auto restore{[this] {
        LOCK(::cs_main);
        harness.chainman->m_chainstates.front()->m_target_blockhash.reset();
    }};
    EXPECT_FALSE(Warned(six + 1, as_background));
    restore();
    EXPECT_TRUE(Warned(six + 1));
    EXPECT_TRUE(Warned(std::nullopt, as_background));
    restore();
}

TEST(VerificationProgressTests, EstimatesTheVerifiedShareOfTheChain)
{
    ChainHarness harness;
    harness.MineCoinbases(4);
    LOCK(::cs_main);
    ChainstateManager& chainman{*harness.chainman};
    const CBlockIndex& tip{*chainman.ActiveTip()};
    const double done{static_cast<double>(tip.m_chain_tx_count)};
    const double rate{harness.params->TxStats().tx_rate};
    const int64_t spacing{harness.params->GetConsensus().nTargetSpacing};
    ASSERT_EQ(tip.m_chain_tx_count, 5u);
    ASSERT_GT(rate, 0.0);
    ASSERT_EQ(chainman.m_best_header, &tip);

    EXPECT_EQ(chainman.GuessVerificationProgress(nullptr), 0.0);
    CBlockIndex unknown_count;
    EXPECT_EQ(chainman.GuessVerificationProgress(&unknown_count), 0.0);

    // Near now and at the best header: nothing is left to verify.
    SetMockTime(tip.nTime + 7200);
    EXPECT_EQ(chainman.GuessVerificationProgress(&tip), 1.0);

    // Further away the transactions since the tip's own time are still to come.
    SetMockTime(tip.nTime + 7201);
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(&tip), done / (done + 7201 * rate));
    const int64_t far{1'000'000};
    SetMockTime(tip.nTime + far);
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(&tip), done / (done + far * rate));

    // Near now, the headers still to be connected set the end of the chain.
    CBlockIndex best_header;
    best_header.nHeight = tip.nHeight + 100;
    chainman.m_best_header = &best_header;
    SetMockTime(tip.nTime);
    EXPECT_DOUBLE_EQ(chainman.GuessVerificationProgress(&tip), done / (done + 100 * spacing * rate));

    // A block time far ahead of the clock gives a negative estimate of what is left; the
    // progress still stays within [0, 1].
    chainman.m_best_header = const_cast<CBlockIndex*>(&tip);
    SetMockTime(tip.nTime - far);
    EXPECT_EQ(chainman.GuessVerificationProgress(&tip), 1.0);
}

TEST(TipLogTests, CurrentChainstateLogsEveryTip)
{
    ChainHarness harness;
    harness.MineCoinbases(3);
    LOCK(::cs_main);
    const CBlockIndex& tip{*harness.chainman->ActiveTip()};
    test::LogCapture log;
    harness.chainstate().UpdateTip(tip);
    const auto lines{log.LinesWith(": new best=")};
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected_start{"UpdateTip: new best=" + tip.GetBlockHash().ToString() + " height=3 version=0x" +
                                     strprintf("%08x", tip.nVersion) + " log2_work=3.000000 tx=4 date='" +
                                     FormatISO8601DateTime(tip.nTime) + "' progress=1.000000 cache="};
    EXPECT_NE(lines[0].find(expected_start), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("txo)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("warning="), std::string::npos) << lines[0];
}

TEST(TipLogTests, BackgroundChainstateLogsEvery2000thHeightWithItsOwnProgress)
{
    ChainHarness harness;
    harness.MineCoinbases(3);
    LOCK(::cs_main);
    ChainstateManager& chainman{*harness.chainman};
    Chainstate& background{harness.chainstate()};
    // The harness chainstate turns historical, validating up to the tip (4 transactions),
    // behind a current chainstate that exists only to be current.
    background.SetTargetBlock(chainman.ActiveTip()->GetBlockHash());
    chainman.m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman));
    ASSERT_EQ(chainman.HistoricalChainstate(), &background);

    const uint256 hash{background.m_chain.Tip()->GetBlockHash()};
    struct Row {
        int height;
        bool logged;
    };
    for (const Row row : {Row{1999, false}, Row{2000, true}, Row{2001, false}, Row{4000, true}}) {
        CBlockIndex entry;
        entry.phashBlock = &hash;
        entry.nHeight = row.height;
        entry.nChainWork = arith_uint256{1024};
        entry.m_chain_tx_count = 2;
        test::LogCapture log;
        background.UpdateTip(entry);
        const auto lines{log.LinesWith("[background validation] UpdateTip: new best=")};
        ASSERT_EQ(lines.size(), row.logged ? 1u : 0u) << row.height;
        if (row.logged) {
            EXPECT_NE(lines[0].find(strprintf("height=%d ", row.height)), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("log2_work=10.000000 tx=2 "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("progress=0.500000 "), std::string::npos) << lines[0];
        }
    }

    CBlockIndex unknown_count;
    EXPECT_EQ(chainman.GetBackgroundVerificationProgress(unknown_count), 0.0);

    chainman.m_chainstates.pop_back();
    background.SetTargetEntry(nullptr);
}

TEST(TipLogTests, UnknownVersionBitsWarnWhenLockedInAndActive)
{
    test::BlockTree tree; // outlives the manager, whose deployment cache keys on its entries
    ChainHarness harness;
    LOCK(::cs_main);
    ChainstateManager& chainman{*harness.chainman};
    // Warning bits 1 and 3, unknown to this node, reach the regtest threshold (45 of 60) in the second period.
    constexpr int PERIOD{60};
    constexpr int32_t UNKNOWN_BITS{(1 << 1) | (1 << 3)};
    for (int height{0}; height < 3 * PERIOD; ++height) {
        CBlockIndex* const parent{height == 0 ? nullptr : &tree[height - 1]};
        CBlockIndex& entry{tree.Add(parent, harness.Tip().nTime, 0x207fffff)};
        const bool signal{height >= PERIOD && height < PERIOD + 45};
        entry.nVersion = chainman.m_deployment_cache.BlockVersion(parent, chainman.GetConsensus()) | (signal ? UNKNOWN_BITS : 0);
        entry.m_chain_tx_count = height + 1;
    }
    const std::string bits{"Unknown new rules activated (versionbit 1), Unknown new rules activated (versionbit 3)"};
    const auto tip_line{[&](const CBlockIndex& tip) {
        AssertLockHeld(::cs_main);
        test::LogCapture log;
        harness.chainstate().UpdateTip(tip);
        const auto lines{log.LinesWith("UpdateTip: new best=")};
        return lines.size() == 1 ? lines[0] : std::string{};
    }};
    const auto& warnings{harness.notifications.warnings};

    // Still in initial download: nothing is said.
    chainman.m_in_initial_download = true;
    EXPECT_EQ(tip_line(tree[3 * PERIOD - 1]).find("warning="), std::string::npos);
    EXPECT_TRUE(warnings.empty());

    chainman.m_in_initial_download = false;
    // Locked in: named in the tip line only.
    EXPECT_NE(tip_line(tree[2 * PERIOD - 1]).find(" warning='" + bits + "'"), std::string::npos);
    EXPECT_TRUE(warnings.empty());
    // Active: one kernel warning naming both bits, and a plain tip line.
    EXPECT_EQ(tip_line(tree[3 * PERIOD - 1]).find("warning="), std::string::npos);
    ASSERT_TRUE(warnings.contains(kernel::KernelWarning::UNKNOWN_RULES_ACTIVATED));
    EXPECT_EQ(warnings.at(kernel::KernelWarning::UNKNOWN_RULES_ACTIVATED), bits);
}

TEST(InvalidBlockTests, FailsTheBlockAndItsDescendantsAndMovesTheBestHeader)
{
    ChainHarness harness;
    harness.MineCoinbases(3);
    // A heavier header-only branch from height 1: fork heights 2 to 5.
    std::vector<CBlockHeader> branch;
    const CBlockIndex* parent{WITH_LOCK(::cs_main, return harness.chainstate().m_chain[1])};
    for (int i{0}; i < 4; ++i) {
        const CBlock block{harness.MakeBlock({}, {}, parent)};
        branch.push_back(block);
        BlockValidationState state;
        ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{block}, true, state, &parent));
    }
    LOCK(::cs_main);
    ChainstateManager& chainman{*harness.chainman};
    Chainstate& chainstate{harness.chainstate()};
    const auto fork{[&](int height) {
        AssertLockHeld(::cs_main);
        return chainman.m_blockman.LookupBlockIndex(branch[height - 2].GetHash());
    }};
    ASSERT_EQ(chainman.m_best_header, fork(5));

    BlockValidationState malleated;
    malleated.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "bad-txnmrklroot");
    chainstate.InvalidBlockFound(*fork(3), malleated);
    EXPECT_EQ(fork(3)->nStatus & BLOCK_FAILED_VALID, 0u);
    EXPECT_EQ(chainman.m_most_work_invalid, nullptr);

    BlockValidationState invalid;
    invalid.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-amount");
    test::LogCapture log;
    chainstate.InvalidBlockFound(*fork(3), invalid);
    EXPECT_EQ(fork(2)->nStatus & BLOCK_FAILED_VALID, 0u);
    for (const int height : {3, 4, 5}) EXPECT_NE(fork(height)->nStatus & BLOCK_FAILED_VALID, 0u) << height;
    for (const int height : {3, 4, 5}) EXPECT_TRUE(chainman.m_blockman.m_dirty_blockindex.contains(fork(height))) << height;
    EXPECT_EQ(chainman.m_most_work_invalid, fork(3));
    EXPECT_EQ(chainman.m_best_header, chainman.ActiveTip());
    EXPECT_EQ(log.LinesWith("InvalidChainFound: invalid block=" + fork(3)->GetBlockHash().ToString() + " height=3 ").size(), 1u);
    EXPECT_EQ(log.LinesWith("InvalidChainFound: current best=" + chainman.ActiveTip()->GetBlockHash().ToString() + " height=3 ").size(), 1u);
    // The invalid chain has no more work than the tip.
    EXPECT_FALSE(harness.notifications.warnings.contains(kernel::KernelWarning::INVALID_CHAIN_AHEAD));

    // A lighter invalid chain does not displace the heavier one already recorded.
    chainstate.InvalidChainFound(*fork(2));
    EXPECT_EQ(chainman.m_most_work_invalid, fork(3));
    chainman.m_most_work_invalid = nullptr;
}

} // namespace
