// The input prefetch overlay: queue building, in-order and out-of-order
// consumption, refused submissions, missing coins, errors from the lookups,
// and a many-worker run (also built under ThreadSanitizer).
#include <coinsviewoverlay.h>
#include <test/util/coins.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

uint256 Hash(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

/** A read-only map of coins that many threads may peek at once, counting the lookups. */
class SharedMapView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    std::set<COutPoint> failing; //!< lookups of these throw std::logic_error
    mutable std::atomic<size_t> lookups{0};
    mutable std::atomic<size_t> worker_lookups{0}; //!< lookups made on another thread than the creator's
    const std::thread::id owner{std::this_thread::get_id()};

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++lookups;
        if (std::this_thread::get_id() != owner) ++worker_lookups;
        if (failing.contains(outpoint)) throw std::logic_error("lookup failed");
        const auto it{coins.find(outpoint)};
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
};

/** Keeps every worker of a pool busy until released, so that queued tasks wait. */
class PoolGate
{
public:
    PoolGate(ThreadPool& pool, int workers)
    {
        const std::shared_future<void> open{m_open.get_future().share()};
        std::vector<std::function<void()>> tasks;
        for (int i{0}; i < workers; ++i) {
            tasks.emplace_back([open, this] {
                ++m_blocked;
                open.wait();
            });
        }
        auto submitted{pool.Submit(std::move(tasks))};
        m_futures = std::move(*submitted);
        while (m_blocked.load() < workers) std::this_thread::yield();
    }
    ~PoolGate() { Release(); }
    void Release()
    {
        if (m_released) return;
        m_released = true;
        m_open.set_value();
        for (auto& f : m_futures) f.wait();
    }

private:
    std::promise<void> m_open;
    std::atomic<int> m_blocked{0};
    std::vector<std::future<void>> m_futures;
    bool m_released{false};
};

class OverlayTest : public testing::Test
{
protected:
    SharedMapView base;
    CCoinsViewCache tip{&base};
    FastRandomContext rng{/*deterministic=*/true};

    /** A coin in the base for a fresh outpoint. */
    COutPoint BaseCoin()
    {
        const COutPoint outpoint{test::RandomOutpoint(rng)};
        base.coins.insert_or_assign(outpoint, test::RandomCoin(rng));
        return outpoint;
    }

    static CTransactionRef Tx(const std::vector<COutPoint>& inputs, size_t outputs = 2)
    {
        CMutableTransaction tx;
        for (const auto& in : inputs) tx.vin.emplace_back(in);
        for (size_t i{0}; i < outputs; ++i) tx.vout.emplace_back(static_cast<CAmount>(1000 + i), test::FilledScript(25, 0x51));
        return MakeTransactionRef(std::move(tx));
    }

    static CBlock Block(std::vector<CTransactionRef> txs)
    {
        CBlock block;
        block.vtx.push_back(Tx({COutPoint{}}, 1));
        for (auto& tx : txs) block.vtx.push_back(std::move(tx));
        return block;
    }

    /**
     * Connects a block the way validation does: every input's coin is looked up and spent in
     * order, then the outputs are added. Returns the inputs whose coin was missing.
     */
    static std::vector<COutPoint> Connect(CCoinsViewCache& view, const CBlock& block, int height)
    {
        std::vector<COutPoint> missing;
        for (size_t i{0}; i < block.vtx.size(); ++i) {
            const CTransaction& tx{*block.vtx[i]};
            if (i > 0) {
                for (const CTxIn& in : tx.vin) {
                    if (view.AccessCoin(in.prevout).IsSpent()) {
                        missing.push_back(in.prevout);
                    } else {
                        EXPECT_TRUE(view.SpendCoin(in.prevout));
                    }
                }
            }
            AddCoins(view, tx, height);
        }
        return missing;
    }

    static bool WarningLogged(const test::LogCapture& log, const std::string& text)
    {
        for (const auto& line : log.Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(OverlayTest, NothingQueuedWithoutWorkOrWorkers)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(2);
    const COutPoint a{BaseCoin()};
    {
        // Only a coinbase: nothing to fetch.
        CoinsViewOverlay overlay{&tip, pool};
        const auto guard{overlay.StartFetching(Block({}))};
        pool->Stop();
        EXPECT_EQ(base.lookups.load(), 0u);
    }
    // A pool without workers: the overlay is a plain cache whose misses peek at the base.
    CoinsViewOverlay overlay{&tip, pool};
    const CBlock block{Block({Tx({a})})};
    {
        const auto guard{overlay.StartFetching(block)};
        EXPECT_EQ(base.lookups.load(), 0u);
        EXPECT_EQ(Connect(overlay, block, 1), std::vector<COutPoint>{});
        EXPECT_EQ(base.lookups.load(), 1u);
        EXPECT_EQ(tip.GetCacheSize(), 0u); // the tip cache only saw PeekCoin
    }
    CoinsViewOverlay without_pool{&tip, nullptr};
    const auto guard{without_pool.StartFetching(block)};
    EXPECT_TRUE(without_pool.HaveCoin(a));
}

TEST_F(OverlayTest, InOrderConsumption)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(4);
    CoinsViewOverlay overlay{&tip, pool};
    test::LogCapture log;

    const COutPoint a{BaseCoin()}, b{BaseCoin()}, c{BaseCoin()}, d{BaseCoin()};
    // The tip cache already holds one coin of the block (and has it from the base).
    EXPECT_TRUE(tip.HaveCoin(d));
    const size_t lookups_before{base.lookups.load()};
    const CTransactionRef first{Tx({a, b})};
    // The second transaction also spends an output of the first: that input is not queued.
    const CTransactionRef second{Tx({c, COutPoint{first->GetHash(), 1}, d})};
    const CBlock block{Block({first, second})};
    {
        const auto guard{overlay.StartFetching(block)};
        EXPECT_EQ(Connect(overlay, block, 5), std::vector<COutPoint>{});
        overlay.SetBestBlock(Hash(5));
        // Nothing reached the tip cache before the flush.
        EXPECT_EQ(tip.GetCacheSize(), 1u);
        EXPECT_TRUE(tip.HaveCoinInCache(d));
        overlay.Flush(/*reallocate=*/false);
    }
    // a, b and c came from the base once each; d from the tip cache.
    EXPECT_EQ(base.lookups.load() - lookups_before, 3u);
    EXPECT_FALSE(WarningLogged(log, "prefetch queue"));
    for (const auto& spent : {a, b, c, d}) EXPECT_FALSE(tip.HaveCoin(spent));
    EXPECT_TRUE(tip.HaveCoin(COutPoint{first->GetHash(), 0}));
    EXPECT_FALSE(tip.HaveCoin(COutPoint{first->GetHash(), 1}));
    EXPECT_TRUE(tip.HaveCoin(COutPoint{second->GetHash(), 1}));
    EXPECT_EQ(tip.GetBestBlock(), Hash(5));
    // The guard reset the overlay: idle and empty, ready for the next block.
    EXPECT_EQ(overlay.GetCacheSize(), 0u);
    const auto next{overlay.StartFetching(Block({Tx({COutPoint{second->GetHash(), 0}})}))};
}

TEST_F(OverlayTest, OutOfOrderAccessWarns)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(2);
    CoinsViewOverlay overlay{&tip, pool};
    test::LogCapture log;
    const COutPoint a{BaseCoin()}, b{BaseCoin()}, c{BaseCoin()};
    const CBlock block{Block({Tx({a, b, c})})};
    {
        const auto guard{overlay.StartFetching(block)};
        // b first: served serially; then a from the queue; b is found in the overlay's own
        // map, so the queue stops there and c is looked up serially too.
        EXPECT_EQ(overlay.AccessCoin(b), base.coins.at(b));
        EXPECT_EQ(overlay.AccessCoin(a), base.coins.at(a));
        EXPECT_EQ(overlay.AccessCoin(b), base.coins.at(b));
        EXPECT_EQ(overlay.AccessCoin(c), base.coins.at(c));
        overlay.SetBestBlock(Hash(0xab));
        overlay.Flush(false);
    }
    EXPECT_TRUE(WarningLogged(log, "Block " + Hash(0xab).ToString() +
                                       " input prevout prefetch queue was not fully consumed; inputs were accessed out of "
                                       "order, so prefetching degraded to serial lookups for this block."));
    EXPECT_EQ(tip.AccessCoin(a), base.coins.at(a));
}

TEST_F(OverlayTest, RefusedSubmissionFallsBack)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(2);
    pool->Interrupt();
    CoinsViewOverlay overlay{&tip, pool};
    test::LogCapture log;
    const COutPoint a{BaseCoin()}, b{BaseCoin()};
    const CBlock block{Block({Tx({a}), Tx({b})})};
    {
        const auto guard{overlay.StartFetching(block)};
        EXPECT_TRUE(WarningLogged(log, "Failed to submit prevout fetch tasks (Interrupted); falling back to "
                                       "single-threaded fetching for this block."));
        EXPECT_EQ(base.lookups.load(), 0u);
        EXPECT_EQ(Connect(overlay, block, 1), std::vector<COutPoint>{});
        overlay.SetBestBlock(Hash(1));
        overlay.Flush(false);
    }
    EXPECT_FALSE(WarningLogged(log, "prefetch queue"));
    EXPECT_FALSE(tip.HaveCoin(a));
    pool->Stop();
}

TEST_F(OverlayTest, MissingCoins)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(3);
    CoinsViewOverlay overlay{&tip, pool};
    const COutPoint a{BaseCoin()};
    const COutPoint unknown{test::RandomOutpoint(rng)};
    // The first transaction spends an output of the second, which comes later in the block:
    // that input is queued and, as without prefetching, found missing.
    const CTransactionRef later{Tx({a})};
    const CTransactionRef early{Tx({unknown, COutPoint{later->GetHash(), 0}})};
    const CBlock block{Block({early, later})};
    const auto guard{overlay.StartFetching(block)};
    EXPECT_EQ(Connect(overlay, block, 1), (std::vector<COutPoint>{unknown, COutPoint{later->GetHash(), 0}}));
    EXPECT_FALSE(overlay.HaveInputs(*early));
}

TEST_F(OverlayTest, ConnectingThreadFetchesUnclaimedEntries)
{
    // Every worker is busy elsewhere: the queued tasks cannot start, yet connecting goes on.
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(2);
    PoolGate gate{*pool, 2};
    CoinsViewOverlay overlay{&tip, pool};
    test::LogCapture log;
    std::vector<COutPoint> inputs;
    for (int i{0}; i < 20; ++i) inputs.push_back(BaseCoin());
    const CBlock block{Block({Tx(inputs)})};
    {
        const auto guard{overlay.StartFetching(block)};
        EXPECT_EQ(Connect(overlay, block, 1), std::vector<COutPoint>{});
        overlay.SetBestBlock(Hash(2));
        gate.Release();
        overlay.Flush(false);
    }
    EXPECT_FALSE(WarningLogged(log, "prefetch queue"));
    EXPECT_EQ(base.lookups.load(), inputs.size());
    EXPECT_EQ(base.worker_lookups.load(), 0u);
    for (const auto& in : inputs) EXPECT_FALSE(tip.HaveCoin(in));
}

TEST_F(OverlayTest, LookupErrorsReachTheConnectingThread)
{
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(1);
    PoolGate gate{*pool, 1};
    CoinsViewOverlay overlay{&tip, pool};
    const COutPoint a{BaseCoin()}, b{BaseCoin()};
    base.failing.insert(a);
    base.failing.insert(b);
    const CBlock block{Block({Tx({a, b})})};
    const auto guard{overlay.StartFetching(block)};
    // A worker (played by this thread) claims the first entry; its lookup fails.
    std::thread{[&] { EXPECT_TRUE(overlay.ProcessInput()); }}.join();
    EXPECT_THROW((void)overlay.AccessCoin(a), std::logic_error);
    EXPECT_EQ(overlay.GetCacheSize(), 0u);
    // The second entry is still unclaimed: the connecting thread's own lookup fails the same way.
    EXPECT_THROW((void)overlay.AccessCoin(b), std::logic_error);
    EXPECT_EQ(overlay.GetCacheSize(), 0u);
    gate.Release();
}

TEST_F(OverlayTest, ManyWorkersMatchSerialConnection)
{
    // Sixteen workers on blocks of many inputs; the result must equal a plain cache's.
    auto pool{std::make_shared<ThreadPool>("prevout")};
    pool->Start(16);
    SharedMapView serial_base;
    CCoinsViewCache serial_tip{&serial_base};
    CoinsViewOverlay overlay{&tip, pool};
    test::LogCapture log;

    std::vector<COutPoint> unspent;
    for (int i{0}; i < 6000; ++i) unspent.push_back(BaseCoin());
    serial_base.coins = base.coins;
    // Some coins are already in the tip caches.
    for (size_t i{0}; i < unspent.size(); i += 7) {
        (void)tip.AccessCoin(unspent[i]);
        (void)serial_tip.AccessCoin(unspent[i]);
    }
    for (int height{1}; height <= 4; ++height) {
        std::vector<CTransactionRef> txs;
        std::vector<COutPoint> created;
        while (unspent.size() >= 3 && txs.size() < 400) {
            std::vector<COutPoint> ins;
            for (int k{0}; k < 3; ++k) {
                const size_t pick{rng.NextBelow(unspent.size())};
                ins.push_back(unspent[pick]);
                unspent[pick] = unspent.back();
                unspent.pop_back();
            }
            // Now and then also spend an output made earlier in this block.
            if (!created.empty() && rng.NextBelow(4) == 0) {
                ins.push_back(created.back());
                created.pop_back();
            }
            txs.push_back(Tx(ins));
            created.emplace_back(txs.back()->GetHash(), 0);
            unspent.emplace_back(txs.back()->GetHash(), 1);
        }
        unspent.insert(unspent.end(), created.begin(), created.end());
        const CBlock block{Block(txs)};
        {
            const auto guard{overlay.StartFetching(block)};
            EXPECT_EQ(Connect(overlay, block, height), std::vector<COutPoint>{});
            overlay.SetBestBlock(Hash(static_cast<unsigned char>(height)));
            overlay.Flush(false);
        }
        CCoinsViewCache serial{&serial_tip};
        EXPECT_EQ(Connect(serial, block, height), std::vector<COutPoint>{});
        serial.SetBestBlock(Hash(static_cast<unsigned char>(height)));
        serial.Flush(false);
    }
    EXPECT_FALSE(WarningLogged(log, "prefetch queue"));
    EXPECT_GT(base.worker_lookups.load(), 0u);
    for (const auto& outpoint : unspent) {
        ASSERT_EQ(tip.GetCoin(outpoint), serial_tip.GetCoin(outpoint));
        ASSERT_TRUE(tip.HaveCoin(outpoint));
    }
    EXPECT_EQ(tip.GetCacheSize(), serial_tip.GetCacheSize());
}

} // namespace
