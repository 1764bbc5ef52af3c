// Replacement policy: opt-in reporting, the conflict collection and its
// cluster bound, the fee rules, the diagram rule, and a randomized check that
// an accepted diagram never makes the whole pool's diagram worse.
#include <policy/rbf.h>

#include <random.h>
#include <test/util/mempool.h>
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using test::MempoolHarness;

COutPoint Out(const CTxMemPool::txiter& it, uint32_t n = 0) { return {it->GetTx().GetHash(), n}; }

CTransactionRef WithSequence(const CTransactionRef& tx, uint32_t sequence)
{
    CMutableTransaction mtx{*tx};
    for (CTxIn& in : mtx.vin) in.nSequence = sequence;
    return MakeTransactionRef(std::move(mtx));
}

TEST(RbfPolicyTest, OptInStates)
{
    MempoolHarness h;
    const auto signalling_parent{*h.Add(WithSequence(h.MakeTx({h.NewCoin()}), 0xfffffffd))};
    const auto child{WithSequence(h.MakeTx({Out(signalling_parent)}), 0xfffffffe)};
    const auto final_parent{*h.Add(WithSequence(h.MakeTx({h.NewCoin()}), 0xfffffffe))};
    const auto plain_child{WithSequence(h.MakeTx({Out(final_parent)}), 0xfffffffe)};
    auto state = [&](const CTransaction& tx) {
        LOCK(h.pool->cs_mempool);
        return IsRBFOptIn(tx, *h.pool);
    };
    EXPECT_EQ(state(*child), RBFTransactionState::UNKNOWN);
    EXPECT_EQ(state(signalling_parent->GetTx()), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptInStandalone(*child), RBFTransactionState::UNKNOWN);
    EXPECT_EQ(IsRBFOptInStandalone(signalling_parent->GetTx()), RBFTransactionState::REPLACEABLE);
    // In the pool, the child inherits the signal of its ancestor.
    ASSERT_TRUE(h.Add(child));
    ASSERT_TRUE(h.Add(plain_child));
    EXPECT_EQ(state(*child), RBFTransactionState::REPLACEABLE);
    EXPECT_EQ(state(*plain_child), RBFTransactionState::NOT_REPLACEABLE);
}

TEST(RbfPolicyTest, AncestorsDisjointFromConflicts)
{
    MempoolHarness h;
    const auto a{h.AddSingle()};
    const auto b{h.AddSingle()};
    const Txid txid{h.MakeTx({h.NewCoin()})->GetHash()};
    LOCK(h.pool->cs_mempool);
    const CTxMemPool::EntrySet ancestors{a, b};
    EXPECT_FALSE(AncestorsDisjointFromConflicts(ancestors, {}, txid));
    EXPECT_EQ(AncestorsDisjointFromConflicts(ancestors, {b->GetTx().GetHash()}, txid),
              txid.ToString() + " spends conflicting transaction " + b->GetTx().GetHash().ToString());
}

TEST(RbfPolicyTest, ConflictsSpanAtMostOneHundredClusters)
{
    MempoolHarness h;
    std::vector<CTxMemPool::txiter> singles;
    for (int i{0}; i < 101; ++i) singles.push_back(h.AddSingle(2));
    // A descendant is collected with its conflicting parent.
    const auto descendant{*h.Add(h.MakeTx({Out(singles[0], 1)}))};
    const auto tx{h.MakeTx({h.NewCoin()})};
    LOCK(h.pool->cs_mempool);

    CTxMemPool::EntrySet conflicts(singles.begin(), singles.end() - 1);
    CTxMemPool::EntrySet all;
    EXPECT_FALSE(CollectConflictsForReplacement(*tx, *h.pool, conflicts, all));
    EXPECT_EQ(all.size(), 101u);
    EXPECT_TRUE(all.contains(descendant));

    conflicts.insert(singles.back());
    CTxMemPool::EntrySet untouched;
    EXPECT_EQ(CollectConflictsForReplacement(*tx, *h.pool, conflicts, untouched),
              "rejecting replacement " + tx->GetHash().ToString() + "; too many conflicting clusters (101 > 100)");
    EXPECT_TRUE(untouched.empty());
}

TEST(RbfPolicyTest, ConflictsInOneClusterCountOnce)
{
    MempoolHarness h;
    const auto parent{*h.Add(h.MakeTx({h.NewCoin(64 * MempoolHarness::OUTPUT_VALUE)}, 63))};
    CTxMemPool::EntrySet conflicts{parent};
    for (uint32_t n{0}; n < 63; ++n) conflicts.insert(*h.Add(h.MakeTx({Out(parent, n)})));
    ASSERT_EQ(conflicts.size(), 64u);
    const auto tx{h.MakeTx({h.NewCoin()})};
    LOCK(h.pool->cs_mempool);
    EXPECT_EQ(h.pool->CountClustersOf(conflicts), 1u);
    CTxMemPool::EntrySet all;
    EXPECT_FALSE(CollectConflictsForReplacement(*tx, *h.pool, conflicts, all));
    EXPECT_EQ(all, conflicts);
}

TEST(RbfPolicyTest, ReplacementFees)
{
    const Txid txid{Txid::FromUint256(*uint256::FromHexPadded("01"))};
    const std::string name{txid.ToString()};
    struct Row {
        CAmount conflicting;
        CAmount replacement;
        int32_t vsize;
        CAmount relay_per_kvb;
        std::optional<std::string> error;
    };
    for (const Row& row : std::vector<Row>{
             {1000, 1000, 200, 0, std::nullopt},
             {1000, 999, 200, 0, "rejecting replacement " + name + ", less fees than conflicting txs; 0.00000999 < 0.00001"},
             {10'000, 10'500, 1000, 1000,
              "rejecting replacement " + name + ", not enough additional fees to relay; 0.000005 < 0.00001"},
             {10'000, 10'500, 1, 1, std::nullopt}, // 0.001 tovins rounds up to 1
             {10'000, 11'000, 1000, 1000, std::nullopt},
             // Prioritised fees at the CAmount bounds: the difference saturates instead of wrapping.
             {std::numeric_limits<CAmount>::min(), std::numeric_limits<CAmount>::max(), 1000, 1000, std::nullopt},
         }) {
        EXPECT_EQ(CheckReplacementFees(row.conflicting, row.replacement, row.vsize, CFeeRate{row.relay_per_kvb}, txid),
                  row.error);
    }
}

/** Stages `tx` with the removal of `replaced` (and their descendants) and asks the diagram rule. */
std::optional<std::string> DiagramVerdict(MempoolHarness& h, const CTransactionRef& tx, const CTxMemPool::EntrySet& replaced)
{
    LOCK(h.pool->cs_mempool);
    const auto changeset{h.pool->OpenChangeSet()};
    changeset->StageAddition(tx, h.FeeOf(*tx), 0, 1, 0, false, 0, LockPoints{});
    for (const auto& it : replaced) changeset->StageRemoval(it);
    return ReplacementImprovesDiagram(*changeset);
}

TEST(RbfPolicyTest, DiagramMustStrictlyImprove)
{
    MempoolHarness h;
    const COutPoint coin{h.NewCoin()};
    const auto original{*h.Add(h.MakeTx({coin}, 1, 600))};
    const auto same{h.MakeTx({coin}, 1, 600)};
    ASSERT_EQ(same->GetHash() == original->GetTx().GetHash(), false);
    ASSERT_EQ(h.FeeOf(*same), original->GetFee());
    ASSERT_EQ(GetTransactionWeight(*same), original->GetTxWeight());
    // The fee rule lets an equal replacement through at a zero incremental rate; the diagram does not.
    EXPECT_FALSE(CheckReplacementFees(original->GetModifiedFee(), h.FeeOf(*same), 150, CFeeRate{0}, same->GetHash()));
    EXPECT_EQ(DiagramVerdict(h, same, {original}), "insufficient feerate: does not improve feerate diagram");

    CMutableTransaction richer{*same};
    richer.vout[0].nValue -= 1;
    EXPECT_FALSE(DiagramVerdict(h, MakeTransactionRef(std::move(richer)), {original}));
}

/** The whole pool's diagram as chunks, from its cumulative points. */
std::vector<FeeFrac> PoolChunks(CTxMemPool& pool)
{
    LOCK(pool.cs_mempool);
    const auto points{pool.BuildFeerateDiagram()};
    std::vector<FeeFrac> chunks;
    for (size_t i{1}; i < points.size(); ++i) {
        chunks.emplace_back(points[i].fee - points[i - 1].fee, static_cast<int32_t>(points[i].size - points[i - 1].size));
    }
    return chunks;
}

TEST(RbfPolicyTest, AcceptedDiagramNeverWorsensThePool)
{
    MempoolHarness h;
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<COutPoint> spendable;
    // Two outputs splitting what the inputs hold, less a random fee.
    auto random_fee_tx = [&](const std::vector<COutPoint>& inputs) {
        CMutableTransaction mtx{*h.MakeTx(inputs, 2)};
        const CAmount in{h.FeeOf(CTransaction{mtx}) + 2 * MempoolHarness::OUTPUT_VALUE};
        const CAmount fee{std::min<CAmount>(rng.NextBelow(20'000), in / 4)};
        mtx.vout[0].nValue = (in - fee) / 2;
        mtx.vout[1].nValue = in - fee - mtx.vout[0].nValue;
        return MakeTransactionRef(std::move(mtx));
    };
    for (int i{0}; i < 40; ++i) {
        std::vector<COutPoint> inputs{h.NewCoin(3 * MempoolHarness::OUTPUT_VALUE)};
        if (!spendable.empty() && rng.NextBits(1)) {
            const size_t pick{rng.NextBelow(spendable.size())};
            inputs = {spendable[pick]};
            spendable.erase(spendable.begin() + pick);
        }
        const auto tx{random_fee_tx(inputs)};
        if (h.Add(tx)) {
            spendable.emplace_back(tx->GetHash(), 0);
            spendable.emplace_back(tx->GetHash(), 1);
        }
    }

    int accepted{0};
    for (int round{0}; round < 200; ++round) {
        std::vector<CTxMemPool::txiter> entries;
        {
            LOCK(h.pool->cs_mempool);
            for (const CTxMemPoolEntry& e : h.pool->AllEntries()) entries.push_back(*h.pool->GetIter(e.GetTx().GetHash()));
        }
        const auto victim{entries[rng.NextBelow(entries.size())]};
        // Spend the victim's first input again, and maybe a coin of its own.
        std::vector<COutPoint> inputs{{victim->GetTx().vin[0].prevout}};
        if (rng.NextBits(1)) inputs.push_back(h.NewCoin(rng.NextBelow(3) * MempoolHarness::OUTPUT_VALUE / 2 + 1));
        const auto replacement{random_fee_tx(inputs)};

        const std::vector<FeeFrac> before{PoolChunks(*h.pool)};
        bool improves{false};
        {
            LOCK(h.pool->cs_mempool);
            CTxMemPool::EntrySet all;
            ASSERT_FALSE(CollectConflictsForReplacement(*replacement, *h.pool, CTxMemPool::EntrySet{victim}, all));
            const auto changeset{h.pool->OpenChangeSet()};
            changeset->StageAddition(replacement, h.FeeOf(*replacement), 0, 1, 0, false, 0, LockPoints{});
            for (const auto& it : all) changeset->StageRemoval(it);
            if (changeset->CheckClusterLimits() && !ReplacementImprovesDiagram(*changeset)) {
                improves = true;
                changeset->Apply();
            }
        }
        if (!improves) continue;
        ++accepted;
        h.Check();
        const auto order{CompareFeerateDiagrams(PoolChunks(*h.pool), before)};
        EXPECT_TRUE(order == std::partial_ordering::greater || order == std::partial_ordering::equivalent) << round;
    }
    EXPECT_GT(accepted, 10);
}

} // namespace
