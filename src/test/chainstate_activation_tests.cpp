#include <chain.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <kernel/warning.h>
#include <test/util/block_storage.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;

/** One validation event as a listener saw it. */
struct Event {
    std::string name;
    int height;       //!< of the block or new tip; -1 for a checked block (which carries no entry)
    int fork_height;  //!< UpdatedBlockTip only; -1 without a fork point
    bool initial_download;
    uint256 hash;
    std::string reject_reason{};
    std::thread::id thread{};
};

/** Records every chain event in arrival order, with the thread it arrived on. */
class EventRecorder : public CValidationInterface
{
public:
    std::vector<Event> Events() const
    {
        const std::lock_guard lock{m_mutex};
        return m_events;
    }
    std::vector<Event> Named(const std::vector<std::string>& names) const
    {
        std::vector<Event> out;
        for (const Event& e : Events()) {
            if (std::ranges::find(names, e.name) != names.end()) out.push_back(e);
        }
        return out;
    }
    size_t Count(const std::string& name) const { return Named({name}).size(); }

protected:
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override
    {
        Record({"UpdatedBlockTip", new_tip->nHeight, fork ? fork->nHeight : -1, initial_download, new_tip->GetBlockHash()});
    }
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) override
    {
        Record({"ActiveTipChange", new_tip.nHeight, -1, initial_download, new_tip.GetBlockHash()});
    }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        EXPECT_EQ(block->GetHash(), index->GetBlockHash());
        Record({"BlockConnected", index->nHeight, -1, false, index->GetBlockHash()});
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        EXPECT_EQ(block->GetHash(), index->GetBlockHash());
        Record({"BlockDisconnected", index->nHeight, -1, false, index->GetBlockHash()});
    }
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
    {
        Record({"BlockChecked", -1, -1, false, block->GetHash(), state.RejectReason()});
    }

private:
    void Record(Event event)
    {
        event.thread = std::this_thread::get_id();
        const std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
    }

    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

/** Registers a recorder on the harness's signals for its lifetime; it hears nothing queued before. */
struct Listening {
    explicit Listening(ChainHarness& harness) : m_harness{harness}
    {
        Sync();
        m_harness.signals->RegisterSharedValidationInterface(recorder);
    }
    ~Listening() { m_harness.signals->UnregisterSharedValidationInterface(recorder); }
    /** Waits until every queued event has arrived. */
    void Sync() { m_harness.signals->SyncWithValidationInterfaceQueue(); }

    ChainHarness& m_harness;
    std::shared_ptr<EventRecorder> recorder{std::make_shared<EventRecorder>()};
};

CBlockIndex& Entry(ChainHarness& harness, const CBlock& block)
{
    LOCK(::cs_main);
    return *Assert(harness.chainman->m_blockman.LookupBlockIndex(block.GetHash()));
}

/** Writes the coins down and returns the statistics of the coins database. */
kernel::CCoinsStats UtxoStats(ChainHarness& harness)
{
    Chainstate& chainstate{harness.chainstate()};
    chainstate.ForceFlushStateToDisk();
    const CCoinsViewDB* const db{WITH_LOCK(::cs_main, return &chainstate.CoinsDB())};
    return *Assert(kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, *db, harness.chainman->m_blockman));
}

TEST(ActivationTest, TwoHundredBlocksAnnounceEveryTipInOrder)
{
    // The latch can clear only at height 100: chain work there is 2 * 101.
    ChainHarness harness{{.configure = [](ChainstateManager::Options& opts) { opts.minimum_chain_work = arith_uint256{2 * 101}; }}};
    ASSERT_TRUE(harness.chainman->IsInitialBlockDownload());
    harness.notifications.block_tips.clear();
    Listening listening{harness};
    test::LogCapture log;
    const std::thread::id producer{std::this_thread::get_id()};

    harness.MineCoinbases(200);
    listening.Sync();

    {
        LOCK(::cs_main);
        const CChain& chain{harness.chainstate().m_chain};
        ASSERT_EQ(chain.Height(), 200);
        EXPECT_EQ(chain.Tip()->m_chain_tx_count, 201u);
        for (int h{1}; h <= 200; ++h) EXPECT_EQ(chain[h]->nBits, 0x207fffffu) << h;
    }
    const kernel::CCoinsStats stats{UtxoStats(harness)};
    EXPECT_EQ(stats.nTransactionOutputs, 200u);
    EXPECT_EQ(stats.total_amount, CAmount{87'250'000'000'000});

    // Queued: BlockConnected(h), UpdatedBlockTip(h) for h = 1..200, all on the scheduler's thread.
    const std::vector<Event> queued{listening.recorder->Named({"BlockConnected", "UpdatedBlockTip", "BlockDisconnected"})};
    ASSERT_EQ(queued.size(), 400u);
    for (int h{1}; h <= 200; ++h) {
        const Event& connected{queued[2 * (h - 1)]};
        const Event& tip{queued[2 * (h - 1) + 1]};
        EXPECT_EQ(connected.name, "BlockConnected");
        EXPECT_EQ(connected.height, h);
        EXPECT_EQ(tip.name, "UpdatedBlockTip");
        EXPECT_EQ(tip.height, h);
        EXPECT_EQ(tip.fork_height, h - 1);
        EXPECT_EQ(tip.initial_download, h < 100) << h;
        EXPECT_NE(connected.thread, producer);
        EXPECT_EQ(connected.thread, queued[0].thread);
        EXPECT_EQ(tip.thread, queued[0].thread);
    }

    // Synchronous, on the producer's thread: BlockChecked then ActiveTipChange, once per block.
    const std::vector<Event> direct{listening.recorder->Named({"BlockChecked", "ActiveTipChange"})};
    ASSERT_EQ(direct.size(), 400u);
    for (int h{1}; h <= 200; ++h) {
        const Event& checked{direct[2 * (h - 1)]};
        const Event& active{direct[2 * (h - 1) + 1]};
        EXPECT_EQ(checked.name, "BlockChecked");
        EXPECT_EQ(checked.reject_reason, "");
        EXPECT_EQ(checked.hash, active.hash);
        EXPECT_EQ(active.name, "ActiveTipChange");
        EXPECT_EQ(active.height, h);
        EXPECT_EQ(checked.thread, producer);
        EXPECT_EQ(active.thread, producer);
    }

    const auto& tips{harness.notifications.block_tips};
    ASSERT_EQ(tips.size(), 200u);
    for (int h{1}; h <= 200; ++h) {
        EXPECT_EQ(tips[h - 1].tip->nHeight, h);
        EXPECT_EQ(tips[h - 1].state, h < 100 ? SynchronizationState::SYNC_INITIAL_DOWNLOAD : SynchronizationState::SYNC_COMPLETE) << h;
    }
    EXPECT_EQ(log.LinesWith("Leaving InitialBlockDownload (latching to false)").size(), 1u);
}

TEST(ActivationTest, NothingToDoAnnouncesNothing)
{
    ChainHarness harness;
    harness.MineCoinbases(2);
    const CBlock tip{harness.Mine()};
    harness.notifications.block_tips.clear();
    Listening listening{harness};
    BlockValidationState state;
    EXPECT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
    // The tip's own block given again changes nothing either.
    EXPECT_TRUE(harness.Connect(tip).IsValid());
    EXPECT_TRUE(harness.chainstate().ActivateBestChain(state, std::make_shared<const CBlock>(tip)));
    listening.Sync();
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(listening.recorder->Events().empty());
    EXPECT_TRUE(harness.notifications.block_tips.empty());
}

TEST(ActivationTest, ReorganisationToAHeavierBranchIsOneStep)
{
    ChainHarness harness;
    const std::vector<CBlock> chain_a{harness.MineCoinbases(200)};
    const CBlock tip_a{chain_a.back()};
    Listening listening{harness};

    // Branch B from 190: 191'..200' only tie with A, whose blocks arrived first.
    std::vector<CBlock> branch;
    const CBlockIndex* parent{&Entry(harness, chain_a[189])};
    for (int h{191}; h <= 200; ++h) {
        branch.push_back(harness.MakeBlock({}, {}, parent));
        ASSERT_TRUE(harness.Connect(branch.back()).IsValid());
        EXPECT_EQ(harness.Tip().GetBlockHash(), tip_a.GetHash());
        parent = &Entry(harness, branch.back());
    }
    branch.push_back(harness.MakeBlock({}, {}, parent));
    listening.Sync();
    EXPECT_TRUE(listening.recorder->Events().empty());
    harness.notifications.block_tips.clear();

    ASSERT_TRUE(harness.Connect(branch.back()).IsValid());
    listening.Sync();
    EXPECT_EQ(harness.Tip().GetBlockHash(), branch.back().GetHash());
    const EventRecorder& events{*listening.recorder};
    EXPECT_EQ(events.Count("BlockDisconnected"), 10u);
    EXPECT_EQ(events.Count("BlockChecked"), 11u);
    EXPECT_EQ(events.Count("BlockConnected"), 11u);
    EXPECT_EQ(events.Count("ActiveTipChange"), 1u);
    const std::vector<Event> tips{events.Named({"UpdatedBlockTip"})};
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].height, 201);
    EXPECT_EQ(tips[0].fork_height, 190);
    ASSERT_EQ(harness.notifications.block_tips.size(), 1u);
    EXPECT_EQ(harness.notifications.block_tips[0].tip->nHeight, 201);

    // Disconnected from the top down before anything connected, then connected from the fork up;
    // every connection announced after its block was checked.
    const std::vector<Event> queued{events.Named({"BlockDisconnected", "BlockConnected"})};
    for (int i{0}; i < 10; ++i) EXPECT_EQ(queued[i].height, 200 - i);
    for (int i{0}; i < 11; ++i) {
        EXPECT_EQ(queued[10 + i].height, 191 + i);
        EXPECT_EQ(queued[10 + i].hash, branch[i].GetHash());
    }
    // A's blocks stay valid, only no longer the tip's chain.
    EXPECT_EQ(WITH_LOCK(::cs_main, return Entry(harness, tip_a).nStatus & BLOCK_FAILED_VALID), 0u);

    // The coins equal those of a node that only ever saw B.
    const kernel::CCoinsStats reorged{UtxoStats(harness)};
    const int64_t now{GetTimeSeconds()};
    ChainHarness only_b;
    SetMockTime(now);
    for (int h{1}; h <= 190; ++h) ASSERT_TRUE(only_b.Connect(chain_a[h - 1]).IsValid());
    for (const CBlock& block : branch) ASSERT_TRUE(only_b.Connect(block).IsValid());
    const kernel::CCoinsStats fresh{UtxoStats(only_b)};
    EXPECT_EQ(reorged.hashBlock, fresh.hashBlock);
    EXPECT_EQ(reorged.hashSerialized, fresh.hashSerialized);
    EXPECT_EQ(reorged.nTransactionOutputs, fresh.nTransactionOutputs);
}

TEST(ActivationTest, DeepReorganisationSpansSeveralBatches)
{
    // 40 blocks replaced by 41 from the genesis block: two batches of ancestors, one step.
    ChainHarness harness;
    harness.MineCoinbases(40);
    Listening listening{harness};
    const CBlockIndex* parent{WITH_LOCK(::cs_main, return harness.chainstate().m_chain.Genesis())};
    std::vector<CBlock> branch;
    for (int h{1}; h <= 41; ++h) {
        branch.push_back(harness.MakeBlock({}, {}, parent));
        ASSERT_TRUE(harness.Store(branch.back()).IsValid());
        parent = &Entry(harness, branch.back());
    }
    BlockValidationState state;
    EXPECT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
    listening.Sync();
    EXPECT_EQ(harness.Tip().GetBlockHash(), branch.back().GetHash());
    const EventRecorder& events{*listening.recorder};
    EXPECT_EQ(events.Count("BlockDisconnected"), 40u);
    const std::vector<Event> connected{events.Named({"BlockConnected"})};
    ASSERT_EQ(connected.size(), 41u);
    for (int h{1}; h <= 41; ++h) EXPECT_EQ(connected[h - 1].hash, branch[h - 1].GetHash());
    const std::vector<Event> tips{events.Named({"UpdatedBlockTip"})};
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0].fork_height, 0);
}

TEST(ActivationTest, CandidateAboveMissingDataWaitsForIt)
{
    ChainHarness harness;
    const std::vector<CBlock> chain{harness.MineCoinbases(5)};
    // A heavier branch from height 2 whose block at height 4 lost its data, as pruning does.
    std::vector<CBlock> branch;
    const CBlockIndex* parent{&Entry(harness, chain[1])};
    for (int h{3}; h <= 6; ++h) {
        branch.push_back(harness.MakeBlock({}, {}, parent));
        ASSERT_TRUE(harness.Store(branch.back()).IsValid());
        parent = &Entry(harness, branch.back());
    }
    CBlockIndex& lost{Entry(harness, branch[1])};
    CBlockIndex& above{Entry(harness, branch[2])};
    CBlockIndex& top{Entry(harness, branch[3])};
    {
        LOCK(::cs_main);
        lost.nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
        harness.chainman->m_blockman.m_have_pruned = true;
    }

    BlockValidationState state;
    EXPECT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
    EXPECT_EQ(harness.Tip().GetBlockHash(), chain.back().GetHash());
    {
        LOCK(::cs_main);
        // Dropped from the candidates, and back among the blocks waiting for their parent's data.
        const auto& candidates{harness.chainstate().setBlockIndexCandidates};
        EXPECT_FALSE(candidates.contains(&top));
        EXPECT_FALSE(candidates.contains(&above));
        EXPECT_FALSE(candidates.contains(&lost));
        const auto& unlinked{harness.chainman->m_blockman.m_blocks_unlinked};
        const auto waiting{[&](CBlockIndex* parent_entry, CBlockIndex* child) {
            AssertLockHeld(::cs_main);
            const auto [first, last]{unlinked.equal_range(parent_entry)};
            return std::count_if(first, last, [&](const auto& item) { return item.second == child; });
        }};
        EXPECT_EQ(waiting(&lost, &above), 1);
        EXPECT_EQ(waiting(&above, &top), 1);
        EXPECT_FALSE(lost.nStatus & BLOCK_FAILED_VALID);
        EXPECT_EQ(harness.chainman->m_most_work_invalid, nullptr);
    }

    // The data arrives again: the branch is complete and wins.
    ASSERT_TRUE(harness.Connect(branch[1]).IsValid());
    EXPECT_EQ(harness.Tip().GetBlockHash(), branch.back().GetHash());
    EXPECT_TRUE(WITH_LOCK(::cs_main, return harness.chainman->m_blockman.m_blocks_unlinked.empty()));
}

TEST(ActivationTest, InvalidBlockInsideAHeavierBranch)
{
    // Chain A to 20; branch B from 10 with the block at `invalid_height` overpaying its coinbase.
    struct Row {
        std::string name;
        int invalid_height;
        int branch_top;
        /** The tip after activation: on A at 20, or on B just below the invalid block. */
        bool tip_on_branch;
        bool fork_warning;
    };
    const Row rows[]{
        {"invalid chain exactly 6 blocks of work ahead", 13, 26, false, false},
        {"invalid chain 7 blocks of work ahead", 13, 27, false, true},
        {"valid part of the branch heavier than A", 23, 25, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChainHarness harness;
        const std::vector<CBlock> chain_a{harness.MineCoinbases(20)};
        Listening listening{harness};
        std::vector<CBlock> branch;
        const CBlockIndex* parent{&Entry(harness, chain_a[9])};
        for (int h{11}; h <= row.branch_top; ++h) {
            const std::function<void(CMutableTransaction&)> overpay{[](CMutableTransaction& coinbase) { coinbase.vout[0].nValue += 1; }};
            branch.push_back(harness.MakeBlock({}, h == row.invalid_height ? overpay : nullptr, parent));
            ASSERT_TRUE(harness.Store(branch.back()).IsValid());
            parent = &Entry(harness, branch.back());
        }

        BlockValidationState state;
        EXPECT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        listening.Sync();

        const CBlock& expected_tip{row.tip_on_branch ? branch[row.invalid_height - 12] : chain_a.back()};
        EXPECT_EQ(harness.Tip().GetBlockHash(), expected_tip.GetHash());
        CBlockIndex& invalid{Entry(harness, branch[row.invalid_height - 11])};
        const CBlockIndex& branch_tip{Entry(harness, branch.back())};
        {
            LOCK(::cs_main);
            EXPECT_TRUE(invalid.nStatus & BLOCK_FAILED_VALID);
            EXPECT_TRUE(branch_tip.nStatus & BLOCK_FAILED_VALID);
            EXPECT_EQ(harness.chainman->m_most_work_invalid, &branch_tip);
            EXPECT_FALSE(harness.chainstate().setBlockIndexCandidates.contains(&invalid));
        }
        const std::vector<Event> checked{listening.recorder->Named({"BlockChecked"})};
        EXPECT_EQ(std::ranges::count(checked, std::string{"bad-cb-amount"}, &Event::reject_reason), 1);
        EXPECT_EQ(harness.notifications.warnings.contains(kernel::KernelWarning::INVALID_CHAIN_AHEAD), row.fork_warning);
    }
}

TEST(ActivationTest, InterruptedTipNotificationEndsTheCall)
{
    ChainHarness harness;
    harness.MineCoinbases(1);
    Listening listening{harness};
    harness.notifications.interrupt_block_tip = true;
    const CBlock block{harness.MakeBlock()};
    ASSERT_TRUE(harness.Store(block).IsValid());
    BlockValidationState state;
    EXPECT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
    listening.Sync();
    // The tip moved and was announced, but the direct tip change was not sent.
    EXPECT_EQ(harness.Tip().GetBlockHash(), block.GetHash());
    EXPECT_EQ(listening.recorder->Count("UpdatedBlockTip"), 1u);
    EXPECT_EQ(listening.recorder->Count("ActiveTipChange"), 0u);
}

TEST(ActivationTest, ChainstatesOutOfOperationAreRefusedOrSkipped)
{
    ChainHarness harness;
    harness.MineCoinbases(1);
    const CBlock block{harness.MakeBlock()};
    ASSERT_TRUE(harness.Store(block).IsValid());
    Chainstate& chainstate{harness.chainstate()};
    WITH_LOCK(::cs_main, chainstate.m_target_utxohash = uint256{*uint256::FromHex(std::string(64, '1'))});
    {
        test::LogCapture log;
        BlockValidationState state;
        EXPECT_FALSE(chainstate.ActivateBestChain(state, nullptr));
        EXPECT_EQ(log.LinesWith("m_target_utxohash is set - this chainstate should not be in operation.").size(), 1u);
    }
    EXPECT_TRUE(harness.chainman->ActivateAllBestChains());
    EXPECT_EQ(harness.Tip().nHeight, 1);

    WITH_LOCK(::cs_main, chainstate.m_target_utxohash.reset());
    EXPECT_TRUE(harness.chainman->ActivateAllBestChains());
    EXPECT_EQ(harness.Tip().GetBlockHash(), block.GetHash());
}

TEST(ActivationTest, FailedDisconnectIsAFatalError)
{
    ChainHarness harness;
    const std::vector<CBlock> chain_a{harness.MineCoinbases(3)};
    harness.chainstate().ForceFlushStateToDisk();
    // The undo data of the tip is lost.
    for (const auto& file : std::filesystem::directory_iterator{harness.tmp.path() / "blocks"}) {
        if (file.path().filename().string().starts_with("rev")) std::filesystem::resize_file(file.path(), 0);
    }
    const CBlockIndex* parent{&Entry(harness, chain_a[1])};
    for (int i{0}; i < 2; ++i) {
        const CBlock block{harness.MakeBlock({}, {}, parent)};
        ASSERT_TRUE(harness.Store(block).IsValid());
        parent = &Entry(harness, block);
    }
    BlockValidationState state;
    EXPECT_FALSE(harness.chainstate().ActivateBestChain(state, nullptr));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(harness.notifications.fatal_errors, std::vector<std::string>{"Failed to disconnect block."});
    EXPECT_EQ(harness.Tip().GetBlockHash(), chain_a.back().GetHash());
}

} // namespace
