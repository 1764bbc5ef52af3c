// Headers pre-synchronisation: the commitment limit from the clock, the
// presync and redownload phases with their release buffer, and every way a
// peer's headers end the sync. Headers are built without proof of work, which
// the sync leaves to its caller; small commitment periods make the commitment
// heights easy to reach.
#include <headerssync.h>

#include <arith_uint256.h>
#include <chain.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <test/util/block_tree.h>
#include <test/util/log_capture.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct HeadersSyncStateTestAccess {
    static uint64_t CommitPhase(const HeadersSyncState& s) { return s.m_commit_phase; }
    static uint64_t CommitLimit(const HeadersSyncState& s) { return s.m_commit_limit; }
    static uint64_t StoredCommitments(const HeadersSyncState& s) { return s.m_commit_bits.size(); }
    static bool CommitmentBit(const HeadersSyncState& s, const CBlockHeader& header) { return s.CommitmentBit(header.GetHash()); }
};

namespace {

using Access = HeadersSyncStateTestAccess;
using Phase = HeadersSyncState::Phase;

/** The regtest minimum difficulty; each such header adds 2 to the chain work. */
constexpr uint32_t EASY_BITS{0x207fffff};
constexpr uint32_t HARDER_BITS{0x1f7fffff};

class HeadersSyncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_log.logger().EnableCategory(BCLog::NET);
        m_start_header = m_chain_params->GenesisBlock();
        m_start_hash = m_start_header.GetHash();
        m_start.phashBlock = &m_start_hash;
        m_start.DeriveFromParent();
        SetClock(m_start.nTime + 3600);
    }
    void TearDown() override { SetMockTime(0); }

    static void SetClock(int64_t seconds) { SetMockTime(seconds); }

    /** `count` linked headers on `parent`; `salt` makes a different chain. */
    static std::vector<CBlockHeader> Chain(const CBlockHeader& parent, int count, uint32_t salt = 0, uint32_t bits = EASY_BITS)
    {
        std::vector<CBlockHeader> headers;
        uint256 prev{parent.GetHash()};
        uint32_t time{parent.nTime};
        for (int i{0}; i < count; ++i) {
            CBlockHeader& h{headers.emplace_back()};
            h.nVersion = 0x20000000;
            h.hashPrevBlock = prev;
            h.hashMerkleRoot.data()[0] = static_cast<unsigned char>(salt);
            h.hashMerkleRoot.data()[1] = static_cast<unsigned char>(i);
            h.hashMerkleRoot.data()[2] = static_cast<unsigned char>(i >> 8);
            h.nTime = time += 60;
            h.nBits = bits;
            prev = h.GetHash();
        }
        return headers;
    }

    /** Relinks headers[from..] after a change to headers[from - 1]. */
    static void Relink(std::vector<CBlockHeader>& headers, size_t from)
    {
        for (size_t i{from}; i < headers.size(); ++i) headers[i].hashPrevBlock = headers[i - 1].GetHash();
    }

    /** Changes the nonce until the header's commitment bit is `bit`. */
    static void GrindCommitment(const HeadersSyncState& sync, CBlockHeader& header, bool bit)
    {
        do ++header.nNonce;
        while (Access::CommitmentBit(sync, header) != bit);
    }

    std::unique_ptr<HeadersSyncState> Start(HeadersSyncParams sync_params, uint64_t required_headers,
                                            const Consensus::Params* consensus = nullptr)
    {
        return std::make_unique<HeadersSyncState>(7, consensus ? *consensus : m_chain_params->GetConsensus(), sync_params, m_start,
                                                  m_start.nChainWork + arith_uint256{2 * required_headers});
    }

    /** The first height above 0 at which `sync` takes a commitment. */
    static int64_t FirstCommitHeight(const HeadersSyncState& sync, const HeadersSyncParams& sync_params)
    {
        const uint64_t phase{Access::CommitPhase(sync)};
        return static_cast<int64_t>(phase == 0 ? sync_params.commitment_period : phase);
    }

    static void ExpectSame(const std::vector<CBlockHeader>& got, std::span<const CBlockHeader> want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i{0}; i < got.size(); ++i) EXPECT_EQ(got[i].GetHash(), want[i].GetHash()) << i;
    }

    test::LogCapture m_log;
    std::unique_ptr<const CChainParams> m_chain_params{CChainParams::MakeRegTest({})};
    CBlockHeader m_start_header;
    uint256 m_start_hash;
    CBlockIndex m_start{m_chain_params->GenesisBlock()};
};

TEST_F(HeadersSyncTest, CommitmentLimitFollowsTheClock)
{
    struct Case {
        int64_t clock_minus_mtp;
        uint64_t period;
        std::optional<uint64_t> limit; // empty: the constructor throws
    };
    const Case cases[]{
        {0, 649, 2},            // 6 * 300 / 649
        {3600, 5, 4680},        // 6 * 3900 / 5
        {-300, 649, 0},         // at the bound: constructs, but takes no commitment
        {-299, 6, 1},           // 6 * 1 / 6
        {-301, 649, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock_minus_mtp);
        SetClock(m_start.nTime + c.clock_minus_mtp);
        if (!c.limit) {
            try {
                Start({c.period, 10}, 100);
                ADD_FAILURE() << "no SystemClockError";
            } catch (const HeadersSyncState::SystemClockError& e) {
                EXPECT_EQ(std::string{e.what()}, "System clock is more than 5 minutes behind chain start MTP (" +
                                                     FormatISO8601DateTime(m_start.nTime + c.clock_minus_mtp) + " vs " +
                                                     FormatISO8601DateTime(m_start.nTime) + ").");
            }
            continue;
        }
        const auto sync{Start({c.period, 10}, 100)};
        EXPECT_EQ(Access::CommitLimit(*sync), *c.limit);
        EXPECT_EQ(sync->CurrentPhase(), Phase::Presync);
    }
    EXPECT_EQ(m_log.LinesWith("Initial headers sync started with peer=7: height=0, max_commitments=2, min_work=").size(), 1u);
}

TEST_F(HeadersSyncTest, CommitmentBeyondTheLimitAborts)
{
    struct Case {
        int64_t clock_minus_mtp;
        uint64_t period;
        int allowed; // commitments that pass
    };
    for (const Case& c : {Case{0, 649, 2}, Case{-300, 5, 0}}) {
        SCOPED_TRACE(c.period);
        SetClock(m_start.nTime + c.clock_minus_mtp);
        m_log.Clear();
        const HeadersSyncParams sync_params{c.period, 10};
        const auto sync{Start(sync_params, 100'000)};
        const int64_t aborting_height{FirstCommitHeight(*sync, sync_params) + c.allowed * static_cast<int64_t>(c.period)};
        const auto headers{Chain(m_start_header, static_cast<int>(aborting_height))};

        // Everything below the aborting commitment is accepted...
        if (headers.size() > 1) {
            const auto first{sync->ProcessNextHeaders(std::span{headers}.first(headers.size() - 1), true)};
            EXPECT_TRUE(first.ok && first.want_more);
        }
        EXPECT_EQ(Access::StoredCommitments(*sync), static_cast<uint64_t>(c.allowed));
        // ...and the one commitment too many ends the sync.
        const auto second{sync->ProcessNextHeaders(std::span{headers}.last(1), true)};
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(sync->CurrentPhase(), Phase::Finished);
        EXPECT_EQ(m_log.LinesWith("Initial headers sync aborted with peer=7: exceeded max commitments at height=" +
                                  std::to_string(aborting_height) + " (presync phase)")
                      .size(),
                  1u);
    }
}

TEST_F(HeadersSyncTest, PresyncThenRedownloadReleasesBehindTheBuffer)
{
    const HeadersSyncParams sync_params{5, 10};
    const auto sync{Start(sync_params, 40)};
    const auto headers{Chain(m_start_header, 45)};
    const std::span<const CBlockHeader> all{headers};

    // A full message below the threshold asks for more, continuing from its last header.
    auto result{sync->ProcessNextHeaders(all.first(20), true)};
    EXPECT_TRUE(result.ok && result.want_more);
    EXPECT_TRUE(result.ready_headers.empty());
    EXPECT_EQ(sync->CurrentPhase(), Phase::Presync);
    EXPECT_EQ(sync->PresyncHeight(), 20);
    EXPECT_EQ(sync->PresyncTime(), headers[19].nTime);
    EXPECT_EQ(sync->PresyncWork(), m_start.nChainWork + 40);
    EXPECT_EQ(Access::StoredCommitments(*sync), 4u);
    EXPECT_EQ(sync->NextRequestLocator().m_hashes, (std::vector<uint256>{headers[19].GetHash(), m_start_hash}));

    // Reaching the threshold asks for more even from a short message, starting over from the start block.
    result = sync->ProcessNextHeaders(all.subspan(20, 20), false);
    EXPECT_TRUE(result.ok && result.want_more);
    EXPECT_EQ(sync->CurrentPhase(), Phase::Redownload);
    EXPECT_EQ(sync->NextRequestLocator().m_hashes, (std::vector<uint256>{m_start_hash, m_start_hash}));
    EXPECT_EQ(m_log.LinesWith("reached sufficient work at height=40, redownloading from height=0").size(), 1u);

    // The newest 10 redownloaded headers are held back.
    result = sync->ProcessNextHeaders(all.first(25), true);
    EXPECT_TRUE(result.ok && result.want_more);
    ExpectSame(result.ready_headers, all.first(15));
    EXPECT_EQ(sync->NextRequestLocator().m_hashes.front(), headers[24].GetHash());
    EXPECT_EQ(Access::StoredCommitments(*sync), 3u);

    // The threshold is reached at height 40: everything is released, including
    // the headers beyond it, whose commitments are no longer checked.
    auto tail{Chain(headers[39], 5, /*salt=*/9)};
    std::vector<CBlockHeader> message{headers.begin() + 25, headers.begin() + 40};
    message.insert(message.end(), tail.begin(), tail.end());
    result = sync->ProcessNextHeaders(message, false);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.want_more);
    std::vector<CBlockHeader> want{headers.begin() + 15, headers.begin() + 40};
    want.insert(want.end(), tail.begin(), tail.end());
    ExpectSame(result.ready_headers, want);
    EXPECT_EQ(sync->CurrentPhase(), Phase::Finished);
    EXPECT_EQ(m_log.LinesWith("Initial headers sync complete with peer=7: releasing all at height=45 (redownload phase)").size(), 1u);

    // Finished: nothing is taken any more, and there is nowhere to continue.
    EXPECT_TRUE(sync->NextRequestLocator().IsNull());
    EXPECT_EQ(sync->PresyncHeight(), 0);
    result = sync->ProcessNextHeaders(all.first(1), true);
    EXPECT_FALSE(result.ok || result.want_more);
}

TEST_F(HeadersSyncTest, MainChainBufferHoldsBack15400Headers)
{
    const HeadersSyncParams sync_params{CChainParams::MakeMainNet({})->HeadersSync()};
    ASSERT_EQ(sync_params.redownload_buffer_len, 15400u);
    SetClock(m_start.nTime + 30 * 24 * 3600);
    const auto sync{Start(sync_params, 15402)};
    const auto headers{Chain(m_start_header, 15402)};
    const std::span<const CBlockHeader> all{headers};
    const auto feed{[&](size_t from, size_t to) {
        std::vector<CBlockHeader> released;
        for (size_t i{from}; i < to; i += 2000) {
            const auto result{sync->ProcessNextHeaders(all.subspan(i, std::min<size_t>(2000, to - i)), true)};
            EXPECT_TRUE(result.ok);
            released.insert(released.end(), result.ready_headers.begin(), result.ready_headers.end());
        }
        return released;
    }};
    feed(0, 15402);
    ASSERT_EQ(sync->CurrentPhase(), Phase::Redownload);
    EXPECT_TRUE(feed(0, 15400).empty());
    ExpectSame(feed(15400, 15401), all.first(1));
    ExpectSame(feed(15401, 15402), all.subspan(1));
    EXPECT_EQ(sync->CurrentPhase(), Phase::Finished);
}

TEST_F(HeadersSyncTest, PresyncFailuresEndTheSync)
{
    Consensus::Params fixed_target{m_chain_params->GetConsensus()};
    fixed_target.fAllowMinDifficultyBlocks = false;
    fixed_target.fNoRetargeting = true;

    struct Case {
        std::string name;
        const Consensus::Params* consensus;
        size_t bad_index; // header of the second message spoiled
        void (*spoil)(CBlockHeader&);
        std::string log;
        bool ok{false};
    };
    const Case cases[]{
        {"detached first header", nullptr, 0, [](CBlockHeader& h) { h.hashPrevBlock.data()[5] ^= 1; },
         "non-continuous headers at height=10 (presync phase)"},
        {"changed target without retargeting", &fixed_target, 3, [](CBlockHeader& h) { h.nBits = HARDER_BITS; },
         "invalid difficulty transition at height=14 (presync phase)"},
        {"short message below the threshold", nullptr, 0, [](CBlockHeader&) {},
         "incomplete headers message at height=20 (presync phase)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        const auto sync{Start({5, 10}, 100, c.consensus)};
        auto headers{Chain(m_start_header, 20)};
        c.spoil(headers[10 + c.bad_index]);
        Relink(headers, 11 + c.bad_index);
        EXPECT_TRUE(sync->ProcessNextHeaders(std::span{headers}.first(10), true).ok);
        const auto result{sync->ProcessNextHeaders(std::span{headers}.subspan(10), false)};
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_FALSE(result.want_more);
        EXPECT_EQ(sync->CurrentPhase(), Phase::Finished);
        EXPECT_EQ(m_log.LinesWith("Initial headers sync aborted with peer=7: " + c.log).size(), 1u);
    }
}

TEST_F(HeadersSyncTest, RedownloadFailuresReleaseNothing)
{
    Consensus::Params fixed_target{m_chain_params->GetConsensus()};
    fixed_target.fAllowMinDifficultyBlocks = false;
    fixed_target.fNoRetargeting = true;
    // No buffer, so a passing message would release every header it holds.
    const HeadersSyncParams sync_params{5, 0};

    enum class Spoil { Detach, Target, FlipCommitment, ShortMessage };
    struct Case {
        std::string name;
        Spoil spoil;
        const Consensus::Params* consensus;
        std::string log; // %h: the spoiled height
        bool ok{false};
    };
    const Case cases[]{
        {"detached header", Spoil::Detach, nullptr, "non-continuous headers at height=%h (redownload phase)"},
        {"changed target without retargeting", Spoil::Target, &fixed_target, "invalid difficulty transition at height=%h (redownload phase)"},
        {"different header at a commitment", Spoil::FlipCommitment, nullptr, "commitment mismatch at height=%h (redownload phase)"},
        {"short message", Spoil::ShortMessage, nullptr, "incomplete headers message at height=12 (redownload phase)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        const auto sync{Start(sync_params, 30, c.consensus)};
        const auto headers{Chain(m_start_header, 30)};
        ASSERT_TRUE(sync->ProcessNextHeaders(headers, true).want_more);
        ASSERT_EQ(sync->CurrentPhase(), Phase::Redownload);
        ASSERT_TRUE(sync->ProcessNextHeaders(std::span{headers}.first(2), true).want_more);

        // The spoiled header sits at the second commitment height of the next message (heights 3..12).
        const int64_t height{FirstCommitHeight(*sync, sync_params) + 5};
        auto message{std::vector<CBlockHeader>(headers.begin() + 2, headers.begin() + 12)};
        CBlockHeader& bad{message[height - 3]};
        switch (c.spoil) {
        case Spoil::Detach: bad.hashPrevBlock.SetNull(); break;
        case Spoil::Target: bad.nBits = HARDER_BITS; break;
        case Spoil::FlipCommitment: GrindCommitment(*sync, bad, !Access::CommitmentBit(*sync, bad)); break;
        case Spoil::ShortMessage: break;
        }
        Relink(message, height - 2);
        const auto result{sync->ProcessNextHeaders(message, c.spoil != Spoil::ShortMessage)};
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_FALSE(result.want_more);
        if (c.ok) {
            ExpectSame(result.ready_headers, message);
        } else {
            EXPECT_TRUE(result.ready_headers.empty());
        }
        EXPECT_EQ(sync->CurrentPhase(), Phase::Finished);
        std::string log{c.log};
        if (const auto pos{log.find("%h")}; pos != std::string::npos) log.replace(pos, 2, std::to_string(height));
        EXPECT_EQ(m_log.LinesWith("Initial headers sync aborted with peer=7: " + log).size(), 1u);
    }
}

TEST_F(HeadersSyncTest, RedownloadBeyondTheCommitmentsOverruns)
{
    // One commitment per height. The presynced chain reaches the threshold
    // with one heavy header at height 10; the redownloaded one shares the
    // first nine, then goes on with light headers whose commitment bits match,
    // so it is still short of the threshold when the stored bits run out.
    const HeadersSyncParams sync_params{1, 100};
    auto presynced{Chain(m_start_header, 10)};
    presynced[9].nBits = HARDER_BITS;
    const auto sync{std::make_unique<HeadersSyncState>(3, m_chain_params->GetConsensus(), sync_params, m_start,
                                                       m_start.nChainWork + 18 + GetBlockProof(HARDER_BITS))};
    ASSERT_TRUE(sync->ProcessNextHeaders(presynced, false).want_more);
    ASSERT_EQ(sync->CurrentPhase(), Phase::Redownload);
    EXPECT_EQ(Access::StoredCommitments(*sync), 10u);

    auto light{Chain(m_start_header, 12)};
    for (size_t i{0}; i < 9; ++i) light[i] = presynced[i];
    Relink(light, 9);
    GrindCommitment(*sync, light[9], Access::CommitmentBit(*sync, presynced[9]));
    Relink(light, 10);
    const auto result{sync->ProcessNextHeaders(light, true)};
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.ready_headers.empty());
    EXPECT_EQ(sync->CurrentPhase(), Phase::Finished);
    EXPECT_EQ(m_log.LinesWith("Initial headers sync aborted with peer=3: commitment overrun at height=11 (redownload phase)").size(), 1u);
}

TEST_F(HeadersSyncTest, EmptyMessageChangesNothing)
{
    const auto sync{Start({5, 10}, 100)};
    const auto headers{Chain(m_start_header, 10)};
    ASSERT_TRUE(sync->ProcessNextHeaders(headers, true).want_more);
    const auto result{sync->ProcessNextHeaders({}, true)};
    EXPECT_FALSE(result.ok || result.want_more);
    EXPECT_EQ(sync->CurrentPhase(), Phase::Presync);
    EXPECT_EQ(sync->PresyncHeight(), 10);
    EXPECT_TRUE(sync->ProcessNextHeaders(Chain(headers.back(), 1), true).ok);
}

TEST(HeadersWorkThresholdTest, TipLessADayOfWorkOrTheMinimum)
{
    // Each block adds 2 to the chain work (genesis included): the tip at height h has 2h + 2.
    test::BlockTree tree;
    CBlockIndex* tip{&tree.Add(nullptr, 1000, EASY_BITS)};
    std::vector<CBlockIndex*> at_height{tip};
    for (int h{1}; h <= 200; ++h) at_height.push_back(tip = &tree.Add(tip, 1000 + 60 * h, EASY_BITS));

    struct Case {
        const CBlockIndex* tip;
        uint64_t minimum;
        uint64_t want;
    };
    const Case cases[]{
        {nullptr, 0, 0},
        {nullptr, 77, 77},
        {at_height[100], 0, 0},      // 202 work, less than a day of blocks: nothing to subtract from
        {at_height[143], 0, 0},      // 288 work: exactly a day
        {at_height[144], 0, 2},
        {at_height[200], 0, 402 - 288},
        {at_height[200], 114, 114},
        {at_height[200], 115, 115},
        {at_height[200], 113, 114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip ? c.tip->nHeight : -1);
        EXPECT_EQ(HeadersWorkThreshold(c.tip, arith_uint256{c.minimum}), arith_uint256{c.want});
    }
}

} // namespace
