// The chainstate keeps its mempool in step with the chain: a connected block
// takes its transactions and their conflicts out of the pool and hands the
// confirmed ones to the block-removal listeners; a disconnected block whose
// transactions cannot return takes their pool spenders along; and every new
// tip counts as a pool update (template long polls wait on it).
#include <kernel/disconnected_transactions.h>
#include <test/util/chain_harness.h>
#include <test/util/mempool.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;
using test::SpendableOutput;

/** A pool with its own recorded signals, the chain harness keeping it, and mature coins to spend. */
struct PoolOnChain {
    test::RecordedSignals pool_signals;
    std::unique_ptr<CTxMemPool> pool{[&] {
        kernel::MemPoolOptions opts;
        opts.check_interval = 1;
        opts.signals = &pool_signals.signals;
        bilingual_str error;
        return std::make_unique<CTxMemPool>(opts, error);
    }()};
    ChainHarness harness{ChainHarnessOptions{.mempool = pool.get()}};
    std::vector<SpendableOutput> coins;

    PoolOnChain()
    {
        for (const CBlock& block : harness.MineCoinbases(110)) {
            if (coins.size() < 5) coins.push_back(ChainHarness::MinerOutput(block));
        }
    }

    /** A transaction spending `inputs` into one P2WSH(OP_TRUE) output, paying `fee`. */
    CTransactionRef Spend(const std::vector<SpendableOutput>& inputs, CAmount fee)
    {
        CAmount total{0};
        for (const auto& in : inputs) total += in.out.nValue;
        return MakeTransactionRef(test::SpendOpTrue(inputs, {CTxOut{total - fee, test::OpTrueOutputScript()}}));
    }

    void AddToPool(const CTransactionRef& tx, CAmount fee)
    {
        LOCK2(::cs_main, pool->cs_mempool);
        const auto changeset{pool->OpenChangeSet()};
        changeset->StageAddition(tx, fee, 0, harness.Tip().nHeight, pool->CurrentSequence(), true, 0, LockPoints{});
        ASSERT_TRUE(changeset->CheckClusterLimits());
        changeset->Apply();
    }

    void Check()
    {
        LOCK(::cs_main);
        pool->check(harness.chainstate().CoinsTip(), harness.Tip().nHeight + 1);
    }
};

TEST(ChainstateMempoolTest, ConnectedBlockRemovesItsTransactionsAndConflicts)
{
    PoolOnChain c;
    const auto recorder{std::make_shared<test::BlockRemovalRecorder>()};
    // Only this test's block: the earlier ones' events are delivered first.
    c.harness.signals->SyncWithValidationInterfaceQueue();
    c.harness.signals->RegisterSharedValidationInterface(recorder);

    const CTransactionRef confirmed{c.Spend({c.coins[0]}, 1000)};
    const CTransactionRef loser{c.Spend({c.coins[1]}, 1000)};
    const CTransactionRef loser_child{c.Spend({{{loser->GetHash(), 0}, loser->vout[0]}}, 500)};
    const CTransactionRef kept{c.Spend({c.coins[2]}, 1000)};
    c.AddToPool(confirmed, 1000);
    c.AddToPool(loser, 1000);
    c.AddToPool(loser_child, 500);
    c.AddToPool(kept, 1000);
    c.Check();

    // The block confirms one pool transaction and another spending the loser's coin.
    const CTransactionRef winner{c.Spend({c.coins[1]}, 2000)};
    c.harness.Mine({confirmed, winner});
    c.harness.signals->SyncWithValidationInterfaceQueue();
    c.harness.signals->UnregisterSharedValidationInterface(recorder);

    EXPECT_EQ(c.pool->size(), 1u);
    EXPECT_TRUE(c.pool->exists(kept->GetHash()));
    const auto removals{c.pool_signals.Deliver()};
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_EQ(removals[0].txid, loser->GetHash());
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::CONFLICT);
    EXPECT_EQ(removals[1].txid, loser_child->GetHash());
    const auto calls{recorder->Calls()};
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, static_cast<unsigned int>(c.harness.Tip().nHeight));
    EXPECT_EQ(calls[0].second, std::vector{confirmed->GetHash()});
    c.Check();
}

TEST(ChainstateMempoolTest, DisconnectedTransactionsThatCannotReturnTakeTheirSpenders)
{
    PoolOnChain c;
    const CTransactionRef in_block{c.Spend({c.coins[0]}, 1000)};
    c.harness.Mine({in_block});
    const CTransactionRef spender{c.Spend({{{in_block->GetHash(), 0}, in_block->vout[0]}}, 1000)};
    const CTransactionRef unrelated{c.Spend({c.coins[1]}, 1000)};
    c.AddToPool(spender, 1000);
    c.AddToPool(unrelated, 1000);
    c.Check();

    {
        LOCK(::cs_main);
        // No room at all: everything the block held is evicted from the pool of disconnected transactions.
        DisconnectedBlockTransactions disconnected{0};
        BlockValidationState state;
        ASSERT_TRUE(c.harness.chainstate().DisconnectTip(state, &disconnected));
        disconnected.Clear();
    }
    EXPECT_FALSE(c.pool->exists(spender->GetHash()));
    EXPECT_TRUE(c.pool->exists(unrelated->GetHash()));
    const auto removals{c.pool_signals.Deliver()};
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].txid, spender->GetHash());
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::REORG);
    c.Check();
}

TEST(ChainstateMempoolTest, NewTipCountsAsAnUpdate)
{
    PoolOnChain c;
    LOCK(::cs_main);
    const unsigned int before{c.pool->GetTransactionsUpdated()};
    c.harness.chainstate().UpdateTip(c.harness.Tip());
    EXPECT_EQ(c.pool->GetTransactionsUpdated(), before + 1);
}

} // namespace

TEST(ChainstateMempoolTest, CoinsCacheBorrowsWhatThePoolLeavesUnused)
{
    kernel::MemPoolOptions opts;
    opts.size_limit_bytes = 5'000'000;
    bilingual_str error;
    CTxMemPool pool{opts, error};
    ChainHarness harness{ChainHarnessOptions{.mempool = &pool}};
    LOCK(::cs_main);
    Chainstate& cs{harness.chainstate()};
    const int64_t lent{opts.size_limit_bytes - static_cast<int64_t>(pool.MemoryUsage())};
    ASSERT_GT(lent, 0);
    const std::vector<unsigned char> bytes(9'000, OP_NOP);
    const CScript script(bytes.begin(), bytes.end());
    for (uint32_t n{0}; static_cast<int64_t>(cs.CoinsTip().DynamicMemoryUsage()) <= 2 * lent; ++n) {
        cs.CoinsTip().AddCoin(COutPoint{Txid{}, n}, Coin{CTxOut{1, script}, 1, false}, false);
    }
    const auto usage{static_cast<int64_t>(cs.CoinsTip().DynamicMemoryUsage())};
    struct Row {
        const char* name;
        int64_t budget;
        CoinsCacheSizeState expected;
    };
    // Without the pool's unused memory the cache would be over its budget in every row.
    for (const Row& row : {Row{"within the lent memory", usage - lent, CoinsCacheSizeState::LARGE},
                           Row{"one byte beyond it", usage - lent - 1, CoinsCacheSizeState::CRITICAL}}) {
        SCOPED_TRACE(row.name);
        cs.m_coinstip_cache_bytes = static_cast<uint64_t>(row.budget);
        EXPECT_EQ(cs.GetCoinsCacheSizeState(), row.expected);
    }
}
