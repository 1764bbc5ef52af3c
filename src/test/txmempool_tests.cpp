// The mempool's entries, construction, bookkeeping, lookups and views. Every
// pool here runs its consistency check on each call (check_interval = 1),
// and the harness checks after every addition.
#include <txmempool.h>

#include <memusage.h>
#include <policy/policy.h>
#include <primitives/transaction_memusage.h>
#include <test/util/check_failure.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <test/util/txgraph.h>
#include <txmempool_coins_view.h>
#include <util/overflow.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace {

using test::MempoolHarness;
using test::RemovalEvent;
using Reason = MemPoolRemovalReason;

std::vector<Txid> TxidsOf(const CTxMemPool::EntryRefs& refs)
{
    std::vector<Txid> txids;
    for (const CTxMemPoolEntry& entry : refs) txids.push_back(entry.GetTx().GetHash());
    return txids;
}

Txid TxidOf(const CTxMemPool::txiter& it) { return it->GetTx().GetHash(); }

/** A txid no test transaction has. */
Txid MissingTxid() { return *Txid::FromHex(std::string(63, '0') + "1"); }

// ---- Entries ----

TEST(MempoolEntryTest, WeightAndAdjustedSizes)
{
    MempoolHarness h;
    const CTransactionRef plain{h.MakeTx({h.NewCoin()})};
    const CTxMemPoolEntry entry{plain, 500, 0, 1, 0, false, /*sigop_cost=*/0, LockPoints{}};
    const auto serialized{static_cast<int64_t>(SerializedSize(TX_NO_WITNESS(*plain)))};
    EXPECT_EQ(entry.GetTxWeight(), 4 * serialized);
    EXPECT_EQ(entry.GetSigopAdjustedWeight(), 4 * serialized);
    EXPECT_EQ(entry.GetTxSize(), serialized);
    EXPECT_EQ(entry.GetModifiedFee(), 500);

    // Signature operations outweighing the bytes set both sizes.
    const int64_t sigops{100};
    const CTxMemPoolEntry heavy{plain, 500, 0, 1, 0, false, sigops, LockPoints{}};
    const int64_t adjusted{sigops * g_bytes_per_sigop};
    ASSERT_GT(adjusted, heavy.GetTxWeight());
    EXPECT_EQ(heavy.GetSigopAdjustedWeight(), adjusted);
    EXPECT_EQ(heavy.GetTxSize(), (adjusted + 3) / 4);
}

TEST(MempoolEntryTest, UsageCountsOnlyScriptsBeyondTheInlineStorage)
{
    MempoolHarness h;
    const auto usage_with_script = [&](size_t script_size) {
        CMutableTransaction mtx{*h.MakeTx({h.NewCoin()})};
        const std::vector<unsigned char> script(script_size, OP_NOP);
        mtx.vout[0].scriptPubKey = CScript(script.begin(), script.end());
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        return std::pair{CTxMemPoolEntry{tx, 0, 0, 0, 0, false, 0, LockPoints{}}.DynamicMemoryUsage(), tx};
    };
    const auto [usage_36, tx_36]{usage_with_script(36)};
    const auto [usage_0, tx_0]{usage_with_script(0)};
    EXPECT_EQ(usage_36, usage_0);
    const auto [usage_37, tx_37]{usage_with_script(37)};
    EXPECT_EQ(usage_37, usage_0 + memusage::MallocUsage(tx_37->vout[0].scriptPubKey.allocated_memory()));
    EXPECT_EQ(usage_37, memusage::RecursiveDynamicUsage(*tx_37));
}

TEST(MempoolEntryTest, ContainerRefusesDuplicatesAndKeepsEqualTimesInInsertionOrder)
{
    MempoolHarness h;
    indexed_transaction_set set;
    const CTransactionRef a{h.MakeTx({h.NewCoin()})};
    const CTransactionRef b{h.MakeTx({h.NewCoin()})};
    const CTransactionRef c{h.MakeTx({h.NewCoin()})};
    const auto first{set.emplace(a, 1, /*time=*/7, 0, 0, false, 0, LockPoints{})};
    ASSERT_TRUE(first.second);
    const auto again{set.emplace(a, 2, /*time=*/3, 0, 0, false, 0, LockPoints{})};
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first, first.first);
    EXPECT_EQ(again.first->GetFee(), 1);
    EXPECT_EQ(set.size(), 1u);

    set.emplace(c, 0, /*time=*/7, 0, 0, false, 0, LockPoints{});
    set.emplace(b, 0, /*time=*/5, 0, 0, false, 0, LockPoints{});
    std::vector<Txid> by_time;
    for (const auto& entry : set.get<mempool_index::ByEntryTime>()) by_time.push_back(entry.GetTx().GetHash());
    EXPECT_EQ(by_time, (std::vector{b->GetHash(), a->GetHash(), c->GetHash()}));
}

// ---- Construction and bookkeeping ----

TEST(MempoolCoreTest, SizeLimitAndCheckIntervalAtConstruction)
{
    struct Case {
        int64_t size_limit;
        int64_t cluster_vbytes;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {0, 101'000, ""},
             {1, 101'000, "-maxmempool must be at least 5 MB"},
             {-1, 101'000, "-maxmempool must be at least 5 MB"},
             {4'039'999, 101'000, "-maxmempool must be at least 5 MB"},
             {4'040'000, 101'000, ""},
             {1, 1'000'000, "-maxmempool must be at least 40 MB"},
         }) {
        kernel::MemPoolOptions opts;
        opts.size_limit_bytes = c.size_limit;
        opts.cluster_limits.max_cluster_vbytes = c.cluster_vbytes;
        bilingual_str error;
        const CTxMemPool pool{opts, error};
        EXPECT_EQ(error.original, c.error) << c.size_limit;
        EXPECT_EQ(error.translated, c.error) << c.size_limit;
    }
    for (const auto& [given, kept] : std::vector<std::pair<int32_t, int32_t>>{{-5, 0}, {0, 0}, {1, 1}, {2'000'000, 1'000'000}}) {
        kernel::MemPoolOptions opts;
        opts.check_interval = given;
        bilingual_str error;
        EXPECT_EQ(CTxMemPool(opts, error).m_opts.check_interval, kept) << given;
    }
}

TEST(MempoolCoreTest, AdditionsAndRemovalsKeepTheTotals)
{
    MempoolHarness h;
    const auto a{h.AddSingle(2)};
    const CTransactionRef child{h.MakeTx({{TxidOf(a), 0}, {TxidOf(a), 1}, h.NewCoin()})};
    const auto c{*h.Add(child)};
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->size(), 2u);
    EXPECT_EQ(h.pool->GetTotalTxSize(), static_cast<uint64_t>(a->GetTxSize() + c->GetTxSize()));
    EXPECT_EQ(h.pool->GetTotalFee(), a->GetFee() + c->GetFee());
    EXPECT_EQ(h.pool->GetTransactionsUpdated(), 2u);
    for (const CTxIn& in : child->vin) EXPECT_EQ(h.pool->GetSpender(in.prevout), child.get());
    EXPECT_TRUE(h.pool->IsSpent({TxidOf(a), 1}));
    EXPECT_FALSE(h.pool->IsSpent({TxidOf(c), 0}));

    h.pool->RemoveOneEntry(c, Reason::EXPIRY);
    EXPECT_EQ(h.pool->GetTotalTxSize(), static_cast<uint64_t>(a->GetTxSize()));
    EXPECT_EQ(h.pool->GetTotalFee(), a->GetFee());
    EXPECT_EQ(h.pool->GetSpender({TxidOf(a), 0}), nullptr);
    EXPECT_EQ(h.pool->GetTransactionsUpdated(), 3u);
    h.Check();
}

TEST(MempoolCoreTest, RemovalsTakeSequenceNumbersAndBlockRemovalsStaySilent)
{
    MempoolHarness h;
    const auto a{h.AddSingle()};
    const auto b{h.AddSingle()};
    const auto c{h.AddSingle()};
    const Txid ta{TxidOf(a)}, tb{TxidOf(b)}, tc{TxidOf(c)};
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->CurrentSequence(), 1u);
    h.pool->RemoveOneEntry(a, Reason::EXPIRY);
    h.pool->RemoveOneEntry(b, Reason::SIZELIMIT);
    h.pool->RemoveOneEntry(c, Reason::BLOCK);
    EXPECT_EQ(h.pool->CurrentSequence(), 4u);
    EXPECT_EQ(h.Deliver(), (std::vector<RemovalEvent>{{ta, Reason::EXPIRY, 1}, {tb, Reason::SIZELIMIT, 2}}));
    (void)tc;
}

TEST(MempoolCoreTest, UnorderedListFollowsRemovals)
{
    MempoolHarness h;
    {
        const auto only{h.AddSingle()};
        LOCK(h.pool->cs_mempool);
        const size_t capacity{h.pool->TxnsUnordered().capacity()};
        h.pool->RemoveOneEntry(only, Reason::EXPIRY);
        EXPECT_TRUE(h.pool->TxnsUnordered().empty());
        EXPECT_EQ(h.pool->TxnsUnordered().capacity(), capacity);
    }
    std::vector<CTxMemPool::txiter> entries;
    for (int i{0}; i < 9; ++i) entries.push_back(h.AddSingle());
    LOCK(h.pool->cs_mempool);
    for (const size_t victim : {2u, 0u, 6u, 8u, 1u}) {
        h.pool->RemoveOneEntry(entries[victim], Reason::EXPIRY);
        const auto& list{h.pool->TxnsUnordered()};
        ASSERT_EQ(list.size(), h.pool->size());
        for (size_t i{0}; i < list.size(); ++i) {
            EXPECT_EQ(list[i].second->GetUnorderedIndex(), i);
            EXPECT_EQ(list[i].first, list[i].second->GetTx().GetWitnessHash());
        }
        // Less than half used: the storage shrinks with the list.
        EXPECT_LE(list.size(), list.capacity());
        if (list.size() * 2 < list.capacity()) ADD_FAILURE() << "capacity " << list.capacity() << " for " << list.size();
    }
    h.Check();
}

TEST(MempoolCoreTest, MemoryUsageFollowsTheModel)
{
    MempoolHarness h;
    std::vector<CTxMemPool::txiter> entries;
    for (int i{0}; i < 5; ++i) entries.push_back(h.AddSingle(1, {}, /*weight=*/600 + 40 * i));
    h.pool->PrioritiseTransaction(MissingTxid(), 10);

    // A graph of the same five singletons uses the same memory as the pool's.
    std::vector<std::unique_ptr<test_util::TestRef>> refs;
    const auto graph{test_util::MakeTestGraph(64, 404'000)};
    size_t inner{0};
    size_t inputs{0};
    for (const auto& it : entries) {
        refs.push_back(std::make_unique<test_util::TestRef>(refs.size()));
        graph->AddTx(*refs.back(), {it->GetFee(), static_cast<int32_t>(it->GetSigopAdjustedWeight())});
        inner += it->DynamicMemoryUsage();
        inputs += it->GetTx().vin.size();
    }
    LOCK(h.pool->cs_mempool);
    const size_t list_usage{memusage::MallocUsage(h.pool->TxnsUnordered().capacity() * 40)};
    EXPECT_EQ(h.pool->MemoryUsage(), 224 * 5 + 64 * inputs + 96 * 1 + list_usage + inner + graph->GetMainMemoryUse());
}

TEST(MempoolCoreTest, Lookups)
{
    MempoolHarness h;
    const auto a{h.AddSingle()};
    const auto b{h.AddSingle()};
    const Txid missing{MissingTxid()};
    LOCK(h.pool->cs_mempool);
    EXPECT_TRUE(h.pool->exists(a->GetTx().GetWitnessHash()));
    EXPECT_FALSE(h.pool->exists(missing));
    EXPECT_EQ(h.pool->FindTx(a->GetTx().GetWitnessHash()), a->GetSharedTx());
    EXPECT_EQ(h.pool->FindTx(missing), nullptr);
    EXPECT_EQ(*h.pool->GetIter(b->GetTx().GetWitnessHash()), b);
    EXPECT_EQ(h.pool->GetEntry(missing), nullptr);
    EXPECT_EQ(h.pool->GetEntry(TxidOf(a)), &*a);

    EXPECT_TRUE(h.pool->LookupEntryList({TxidOf(a), missing, TxidOf(b)}).empty());
    EXPECT_EQ(h.pool->LookupEntryList({TxidOf(b), TxidOf(a)}), (std::vector{b, a}));
    EXPECT_EQ(h.pool->LookupEntrySet({TxidOf(a), missing}), (CTxMemPool::EntrySet{a}));

    EXPECT_TRUE(h.pool->SpendsNoneOf(CTransaction{CMutableTransaction{}}));
    EXPECT_TRUE(h.pool->SpendsNoneOf(*h.MakeTx({h.NewCoin()})));
    EXPECT_FALSE(h.pool->SpendsNoneOf(*h.MakeTx({h.NewCoin(), {TxidOf(a), 0}})));
}

// ---- Views ----

/** A pool of one transaction with modified fee `fee` and adjusted weight `weight`. */
CTxMemPool::txiter AddWithFeeAndWeight(MempoolHarness& h, CAmount fee, int64_t weight)
{
    return *h.Add(h.MakeTx({h.NewCoin(MempoolHarness::OUTPUT_VALUE + fee)}, 1, weight));
}

TEST(MempoolViewsTest, FeerateDiagram)
{
    MempoolHarness h;
    {
        LOCK(h.pool->cs_mempool);
        EXPECT_EQ(h.pool->BuildFeerateDiagram(), (std::vector<MempoolDiagramPoint>{{0, 0}}));
    }
    AddWithFeeAndWeight(h, 1000, 400);
    {
        LOCK(h.pool->cs_mempool);
        EXPECT_EQ(h.pool->BuildFeerateDiagram(), (std::vector<MempoolDiagramPoint>{{0, 0}, {1000, 400}}));
    }
    // A better transaction comes first; the walk leaves no builder behind.
    AddWithFeeAndWeight(h, 3000, 400);
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->BuildFeerateDiagram(), (std::vector<MempoolDiagramPoint>{{0, 0}, {3000, 400}, {4000, 800}}));
    h.pool->BeginChunkWalk();
    EXPECT_TRUE(test::FailsAssertion("!m_builder", [&] {
        LOCK(h.pool->cs_mempool);
        h.pool->BeginChunkWalk();
    }));
    h.pool->EndChunkWalk();
}

TEST(MempoolViewsTest, ChunkWalkRejectSkipsTheRestOfTheCluster)
{
    MempoolHarness h;
    // Parent then a high-fee child: one chunk; an unrelated lower transaction after it.
    const auto parent{AddWithFeeAndWeight(h, 100, 400)};
    const auto child{*h.Add(h.MakeTx({{TxidOf(parent), 0}, h.NewCoin(5000)}))};
    const auto other{AddWithFeeAndWeight(h, 500, 400)};
    LOCK(h.pool->cs_mempool);
    CTxMemPool::EntryRefs out;
    EXPECT_EQ(h.pool->CurrentWalkChunk(out), FeePerWeight{});
    h.pool->BeginChunkWalk();
    const FeePerWeight first{h.pool->CurrentWalkChunk(out)};
    EXPECT_EQ(first.fee, 5100);
    EXPECT_EQ(TxidsOf(out), (std::vector{TxidOf(parent), TxidOf(child)}));
    h.pool->RejectWalkChunk();
    out.clear();
    EXPECT_EQ(h.pool->CurrentWalkChunk(out).fee, 500);
    EXPECT_EQ(TxidsOf(out), std::vector{TxidOf(other)});
    h.pool->AcceptWalkChunk();
    EXPECT_EQ(h.pool->CurrentWalkChunk(out), FeePerWeight{});
    h.pool->EndChunkWalk();
}

TEST(MempoolViewsTest, AdjustedWeightPastThirtyTwoBitsKeepsDiagramAndCheck)
{
    // Sigop-heavy singletons of 400,000 adjusted weight units each pass 2^31 in total.
    kernel::MemPoolOptions opts;
    MempoolHarness h{opts, /*record=*/false};
    const int64_t per_tx{400'000};
    const int64_t count{(int64_t{1} << 31) / per_tx + 2};
    const int64_t sigops{per_tx / g_bytes_per_sigop};
    {
        LOCK(h.pool->cs_mempool);
        for (int64_t i{0}; i < count; ++i) {
            const CTransactionRef tx{h.MakeTx({h.NewCoin()})};
            const auto changeset{h.pool->OpenChangeSet()};
            changeset->StageAddition(tx, h.FeeOf(*tx), 0, 1, 0, false, sigops, LockPoints{});
            ASSERT_TRUE(changeset->CheckClusterLimits());
            changeset->Apply();
        }
        const auto diagram{h.pool->BuildFeerateDiagram()};
        ASSERT_EQ(diagram.size(), static_cast<size_t>(count + 1));
        EXPECT_EQ(diagram.back().size, count * per_tx);
        EXPECT_GT(diagram.back().size, std::numeric_limits<int32_t>::max());
    }
    h.Check();
}

TEST(MempoolViewsTest, AncestryOfStagedAndPoolEntries)
{
    MempoolHarness h;
    // grandparent -> {p1, p2} -> child (staged only).
    const auto gp{h.AddSingle(2)};
    const auto p1{*h.Add(h.MakeTx({{TxidOf(gp), 0}}))};
    const auto p2{*h.Add(h.MakeTx({{TxidOf(gp), 1}, h.NewCoin()}, 2))};
    const auto unrelated{h.AddSingle()};
    LOCK(h.pool->cs_mempool);
    const CTransactionRef child{h.MakeTx({{TxidOf(p1), 0}, {TxidOf(p2), 0}, {TxidOf(p2), 1}})};
    const CTxMemPoolEntry staged{child, 0, 0, 0, 0, false, 0, LockPoints{}};
    EXPECT_EQ(h.pool->CollectInMempoolAncestors(staged), (CTxMemPool::EntrySet{gp, p1, p2}));
    EXPECT_EQ(h.pool->CollectInMempoolAncestors(*p1), (CTxMemPool::EntrySet{gp}));
    EXPECT_TRUE(h.pool->CollectInMempoolAncestors(*unrelated).empty());

    CTxMemPool::EntrySet descendants;
    h.pool->CalculateDescendants(gp, descendants);
    EXPECT_EQ(descendants, (CTxMemPool::EntrySet{gp, p1, p2}));
    EXPECT_EQ(h.pool->CountAncestors(*p2), 2u);
    EXPECT_EQ(h.pool->CountDescendants(*gp), 3u);
    EXPECT_TRUE(h.pool->HasDescendants(TxidOf(gp)));
    EXPECT_FALSE(h.pool->HasDescendants(TxidOf(p1)));
    EXPECT_FALSE(h.pool->HasDescendants(MissingTxid()));
    EXPECT_EQ(h.pool->CountClustersOf({p1, p2, unrelated}), 2u);

    size_t ancestors{9}, cluster{9}, size{0};
    CAmount fees{0};
    h.pool->GetAncestryCounts(TxidOf(p2), ancestors, cluster, &size, &fees);
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(cluster, 3u);
    EXPECT_EQ(size, static_cast<size_t>(gp->GetTxSize() + p2->GetTxSize()));
    EXPECT_EQ(fees, gp->GetModifiedFee() + p2->GetModifiedFee());
    h.pool->GetAncestryCounts(MissingTxid(), ancestors, cluster);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(cluster, 0u);
}

TEST(MempoolViewsTest, ParentsAndChildrenAreListedOnceInTxidOrder)
{
    MempoolHarness h;
    const auto parent{h.AddSingle(3)};
    const auto other_parent{h.AddSingle()};
    // One child spends two outputs of the parent, another spends the third and the other parent.
    const auto c1{*h.Add(h.MakeTx({{TxidOf(parent), 0}, {TxidOf(parent), 1}}))};
    const auto c2{*h.Add(h.MakeTx({{TxidOf(parent), 2}, {TxidOf(other_parent), 0}}))};
    const auto sorted = [](std::vector<Txid> txids) {
        std::sort(txids.begin(), txids.end());
        return txids;
    };
    EXPECT_EQ(TxidsOf(h.pool->GetChildren(*parent)), sorted({TxidOf(c1), TxidOf(c2)}));
    EXPECT_EQ(TxidsOf(h.pool->GetChildren(*c1)), std::vector<Txid>{});
    EXPECT_EQ(TxidsOf(h.pool->GetParents(*c1)), std::vector{TxidOf(parent)});
    EXPECT_EQ(TxidsOf(h.pool->GetParents(*c2)), sorted({TxidOf(parent), TxidOf(other_parent)}));
}

TEST(MempoolViewsTest, CollectClustersOfCapsAtFiveHundred)
{
    MempoolHarness h;
    // Ten chains of 50 transactions: exactly 500 entries in ten clusters.
    std::vector<Txid> heads;
    for (int chain{0}; chain < 10; ++chain) {
        CTxMemPool::txiter last{h.AddSingle()};
        heads.push_back(TxidOf(last));
        for (int i{1}; i < 50; ++i) last = *h.Add(h.MakeTx({{TxidOf(last), 0}}));
    }
    const Txid singleton{TxidOf(h.AddSingle())};
    LOCK(h.pool->cs_mempool);
    std::vector<Txid> asked{heads};
    asked.push_back(heads[3]); // a cluster named twice counts once
    asked.push_back(MissingTxid());
    const auto all{h.pool->CollectClustersOf(asked)};
    EXPECT_EQ(all.size(), 500u);
    EXPECT_EQ(CTxMemPool::EntrySet(all.begin(), all.end()).size(), 500u);

    asked.push_back(singleton);
    EXPECT_TRUE(h.pool->CollectClustersOf(asked).empty());
    EXPECT_EQ(h.pool->CollectClustersOf({singleton}).size(), 1u);
}

TEST(MempoolViewsTest, SelectBestForAnnouncement)
{
    MempoolHarness h;
    std::vector<CTxMemPool::txiter> in_pool;
    for (const CAmount fee : {400, 100, 300, 200}) in_pool.push_back(AddWithFeeAndWeight(h, fee, 400));
    std::vector<Wtxid> queue;
    for (const auto& it : in_pool) queue.push_back(it->GetTx().GetWitnessHash());
    for (int i{0}; i < 6; ++i) queue.push_back(h.MakeTx({h.NewCoin()})->GetWitnessHash());
    queue.push_back(queue.front()); // a repeated wtxid

    LOCK(h.pool->cs_mempool);
    const std::vector<Wtxid> untouched{queue};
    EXPECT_TRUE(h.pool->SelectBestForAnnouncement(queue, 0).empty());
    EXPECT_EQ(queue, untouched);

    const auto best{h.pool->SelectBestForAnnouncement(queue, 2)};
    EXPECT_EQ(best, (std::vector{in_pool[0], in_pool[2]}));
    std::sort(queue.begin(), queue.end());
    std::vector<Wtxid> rest{in_pool[1]->GetTx().GetWitnessHash(), in_pool[3]->GetTx().GetWitnessHash()};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(queue, rest);

    const auto remaining{h.pool->SelectBestForAnnouncement(queue, 10)};
    EXPECT_EQ(remaining, (std::vector{in_pool[3], in_pool[1]}));
    EXPECT_TRUE(queue.empty());
}

TEST(MempoolViewsTest, ListingsFollowMiningOrder)
{
    MempoolHarness h;
    const auto low{AddWithFeeAndWeight(h, 100, 400)};
    const auto high{AddWithFeeAndWeight(h, 900, 400)};
    h.pool->PrioritiseTransaction(TxidOf(low), 50);
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->GetEntriesInMainOrder(), (std::vector{high, low}));
    EXPECT_EQ(TxidsOf(h.pool->AllEntries()), (std::vector{TxidOf(high), TxidOf(low)}));
    const auto infos{h.pool->InfoAll()};
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].tx, low->GetSharedTx());
    EXPECT_EQ(infos[1].fee, 100);
    EXPECT_EQ(infos[1].fee_delta, 50);
    EXPECT_EQ(infos[1].vsize, low->GetTxSize());
}

// ---- Prioritisation, unbroadcast set, coins view, check ----

TEST(MempoolPrioritiseTest, DeltasBeforeAndAfterEntryAndTheirLogLines)
{
    test::LogCapture log;
    MempoolHarness h;
    const CTransactionRef tx{h.MakeTx({h.NewCoin(MempoolHarness::OUTPUT_VALUE + 700)}, 1, 400)};
    const Txid txid{tx->GetHash()};
    h.pool->PrioritiseTransaction(txid, 1000);
    const std::string added_line{"PrioritiseTransaction: " + txid.ToString() + " (not in mempool) fee += 0.00001, new delta=0.00001"};
    EXPECT_EQ(log.LinesWith(added_line).size(), 1u);
    const auto it{*h.Add(tx)};
    EXPECT_EQ(it->GetFee(), 700);
    EXPECT_EQ(it->GetModifiedFee(), 1700);
    {
        LOCK(h.pool->cs_mempool);
        EXPECT_EQ(h.pool->BuildFeerateDiagram().back(), (MempoolDiagramPoint{1700, 400}));
    }
    const auto deltas{h.pool->ListFeeDeltas()};
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_TRUE(deltas[0].in_mempool);
    EXPECT_EQ(deltas[0].modified_fee, 1700);

    h.pool->PrioritiseTransaction(txid, -1000);
    EXPECT_EQ(log.LinesWith("PrioritiseTransaction: " + txid.ToString() + " (in mempool) delta cleared").size(), 1u);
    EXPECT_TRUE(h.pool->ListFeeDeltas().empty());
    EXPECT_EQ(it->GetModifiedFee(), 700);
    // The addition and the change of an entry's fee; a delta for an absent txid changes no entry.
    EXPECT_EQ(h.pool->GetTransactionsUpdated(), 2u);
    h.Check();
}

TEST(MempoolPrioritiseTest, DeltasSaturate)
{
    MempoolHarness h;
    const auto it{h.AddSingle()};
    constexpr CAmount max{std::numeric_limits<CAmount>::max()};
    h.pool->PrioritiseTransaction(TxidOf(it), max);
    h.pool->PrioritiseTransaction(TxidOf(it), 1);
    EXPECT_EQ(h.pool->ListFeeDeltas().at(0).delta, max);
    EXPECT_EQ(it->GetModifiedFee(), max);
    h.Check();
    h.pool->PrioritiseTransaction(TxidOf(it), std::numeric_limits<CAmount>::min());
    h.pool->PrioritiseTransaction(TxidOf(it), std::numeric_limits<CAmount>::min());
    EXPECT_EQ(h.pool->ListFeeDeltas().at(0).delta, std::numeric_limits<CAmount>::min());
    h.Check();
}

TEST(MempoolPrioritiseTest, HugeDeltasInOneChunkKeepASaneOrder)
{
    MempoolHarness h;
    // Parent and child, each prioritised by 2^62: their chunk sum must not overflow the graph.
    const auto parent{AddWithFeeAndWeight(h, 100, 400)};
    const auto child{*h.Add(h.MakeTx({{TxidOf(parent), 0}}, 1, 400))};
    const auto rich{AddWithFeeAndWeight(h, 50'000, 400)};
    const auto poor{AddWithFeeAndWeight(h, 10, 400)};
    h.pool->PrioritiseTransaction(TxidOf(parent), CAmount{1} << 62);
    h.pool->PrioritiseTransaction(TxidOf(child), CAmount{1} << 62);
    h.Check();
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->GetEntriesInMainOrder(), (std::vector{parent, child, rich, poor}));
    EXPECT_EQ(h.pool->GetAncestorStats(*child).fee, SaturatingAdd(parent->GetModifiedFee(), child->GetModifiedFee()));
    const auto diagram{h.pool->BuildFeerateDiagram()};
    EXPECT_EQ(diagram[1], (MempoolDiagramPoint{MAX_GRAPH_FEE, 400}));
    EXPECT_EQ(diagram[2], (MempoolDiagramPoint{2 * MAX_GRAPH_FEE, 800}));
    // Eviction takes the poorest chunk, not the prioritised one.
    const Txid poor_txid{TxidOf(poor)};
    h.pool->TrimToSize(h.pool->MemoryUsage() - 1);
    EXPECT_FALSE(h.pool->exists(poor_txid));
    EXPECT_TRUE(h.pool->exists(TxidOf(parent)));
}

TEST(MempoolUnbroadcastTest, OnlyPoolTransactionsEnterAndLeavingIsLogged)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::MEMPOOL);
    MempoolHarness h;
    const auto a{h.AddSingle()};
    const auto b{h.AddSingle()};
    h.pool->AddUnbroadcastTx(MissingTxid());
    EXPECT_TRUE(h.pool->GetUnbroadcastTxs().empty());
    h.pool->AddUnbroadcastTx(TxidOf(a));
    h.pool->AddUnbroadcastTx(TxidOf(b));
    EXPECT_EQ(h.pool->GetUnbroadcastTxs(), (std::set{TxidOf(a), TxidOf(b)}));

    h.pool->RemoveUnbroadcastTx(MissingTxid());
    EXPECT_TRUE(log.LinesWith("from set of unbroadcast txns").empty());
    h.pool->RemoveUnbroadcastTx(TxidOf(a));
    EXPECT_EQ(log.LinesWith("Removed " + TxidOf(a).ToString() + " from set of unbroadcast txns\n").size(), 1u);
    const Txid tb{TxidOf(b)};
    WITH_LOCK(h.pool->cs_mempool, h.pool->RemoveOneEntry(b, Reason::EXPIRY));
    EXPECT_EQ(log.LinesWith("Removed " + tb.ToString() + " from set of unbroadcast txns before confirmation that txn was sent out").size(), 1u);
    EXPECT_TRUE(h.pool->GetUnbroadcastTxs().empty());
}

/** A base view that counts the lookups it answers. */
class CountingView : public CCoinsView
{
public:
    mutable int lookups{0};
    std::map<COutPoint, Coin> coins;
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++lookups;
        const auto it{coins.find(outpoint)};
        return it == coins.end() ? std::nullopt : std::optional{it->second};
    }
};

TEST(MempoolCoinsViewTest, PoolPackageAndBaseCoins)
{
    MempoolHarness h;
    const auto in_pool{h.AddSingle(2)};
    CountingView base;
    const COutPoint confirmed{MissingTxid(), 3};
    base.coins[confirmed] = Coin{CTxOut{5, CScript{} << OP_TRUE}, 10, true};
    CCoinsViewMemPool view{&base, *h.pool};

    EXPECT_EQ(view.GetCoin({TxidOf(in_pool), 2}), std::nullopt);
    EXPECT_EQ(base.lookups, 0);
    EXPECT_TRUE(view.GetPackageCoinOutpoints().empty());

    const auto pool_coin{view.GetCoin({TxidOf(in_pool), 1})};
    ASSERT_TRUE(pool_coin);
    EXPECT_EQ(pool_coin->nHeight, MEMPOOL_COIN_HEIGHT);
    EXPECT_FALSE(pool_coin->IsCoinBase());
    EXPECT_EQ(pool_coin->out, in_pool->GetTx().vout[1]);
    EXPECT_EQ(view.GetPackageCoinOutpoints().count({TxidOf(in_pool), 1}), 1u);

    EXPECT_EQ(view.GetCoin(confirmed), base.coins[confirmed]);
    EXPECT_EQ(base.lookups, 1);
    EXPECT_EQ(view.GetPackageCoinOutpoints().size(), 1u);

    const CTransactionRef package_tx{h.MakeTx({h.NewCoin()}, 2)};
    view.AddPackageTransaction(package_tx);
    EXPECT_EQ(view.GetCoin({package_tx->GetHash(), 1})->nHeight, MEMPOOL_COIN_HEIGHT);
    EXPECT_EQ(view.GetPackageCoinOutpoints().size(), 3u);
    view.Reset();
    EXPECT_TRUE(view.GetPackageCoinOutpoints().empty());
    EXPECT_EQ(view.GetCoin({package_tx->GetHash(), 1}), std::nullopt);

    EXPECT_TRUE(test::FailsAssertion("in_view", [&] { CCoinsViewMemPool{nullptr, *h.pool}; }));
}

TEST(MempoolCheckTest, RunsOnEveryCallWithIntervalOne)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::MEMPOOL);
    MempoolHarness h;
    h.AddSingle();
    log.Clear();
    for (int i{0}; i < 5; ++i) h.Check();
    EXPECT_EQ(log.LinesWith("Checking mempool with 1 transactions and 1 inputs").size(), 5u);

    // An input the chain does not have is found.
    const auto orphan{*h.Add(h.MakeTx({h.NewCoin()}))};
    const COutPoint spent{orphan->GetTx().vin[0].prevout};
    h.coins.SpendCoin(spent);
    EXPECT_TRUE(test::FailsAssertion("mempoolDuplicate.HaveCoin(txin.prevout)", [&] { h.Check(); }));
}

} // namespace
