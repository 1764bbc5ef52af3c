#include <kernel/disconnected_transactions.h>

#include <memusage.h>
#include <primitives/transaction.h>
#include <primitives/transaction_memusage.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace {

/** A block's transactions: a coinbase, A spending it, B spending A. The
 *  coinbase carries the height, so every block's ids differ. */
std::vector<CTransactionRef> BlockTxs(int height)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << height << OP_0);
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    const CTransactionRef cb{MakeTransactionRef(coinbase)};

    CMutableTransaction a;
    a.vin.emplace_back(cb->GetHash(), 0);
    a.vout.emplace_back(40, CScript() << OP_TRUE);
    const CTransactionRef tx_a{MakeTransactionRef(a)};

    CMutableTransaction b;
    b.vin.emplace_back(tx_a->GetHash(), 0);
    b.vout.emplace_back(30, CScript() << OP_TRUE);
    return {cb, tx_a, MakeTransactionRef(b)};
}

std::vector<CTransactionRef> Concat(std::initializer_list<std::vector<CTransactionRef>> parts)
{
    std::vector<CTransactionRef> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<CTransactionRef> AsVector(const std::list<CTransactionRef>& txs) { return {txs.begin(), txs.end()}; }

/** Compares by identity, printing the positions of a mismatch. */
void ExpectSameTxs(const std::vector<CTransactionRef>& got, const std::vector<CTransactionRef>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i{0}; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "position " << i;
}

CScript FilledScript(size_t size)
{
    const std::vector<unsigned char> bytes(size, OP_TRUE);
    return CScript(bytes.begin(), bytes.end());
}

size_t FreshPoolUsage() { return DisconnectedBlockTransactions{MAX_DISCONNECTED_TX_POOL_BYTES}.DynamicMemoryUsage(); }

TEST(TransactionMemusageTests, ChargesObjectArraysAndHeapScripts)
{
    EXPECT_EQ(memusage::RecursiveDynamicUsage(CTransaction{CMutableTransaction{}}), 192u);

    const size_t one_output{192 + memusage::MallocUsage(sizeof(CTxOut))};
    struct Row {
        size_t script_size;
        size_t usage;
    };
    // 36 bytes still live inside the script object; 37 move to the heap.
    const Row rows[]{{0, one_output}, {36, one_output}, {37, one_output + memusage::MallocUsage(37)}};
    for (const Row& row : rows) {
        CMutableTransaction mtx;
        mtx.vout.emplace_back(1, FilledScript(row.script_size));
        const CTransaction tx{mtx};
        ASSERT_EQ(tx.vout[0].scriptPubKey.size(), row.script_size);
        EXPECT_EQ(memusage::RecursiveDynamicUsage(tx), row.usage) << row.script_size;
    }

    CMutableTransaction witness;
    witness.vin.emplace_back(COutPoint{}, FilledScript(40));
    witness.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 2), std::vector<unsigned char>(33, 3)};
    const CTransaction tx{witness};
    EXPECT_EQ(memusage::RecursiveDynamicUsage(tx),
              192 + memusage::MallocUsage(sizeof(CTxIn)) + memusage::MallocUsage(tx.vin[0].scriptSig.allocated_memory()) +
                  memusage::MallocUsage(2 * sizeof(std::vector<unsigned char>)) + memusage::MallocUsage(72) +
                  memusage::MallocUsage(33));
}

TEST(DisconnectedTransactionsTests, QueueReadBackwardsIsChainOrder)
{
    const auto block100{BlockTxs(100)};
    const auto block101{BlockTxs(101)};
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    // Rewinding disconnects the tip first.
    EXPECT_TRUE(pool.QueueBlockTransactions(block101).empty());
    EXPECT_TRUE(pool.QueueBlockTransactions(block100).empty());

    const auto queued{AsVector(pool.TakeAll())};
    ExpectSameTxs(queued, {block101[2], block101[1], block101[0], block100[2], block100[1], block100[0]});
    ExpectSameTxs({queued.rbegin(), queued.rend()}, Concat({block100, block101}));
}

TEST(DisconnectedTransactionsTests, DropForgetsOnlyConfirmedTransactions)
{
    const auto block100{BlockTxs(100)};
    const auto block101{BlockTxs(101)};
    const auto unrelated{BlockTxs(500)};

    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    pool.DropBlockTransactions(block100); // empty pool: nothing to do
    EXPECT_EQ(pool.DynamicMemoryUsage(), FreshPoolUsage());

    (void)pool.QueueBlockTransactions(block101);
    const size_t usage_101{pool.DynamicMemoryUsage()};
    (void)pool.QueueBlockTransactions(block100);
    const size_t usage_both{pool.DynamicMemoryUsage()};
    EXPECT_GT(usage_both, usage_101);

    pool.DropBlockTransactions(unrelated);
    EXPECT_EQ(pool.DynamicMemoryUsage(), usage_both);

    // A new block confirming A100 and B100 (and a transaction never queued).
    pool.DropBlockTransactions({unrelated[0], block100[1], block100[2]});
    ExpectSameTxs(AsVector(pool.TakeAll()), {block101[2], block101[1], block101[0], block100[0]});
}

TEST(DisconnectedTransactionsTests, DropGivesBackExactlyWhatQueueingCharged)
{
    const auto block100{BlockTxs(100)};
    const auto block101{BlockTxs(101)};
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)pool.QueueBlockTransactions(block101);
    // The first round may grow the map's buckets; the second reuses them.
    (void)pool.QueueBlockTransactions(block100);
    pool.DropBlockTransactions(block100);
    const size_t before{pool.DynamicMemoryUsage()};
    (void)pool.QueueBlockTransactions(block100);
    EXPECT_GT(pool.DynamicMemoryUsage(), before);
    pool.DropBlockTransactions(block100);
    EXPECT_EQ(pool.DynamicMemoryUsage(), before);
    ExpectSameTxs(AsVector(pool.TakeAll()), {block101[2], block101[1], block101[0]});
}

TEST(DisconnectedTransactionsTests, EvictionOverBudgetTakesTheHighestBlocksChildrenFirst)
{
    const auto block100{BlockTxs(100)};
    const auto block101{BlockTxs(101)};

    // Budgets are measured on an unbounded twin that goes through the same
    // reserve calls, so both maps have the same buckets.
    DisconnectedBlockTransactions twin{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)twin.QueueBlockTransactions(block101);
    (void)twin.QueueBlockTransactions(block100);
    const size_t both{twin.DynamicMemoryUsage()};
    twin.DropBlockTransactions({block101[2]});
    const size_t without_b101{twin.DynamicMemoryUsage()};
    twin.DropBlockTransactions(block101);
    const size_t only_block100{twin.DynamicMemoryUsage()};
    twin.Clear();

    struct Row {
        std::string name;
        size_t budget;
        std::vector<CTransactionRef> evicted;
        std::vector<CTransactionRef> kept;
    };
    const std::vector<Row> rows{
        {"exactly at the budget", both, {}, Concat({{block101[2], block101[1], block101[0]}, {block100[2], block100[1], block100[0]}})},
        {"one byte over", both - 1, {block101[2]}, {block101[1], block101[0], block100[2], block100[1], block100[0]}},
        {"one byte over after the first eviction", without_b101 - 1, {block101[2], block101[1]},
         {block101[0], block100[2], block100[1], block100[0]}},
        {"the whole earlier block", only_block100, {block101[2], block101[1], block101[0]},
         {block100[2], block100[1], block100[0]}},
        {"nothing fits", 0, {block101[2], block101[1], block101[0], block100[2], block100[1], block100[0]}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DisconnectedBlockTransactions pool{row.budget};
        const auto first{pool.QueueBlockTransactions(block101)};
        const auto second{pool.QueueBlockTransactions(block100)};
        if (!row.kept.empty()) {
            EXPECT_LE(pool.DynamicMemoryUsage(), row.budget);
        }
        ExpectSameTxs(Concat({first, second}), row.evicted);
        ExpectSameTxs(AsVector(pool.TakeAll()), row.kept);
    }
}

TEST(DisconnectedTransactionsTests, BlockAloneOverBudgetEmptiesTheQueue)
{
    const auto block{BlockTxs(7)};
    DisconnectedBlockTransactions pool{1};
    ExpectSameTxs(pool.QueueBlockTransactions(block), {block[2], block[1], block[0]});
    EXPECT_TRUE(pool.TakeAll().empty());
}

TEST(DisconnectedTransactionsTests, TakeAllLeavesAFreshPool)
{
    const auto block100{BlockTxs(100)};
    const auto block101{BlockTxs(101)};
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)pool.QueueBlockTransactions(block101);
    (void)pool.QueueBlockTransactions(block100);
    EXPECT_EQ(pool.TakeAll().size(), 6u);
    EXPECT_EQ(pool.DynamicMemoryUsage(), FreshPoolUsage());
    EXPECT_TRUE(pool.TakeAll().empty());

    // The same transactions can be queued again once taken.
    EXPECT_TRUE(pool.QueueBlockTransactions(block100).empty());
    pool.Clear();
    EXPECT_EQ(pool.DynamicMemoryUsage(), FreshPoolUsage());
}

TEST(DisconnectedTransactionsDeathTest, CallerBugsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto block{BlockTxs(1)};
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            (void)pool.QueueBlockTransactions(block);
            (void)pool.QueueBlockTransactions({block[1]});
        },
        "Assertion `inserted' failed");
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            (void)pool.QueueBlockTransactions(block);
        },
        "Assertion `queuedTx\\.empty\\(\\)' failed");
}

} // namespace
