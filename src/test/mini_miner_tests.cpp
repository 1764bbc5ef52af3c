#include <node/mini_miner.h>

#include <random.h>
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

} // namespace
