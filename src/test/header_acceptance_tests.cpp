#include <validation.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <pow.h>
#include <test/util/chainstate_setup.h>
#include <test/util/log_capture.h>
#include <test/util/regtest_headers.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

class HeaderAcceptanceTest : public testing::Test
{
protected:
    test::ChainstateSetup m_setup;
    ChainstateManager& m_chainman{*m_setup.chainman};
    const Consensus::Params& m_params{m_chainman.GetConsensus()};
    const CBlockHeader m_genesis{m_chainman.GetParams().GenesisBlock()};

    void SetUp() override
    {
        // An active chain at the stored genesis block, as the block-tree consistency check expects.
        Chainstate& chainstate{WITH_LOCK(::cs_main, return m_chainman.CreateInitialChainstate(nullptr))};
        ASSERT_TRUE(m_chainman.LoadGenesisBlock());
        WITH_LOCK(::cs_main, chainstate.m_chain.AssignTip(*Lookup(m_genesis)));
        m_setup.Notifications().header_tips.clear();
    }

    CBlockIndex* Lookup(const CBlockHeader& header)
    {
        LOCK(::cs_main);
        return m_chainman.m_blockman.LookupBlockIndex(header.GetHash());
    }

    size_t TreeSize()
    {
        LOCK(::cs_main);
        return m_chainman.m_blockman.m_block_index.size();
    }

    bool Accept(const CBlockHeader& header, BlockValidationState& state, CBlockIndex** entry, bool min_pow_checked = true)
    {
        LOCK(::cs_main);
        return m_chainman.AcceptBlockHeader(header, state, entry, min_pow_checked);
    }
};

TEST_F(HeaderAcceptanceTest, UnknownParentStopsTheBatchAndKeepsEarlierHeaders)
{
    const std::vector<CBlockHeader> chain{test::HeaderChain(m_genesis, m_params, 3)};
    const CBlockHeader orphan{test::NextHeader(test::NextHeader(chain[1], m_params, /*salt=*/9), m_params)};
    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(m_chainman.ProcessNewBlockHeaders(std::vector{chain[0], chain[1], orphan}, true, state, &last));
    EXPECT_EQ(state.GetResult(), BlockValidationOutcome::BLOCK_PREV_UNKNOWN);
    EXPECT_EQ(state.ToString(), "prev-blk-not-found");
    EXPECT_NE(Lookup(chain[0]), nullptr);
    EXPECT_NE(Lookup(chain[1]), nullptr);
    EXPECT_EQ(Lookup(orphan), nullptr);
    EXPECT_EQ(last, Lookup(chain[1]));
    EXPECT_TRUE(m_setup.Notifications().header_tips.empty()) << "a failed batch announces nothing";

    // The next good batch announces the best header, including what the failed one added,
    // and logs the progress: 3 headers of about 3 + (one day - 3 minutes) / 60 s.
    BlockValidationState next;
    test::LogCapture log;
    EXPECT_TRUE(m_chainman.ProcessNewBlockHeaders(std::vector{chain[2]}, true, next, &last));
    const std::vector<std::string> lines{log.Lines()};
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Synchronizing blockheaders, height: 3 (~0.21%)\n"), lines.end());
    EXPECT_EQ(last, Lookup(chain[2]));
    ASSERT_EQ(m_setup.Notifications().header_tips.size(), 1U);
    const auto& tip{m_setup.Notifications().header_tips.front()};
    EXPECT_EQ(tip.height, 3);
    EXPECT_EQ(tip.timestamp, chain[2].nTime);
    EXPECT_EQ(tip.state, SynchronizationState::SYNC_INITIAL_DOWNLOAD);
    EXPECT_FALSE(tip.presync);
}

TEST_F(HeaderAcceptanceTest, KnownHeadersAreNotCheckedAgain)
{
    CBlockIndex* genesis{Lookup(m_genesis)};
    ASSERT_NE(genesis, nullptr);
    BlockValidationState state;
    CBlockIndex* entry{nullptr};
    EXPECT_TRUE(Accept(m_genesis, state, &entry));
    EXPECT_EQ(entry, genesis) << "the genesis header returns its existing entry";

    const CBlockHeader header{test::NextHeader(m_genesis, m_params)};
    ASSERT_TRUE(Accept(header, state, &entry));
    CBlockIndex* known{entry};
    EXPECT_EQ(known->nHeight, 1);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return known->IsValid(BLOCK_VALID_TREE)));
    entry = nullptr;
    EXPECT_TRUE(Accept(header, state, &entry, /*min_pow_checked=*/false)) << "known: the flag is not asked";
    EXPECT_EQ(entry, known);

    WITH_LOCK(::cs_main, known->nStatus |= BLOCK_FAILED_VALID);
    entry = nullptr;
    BlockValidationState invalid;
    EXPECT_FALSE(Accept(header, invalid, &entry));
    EXPECT_EQ(entry, known) << "a known invalid header still reports its entry";
    EXPECT_EQ(invalid.GetResult(), BlockValidationOutcome::BLOCK_KNOWN_INVALID);
    EXPECT_EQ(invalid.ToString(), "duplicate-invalid, block " + header.GetHash().ToString() + " was previously marked invalid");

    const size_t size{TreeSize()};
    BlockValidationState child;
    EXPECT_FALSE(Accept(test::NextHeader(header, m_params), child, &entry));
    EXPECT_EQ(child.GetResult(), BlockValidationOutcome::BLOCK_BAD_PARENT);
    EXPECT_EQ(child.ToString(), "bad-prevblk");
    EXPECT_EQ(TreeSize(), size);
}

TEST_F(HeaderAcceptanceTest, RejectedNewHeadersLeaveTheTreeUnchanged)
{
    const CBlockHeader good{test::NextHeader(m_genesis, m_params)};
    CBlockHeader wrong_bits_and_pow{good};
    wrong_bits_and_pow.nBits = 0x1f00ffff;
    while (CheckProofOfWork(wrong_bits_and_pow, m_params)) ++wrong_bits_and_pow.nNonce;
    CBlockHeader time_too_old{good};
    time_too_old.nTime = m_genesis.nTime;
    CBlockHeader time_too_new{good};
    time_too_new.nTime = static_cast<uint32_t>(GetTimeSeconds() + 301);

    struct Row {
        const char* name;
        CBlockHeader header;
        bool min_pow_checked;
        BlockValidationOutcome outcome;
        const char* reason;
    };
    const std::vector<Row> rows{
        {"wrong bits and wrong proof of work", wrong_bits_and_pow, true, BlockValidationOutcome::BLOCK_BAD_HEADER, "bad-diffbits"},
        {"wrong proof of work", test::NextHeader(m_genesis, m_params, /*salt=*/1, /*fail_pow=*/true), true,
         BlockValidationOutcome::BLOCK_BAD_HEADER, "high-hash"},
        {"time not after the median", time_too_old, true, BlockValidationOutcome::BLOCK_BAD_HEADER, "time-too-old"},
        {"time too far ahead", time_too_new, true, BlockValidationOutcome::BLOCK_FUTURE_TIMESTAMP, "time-too-new"},
        {"valid, but its work not vouched for", good, false, BlockValidationOutcome::BLOCK_INSUFFICIENT_WORK, "too-little-chainwork"},
    };
    const size_t size{TreeSize()};
    for (const Row& row : rows) {
        BlockValidationState state;
        CBlockIndex* entry{nullptr};
        EXPECT_FALSE(Accept(row.header, state, &entry, row.min_pow_checked)) << row.name;
        EXPECT_EQ(state.GetResult(), row.outcome) << row.name;
        EXPECT_EQ(state.RejectReason(), row.reason) << row.name;
        EXPECT_EQ(entry, nullptr) << row.name;
        EXPECT_EQ(TreeSize(), size) << row.name;
    }
    EXPECT_TRUE(m_setup.Notifications().header_tips.empty());
}

TEST_F(HeaderAcceptanceTest, AnnounceHeaderTipOnlyOnChange)
{
    const std::vector<CBlockHeader> chain{test::HeaderChain(m_genesis, m_params, 2)};
    BlockValidationState state;
    CBlockIndex* entry{nullptr};
    for (const CBlockHeader& header : chain) ASSERT_TRUE(Accept(header, state, &entry));
    EXPECT_TRUE(AnnounceHeaderTip(m_chainman));
    EXPECT_FALSE(AnnounceHeaderTip(m_chainman));
    ASSERT_EQ(m_setup.Notifications().header_tips.size(), 1U);
    EXPECT_EQ(m_setup.Notifications().header_tips[0].height, 2);

    m_chainman.m_in_initial_download = false;
    ASSERT_TRUE(Accept(test::NextHeader(chain[1], m_params), state, &entry));
    EXPECT_TRUE(AnnounceHeaderTip(m_chainman));
    EXPECT_EQ(m_setup.Notifications().header_tips.back().state, SynchronizationState::SYNC_COMPLETE);
}

TEST_F(HeaderAcceptanceTest, HeaderLeadOverTip)
{
    const std::vector<CBlockHeader> chain{test::HeaderChain(m_genesis, m_params, 5)};
    const std::vector<CBlockHeader> branch{test::HeaderChain(chain[0], m_params, 6, /*salt=*/3)};
    BlockValidationState state;
    ASSERT_TRUE(m_chainman.ProcessNewBlockHeaders(chain, true, state));
    Chainstate& chainstate{m_chainman.CurrentChainstate()};
    EXPECT_EQ(m_chainman.HeaderLeadOverTip(), 5) << "from the genesis block";
    // A tip without data: the genesis block stops being a candidate.
    WITH_LOCK(::cs_main, chainstate.m_chain.AssignTip(*Lookup(chain[1])); chainstate.ClearCandidates());
    EXPECT_EQ(m_chainman.HeaderLeadOverTip(), 3);

    WITH_LOCK(::cs_main, chainstate.m_chain.AssignTip(*Lookup(chain[4])));
    EXPECT_FALSE(m_chainman.HeaderLeadOverTip()) << "the best header is the tip";

    ASSERT_TRUE(m_chainman.ProcessNewBlockHeaders(branch, true, state));
    EXPECT_EQ(WITH_LOCK(::cs_main, return m_chainman.m_best_header), Lookup(branch.back()));
    EXPECT_FALSE(m_chainman.HeaderLeadOverTip()) << "the best header is on a branch without the tip";
}

TEST_F(HeaderAcceptanceTest, RecomputeBestHeaderSkipsFailedEntries)
{
    const std::vector<CBlockHeader> chain{test::HeaderChain(m_genesis, m_params, 4)};
    const std::vector<CBlockHeader> branch{test::HeaderChain(chain[0], m_params, 2, /*salt=*/4)};
    BlockValidationState state;
    ASSERT_TRUE(m_chainman.ProcessNewBlockHeaders(chain, true, state));
    ASSERT_TRUE(m_chainman.ProcessNewBlockHeaders(branch, true, state));
    LOCK(::cs_main);
    m_chainman.CurrentChainstate().m_chain.AssignTip(*Lookup(chain[0]));
    m_chainman.CurrentChainstate().ClearCandidates();
    ASSERT_EQ(m_chainman.m_best_header, Lookup(chain[3]));

    Lookup(chain[3])->nStatus |= BLOCK_FAILED_VALID;
    Lookup(chain[2])->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.RecomputeBestHeader();
    // chain[1] and branch[1] have equal work: the first found wins over the tip, whichever it is.
    EXPECT_TRUE(m_chainman.m_best_header == Lookup(chain[1]) || m_chainman.m_best_header == Lookup(branch[1]));

    Lookup(chain[1])->nStatus |= BLOCK_FAILED_VALID;
    Lookup(branch[1])->nStatus |= BLOCK_FAILED_VALID;
    Lookup(branch[0])->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.RecomputeBestHeader();
    EXPECT_EQ(m_chainman.m_best_header, Lookup(chain[0])) << "the tip when nothing beats it";
}

TEST_F(HeaderAcceptanceTest, ProofOfWorkAndWorkOfABatch)
{
    const std::vector<CBlockHeader> chain{test::HeaderChain(m_genesis, m_params, 3)};
    EXPECT_TRUE(AllHeadersPassProofOfWork({}, m_params));
    EXPECT_TRUE(AllHeadersPassProofOfWork(chain, m_params));
    std::vector<CBlockHeader> spoiled{chain};
    spoiled[1] = test::NextHeader(chain[0], m_params, 0, /*fail_pow=*/true);
    EXPECT_FALSE(AllHeadersPassProofOfWork(spoiled, m_params));

    EXPECT_EQ(SumHeadersWork({}), arith_uint256{0});
    EXPECT_EQ(SumHeadersWork(chain), GetBlockProof(chain[0].nBits) * 3);
    BlockValidationState state;
    ASSERT_TRUE(m_chainman.ProcessNewBlockHeaders(chain, true, state));
    EXPECT_EQ(Lookup(chain[2])->nChainWork - Lookup(m_genesis)->nChainWork, SumHeadersWork(chain));
}

TEST_F(HeaderAcceptanceTest, NoPresyncReportOnceTheMinimumWorkIsReached)
{
    // Regtest's minimum chain work is zero, which every best header has.
    m_chainman.ReportHeadersPresync(100, m_genesis.nTime);
    EXPECT_TRUE(m_setup.Notifications().header_tips.empty());
}

} // namespace
