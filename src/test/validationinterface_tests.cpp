#include <chain.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <sync.h>
#include <test/util/block_tree.h>
#include <test/util/check_failure.h>
#include <test/util/log_capture.h>
#include <util/task_runner.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Records every event it receives, with the receiving thread; may run a hook inside an operation. */
class Recorder : public CValidationInterface
{
public:
    explicit Recorder(std::string name) : m_name{std::move(name)} {}
    ~Recorder() override
    {
        if (m_on_destroy) m_on_destroy();
    }

    struct Event {
        std::string text;
        std::thread::id thread;
    };

    std::vector<Event> Events() const
    {
        const std::lock_guard lock{m_mutex};
        return m_events;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Event& e : Events()) texts.push_back(e.text);
        return texts;
    }

    /** Runs inside the listener's UpdatedBlockTip, after the event is recorded. */
    std::function<void()> m_on_tip;
    /** Runs inside BlockConnected before anything is recorded. */
    std::function<void()> m_on_connected;
    std::function<void()> m_on_destroy;

protected:
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex*, bool) override
    {
        Record("tip " + std::to_string(new_tip->nHeight));
        if (m_on_tip) m_on_tip();
    }
    void ActiveTipChange(const CBlockIndex& new_tip, bool) override { Record("active " + std::to_string(new_tip.nHeight)); }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        if (m_on_connected) m_on_connected();
        Record("connected " + std::to_string(index->nHeight));
    }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState& state) override { Record("checked " + state.ToString()); }
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override { Record("pow " + std::to_string(index->nHeight)); }

private:
    void Record(std::string text)
    {
        const std::lock_guard lock{m_mutex};
        m_events.push_back({m_name + ": " + text, std::this_thread::get_id()});
    }

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

/** A hub over a serial runner on a scheduler; the scheduler thread runs only after Serve(). */
class ValidationSignalsTest : public testing::Test
{
protected:
    ValidationSignalsTest()
    {
        CBlockIndex* parent{nullptr};
        for (int height{0}; height < 20; ++height) parent = &m_tree.Add(parent, 1'700'000'000 + 600 * height, 0x207fffff);
    }
    ~ValidationSignalsTest() override { m_scheduler.stop(); }

    void Serve()
    {
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.serviceQueue(); }};
    }

    const CBlockIndex& Block(int height) { return m_tree[height]; }
    void Connect(int height) { m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &Block(height)); }
    void Tip(int height) { m_signals->UpdatedBlockTip(&Block(height), nullptr, false); }

    test::BlockTree m_tree;
    const std::shared_ptr<const CBlock> m_block{std::make_shared<const CBlock>()};
    CScheduler m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals{std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler))};
};

TEST_F(ValidationSignalsTest, QueuedEventsKeepTheOrderInWhichTheyEnteredAcrossThreads)
{
    Recorder listener{"a"};
    m_signals->RegisterValidationInterface(&listener);
    Serve();

    // Producers queue under a shared lock, as validation does under cs_main, and note the order.
    std::mutex producer_lock;
    std::vector<std::string> queued;
    std::vector<std::thread> producers;
    for (int p{0}; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i{0}; i < 50; ++i) {
                const std::lock_guard lock{producer_lock};
                const int height{(p * 5 + i) % 20};
                if (i % 2 == 0) {
                    Connect(height);
                    queued.push_back("a: connected " + std::to_string(height));
                } else {
                    Tip(height);
                    queued.push_back("a: tip " + std::to_string(height));
                }
            }
        });
    }
    for (auto& producer : producers) producer.join();
    m_signals->SyncWithValidationInterfaceQueue();

    EXPECT_EQ(listener.Texts(), queued);
    const auto scheduler_thread{m_scheduler.m_service_thread.get_id()};
    for (const auto& event : listener.Events()) ASSERT_EQ(event.thread, scheduler_thread);
    m_signals->UnregisterValidationInterface(&listener);
}

TEST_F(ValidationSignalsTest, SynchronousEventsArriveBeforeTheCallReturns)
{
    // Nothing serves the queue: only the events delivered at once can arrive.
    Recorder listener{"a"};
    m_signals->RegisterValidationInterface(&listener);
    BlockValidationState invalid;
    invalid.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-txns", "details");
    m_signals->ActiveTipChange(Block(3), false);
    m_signals->BlockChecked(m_block, BlockValidationState{});
    m_signals->BlockChecked(m_block, invalid);
    m_signals->NewPoWValidBlock(&Block(4), m_block);
    Connect(5);
    EXPECT_EQ(listener.Texts(), (std::vector<std::string>{"a: active 3", "a: checked Valid", "a: checked bad-txns, details", "a: pow 4"}));
    for (const auto& event : listener.Events()) EXPECT_EQ(event.thread, std::this_thread::get_id());
    EXPECT_EQ(m_signals->CallbacksPending(), 1u);
    m_signals->UnregisterValidationInterface(&listener);
}

TEST_F(ValidationSignalsTest, RegistrationOrderAndDoubleRegistration)
{
    Recorder a{"a"}, b{"b"};
    m_signals->RegisterValidationInterface(&a);
    m_signals->RegisterValidationInterface(&b);
    // Registering again keeps the first place.
    m_signals->RegisterValidationInterface(&a);
    m_signals->ActiveTipChange(Block(1), false);
    // One unregistration removes a listener registered twice.
    m_signals->UnregisterValidationInterface(&a);
    m_signals->ActiveTipChange(Block(2), false);
    // Unknown listeners are ignored.
    m_signals->UnregisterValidationInterface(&a);
    EXPECT_EQ(a.Texts(), std::vector<std::string>{"a: active 1"});
    EXPECT_EQ(b.Texts(), (std::vector<std::string>{"b: active 1", "b: active 2"}));
    m_signals->UnregisterAllValidationInterfaces();
    m_signals->ActiveTipChange(Block(3), false);
    EXPECT_EQ(b.Texts().size(), 2u);
}

TEST_F(ValidationSignalsTest, RegistrationChangesInsideADelivery)
{
    Recorder a{"a"}, b{"b"}, late{"late"};
    m_signals->RegisterValidationInterface(&a);
    m_signals->RegisterValidationInterface(&b);
    // a registers a new listener, which receives the same event later in the same walk,
    // and unregisters b, which is not visited any more.
    a.m_on_tip = [&] {
        m_signals->RegisterValidationInterface(&late);
        m_signals->UnregisterValidationInterface(&b);
        a.m_on_tip = nullptr;
    };
    Tip(1);
    m_signals->FlushBackgroundCallbacks();
    EXPECT_EQ(a.Texts(), std::vector<std::string>{"a: tip 1"});
    EXPECT_TRUE(b.Texts().empty());
    EXPECT_EQ(late.Texts(), std::vector<std::string>{"late: tip 1"});

    // A listener that unregisters itself finishes its call and receives nothing later.
    late.m_on_tip = [&] { m_signals->UnregisterValidationInterface(&late); };
    Tip(2);
    Tip(3);
    m_signals->FlushBackgroundCallbacks();
    EXPECT_EQ(late.Texts(), (std::vector<std::string>{"late: tip 1", "late: tip 2"}));
    EXPECT_EQ(a.Texts(), (std::vector<std::string>{"a: tip 1", "a: tip 2", "a: tip 3"}));

    // Unregistering everyone inside a delivery: nobody receives a later event.
    a.m_on_tip = [&] { m_signals->UnregisterAllValidationInterfaces(); };
    m_signals->RegisterValidationInterface(&b);
    Tip(4);
    Tip(5);
    m_signals->FlushBackgroundCallbacks();
    EXPECT_EQ(a.Texts().back(), "a: tip 4");
    EXPECT_TRUE(b.Texts().empty());
}

TEST_F(ValidationSignalsTest, SharedListenerLivesUntilItsLastCallReturns)
{
    bool destroyed{false};
    bool destroyed_during_call{true};
    auto listener{std::make_shared<Recorder>("s")};
    Recorder* const raw{listener.get()};
    listener->m_on_destroy = [&] {
        destroyed = true;
        // Released at the end of the walk, with the hub's lock free.
        m_signals->UnregisterValidationInterface(raw);
    };
    listener->m_on_tip = [&] {
        m_signals->UnregisterValidationInterface(raw);
        destroyed_during_call = destroyed;
    };
    m_signals->RegisterSharedValidationInterface(listener);
    listener.reset();
    EXPECT_FALSE(destroyed);
    Tip(1);
    m_signals->FlushBackgroundCallbacks();
    EXPECT_FALSE(destroyed_during_call);
    EXPECT_TRUE(destroyed);
}

TEST_F(ValidationSignalsTest, ListenerDestructorMayCallTheHub)
{
    // The hub drops its last reference with its lock free, so a destructor that
    // unregisters itself (as RAII listeners do) does not deadlock.
    using Release = std::function<void(CValidationInterface*)>;
    const std::vector<Release> releases{
        [&](CValidationInterface* raw) { m_signals->UnregisterValidationInterface(raw); },
        [&](CValidationInterface*) { m_signals->UnregisterAllValidationInterfaces(); },
        // Registering the same listener through another pointer replaces the held one.
        [&](CValidationInterface* raw) { m_signals->RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface>{raw, [](CValidationInterface*) {}}); },
    };
    for (const Release& release : releases) {
        int destructions{0};
        auto listener{std::make_shared<Recorder>("d")};
        CValidationInterface* const raw{listener.get()};
        listener->m_on_destroy = [&, raw] {
            ++destructions;
            m_signals->UnregisterValidationInterface(raw);
        };
        m_signals->RegisterSharedValidationInterface(std::move(listener));
        release(raw);
        EXPECT_EQ(destructions, 1);
    }
}

TEST_F(ValidationSignalsTest, AThrowingListenerIsSkippedAndCanBeDestroyed)
{
    const test::LogCapture log;
    auto thrower{std::make_unique<Recorder>("thrower")};
    Recorder next{"next"};
    int throws{0};
    thrower->m_on_connected = [&] {
        ++throws;
        throw std::runtime_error{"listener failure"};
    };
    m_signals->RegisterValidationInterface(thrower.get());
    m_signals->RegisterValidationInterface(&next);
    Connect(1);
    m_signals->FlushBackgroundCallbacks();
    EXPECT_EQ(throws, 1);
    // The next listener still gets the event.
    EXPECT_EQ(next.Texts(), std::vector<std::string>{"next: connected 1"});
    const auto lines{log.Lines()};
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("listener failure") != std::string::npos; }));

    // Unregistered and destroyed by its owner, the thrower is never called again.
    m_signals->UnregisterValidationInterface(thrower.get());
    thrower.reset();
    Connect(2);
    m_signals->FlushBackgroundCallbacks();
    m_signals->ActiveTipChange(Block(3), false);
    EXPECT_EQ(throws, 1);
    EXPECT_EQ(next.Texts(), (std::vector<std::string>{"next: connected 1", "next: connected 2", "next: active 3"}));
    m_signals->UnregisterValidationInterface(&next);
}

TEST_F(ValidationSignalsTest, CallbacksPendingCountsQueuedClosures)
{
    for (int i{0}; i < 10; ++i) Tip(1);
    EXPECT_EQ(m_signals->CallbacksPending(), 10u);
    EXPECT_FALSE(m_signals->CallbacksPending() > VALIDATION_QUEUE_BACKLOG_LIMIT);
    m_signals->CallFunctionInValidationInterfaceQueue([] {});
    EXPECT_EQ(m_signals->CallbacksPending(), 11u);
    EXPECT_TRUE(m_signals->CallbacksPending() > VALIDATION_QUEUE_BACKLOG_LIMIT);
    Serve();
    m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(m_signals->CallbacksPending(), 0u);
}

TEST_F(ValidationSignalsTest, SyncWaitsForEverythingQueuedBefore)
{
    Serve();
    // An empty queue still waits for the marker.
    m_signals->SyncWithValidationInterfaceQueue();

    Recorder slow{"slow"};
    slow.m_on_tip = [] { std::this_thread::sleep_for(std::chrono::milliseconds{20}); };
    m_signals->RegisterValidationInterface(&slow);
    std::atomic<bool> called{false};
    Tip(1);
    Tip(2);
    m_signals->CallFunctionInValidationInterfaceQueue([&] { called = true; });
    m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(slow.Texts(), (std::vector<std::string>{"slow: tip 1", "slow: tip 2"}));
    EXPECT_TRUE(called);
    m_signals->UnregisterValidationInterface(&slow);
}

TEST_F(ValidationSignalsTest, SyncFromTheDeliveringThreadFailsFast)
{
    bool failed{false};
    m_signals->CallFunctionInValidationInterfaceQueue([&] {
        failed = test::FailsAssertion("m_queue_thread", [&] { m_signals->SyncWithValidationInterfaceQueue(); });
    });
    m_signals->FlushBackgroundCallbacks();
    EXPECT_TRUE(failed);
#ifdef DEBUG_LOCKORDER
    g_debug_lockorder_abort = false;
    {
        LOCK(::cs_main);
        EXPECT_THROW(m_signals->SyncWithValidationInterfaceQueue(), std::logic_error);
    }
    g_debug_lockorder_abort = true;
#endif
}

TEST_F(ValidationSignalsTest, FlushAfterTheSchedulerStopped)
{
    Recorder listener{"a"};
    m_signals->RegisterValidationInterface(&listener);
    Serve();
    m_scheduler.stop();
    Connect(1);
    Tip(1);
    Connect(2);
    EXPECT_TRUE(listener.Texts().empty());
    m_signals->FlushBackgroundCallbacks();
    EXPECT_EQ(listener.Texts(), (std::vector<std::string>{"a: connected 1", "a: tip 1", "a: connected 2"}));
    for (const auto& event : listener.Events()) EXPECT_EQ(event.thread, std::this_thread::get_id());

    // Destroying the hub drops what is still queued.
    Tip(2);
    m_signals.reset();
    EXPECT_EQ(listener.Texts().size(), 3u);
}

TEST_F(ValidationSignalsTest, LogLines)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::VALIDATION);
    const std::string tip{Block(2).GetBlockHash().ToString()};
    const std::string fork{Block(1).GetBlockHash().ToString()};
    const std::string block_hash{m_block->GetHash().ToString()};
    m_signals->UpdatedBlockTip(&Block(2), &Block(1), true);
    m_signals->UpdatedBlockTip(&Block(2), nullptr, false);
    m_signals->ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
    m_signals->ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{{Block(2).GetBlockHash()}});
    Connect(2);
    m_signals->BlockDisconnected(m_block, &Block(2));
    const auto tx{MakeTransactionRef(CMutableTransaction{})};
    m_signals->TransactionRemovedFromMempool(tx, MemPoolRemovalReason::REPLACED, 7);
    m_signals->TransactionAddedToMempool(NewMempoolTransactionInfo{.info = {.tx = tx}}, 8);
    m_signals->MempoolTransactionsRemovedForBlock(m_block, {RemovedMempoolTransactionInfo{}, RemovedMempoolTransactionInfo{}}, 9);
    m_signals->ActiveTipChange(Block(2), false);
    BlockValidationState invalid;
    invalid.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-amount");
    m_signals->BlockChecked(m_block, invalid);
    m_signals->NewPoWValidBlock(&Block(2), m_block);
    m_signals->FlushBackgroundCallbacks();

    const std::string txid{tx->GetHash().ToString()};
    const std::string wtxid{tx->GetWitnessHash().ToString()};
    const std::vector<std::string> expected{
        "UpdatedBlockTip: new block hash=" + tip + " fork block hash=" + fork + " (in IBD=true)",
        "UpdatedBlockTip: new block hash=" + tip + " fork block hash=null (in IBD=false)",
        "ChainStateFlushed: block hash=null",
        "ChainStateFlushed: block hash=" + tip,
        "BlockConnected: block hash=" + block_hash + " block height=2",
        "BlockDisconnected: block hash=" + block_hash + " block height=2",
        "TransactionRemovedFromMempool: txid=" + txid + " wtxid=" + wtxid + " reason=replaced",
        "TransactionAddedToMempool: txid=" + txid + " wtxid=" + wtxid,
        "MempoolTransactionsRemovedForBlock: block hash=" + block_hash + " block height=9 txs removed=2 block txs=0",
    };
    const auto lines{log.Lines()};
    const auto count = [&](const std::string& text) {
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    for (const std::string& message : expected) {
        // Once when queued, once more (the message alone) when delivered.
        EXPECT_EQ(count("Enqueuing " + message), 1) << message;
        EXPECT_EQ(count(message), 2) << message;
    }
    EXPECT_EQ(count("ActiveTipChange: new block hash=" + tip + " block height=2"), 1);
    EXPECT_EQ(count("BlockChecked: block hash=" + block_hash + " state=bad-cb-amount"), 1);
    EXPECT_EQ(count("NewPoWValidBlock: block hash=" + block_hash), 1);
    EXPECT_EQ(count("Enqueuing"), static_cast<long>(expected.size()));

    // The category turned on between queueing and delivery: no queueing line, an empty delivery line.
    log.logger().DisableCategory(BCLog::VALIDATION);
    Tip(3);
    log.Clear();
    log.logger().EnableCategory(BCLog::VALIDATION);
    m_signals->FlushBackgroundCallbacks();
    const auto late{log.Lines()};
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].find("Enqueuing"), std::string::npos);
    EXPECT_EQ(late[0].find("UpdatedBlockTip"), std::string::npos);
}

} // namespace
