#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <logging.h>
#include <test/util/block_storage.h>
#include <test/util/chain_harness.h>
#include <test/util/fault_env.h>
#include <test/util/log_capture.h>
#include <txdb.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;

TEST(ChainstateFlushTest, ModeCacheStateAndTimeDecideTheWrite)
{
    enum class Budget { ROOMY, AT_USAGE, BELOW_USAGE };
    struct Row {
        FlushStateMode mode;
        Budget budget;
        /** Whether the clock stands at the scheduled periodic write, or a second before it. */
        bool at_schedule;
        /** The flush line expected, or empty for no write. */
        std::string line;
        bool cache_emptied;
    };
    const std::vector<Row> rows{
        {FlushStateMode::NONE, Budget::BELOW_USAGE, true, "", false},
        {FlushStateMode::IF_NEEDED, Budget::AT_USAGE, true, "", false},
        {FlushStateMode::IF_NEEDED, Budget::BELOW_USAGE, true, "flush mode=IF_NEEDED, prune=0, large=0, critical=1, periodic=0", true},
        {FlushStateMode::PERIODIC, Budget::ROOMY, false, "", false},
        {FlushStateMode::PERIODIC, Budget::ROOMY, true, "flush mode=PERIODIC, prune=0, large=0, critical=0, periodic=1", false},
        {FlushStateMode::PERIODIC, Budget::AT_USAGE, false, "flush mode=PERIODIC, prune=0, large=1, critical=0, periodic=0", true},
        {FlushStateMode::FORCE_SYNC, Budget::ROOMY, true, "flush mode=FORCE_SYNC, prune=0, large=0, critical=0, periodic=0", false},
        {FlushStateMode::FORCE_FLUSH, Budget::ROOMY, true, "flush mode=FORCE_FLUSH, prune=0, large=0, critical=0, periodic=0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line.empty() ? "no write" : row.line);
        ChainHarness harness{{.coins_on_disk = true}};
        harness.MineCoinbases(3);
        Chainstate& cs{harness.chainstate()};
        BlockValidationState state;
        LOCK(::cs_main);
        // Storing the blocks scheduled the periodic write and wrote nothing.
        EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
        const NodeClock::time_point scheduled{cs.m_next_flush_time};
        ASSERT_NE(scheduled, NodeClock::time_point::max());
        const size_t usage{cs.CoinsTip().DynamicMemoryUsage()};
        cs.m_coinstip_cache_bytes = row.budget == Budget::ROOMY ? size_t{1} << 30 : row.budget == Budget::AT_USAGE ? usage : usage - 1;
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(scheduled.time_since_epoch()).count() + (row.at_schedule ? 1 : -1));

        test::LogCapture log;
        log.logger().EnableCategory(BCLog::COINDB);
        const size_t cached{cs.CoinsTip().GetCacheSize()};
        ASSERT_TRUE(cs.FlushStateToDisk(state, row.mode));
        const std::vector<std::string> lines{log.LinesWith("Writing chainstate to disk")};
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty());
            EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
            EXPECT_EQ(cs.m_next_flush_time, scheduled);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
        EXPECT_EQ(cs.CoinsDB().GetBestBlock(), harness.Tip().GetBlockHash());
        EXPECT_EQ(cs.m_last_flushed_block, &harness.Tip());
        EXPECT_EQ(cs.CoinsTip().GetCacheSize(), row.cache_emptied ? 0u : cached);
        EXPECT_TRUE(harness.chainman->m_blockman.m_dirty_blockindex.empty());
        EXPECT_GE(cs.m_next_flush_time, NodeClock::now() + std::chrono::minutes{50});
    }
}

TEST(ChainstateFlushTest, FirstCallSchedulesThePeriodicWrite)
{
    ChainHarness harness;
    Chainstate& cs{harness.chainstate()};
    // Connecting the genesis block already scheduled a write; start unscheduled again.
    WITH_LOCK(::cs_main, cs.m_next_flush_time = NodeClock::time_point::max());
    BlockValidationState state;
    ASSERT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::IF_NEEDED));
    const NodeClock::time_point now{NodeClock::now()};
    const NodeClock::time_point scheduled{WITH_LOCK(::cs_main, return cs.m_next_flush_time)};
    EXPECT_GE(scheduled, now + std::chrono::minutes{50});
    EXPECT_LT(scheduled, now + std::chrono::minutes{70});
    EXPECT_TRUE(WITH_LOCK(::cs_main, return cs.CoinsDB().GetBestBlock().IsNull()));
}

TEST(ChainstateFlushTest, CacheSizeThresholds)
{
    ChainHarness harness;
    LOCK(::cs_main);
    Chainstate& cs{harness.chainstate()};
    // About 90 MiB of coins: scripts just below the spendable size limit.
    const std::vector<unsigned char> bytes(9'000, OP_NOP);
    const CScript script(bytes.begin(), bytes.end());
    for (uint32_t n{0}; cs.CoinsTip().DynamicMemoryUsage() <= size_t{90} << 20; ++n) {
        cs.CoinsTip().AddCoin(COutPoint{Txid{}, n}, Coin{CTxOut{1, script}, 1, false}, false);
    }
    const size_t usage{cs.CoinsTip().DynamicMemoryUsage()};
    const size_t mib{1 << 20};
    struct Row {
        std::string name;
        size_t budget;
        size_t mempool_max;
        CoinsCacheSizeState expected;
    };
    const std::vector<Row> rows{
        {"100 MiB, just over 90 MiB used", 100 * mib, 0, CoinsCacheSizeState::LARGE},
        {"exactly at the budget", usage, 0, CoinsCacheSizeState::LARGE},
        {"one byte over", usage - 1, 0, CoinsCacheSizeState::CRITICAL},
        {"one byte over, the mempool lends a byte", usage - 1, 1, CoinsCacheSizeState::LARGE},
        {"10 MiB of room", usage + 10 * mib, 0, CoinsCacheSizeState::OK},
        {"one byte less than 10 MiB of room", usage + 10 * mib - 1, 0, CoinsCacheSizeState::LARGE},
        {"unbounded budget", std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max(), CoinsCacheSizeState::OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cs.GetCoinsCacheSizeState(row.budget, row.mempool_max), row.expected);
    }
}

TEST(ChainstateFlushTest, FailedBlockFileSyncWritesNoIndexOrCoins)
{
    ChainHarness harness{{.coins_on_disk = true}};
    harness.MineCoinbases(2);
    fs::remove(harness.tmp.path() / "blocks" / "blk00000.dat");
    Chainstate& cs{harness.chainstate()};
    BlockValidationState state;
    EXPECT_FALSE(cs.FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(harness.notifications.fatal_errors, std::vector<std::string>{"Failed to flush block file."});
    LOCK(::cs_main);
    EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
    EXPECT_FALSE(harness.chainman->m_blockman.m_dirty_blockindex.empty());
}

TEST(ChainstateFlushTest, CoinsWriteFailureIsFatal)
{
    test::FaultEnv env;
    ChainHarness harness{{.coins_env = &env}};
    harness.MineCoinbases(2);
    env.fail_writes = true;
    BlockValidationState state;
    EXPECT_FALSE(harness.chainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
    EXPECT_TRUE(state.IsError());
    ASSERT_EQ(harness.notifications.fatal_errors.size(), 1u);
    EXPECT_EQ(harness.notifications.fatal_errors[0].rfind("System error while flushing: ", 0), 0u);
}

TEST(ChainstateFlushTest, ResizeFlushesOnlyWhenTheBudgetChanges)
{
    ChainHarness harness{{.coins_on_disk = true}};
    harness.MineCoinbases(2);
    LOCK(::cs_main);
    Chainstate& cs{harness.chainstate()};
    test::LogCapture log;
    EXPECT_TRUE(cs.ResizeCoinsCaches(cs.m_coinstip_cache_bytes, cs.m_coinsdb_cache_bytes));
    EXPECT_TRUE(log.LinesWith("resized").empty());
    EXPECT_GT(cs.CoinsTip().GetCacheSize(), 0u);

    // Growing keeps the cache; shrinking empties it so that the new budget holds.
    EXPECT_TRUE(cs.ResizeCoinsCaches(cs.m_coinstip_cache_bytes * 2, cs.m_coinsdb_cache_bytes));
    EXPECT_GT(cs.CoinsTip().GetCacheSize(), 0u);
    EXPECT_TRUE(cs.ResizeCoinsCaches(cs.m_coinstip_cache_bytes / 4, cs.m_coinsdb_cache_bytes));
    EXPECT_EQ(cs.CoinsTip().GetCacheSize(), 0u);
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), harness.Tip().GetBlockHash());
    EXPECT_EQ(log.LinesWith("resized coinstip cache to").size(), 2u);
}

} // namespace
