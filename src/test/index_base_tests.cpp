// The index framework on the chain harness, through an index that records
// what the framework asks of it: catch-up, resumption, rewinds off stale
// branches, interruption, commits against the chainstate's flushes, the
// handover to block notifications, and its start-up errors.
#include <chain.h>
#include <index/base.h>
#include <interfaces/chain.h>
#include <kernel/chainstate_role.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/context.h>
#include <node/ui_signals.h>
#include <sync.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A hash no block or transaction of the tests has. */
uint256 OtherHash() { return *uint256::FromHex(std::string(63, '0') + "1"); }

/** One call the framework made: an append, a removal or a commit, with the block it concerned. */
struct Event {
    char kind; // 'a' append, 'r' remove, 'c' commit (of the best block at that moment)
    int height;
    friend bool operator==(const Event&, const Event&) = default;
};

std::ostream& operator<<(std::ostream& os, const Event& event) { return os << event.kind << event.height; }

class RecordingIndex final : public BaseIndex
{
public:
    RecordingIndex(std::unique_ptr<interfaces::Chain> chain, BaseIndex::DB& db, std::string name = "recidx")
        : BaseIndex{std::move(chain), std::move(name), "recidx"}, m_db{db}
    {
    }
    ~RecordingIndex() override
    {
        InterruptSync();
        StopSync();
        // Unregistered, but an event may still be running on it.
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }

    std::vector<Event> Events() const
    {
        const std::lock_guard lock{m_mutex};
        return m_events;
    }
    /** The blocks the index holds now: appended and not removed since. */
    std::set<uint256> Held() const
    {
        const std::lock_guard lock{m_mutex};
        return m_held;
    }
    void Clear()
    {
        const std::lock_guard lock{m_mutex};
        m_events.clear();
    }

    /** Runs inside each append, on the thread that appends. */
    std::function<void(const interfaces::BlockInfo&)> on_append;

    using BaseIndex::BlockConnected;
    using BaseIndex::ChainStateFlushed;

protected:
    bool AllowPrune() const override { return false; }
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        EXPECT_NE(block.data, nullptr);
        {
            const std::lock_guard lock{m_mutex};
            m_events.push_back({'a', block.height});
            EXPECT_TRUE(m_held.insert(block.hash).second) << "appended twice: " << block.height;
        }
        if (on_append) on_append(block);
        return true;
    }
    bool CustomRemove(const interfaces::BlockInfo& block) override
    {
        const std::lock_guard lock{m_mutex};
        m_events.push_back({'r', block.height});
        // A restarted index removes blocks an earlier one appended.
        m_held.erase(block.hash);
        return true;
    }
    bool CustomCommit(CDBBatch&) override
    {
        const std::lock_guard lock{m_mutex};
        m_events.push_back({'c', Summarize().best_block_height});
        return true;
    }
    DB& IndexDB() const override { return m_db; }

private:
    BaseIndex::DB& m_db;
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::set<uint256> m_held;
};

/** Waits up to 30 s for `done`. */
bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

class IndexBaseTest : public ::testing::Test
{
public:
    IndexBaseTest()
    {
        m_log.logger().EnableCategory(BCLog::COINDB);
        Reset();
    }
    ~IndexBaseTest() override
    {
        m_box.disconnect();
        m_db.reset();
    }

    /** A fresh node and index database. */
    void Reset()
    {
        m_db.reset();
        m_node.reset();
        m_node.emplace();
        m_db.emplace(m_node->IndexesDir() / "recidx", 1 << 20);
    }
    std::unique_ptr<RecordingIndex> NewIndex(std::string name = "recidx")
    {
        return std::make_unique<RecordingIndex>(m_node->MakeChain(), *m_db, std::move(name));
    }
    /**
     * Initialises and starts `index`, then waits for the end of its catch-up. Events queued
     * before are delivered first: the index would otherwise receive notifications of blocks it
     * has already caught up with and, once synced, index them again.
     */
    void SyncUp(RecordingIndex& index)
    {
        m_node->SyncQueue();
        ASSERT_TRUE(index.Initialize());
        m_log.Clear();
        ASSERT_TRUE(index.StartBackgroundSync());
        ASSERT_TRUE(WaitFor([&] { return !m_log.LinesWith(index.IndexName() + " is enabled").empty(); }));
    }
    test::ChainHarness& Harness() { return m_node->harness; }
    const CBlockIndex* Entry(int height) { return WITH_LOCK(::cs_main, return Harness().chainstate().m_chain[height]); }
    CBlockLocator StoredLocator() const { return m_db->ReadIndexLocator(); }
    /** A branch of `length` blocks on the block at `fork_height`; returns its last block. */
    const CBlockIndex* MineBranch(int fork_height, int length)
    {
        const CBlockIndex* parent{Entry(fork_height)};
        for (int i{0}; i < length; ++i) parent = m_node->Lookup(m_node->MineOn(parent).GetHash());
        return parent;
    }

    test::LogCapture m_log;
    std::optional<test::IndexNode> m_node;
    std::optional<BaseIndex::DB> m_db;
    std::vector<std::string> m_errors;
    qtasignals::connection m_box{g_ui_signals.ThreadSafeMessageBox.connect(
        [this](const bilingual_str& message, uint32_t) { m_errors.push_back(message.original); })};
};

TEST_F(IndexBaseTest, CatchUpScenarios)
{
    struct Case {
        std::string name;
        /** Builds the chain and the stored state; runs before the index under test is made. */
        std::function<void(IndexBaseTest&)> setup;
        std::vector<Event> events; // of the index under test, commits left out
        std::string enabled_line;
    };
    const auto sync_previous{[](IndexBaseTest& t) {
        const auto previous{t.NewIndex()};
        t.m_node->Flush();
        t.SyncUp(*previous);
        t.m_node->Flush();
        t.m_node->SyncQueue();
    }};
    const std::vector<Case> cases{
        {"a new index at height 0 indexes the genesis block", [](IndexBaseTest&) {}, {{'a', 0}}, "recidx is enabled at height 0"},
        {"a new index walks the chain from genesis",
         [](IndexBaseTest& t) { t.Harness().MineCoinbases(4); },
         {{'a', 0}, {'a', 1}, {'a', 2}, {'a', 3}, {'a', 4}},
         "recidx is enabled at height 4"},
        {"a restart resumes after the committed block",
         [&](IndexBaseTest& t) {
             t.Harness().MineCoinbases(3);
             sync_previous(t);
             t.Harness().MineCoinbases(2);
         },
         {{'a', 4}, {'a', 5}},
         "recidx is enabled at height 5"},
        {"a stored block on a stale branch is rewound from the top before the new branch is indexed",
         [&](IndexBaseTest& t) {
             t.Harness().MineCoinbases(5);
             sync_previous(t);
             t.MineBranch(3, 3);
         },
         {{'r', 5}, {'r', 4}, {'a', 4}, {'a', 5}, {'a', 6}},
         "recidx is enabled at height 6"},
        {"an index already at the tip only reports that it is enabled",
         [&](IndexBaseTest& t) {
             t.Harness().MineCoinbases(2);
             sync_previous(t);
         },
         {},
         "recidx is enabled at height 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexBaseTest& t{*this};
        Reset();
        c.setup(t);
        const auto index{t.NewIndex()};
        t.SyncUp(*index);
        std::vector<Event> events{index->Events()};
        std::erase_if(events, [](const Event& e) { return e.kind == 'c'; });
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(t.m_log.LinesWith(" is enabled"), std::vector<std::string>{c.enabled_line + "\n"});
        EXPECT_TRUE(index->Summarize().synced);
        EXPECT_EQ(index->Summarize().best_block_height, t.Harness().Tip().nHeight);
        EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
    }
}

TEST_F(IndexBaseTest, UnknownStoredBlockRefusesToStart)
{
    CDBBatch batch{*m_db};
    m_db->WriteIndexLocator(batch, CBlockLocator{{OtherHash()}});
    m_db->WriteBatch(batch);
    const auto index{NewIndex("txindex")};
    EXPECT_FALSE(index->Initialize());
    EXPECT_EQ(m_errors, std::vector<std::string>{"best block of txindex not found. Please rebuild the index."});
    EXPECT_FALSE(index->Summarize().synced);
    try {
        index->StartBackgroundSync();
        ADD_FAILURE() << "started";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Error: Cannot start a non-initialized index");
    }
}

TEST_F(IndexBaseTest, StartingBeforeInitializationThrows)
{
    const auto index{NewIndex()};
    EXPECT_THROW(index->StartBackgroundSync(), std::logic_error);
}

TEST_F(IndexBaseTest, InterruptedSyncCommitsAndStopsWithoutEnabledLine)
{
    Harness().MineCoinbases(3);
    m_node->Flush();
    const auto index{NewIndex()};
    ASSERT_TRUE(index->Initialize());
    index->InterruptSync();
    ASSERT_TRUE(index->StartBackgroundSync());
    index->StopSync();
    EXPECT_EQ(m_log.LinesWith("recidx: m_interrupt set; exiting ThreadSync").size(), 1U);
    EXPECT_TRUE(m_log.LinesWith(" is enabled").empty());
    EXPECT_FALSE(index->Summarize().synced);
    EXPECT_TRUE(index->Events().empty());
    // Without a best block there is nothing to commit.
    EXPECT_EQ(m_log.LinesWith("Failed to commit latest recidx state").size(), 1U);

    // Initialization resets the interrupt: the index restarts and catches up.
    ASSERT_TRUE(index->Initialize());
    m_log.Clear();
    ASSERT_TRUE(index->StartBackgroundSync());
    ASSERT_TRUE(WaitFor([&] { return !m_log.LinesWith("recidx is enabled at height 3").empty(); }));
}

TEST_F(IndexBaseTest, SummaryWithoutBestBlockNamesGenesis)
{
    Harness().MineCoinbases(2);
    const auto index{NewIndex()};
    ASSERT_TRUE(index->Initialize());
    const IndexStatusSummary summary{index->Summarize()};
    EXPECT_EQ(summary.name, "recidx");
    EXPECT_FALSE(summary.synced);
    EXPECT_EQ(summary.best_block_height, 0);
    EXPECT_EQ(summary.best_block_hash, Harness().params->GenesisBlock().GetHash());
}

TEST_F(IndexBaseTest, CommitsNeverRunAheadOfTheChainstate)
{
    // The chainstate of a fresh node has never been written: nothing may be committed.
    const auto index{NewIndex()};
    SyncUp(*index);
    EXPECT_EQ(m_log.LinesWith("Skipping commit, index is ahead of flushed chainstate (index height 0, last flush at height -1)").size(), 1U);
    EXPECT_TRUE(StoredLocator().IsNull());

    // Test-placed flushes while the index follows new blocks: the stored block is always the last
    // flushed block or one of its ancestors.
    for (int round{0}; round < 12; ++round) {
        Harness().MineCoinbases(1 + round % 3);
        if (round % 4 == 3) MineBranch(Harness().Tip().nHeight - 1, 2);
        if (round % 2 == 0) {
            m_node->Flush();
            m_node->SyncQueue();
        }
        const CBlockLocator stored{StoredLocator()};
        if (stored.IsNull()) continue;
        LOCK(::cs_main);
        const CBlockIndex* const flushed{Harness().chainstate().m_last_flushed_block};
        const CBlockIndex* const committed{Harness().chainman->m_blockman.LookupBlockIndex(stored.m_hashes.front())};
        ASSERT_NE(flushed, nullptr);
        ASSERT_NE(committed, nullptr);
        EXPECT_EQ(flushed->GetAncestor(committed->nHeight), committed) << "round " << round;
    }
    m_node->Flush();
    m_node->SyncQueue();
    EXPECT_EQ(StoredLocator().m_hashes.front(), Harness().Tip().GetBlockHash());
}

TEST_F(IndexBaseTest, CatchUpCommitsOncePerThirtySecondsAndAtTheTip)
{
    Harness().MineCoinbases(10);
    m_node->Flush();
    const auto index{NewIndex()};
    // Every block takes ten seconds of the node clock.
    index->on_append = [](const interfaces::BlockInfo&) { SetMockTime(CurrentMockTime() + 10); };
    SyncUp(*index);
    std::vector<Event> commits{index->Events()};
    std::erase_if(commits, [](const Event& e) { return e.kind != 'c'; });
    EXPECT_EQ(commits, (std::vector<Event>{{'c', 2}, {'c', 5}, {'c', 8}, {'c', 10}}));
    EXPECT_EQ(m_log.LinesWith("Syncing recidx with block chain from height").size(), 3U);
    EXPECT_EQ(m_log.LinesWith("Syncing recidx with block chain from height 2\n").size(), 1U);
}

TEST_F(IndexBaseTest, FollowsNotificationsThroughReorganisations)
{
    Harness().MineCoinbases(4);
    const auto index{NewIndex()};
    SyncUp(*index);
    index->Clear();
    Harness().MineCoinbases(2);
    MineBranch(4, 3);
    m_node->SyncQueue();
    EXPECT_EQ(index->Events(), (std::vector<Event>{{'a', 5}, {'a', 6}, {'r', 6}, {'r', 5}, {'a', 5}, {'a', 6}, {'a', 7}}));
    EXPECT_EQ(index->Summarize().best_block_height, 7);
    EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
}

TEST_F(IndexBaseTest, NotificationsOutsideItsWatchChangeNothing)
{
    Harness().MineCoinbases(3);
    const auto index{NewIndex()};
    const CBlockIndex* const tip{&Harness().Tip()};
    const auto block{std::make_shared<const CBlock>()};
    // Not yet synced: ignored.
    index->BlockConnected(kernel::ChainstateRole{}, block, tip);
    SyncUp(*index);
    index->Clear();
    Harness().MineCoinbases(1);
    m_node->SyncQueue();
    index->Clear();
    // From a chainstate whose blocks are assumed valid: ignored.
    const kernel::ChainstateRole assumed{.fully_validated = false};
    index->BlockConnected(assumed, block, tip);
    index->ChainStateFlushed(assumed, CBlockLocator{{tip->GetBlockHash()}});
    // A block that does not connect to the index's chain: dropped with a warning.
    const CBlockIndex* const foreign{MineBranch(1, 2)};
    index->BlockConnected(kernel::ChainstateRole{}, block, foreign);
    EXPECT_TRUE(index->Events().empty());
    EXPECT_EQ(m_log.LinesWith("does not connect to an ancestor of known best chain").size(), 1U);
    EXPECT_EQ(m_node->shutdown_requests, 0);
}

TEST_F(IndexBaseTest, FlushOfAnUnknownOrForeignBlock)
{
    Harness().MineCoinbases(3);
    const auto index{NewIndex()};
    SyncUp(*index);
    index->ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{{OtherHash()}});
    EXPECT_EQ(m_node->shutdown_requests, 1);
    EXPECT_EQ(m_node->node.exit_status, 1);

    const CBlockIndex* const stale{MineBranch(1, 1)};
    m_log.Clear();
    index->ChainStateFlushed(kernel::ChainstateRole{}, GetLocator(stale));
    EXPECT_EQ(m_log.LinesWith("not on known best chain").size(), 1U);
}

TEST_F(IndexBaseTest, WaitingReturnsAtOnceWhileCatchingUp)
{
    Harness().MineCoinbases(3);
    const auto index{NewIndex()};
    std::mutex mutex;
    std::condition_variable cv;
    bool inside{false};
    bool release{false};
    index->on_append = [&](const interfaces::BlockInfo& block) {
        if (block.height != 2) return;
        std::unique_lock lock{mutex};
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    ASSERT_TRUE(index->Initialize());
    ASSERT_TRUE(index->StartBackgroundSync());
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return inside; });
    }
    EXPECT_FALSE(index->BlockUntilSyncedToCurrentChain());
    {
        const std::lock_guard lock{mutex};
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return index->Summarize().synced; }));
}

TEST_F(IndexBaseTest, BlocksMinedDuringTheHandoverAreAllIndexed)
{
    Harness().MineCoinbases(20);
    for (int run{0}; run < 3; ++run) {
        SCOPED_TRACE(run);
        BaseIndex::DB db{m_node->IndexesDir() / ("run" + std::to_string(run)), 1 << 20, /*memory_only=*/true};
        const auto own{std::make_unique<RecordingIndex>(m_node->MakeChain(), db, "handover")};
        ASSERT_TRUE(own->Initialize());
        ASSERT_TRUE(own->StartBackgroundSync());
        // Mining races the sync thread's catch-up and its switch to notifications.
        for (int i{0}; i < 8; ++i) {
            Harness().MineCoinbases(1);
            if (i % 3 == 1) MineBranch(Harness().Tip().nHeight - 1, 2);
        }
        ASSERT_TRUE(WaitFor([&] { return own->Summarize().synced; }));
        EXPECT_TRUE(own->BlockUntilSyncedToCurrentChain());
        // A notification queued before the handover may still rewind and re-append blocks.
        m_node->SyncQueue();
        std::set<uint256> active;
        {
            LOCK(::cs_main);
            const CChain& chain{Harness().chainstate().m_chain};
            for (int h{0}; h <= chain.Height(); ++h) active.insert(chain[h]->GetBlockHash());
        }
        EXPECT_EQ(own->Held(), active);
        EXPECT_EQ(own->Summarize().best_block_hash, Harness().Tip().GetBlockHash());
    }
}

TEST(IndexEmptyChainTest, FollowsFromTheGenesisNotification)
{
    std::vector<std::string> shown;
    qtasignals::connection box{g_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, uint32_t) { shown.push_back(message.original); })};
    test::IndexNode node{test::ChainHarnessOptions{.create_chainstate = false}};
    {
        LOCK(::cs_main);
        Chainstate& chainstate{node.harness.chainman->CreateInitialChainstate(nullptr)};
        chainstate.OpenCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.OpenCoinsCache(1 << 20);
    }
    BaseIndex::DB db{node.IndexesDir() / "empty", 1 << 20, /*memory_only=*/true};
    RecordingIndex index{node.MakeChain(), db};
    ASSERT_TRUE(index.Initialize());
    // Nothing to catch up with: synced at once, with no best block.
    EXPECT_TRUE(index.Summarize().synced);
    EXPECT_EQ(index.Summarize().best_block_hash, uint256{});

    const auto genesis{std::make_shared<const CBlock>(node.harness.params->GenesisBlock())};
    CBlockIndex later;
    later.nHeight = 3;
    index.BlockConnected(kernel::ChainstateRole{}, genesis, &later);
    EXPECT_EQ(node.shutdown_requests, 1);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_TRUE(shown[0].ends_with(": First block connected is not the genesis block (height=3)")) << shown[0];
    EXPECT_TRUE(index.Events().empty());

    const uint256 genesis_hash{genesis->GetHash()};
    CBlockIndex first{genesis->GetBlockHeader()};
    first.phashBlock = &genesis_hash;
    first.nHeight = 0;
    index.BlockConnected(kernel::ChainstateRole{}, genesis, &first);
    EXPECT_EQ(index.Events(), (std::vector<Event>{{'a', 0}}));
    EXPECT_EQ(index.Summarize().best_block_hash, genesis_hash);
    box.disconnect();
}

} // namespace
