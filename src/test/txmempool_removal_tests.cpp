// How transactions leave the mempool, and the rolling minimum fee.
#include <txmempool.h>

#include <chain.h>
#include <test/util/check_failure.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using test::MempoolHarness;
using test::RemovalEvent;
using Reason = MemPoolRemovalReason;

Txid TxidOf(const CTxMemPool::txiter& it) { return it->GetTx().GetHash(); }

/** The removal events sorted by sequence, with their reasons and txids only. */
std::vector<std::pair<Txid, Reason>> Removed(MempoolHarness& h)
{
    std::vector<std::pair<Txid, Reason>> out;
    for (const RemovalEvent& e : h.Deliver()) out.emplace_back(e.txid, e.reason);
    return out;
}

class MockClock
{
public:
    explicit MockClock(int64_t now) { Set(now); }
    ~MockClock() { SetMockTime(0); }
    void Set(int64_t now) { SetMockTime(now); }
};

TEST(MempoolRemovalTest, BlockRemovesItsTransactionsAndConflicts)
{
    MempoolHarness h;
    const COutPoint contested{h.NewCoin()};
    const auto p{h.AddSingle()};
    const auto p_child{*h.Add(h.MakeTx({{TxidOf(p), 0}}))};
    const auto c1{*h.Add(h.MakeTx({contested}, 2))};
    const auto c1_child{*h.Add(h.MakeTx({{TxidOf(c1), 0}, {TxidOf(c1), 1}}))};
    const Txid tp{TxidOf(p)}, tc1{TxidOf(c1)}, tc1_child{TxidOf(c1_child)};
    const CAmount p_fee{p->GetFee()};
    const int64_t p_vsize{p->GetTxSize()};
    const COutPoint p_input{p->GetTx().vin.at(0).prevout};
    h.pool->PrioritiseTransaction(tp, 10);
    h.pool->PrioritiseTransaction(tc1, 20);
    const CTransactionRef c2{h.MakeTx({contested, h.NewCoin()})};
    std::vector<RemovedMempoolTransactionInfo> removed;
    {
        LOCK(h.pool->cs_mempool);
        removed = h.pool->removeForBlock({p->GetSharedTx(), c2});
        EXPECT_EQ(h.pool->size(), 1u);
        EXPECT_TRUE(h.pool->exists(TxidOf(p_child)));
    }
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].info.tx->GetHash(), tp);
    EXPECT_EQ(removed[0].info.fee, p_fee);
    EXPECT_EQ(removed[0].info.vsize, p_vsize);
    EXPECT_EQ(removed[0].info.height, 1u);
    EXPECT_TRUE(h.pool->ListFeeDeltas().empty());
    // The block removal used number 1 silently; the conflicts follow it.
    const auto events{h.Deliver()};
    EXPECT_EQ(events, (std::vector<RemovalEvent>{{tc1, Reason::CONFLICT, 2}, {tc1_child, Reason::CONFLICT, 3}}));
    h.coins.SpendCoin(p_input);
    h.coins.AddCoin({tp, 0}, Coin{CTxOut{MempoolHarness::OUTPUT_VALUE, CScript{} << OP_TRUE}, 2, false}, false);
    h.Check();
}

TEST(MempoolRemovalTest, EmptyPoolBlockStillStartsTheFeeDecay)
{
    MempoolHarness h;
    LOCK(h.pool->cs_mempool);
    EXPECT_TRUE(h.pool->removeForBlock({h.MakeTx({h.NewCoin()})}).empty());
}

TEST(MempoolRemovalTest, RemoveWithDescendantsOfAbsentTransactionRemovesItsSpenders)
{
    MempoolHarness h;
    // A transaction of a disconnected block that could not return: its pool spenders go.
    const CTransactionRef gone{h.MakeTx({h.NewCoin()}, 2)};
    h.coins.AddCoin({gone->GetHash(), 0}, Coin{gone->vout[0], 5, false}, false);
    h.coins.AddCoin({gone->GetHash(), 1}, Coin{gone->vout[1], 5, false}, false);
    const auto s1{*h.Add(h.MakeTx({{gone->GetHash(), 0}}))};
    const auto s2{*h.Add(h.MakeTx({{gone->GetHash(), 1}}))};
    const auto grandchild{*h.Add(h.MakeTx({{TxidOf(s2), 0}}))};
    const auto unrelated{h.AddSingle()};
    const std::set<Txid> expected{TxidOf(s1), TxidOf(s2), TxidOf(grandchild)};
    {
        LOCK(h.pool->cs_mempool);
        h.pool->RemoveWithDescendants(*h.MakeTx({h.NewCoin()}), Reason::REORG);
        EXPECT_EQ(h.pool->size(), 4u);
        h.pool->RemoveWithDescendants(*gone, Reason::REORG);
        EXPECT_EQ(h.pool->size(), 1u);
        EXPECT_TRUE(h.pool->exists(TxidOf(unrelated)));
    }
    std::set<Txid> removed;
    for (const auto& [txid, reason] : Removed(h)) {
        EXPECT_EQ(reason, Reason::REORG);
        removed.insert(txid);
    }
    EXPECT_EQ(removed, expected);
    h.Check();
}

TEST(MempoolRemovalTest, ExpiryBoundaries)
{
    MempoolHarness h;
    const auto parent{h.AddSingle(1, {.time = 100})};
    const auto child{*h.Add(h.MakeTx({{TxidOf(parent), 0}}), {.time = 200})};
    const auto later{h.AddSingle(1, {.time = 150})};
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->Expire(100), 0);
    EXPECT_EQ(h.pool->size(), 3u);
    // After the parent's entry but before its child's: both go, the child as a descendant.
    const Txid tp{TxidOf(parent)}, tc{TxidOf(child)};
    EXPECT_EQ(h.pool->Expire(101), 2);
    EXPECT_EQ(h.pool->size(), 1u);
    EXPECT_TRUE(h.pool->exists(TxidOf(later)));
    std::vector<std::pair<Txid, Reason>> expected{{tp, Reason::EXPIRY}, {tc, Reason::EXPIRY}};
    std::sort(expected.begin(), expected.end());
    auto removed{Removed(h)};
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, expected);
    h.Check();
}

TEST(MempoolRemovalTest, RelinkedReaddedTransactionsAreTrimmedToTheLimits)
{
    kernel::MemPoolOptions opts;
    opts.cluster_limits.max_cluster_count = 3;
    MempoolHarness h{opts};
    // A transaction of a disconnected block returns after its spenders entered the pool.
    const CTransactionRef readded{h.MakeTx({h.NewCoin()}, 3)};
    for (uint32_t n{0}; n < 3; ++n) h.coins.AddCoin({readded->GetHash(), n}, Coin{readded->vout[n], 5, false}, false);
    std::vector<CTxMemPool::txiter> spenders;
    for (uint32_t n{0}; n < 3; ++n) spenders.push_back(*h.Add(h.MakeTx({{readded->GetHash(), n}})));
    for (uint32_t n{0}; n < 3; ++n) h.coins.SpendCoin({readded->GetHash(), n});
    {
        LOCK(h.pool->cs_mempool);
        // Staging links a new entry to its parents only; the relink links it to its pool children.
        const auto changeset{h.pool->OpenChangeSet()};
        const auto back{changeset->StageAddition(readded, h.FeeOf(*readded), 0, 1, 0, false, 0, LockPoints{})};
        ASSERT_TRUE(changeset->CheckClusterLimits());
        changeset->Apply();
        EXPECT_EQ(h.pool->CountDescendants(*back), 1u);
        h.pool->RelinkReaddedTransactions({TxidOf(back)});
        EXPECT_EQ(h.pool->size(), 3u);
        EXPECT_EQ(h.pool->CountDescendants(*back), 3u);
    }
    const auto removed{Removed(h)};
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].second, Reason::SIZELIMIT);
    h.Check();
}

TEST(MempoolRemovalTest, TrimmingEvictsTheLowestChunksAndRaisesTheMinimumFee)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::MEMPOOL);
    MockClock clock{1'000'000};
    MempoolHarness h;
    const auto cheap{*h.Add(h.MakeTx({h.NewCoin(MempoolHarness::OUTPUT_VALUE + 1000)}, 1, 400))};
    const auto rich{*h.Add(h.MakeTx({h.NewCoin(MempoolHarness::OUTPUT_VALUE + 9000)}, 1, 400))};
    const COutPoint cheap_input{cheap->GetTx().vin[0].prevout};
    const Txid tcheap{TxidOf(cheap)};
    LOCK(h.pool->cs_mempool);
    log.Clear();
    h.pool->TrimToSize(h.pool->MemoryUsage());
    EXPECT_EQ(h.pool->size(), 2u);
    EXPECT_TRUE(log.LinesWith("rolling minimum fee").empty());
    EXPECT_EQ(h.pool->GetMinFee(1'000'000'000), CFeeRate{0});

    std::vector<COutPoint> no_spends;
    h.pool->TrimToSize(h.pool->MemoryUsage() - 1, &no_spends);
    EXPECT_FALSE(h.pool->exists(tcheap));
    EXPECT_TRUE(h.pool->exists(TxidOf(rich)));
    EXPECT_EQ(no_spends, std::vector{cheap_input});
    // 1000 tovins for 100 vB is 10000 per kvB, plus the incremental 100.
    EXPECT_EQ(log.LinesWith("Removed 1 txn, rolling minimum fee bumped to 0.00010100 QTA/kvB").size(), 1u);
    EXPECT_EQ(Removed(h), (std::vector<std::pair<Txid, Reason>>{{tcheap, Reason::SIZELIMIT}}));
    EXPECT_EQ(h.pool->GetMinFee(1'000'000'000).GetFeePerKvB(), 10100);
}

TEST(MempoolRemovalTest, RollingMinimumFeeDecaysAfterABlock)
{
    struct Case {
        const char* name;
        size_t sizelimit_multiple_of_usage_quarters; // sizelimit = usage * this / 4 - 1
        int64_t elapsed;
        CAmount expected;
    };
    // Usage at least half the limit: 12 h half-life; below half: 6 h; below a quarter: 3 h.
    for (const Case& c : std::vector<Case>{
             {"full pool, one half-life", 8, 43'200, 5050},
             {"half-empty pool, one half-life", 12, 21'600, 5050},
             {"nearly empty pool, one half-life", 20, 10'800, 5050},
             {"full pool, two half-lives", 8, 86'400, 2525},
             {"within ten seconds nothing decays", 20, 10, 10100},
         }) {
        SCOPED_TRACE(c.name);
        MockClock clock{1'000'000};
        MempoolHarness h;
        const auto keep{*h.Add(h.MakeTx({h.NewCoin(MempoolHarness::OUTPUT_VALUE + 9000)}, 1, 400))};
        (void)keep;
        LOCK(h.pool->cs_mempool);
        h.pool->RaiseMinFeeAfterEviction(CFeeRate{10100});
        const size_t usage{h.pool->MemoryUsage()};
        const size_t sizelimit{usage * c.sizelimit_multiple_of_usage_quarters / 4 - 1};
        clock.Set(1'000'000 + 100'000);
        EXPECT_EQ(h.pool->GetMinFee(sizelimit).GetFeePerKvB(), 10100) << "held until a block";
        h.pool->removeForBlock({});
        clock.Set(1'000'000 + 100'000 + c.elapsed);
        EXPECT_EQ(h.pool->GetMinFee(sizelimit).GetFeePerKvB(), c.expected);
    }
}

TEST(MempoolRemovalTest, RollingMinimumFeeFallsToZeroBelowHalfTheIncrementalFee)
{
    MockClock clock{1'000'000};
    MempoolHarness h;
    LOCK(h.pool->cs_mempool);
    h.pool->RaiseMinFeeAfterEviction(CFeeRate{40});
    // Below the incremental relay fee, the pool asks for the incremental fee.
    EXPECT_EQ(h.pool->GetMinFee(1'000'000).GetFeePerKvB(), 40);
    h.pool->removeForBlock({});
    EXPECT_EQ(h.pool->GetMinFee(1'000'000).GetFeePerKvB(), 100);
    clock.Set(1'000'011);
    EXPECT_EQ(h.pool->GetMinFee(1'000'000), CFeeRate{0});
    clock.Set(1'100'000);
    EXPECT_EQ(h.pool->GetMinFee(1'000'000), CFeeRate{0});
    // A lower eviction does not lower the rate; a higher one raises it and stops the decay.
    h.pool->RaiseMinFeeAfterEviction(CFeeRate{500});
    h.pool->RaiseMinFeeAfterEviction(CFeeRate{300});
    clock.Set(1'200'000);
    EXPECT_EQ(h.pool->GetMinFee(1'000'000).GetFeePerKvB(), 500);
}

/** A chain of block entries of heights 0 to count - 1, and an entry at `lost_height` of a branch off it. */
struct ChainWithBranch {
    ChainWithBranch(int count, int lost_height)
    {
        for (int height{0}; height < count; ++height) {
            blocks.push_back(std::make_unique<CBlockIndex>());
            blocks.back()->nHeight = height;
            blocks.back()->pprev = height > 0 ? blocks[height - 1].get() : nullptr;
        }
        lost.nHeight = lost_height;
        lost.pprev = blocks[lost_height - 1].get();
        chain.AssignTip(*blocks.back());
    }
    std::vector<std::unique_ptr<CBlockIndex>> blocks;
    CBlockIndex lost;
    CChain chain;
};

TEST(MempoolRemovalTest, ReorgRemovesRejectedEntriesWithDescendantsAndChecksLockPoints)
{
    MempoolHarness h;
    // A chain of three block entries, and a fork block that is not on it.
    ChainWithBranch c{3, 2};
    const auto& blocks{c.blocks};
    CBlockIndex& fork{c.lost};
    CChain& chain{c.chain};
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{}));
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{.max_input_block = blocks[1].get()}));
    EXPECT_FALSE(TestLockPointValidity(chain, LockPoints{.max_input_block = &fork}));

    // Relatively locked up to the block after the tip: the predicate is asked about it.
    const auto locked{h.AddSingle()};
    const auto child{*h.Add(h.MakeTx({{TxidOf(locked), 0}}))};
    const auto stale{h.AddSingle()};
    const auto fine{h.AddSingle()};
    const std::set<Txid> expected{TxidOf(locked), TxidOf(child)};
    {
        LOCK(h.pool->cs_mempool);
        h.pool->UpdateLockPoints(locked, {.height = 3, .max_input_block = blocks[2].get()});
        h.pool->UpdateLockPoints(stale, {.max_input_block = &fork});
        h.pool->removeForReorg(chain, [&](CTxMemPool::txiter it) {
            LOCK(h.pool->cs_mempool);
            if (it == stale) h.pool->UpdateLockPoints(it, {.max_input_block = blocks[2].get()});
            return it == locked;
        });
        EXPECT_EQ(h.pool->size(), 2u);
        EXPECT_TRUE(h.pool->exists(TxidOf(fine)));
        EXPECT_EQ(stale->GetLockPoints().max_input_block, blocks[2].get());
    }
    std::set<Txid> removed;
    for (const auto& [txid, reason] : Removed(h)) {
        EXPECT_EQ(reason, Reason::REORG);
        removed.insert(txid);
    }
    EXPECT_EQ(removed, expected);

    LOCK(h.pool->cs_mempool);
    h.pool->UpdateLockPoints(fine, {.max_input_block = &fork});
    EXPECT_TRUE(test::FailsAssertion("TestLockPointValidity(chain, it->GetLockPoints())",
                                     [&] {
                                         LOCK(h.pool->cs_mempool);
                                         h.pool->removeForReorg(chain, [](CTxMemPool::txiter) { return false; });
                                     }));
}

TEST(MempoolRemovalTest, ReorgAsksOnlyAboutEntriesTheChainChangeReaches)
{
    MempoolHarness h;
    // Blocks 0..4 on the chain; the entry at height 3 of the chain it left.
    ChainWithBranch c{5, 3};

    struct Row {
        const char* name;
        LockPoints lock_points;
        bool asked;
    };
    const std::vector<Row> rows{
        {"no lock points", {}, false},
        {"block below the lost one", {.max_input_block = c.blocks[2].get()}, false},
        {"relative height below the lost block", {.height = 2, .max_input_block = c.blocks[1].get()}, false},
        {"relative height at the next block", {.height = 5, .max_input_block = c.blocks[2].get()}, true},
        {"relative time lock", {.time = 1, .max_input_block = c.blocks[2].get()}, true},
        {"block off the chain", {.max_input_block = &c.lost}, true},
        {"block at the lost one's height, on the chain", {.max_input_block = c.blocks[3].get()}, true},
    };
    std::map<const CTxMemPoolEntry*, const Row*> row_of;
    for (const Row& row : rows) {
        const auto it{h.AddSingle()};
        LOCK(h.pool->cs_mempool);
        h.pool->UpdateLockPoints(it, row.lock_points);
        row_of.emplace(&*it, &row);
    }
    std::set<const Row*> asked;
    {
        LOCK(h.pool->cs_mempool);
        h.pool->removeForReorg(c.chain, [&](CTxMemPool::txiter it) {
            LOCK(h.pool->cs_mempool);
            asked.insert(row_of.at(&*it));
            // As chain validation would: points computed anew on the chain.
            if (it->GetLockPoints().max_input_block == &c.lost) h.pool->UpdateLockPoints(it, {.max_input_block = c.blocks[2].get()});
            return false;
        });
    }
    EXPECT_EQ(h.pool->size(), rows.size());
    for (const Row& row : rows) EXPECT_EQ(asked.contains(&row), row.asked) << row.name;
}

} // namespace
