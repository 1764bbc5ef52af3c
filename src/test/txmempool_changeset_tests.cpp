// Mempool change sets: staging, the cluster limits, replacement and applying.
#include <txmempool.h>

#include <test/util/check_failure.h>
#include <test/util/mempool.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using test::MempoolHarness;
using test::RemovalEvent;
using Reason = MemPoolRemovalReason;

Txid TxidOf(const CTxMemPool::txiter& it) { return it->GetTx().GetHash(); }

/** The pool's observable state, to show that something left it untouched. */
struct PoolState {
    size_t size;
    uint64_t total_size;
    CAmount total_fee;
    size_t usage;
    std::vector<MempoolDiagramPoint> diagram;
    friend bool operator==(const PoolState&, const PoolState&) = default;
};

PoolState StateOf(CTxMemPool& pool)
{
    LOCK(pool.cs_mempool);
    return {pool.size(), pool.GetTotalTxSize(), pool.GetTotalFee(), pool.MemoryUsage(), pool.BuildFeerateDiagram()};
}

CTxMemPool::ChangeSet::EntryHandle Stage(MempoolHarness& h, CTxMemPool::ChangeSet& changeset, const CTransactionRef& tx)
{
    return changeset.StageAddition(tx, h.FeeOf(*tx), /*time=*/0, /*entry_height=*/1, /*entry_sequence=*/0, false, 0, LockPoints{});
}

TEST(MempoolChangeSetTest, OpenedAndDroppedChangesNothing)
{
    MempoolHarness h;
    const auto a{h.AddSingle()};
    const PoolState before{StateOf(*h.pool)};
    {
        const auto changeset{h.pool->OpenChangeSet()};
        EXPECT_TRUE(test::FailsAssertion("!m_changeset_open", [&] { h.pool->OpenChangeSet(); }));
    }
    EXPECT_EQ(StateOf(*h.pool), before);
    {
        // Staged work vanishes with the change set, and another may open.
        const auto changeset{h.pool->OpenChangeSet()};
        Stage(h, *changeset, h.MakeTx({{TxidOf(a), 0}}));
        changeset->StageRemoval(a);
        EXPECT_TRUE(changeset->CheckClusterLimits());
    }
    EXPECT_EQ(StateOf(*h.pool), before);
    EXPECT_TRUE(h.Deliver().empty());
    h.Check();
}

TEST(MempoolChangeSetTest, ChildStagedBeforeParentIsLinked)
{
    MempoolHarness h;
    const CTransactionRef parent{h.MakeTx({h.NewCoin()})};
    const CTransactionRef child{h.MakeTx({{parent->GetHash(), 0}})};
    {
        LOCK(h.pool->cs_mempool);
        const auto changeset{h.pool->OpenChangeSet()};
        const auto child_handle{Stage(h, *changeset, child)};
        const auto parent_handle{Stage(h, *changeset, parent)};
        EXPECT_EQ(changeset->GetTxCount(), 2u);
        EXPECT_EQ(&changeset->GetAddedTxn(0), child.get());
        ASSERT_TRUE(changeset->CheckClusterLimits());
        changeset->Apply();
        EXPECT_EQ(h.pool->CountAncestors(*child_handle), 2u);
        EXPECT_EQ(h.pool->GetEntriesInMainOrder(), (std::vector{parent_handle, child_handle}));
    }
    h.Check();
}

TEST(MempoolChangeSetTest, StoredDeltaReachesTheGraphButNotTheBaseFee)
{
    MempoolHarness h;
    const CTransactionRef tx{h.MakeTx({h.NewCoin(MempoolHarness::OUTPUT_VALUE + 300)}, 1, 400)};
    h.pool->PrioritiseTransaction(tx->GetHash(), 500);
    LOCK(h.pool->cs_mempool);
    const auto changeset{h.pool->OpenChangeSet()};
    const auto handle{Stage(h, *changeset, tx)};
    EXPECT_EQ(handle->GetFee(), 300);
    EXPECT_EQ(handle->GetModifiedFee(), 800);
    const auto feerates{changeset->GetChunkFeeratesForReplacement()};
    ASSERT_TRUE(feerates);
    EXPECT_TRUE(feerates->first.empty());
    EXPECT_EQ(feerates->second, (std::vector{FeeFrac{800, 400}}));
}

TEST(MempoolChangeSetTest, ReplacingOneTransaction)
{
    MempoolHarness h;
    const COutPoint coin{h.NewCoin(MempoolHarness::OUTPUT_VALUE + 1000)};
    const auto old_entry{*h.Add(h.MakeTx({coin}))};
    const Txid old_txid{TxidOf(old_entry)};
    const CTransactionRef replacement{h.MakeTx({coin, h.NewCoin(5000)})};
    {
        LOCK(h.pool->cs_mempool);
        const auto changeset{h.pool->OpenChangeSet()};
        const auto handle{Stage(h, *changeset, replacement)};
        changeset->StageRemoval(old_entry);
        EXPECT_EQ(changeset->GetRemovals(), (CTxMemPool::EntrySet{old_entry}));
        const auto feerates{changeset->GetChunkFeeratesForReplacement()};
        ASSERT_TRUE(feerates);
        EXPECT_EQ(feerates->first.size(), 1u);
        EXPECT_EQ(feerates->second.size(), 1u);
        changeset->Apply();
        EXPECT_EQ(changeset->GetTxCount(), 0u);
        EXPECT_EQ(handle, h.pool->mapTx.find(replacement->GetHash()));
        EXPECT_FALSE(h.pool->exists(old_txid));
        EXPECT_EQ(h.pool->size(), 1u);
        EXPECT_EQ(h.pool->GetTotalFee(), 6000);
        EXPECT_EQ(h.pool->GetTotalTxSize(), static_cast<uint64_t>(handle->GetTxSize()));
        EXPECT_EQ(h.pool->GetSpender(coin), replacement.get());
    }
    EXPECT_EQ(h.Deliver(), (std::vector<RemovalEvent>{{old_txid, Reason::REPLACED, 1}}));
    h.Check();
}

TEST(MempoolChangeSetTest, ClusterLimits)
{
    kernel::MemPoolOptions opts;
    opts.cluster_limits.max_cluster_count = 3;
    MempoolHarness h{opts};
    auto last{h.AddSingle()};
    for (int i{0}; i < 2; ++i) last = *h.Add(h.MakeTx({{TxidOf(last), 0}}));
    const PoolState before{StateOf(*h.pool)};

    const CTransactionRef fourth{h.MakeTx({{TxidOf(last), 0}})};
    EXPECT_FALSE(h.pool->CheckTransactionLimits(fourth));
    EXPECT_TRUE(h.pool->CheckTransactionLimits(h.MakeTx({h.NewCoin()})));
    EXPECT_EQ(StateOf(*h.pool), before);
    {
        const auto changeset{h.pool->OpenChangeSet()};
        Stage(h, *changeset, fourth);
        EXPECT_FALSE(changeset->CheckClusterLimits());
        const auto feerates{changeset->GetChunkFeeratesForReplacement()};
        ASSERT_FALSE(feerates);
        EXPECT_EQ(util::ErrorString(feerates).original, "cluster size limit exceeded");
        EXPECT_EQ(util::ErrorString(feerates).translated, "cluster size limit exceeded");
    }
    EXPECT_FALSE(h.Add(fourth));
    EXPECT_EQ(StateOf(*h.pool), before);
    h.Check();
}

TEST(MempoolChangeSetTest, AncestorsOfAStagedEntryIncludeThoseStagedForRemoval)
{
    MempoolHarness h;
    const auto gp{h.AddSingle(2)};
    const auto p1{*h.Add(h.MakeTx({{TxidOf(gp), 0}}))};
    const auto p2{*h.Add(h.MakeTx({{TxidOf(gp), 1}}))};
    LOCK(h.pool->cs_mempool);
    const auto changeset{h.pool->OpenChangeSet()};
    const auto child{Stage(h, *changeset, h.MakeTx({{TxidOf(p1), 0}, {TxidOf(p2), 0}}))};
    changeset->StageRemoval(p2);
    const CTxMemPool::EntrySet expected{gp, p1, p2};
    EXPECT_EQ(changeset->CollectInMempoolAncestors(child), expected);
    // The answer is kept: later staging does not change it.
    changeset->StageRemoval(gp);
    EXPECT_EQ(changeset->CollectInMempoolAncestors(child), expected);
}

} // namespace
