#include <node/mini_miner.h>

#include <consensus/consensus.h>
#include <random.h>
#include <test/util/mempool.h>
#include <txmempool.h>
#include <util/check.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using node::MiniMiner;
using node::MiniMinerEntry;

/** A transaction graph for the model: transaction i spends output 0 of each of its parents. */
struct Graph {
    std::vector<CTransactionRef> txs;
    std::vector<std::vector<size_t>> parents;
    std::vector<CAmount> fees;
    std::vector<int64_t> vsizes;

    /** Adds a transaction; `tag` keeps txids of otherwise equal transactions apart. */
    size_t Add(CAmount fee, int64_t vsize, const std::vector<size_t>& parent_list, uint32_t tag)
    {
        CMutableTransaction tx;
        if (parent_list.empty()) {
            uint256 outside;
            outside.data()[0] = static_cast<unsigned char>(tag);
            outside.data()[1] = static_cast<unsigned char>(tag >> 8);
            outside.data()[31] = 0xee;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(outside), tag});
        }
        for (const size_t parent : parent_list) tx.vin.emplace_back(COutPoint{txs[parent]->GetHash(), 0});
        tx.vout.emplace_back(static_cast<CAmount>(tag), CScript{});
        txs.push_back(MakeTransactionRef(std::move(tx)));
        parents.push_back(parent_list);
        fees.push_back(fee);
        vsizes.push_back(vsize);
        return txs.size() - 1;
    }

    /** Transaction i and everything it depends on. */
    std::set<size_t> Ancestors(size_t i) const
    {
        std::set<size_t> out{i};
        std::vector<size_t> todo{i};
        while (!todo.empty()) {
            const size_t at{todo.back()};
            todo.pop_back();
            for (const size_t parent : parents[at]) {
                if (out.insert(parent).second) todo.push_back(parent);
            }
        }
        return out;
    }

    /** The model's inputs: entries with their ancestor totals, and every descendant set. */
    MiniMiner Model() const
    {
        std::vector<MiniMinerEntry> entries;
        std::map<Txid, std::set<Txid>> descendants;
        for (size_t i{0}; i < txs.size(); ++i) {
            MiniMinerEntry entry{.tx = txs[i], .vsize = vsizes[i], .fee = fees[i]};
            for (const size_t ancestor : Ancestors(i)) {
                entry.ancestor_vsize += vsizes[ancestor];
                entry.ancestor_fee += fees[ancestor];
                descendants[txs[ancestor]->GetHash()].insert(txs[i]->GetHash());
            }
            entries.push_back(entry);
        }
        return MiniMiner{entries, descendants};
    }
};

/** -1, 0 or 1 as the fee rate a/as compares with b/bs; at equal rate the smaller size is the better. */
int Compare(CAmount a, int64_t as, CAmount b, int64_t bs)
{
    const __int128 left{static_cast<__int128>(a) * bs};
    const __int128 right{static_cast<__int128>(b) * as};
    if (left != right) return left > right ? 1 : -1;
    if (as != bs) return as < bs ? 1 : -1;
    return 0;
}

/**
 * The ancestor-set miner written plainly: each step recomputes every remaining transaction's
 * ancestor set and totals, scores it by the worse of its own and its set's fee rate, and mines
 * the best set whole (equal scores: the smaller txid).
 */
std::map<Txid, uint32_t> NaiveSelectionOrder(const Graph& graph)
{
    std::set<size_t> remaining;
    for (size_t i{0}; i < graph.txs.size(); ++i) remaining.insert(i);
    std::map<Txid, uint32_t> order;
    for (uint32_t step{0}; !remaining.empty(); ++step) {
        std::optional<size_t> best;
        CAmount best_fee{0};
        int64_t best_size{0};
        std::set<size_t> best_set;
        for (const size_t i : remaining) {
            std::set<size_t> set;
            for (const size_t a : graph.Ancestors(i)) {
                if (remaining.contains(a)) set.insert(a);
            }
            CAmount fee{0};
            int64_t size{0};
            for (const size_t a : set) {
                fee += graph.fees[a];
                size += graph.vsizes[a];
            }
            // The worse of the two rates.
            if (Compare(graph.fees[i], graph.vsizes[i], fee, size) < 0) {
                fee = graph.fees[i];
                size = graph.vsizes[i];
            }
            const int cmp{best ? Compare(fee, size, best_fee, best_size) : 1};
            if (cmp > 0 || (cmp == 0 && graph.txs[i]->GetHash() < graph.txs[*best]->GetHash())) {
                best = i;
                best_fee = fee;
                best_size = size;
                best_set = set;
            }
        }
        for (const size_t i : best_set) {
            order[graph.txs[i]->GetHash()] = step;
            remaining.erase(i);
        }
    }
    return order;
}

TEST(MiniMiner, EqualScoresGoBySmallerTxid)
{
    Graph graph;
    const size_t a{graph.Add(500, 250, {}, 1)};
    const size_t b{graph.Add(500, 250, {}, 2)};
    // Same rate, larger size: ranks after both.
    const size_t c{graph.Add(1000, 500, {}, 3)};
    const auto order{graph.Model().SelectionOrder()};
    const bool a_first{graph.txs[a]->GetHash() < graph.txs[b]->GetHash()};
    EXPECT_EQ(order.at(graph.txs[a]->GetHash()), a_first ? 0u : 1u);
    EXPECT_EQ(order.at(graph.txs[b]->GetHash()), a_first ? 1u : 0u);
    EXPECT_EQ(order.at(graph.txs[c]->GetHash()), 2u);
}

TEST(MiniMiner, AChildPaysForItsParentAsOneSet)
{
    Graph graph;
    const size_t parent{graph.Add(100, 1000, {}, 1)};
    const size_t child{graph.Add(20'000, 200, {parent}, 2)};
    const size_t other{graph.Add(1000, 200, {}, 3)};
    const auto order{graph.Model().SelectionOrder()};
    EXPECT_EQ(order.at(graph.txs[parent]->GetHash()), 0u);
    EXPECT_EQ(order.at(graph.txs[child]->GetHash()), 0u);
    EXPECT_EQ(order.at(graph.txs[other]->GetHash()), 1u);
}

TEST(MiniMiner, InconsistentEntriesAnswerNothing)
{
    Graph graph;
    const size_t parent{graph.Add(100, 1000, {}, 1)};
    graph.Add(20'000, 200, {parent}, 2);
    const Txid parent_txid{graph.txs[parent]->GetHash()};
    const MiniMinerEntry entry{.tx = graph.txs[parent], .vsize = 1000, .ancestor_vsize = 1000, .fee = 100, .ancestor_fee = 100};
    struct Row {
        const char* name;
        std::map<Txid, std::set<Txid>> descendants;
    };
    const std::vector<Row> rows{
        {"no descendant set for an entry", {}},
        {"an empty descendant set", {{parent_txid, {}}}},
        {"a descendant without an entry", {{parent_txid, {parent_txid, graph.txs[1]->GetHash()}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MiniMiner per_outpoint{{entry}, row.descendants};
        EXPECT_TRUE(per_outpoint.BumpFeesPerOutpoint(CFeeRate{5000}).empty());
        MiniMiner total{{entry}, row.descendants};
        EXPECT_EQ(total.TotalBumpFee(CFeeRate{5000}), std::nullopt);
    }
}

TEST(MiniMiner, OneCalculationPerObject)
{
    Graph graph;
    graph.Add(100, 1000, {}, 1);
    MiniMiner miner{graph.Model()};
    EXPECT_EQ(miner.TotalBumpFee(CFeeRate{5000}), 0);
    EXPECT_EQ(miner.TotalBumpFee(CFeeRate{5000}), std::nullopt);
    EXPECT_TRUE(miner.BumpFeesPerOutpoint(CFeeRate{5000}).empty());
}

TEST(MiniMiner, SelectionOrderMatchesANaiveAncestorSetMiner)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 300; ++round) {
        Graph graph;
        const size_t count{1 + rng.NextBelow(30)};
        for (size_t i{0}; i < count; ++i) {
            std::vector<size_t> parents;
            for (size_t j{0}; j < i; ++j) {
                if (rng.NextBelow(4) == 0) parents.push_back(j);
            }
            // A few values recur, so that equal scores and equal rates at different sizes occur often.
            const bool common{rng.NextBelow(2) == 0};
            const CAmount fee{common ? static_cast<CAmount>(500 * (1 + rng.NextBelow(3))) : static_cast<CAmount>(rng.NextBelow(20'000))};
            const int64_t vsize{common ? static_cast<int64_t>(250 * (1 + rng.NextBelow(2))) : static_cast<int64_t>(60 + rng.NextBelow(2000))};
            graph.Add(fee, vsize, parents, static_cast<uint32_t>(round * 64 + i));
        }
        SCOPED_TRACE(round);
        ASSERT_EQ(graph.Model().SelectionOrder(), NaiveSelectionOrder(graph));
    }
}

/** A pool whose transactions spend fresh confirmed coins worth their fee more than their outputs. */
struct PoolScene {
    /** A transaction of `vsize` virtual bytes paying `fee`, spending a fresh coin and output 0 of each of `parents`. */
    CTransactionRef Add(CAmount fee, int64_t vsize, const std::vector<COutPoint>& parents = {}, size_t outputs = 1)
    {
        std::vector<COutPoint> inputs{pool.NewCoin(test::MempoolHarness::OUTPUT_VALUE * static_cast<CAmount>(outputs) + fee)};
        inputs.insert(inputs.end(), parents.begin(), parents.end());
        // Every parent output brings OUTPUT_VALUE, and one more output takes it back.
        const CTransactionRef tx{pool.MakeTx(inputs, outputs + parents.size(), vsize * WITNESS_SCALE_FACTOR)};
        Assert(pool.Add(tx));
        return tx;
    }

    test::MempoolHarness pool;
};

const CFeeRate FIVE_PER_VB{5000};

TEST(MiniMinerPool, WorkedExampleChildTooPoorForItsParent)
{
    PoolScene scene;
    const CTransactionRef parent{scene.Add(1000, 1000, {}, /*outputs=*/2)};
    const CTransactionRef child{scene.Add(4000, 200, {{parent->GetHash(), 0}})};
    const COutPoint parent_out{parent->GetHash(), 1};
    const COutPoint child_out{child->GetHash(), 0};

    MiniMiner per_outpoint{*scene.pool.pool, {parent_out, child_out}};
    EXPECT_EQ(per_outpoint.BumpFeesPerOutpoint(FIVE_PER_VB), (std::map<COutPoint, CAmount>{{parent_out, 4000}, {child_out, 1000}}));
    MiniMiner total{*scene.pool.pool, {parent_out, child_out}};
    EXPECT_EQ(total.TotalBumpFee(FIVE_PER_VB), 1000);
}

TEST(MiniMinerPool, WorkedExampleParentMinedAloneChildLeftBehind)
{
    PoolScene scene;
    const CTransactionRef parent{scene.Add(5000, 100, {}, /*outputs=*/2)};
    const CTransactionRef child{scene.Add(500, 500, {{parent->GetHash(), 0}})};
    const COutPoint parent_out{parent->GetHash(), 1};
    const COutPoint child_out{child->GetHash(), 0};
    MiniMiner miner{*scene.pool.pool, {parent_out, child_out}};
    EXPECT_EQ(miner.BumpFeesPerOutpoint(FIVE_PER_VB), (std::map<COutPoint, CAmount>{{parent_out, 0}, {child_out, 2000}}));
    // One question per object.
    EXPECT_TRUE(miner.BumpFeesPerOutpoint(FIVE_PER_VB).empty());
    EXPECT_EQ(miner.TotalBumpFee(FIVE_PER_VB), std::nullopt);
}

TEST(MiniMinerPool, OutputsOfConfirmedUnknownAndReplacedTransactionsNeedNothing)
{
    PoolScene scene;
    const COutPoint confirmed{scene.pool.NewCoin()};
    COutPoint unknown{confirmed};
    unknown.n = 7;
    unknown.hash = Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x42)});
    // `spent`'s output 0 is spent by `spender`, whose child creates `replaced_out`.
    const CTransactionRef spent{scene.Add(100, 400, {}, /*outputs=*/2)};
    const CTransactionRef spender{scene.Add(100, 400, {{spent->GetHash(), 0}})};
    const CTransactionRef grandchild{scene.Add(100, 400, {{spender->GetHash(), 0}})};
    const COutPoint spent_out{spent->GetHash(), 0};
    const COutPoint replaced_out{grandchild->GetHash(), 0};

    MiniMiner confirmed_only{*scene.pool.pool, {confirmed, unknown}};
    EXPECT_EQ(confirmed_only.TotalBumpFee(FIVE_PER_VB), 0);
    MiniMiner per_outpoint{*scene.pool.pool, {confirmed, unknown, spent_out, spent_out, replaced_out}};
    // The spender and its child leave the model; `spent` still needs its own bump.
    EXPECT_EQ(per_outpoint.BumpFeesPerOutpoint(FIVE_PER_VB),
              (std::map<COutPoint, CAmount>{{confirmed, 0}, {unknown, 0}, {spent_out, 1900}, {replaced_out, 0}}));
}

TEST(MiniMinerPool, ClustersOfMoreThanFiveHundredAreNotModelled)
{
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        PoolScene scene;
        std::vector<COutPoint> requested;
        for (int cluster{0}; cluster < 10; ++cluster) {
            CTransactionRef tip{scene.Add(100, 400)};
            const int length{cluster == 0 ? 50 + extra : 50};
            for (int i{1}; i < length; ++i) tip = scene.Add(100, 400, {{tip->GetHash(), 0}});
            requested.emplace_back(tip->GetHash(), 0);
        }
        MiniMiner per_outpoint{*scene.pool.pool, requested};
        EXPECT_EQ(per_outpoint.BumpFeesPerOutpoint(FIVE_PER_VB).size(), extra ? 0u : requested.size());
        MiniMiner total{*scene.pool.pool, requested};
        EXPECT_EQ(total.TotalBumpFee(FIVE_PER_VB).has_value(), extra == 0);
    }
}

/** What a pool transaction is to the naive reference. */
struct PoolTx {
    CTransactionRef tx;
    CAmount fee{0};
    int64_t vsize{0};
};

/**
 * The bump fees worked out plainly: drop the spenders of requested outputs with everything
 * that descends from them, mine best ancestor sets of what is left while they reach the
 * target, and price each requested creator left behind.
 */
struct NaiveBumps {
    std::map<COutPoint, CAmount> per_outpoint;
    CAmount total{0};
    /** Requested creators left unmined in the pool. */
    std::set<Txid> unmined_creators;
};

NaiveBumps NaiveBumpFees(const std::vector<PoolTx>& pool_txs, const std::vector<COutPoint>& requested, const CFeeRate& target)
{
    std::map<Txid, PoolTx> txs;
    for (const PoolTx& p : pool_txs) txs.emplace(p.tx->GetHash(), p);
    const auto parents_of{[&](const Txid& txid) {
        std::set<Txid> parents;
        for (const CTxIn& in : txs.at(txid).tx->vin) {
            if (txs.contains(in.prevout.hash)) parents.insert(in.prevout.hash);
        }
        return parents;
    }};
    // Replaced: every pool spender of a requested output of a pool transaction, and all their
    // descendants. A confirmed output needs nothing, whoever spends it.
    std::set<Txid> replaced;
    for (bool grew{true}; grew;) {
        grew = false;
        for (const auto& [txid, p] : txs) {
            if (replaced.contains(txid)) continue;
            bool hit{false};
            for (const CTxIn& in : p.tx->vin) {
                hit |= replaced.contains(in.prevout.hash);
                hit |= txs.contains(in.prevout.hash) && std::find(requested.begin(), requested.end(), in.prevout) != requested.end();
            }
            if (hit) grew = replaced.insert(txid).second;
        }
    }
    // The model: the whole clusters (linked through any pool transaction) of the requested
    // creators, without the replaced ones. The stop rule looks at the best set of the model
    // only, so other clusters would change the outcome.
    std::set<Txid> clustered;
    for (const COutPoint& outpoint : requested) {
        if (txs.contains(outpoint.hash)) clustered.insert(outpoint.hash);
    }
    for (bool grew{true}; grew;) {
        grew = false;
        for (const auto& [txid, p] : txs) {
            for (const CTxIn& in : p.tx->vin) {
                if (!txs.contains(in.prevout.hash)) continue;
                if (clustered.contains(txid) != clustered.contains(in.prevout.hash)) {
                    clustered.insert(txid);
                    clustered.insert(in.prevout.hash);
                    grew = true;
                }
            }
        }
    }
    std::set<Txid> remaining;
    for (const Txid& txid : clustered) {
        if (!replaced.contains(txid)) remaining.insert(txid);
    }
    const auto ancestors_of{[&](const Txid& txid) {
        std::set<Txid> set{txid};
        std::vector<Txid> todo{txid};
        while (!todo.empty()) {
            const Txid at{todo.back()};
            todo.pop_back();
            for (const Txid& parent : parents_of(at)) {
                if (remaining.contains(parent) && set.insert(parent).second) todo.push_back(parent);
            }
        }
        return set;
    }};
    const auto totals{[&](const std::set<Txid>& set) {
        std::pair<CAmount, int64_t> sum{0, 0};
        for (const Txid& member : set) {
            sum.first += txs.at(member).fee;
            sum.second += txs.at(member).vsize;
        }
        return sum;
    }};
    while (!remaining.empty()) {
        std::optional<Txid> best;
        CAmount best_fee{0};
        int64_t best_size{0};
        for (const Txid& txid : remaining) {
            auto [fee, size]{totals(ancestors_of(txid))};
            if (Compare(txs.at(txid).fee, txs.at(txid).vsize, fee, size) < 0) {
                fee = txs.at(txid).fee;
                size = txs.at(txid).vsize;
            }
            const int cmp{best ? Compare(fee, size, best_fee, best_size) : 1};
            if (cmp > 0 || (cmp == 0 && txid < *best)) {
                best = txid;
                best_fee = fee;
                best_size = size;
            }
        }
        const std::set<Txid> set{ancestors_of(*best)};
        const auto [set_fee, set_size]{totals(set)};
        if (set_fee < target.GetFee(static_cast<int32_t>(set_size))) break;
        for (const Txid& member : set) remaining.erase(member);
    }

    NaiveBumps out;
    std::set<Txid> unmined_with_ancestors;
    for (const COutPoint& outpoint : requested) {
        const Txid& creator{outpoint.hash};
        if (!remaining.contains(creator)) {
            out.per_outpoint[outpoint] = 0;
            continue;
        }
        out.unmined_creators.insert(creator);
        const auto [anc_fee, anc_size]{totals(ancestors_of(creator))};
        const PoolTx& own{txs.at(creator)};
        out.per_outpoint[outpoint] = std::max(target.GetFee(static_cast<int32_t>(anc_size)) - anc_fee,
                                              target.GetFee(static_cast<int32_t>(own.vsize)) - own.fee);
        const std::set<Txid> set{ancestors_of(creator)};
        unmined_with_ancestors.insert(set.begin(), set.end());
    }
    const auto [fee, size]{totals(unmined_with_ancestors)};
    out.total = target.GetFee(static_cast<int32_t>(size)) - fee;
    return out;
}

TEST(MiniMinerPool, BumpFeesMatchANaiveAncestorSetMiner)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 300; ++round) {
        SCOPED_TRACE(round);
        PoolScene scene;
        std::vector<PoolTx> pool_txs;
        std::vector<COutPoint> pool_outputs;
        std::vector<COutPoint> unspent;
        std::vector<COutPoint> confirmed;
        const size_t count{1 + rng.NextBelow(20)};
        for (size_t i{0}; i < count; ++i) {
            std::vector<COutPoint> parents;
            for (int p{0}; p < 2 && !unspent.empty(); ++p) {
                if (rng.NextBelow(2) == 0) continue;
                const size_t pick{rng.NextBelow(unspent.size())};
                parents.push_back(unspent[pick]);
                unspent.erase(unspent.begin() + pick);
            }
            // A few fee and size values recur, so that equal scores occur.
            const CAmount fee{rng.NextBelow(3) == 0 ? 1000 : static_cast<CAmount>(rng.NextBelow(10'000))};
            const int64_t vsize{rng.NextBelow(3) == 0 ? 400 : static_cast<int64_t>(400 + rng.NextBelow(800))};
            const CTransactionRef tx{scene.Add(fee, vsize, parents, /*outputs=*/2)};
            pool_txs.push_back({tx, fee, vsize});
            for (uint32_t o{0}; o < tx->vout.size(); ++o) {
                pool_outputs.emplace_back(tx->GetHash(), o);
                unspent.emplace_back(tx->GetHash(), o);
            }
            confirmed.push_back(tx->vin[0].prevout);
        }
        std::vector<COutPoint> requested;
        for (size_t r{0}, n{1 + rng.NextBelow(5)}; r < n; ++r) {
            switch (rng.NextBelow(6)) {
            case 0: requested.push_back(confirmed[rng.NextBelow(confirmed.size())]); break;
            case 1: requested.emplace_back(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x99)}), 0); break;
            default: requested.push_back(pool_outputs[rng.NextBelow(pool_outputs.size())]); break;
            }
        }
        const CFeeRate target{static_cast<CAmount>(1000 * (1 + rng.NextBelow(20)))};

        const NaiveBumps expected{NaiveBumpFees(pool_txs, requested, target)};
        MiniMiner per_outpoint{*scene.pool.pool, requested};
        const std::map<COutPoint, CAmount> bumps{per_outpoint.BumpFeesPerOutpoint(target)};
        ASSERT_EQ(bumps, expected.per_outpoint);
        // An unmined creator falls short of the target on its own or with its ancestors.
        for (const auto& [outpoint, bump] : bumps) EXPECT_EQ(bump > 0, expected.unmined_creators.contains(outpoint.hash));
        MiniMiner total{*scene.pool.pool, requested};
        ASSERT_EQ(total.TotalBumpFee(target), expected.total);
    }
}

} // namespace
