// The mempool against a naive model: random additions through change sets,
// replacements, block removals, expiry, trimming and prioritisation, with
// every relationship recomputed from the transactions' inputs after each step
// and the pool's own exhaustive check run every time.
#include <txmempool.h>

#include <test/util/mempool.h>
#include <util/overflow.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <vector>

namespace {

using test::MempoolHarness;
using Reason = MemPoolRemovalReason;

struct ModelTx {
    CTransactionRef tx;
    CAmount modified_fee;
    int64_t vsize;
    int64_t time;
};

class Model
{
public:
    std::map<Txid, ModelTx> txs;

    std::set<Txid> Parents(const Txid& txid) const
    {
        std::set<Txid> parents;
        for (const CTxIn& in : txs.at(txid).tx->vin) {
            if (txs.count(in.prevout.hash)) parents.insert(in.prevout.hash);
        }
        return parents;
    }
    std::set<Txid> Children(const Txid& txid) const
    {
        std::set<Txid> children;
        for (const auto& [other, mtx] : txs) {
            for (const CTxIn& in : mtx.tx->vin) {
                if (in.prevout.hash == txid) children.insert(other);
            }
        }
        return children;
    }
    /** The closure over parents (or children), the start included. */
    std::set<Txid> Closure(const Txid& start, bool up) const
    {
        std::set<Txid> seen{start};
        std::vector<Txid> todo{start};
        while (!todo.empty()) {
            const Txid next{todo.back()};
            todo.pop_back();
            for (const Txid& rel : up ? Parents(next) : Children(next)) {
                if (seen.insert(rel).second) todo.push_back(rel);
            }
        }
        return seen;
    }
    void EraseWithDescendants(const Txid& txid, std::set<Txid>& erased)
    {
        if (!txs.count(txid)) return;
        for (const Txid& d : Closure(txid, false)) erased.insert(d);
        for (const Txid& d : erased) txs.erase(d);
    }
};

class DifferentialRun
{
public:
    explicit DifferentialRun(uint64_t seed) : m_rng{Seed(seed)} {}

    void Step()
    {
        switch (m_rng.NextBelow(10)) {
        case 0: case 1: case 2: case 3: AddRandom(); break;
        case 4: Replace(); break;
        case 5: Block(); break;
        case 6: Expire(); break;
        case 7: Trim(); break;
        case 8: Prioritise(); break;
        default: AddRandom(); break;
        }
        ++m_now;
        Compare();
    }

private:
    static uint256 Seed(uint64_t seed)
    {
        uint256 out;
        for (int i{0}; i < 8; ++i) out.data()[i] = static_cast<unsigned char>(seed >> (8 * i));
        return out;
    }

    /** Outputs of pool transactions that no pool transaction spends. */
    std::vector<COutPoint> FreeOutputs()
    {
        std::vector<COutPoint> free;
        LOCK(m_h.pool->cs_mempool);
        for (const auto& [txid, mtx] : m_model.txs) {
            for (uint32_t n{0}; n < mtx.tx->vout.size(); ++n) {
                if (m_h.pool->GetSpender({txid, n}) == nullptr) free.emplace_back(txid, n);
            }
        }
        return free;
    }

    CTransactionRef RandomTx(std::vector<COutPoint> inputs)
    {
        const size_t outputs{1 + m_rng.NextBelow(3)};
        const std::vector<COutPoint> free{FreeOutputs()};
        const size_t pool_inputs{free.empty() || m_rng.NextBelow(3) != 0 ? 0 : 1 + m_rng.NextBelow(2)};
        for (size_t i{0}; i < pool_inputs; ++i) {
            const COutPoint& pick{free[m_rng.NextBelow(free.size())]};
            if (std::find(inputs.begin(), inputs.end(), pick) == inputs.end()) inputs.push_back(pick);
        }
        // One fresh coin pays for the outputs and a random fee.
        inputs.push_back(m_h.NewCoin(static_cast<CAmount>(outputs) * MempoolHarness::OUTPUT_VALUE + m_rng.NextBelow(50'000)));
        return m_h.MakeTx(inputs, outputs, 1200 + m_rng.NextBelow(2400));
    }

    /** Stages `tx` (replacing `replaced` with their descendants); applies it when the limits hold. */
    bool Submit(const CTransactionRef& tx, const std::vector<Txid>& replaced = {})
    {
        std::set<Txid> removed;
        {
            LOCK(m_h.pool->cs_mempool);
            const auto changeset{m_h.pool->OpenChangeSet()};
            const int64_t sigops{m_rng.NextBelow(4) == 0 ? static_cast<int64_t>(m_rng.NextBelow(400)) : 0};
            changeset->StageAddition(tx, m_h.FeeOf(*tx), m_now, 1, m_h.pool->CurrentSequence(), false, sigops, LockPoints{});
            for (const Txid& txid : replaced) {
                for (const Txid& d : m_model.Closure(txid, false)) removed.insert(d);
            }
            for (const Txid& txid : removed) changeset->StageRemoval(*m_h.pool->GetIter(txid));
            if (!changeset->CheckClusterLimits()) return false;
            changeset->Apply();
            const CTxMemPoolEntry& entry{*m_h.pool->GetEntry(tx->GetHash())};
            for (const Txid& txid : removed) m_model.txs.erase(txid);
            m_model.txs[tx->GetHash()] = {tx, entry.GetModifiedFee(), entry.GetTxSize(), m_now};
        }
        ExpectRemovals(removed, Reason::REPLACED);
        return true;
    }

    void AddRandom() { Submit(RandomTx({})); }

    void Replace()
    {
        if (m_model.txs.empty()) return;
        auto victim{m_model.txs.begin()};
        std::advance(victim, m_rng.NextBelow(m_model.txs.size()));
        // Spend one of the victim's inputs again.
        const CTransactionRef victim_tx{victim->second.tx};
        const COutPoint contested{victim_tx->vin[m_rng.NextBelow(victim_tx->vin.size())].prevout};
        const Txid victim_txid{victim->first};
        // Its own descendants cannot be parents of the replacement.
        CTransactionRef tx;
        for (int attempt{0}; attempt < 4; ++attempt) {
            tx = RandomTx({contested});
            const std::set<Txid> doomed{m_model.Closure(victim_txid, false)};
            if (std::none_of(tx->vin.begin(), tx->vin.end(), [&](const CTxIn& in) { return doomed.count(in.prevout.hash); })) break;
            tx = nullptr;
        }
        if (tx) Submit(tx, {victim_txid});
    }

    void Block()
    {
        // An ancestor-closed random subset of the pool, in topological order, and perhaps a conflict.
        std::set<Txid> chosen;
        for (const auto& [txid, mtx] : m_model.txs) {
            if (m_rng.NextBelow(20) == 0) {
                for (const Txid& a : m_model.Closure(txid, true)) chosen.insert(a);
            }
        }
        std::vector<CTransactionRef> vtx;
        {
            LOCK(m_h.pool->cs_mempool);
            for (const auto& it : m_h.pool->GetEntriesInMainOrder()) {
                if (chosen.count(it->GetTx().GetHash())) vtx.push_back(it->GetSharedTx());
            }
        }
        std::set<Txid> conflicted;
        std::set<Txid> remaining;
        for (const auto& [txid, mtx] : m_model.txs) {
            if (!chosen.count(txid)) remaining.insert(txid);
        }
        if (!remaining.empty() && m_rng.NextBelow(2) == 0) {
            auto victim{remaining.begin()};
            std::advance(victim, m_rng.NextBelow(remaining.size()));
            const CTransaction& victim_tx{*m_model.txs.at(*victim).tx};
            // Only confirmed coins can be spent by the block's conflict.
            for (const CTxIn& in : victim_tx.vin) {
                if (m_h.coins.HaveCoin(in.prevout)) {
                    vtx.push_back(m_h.MakeTx({in.prevout}, 0));
                    break;
                }
            }
        }
        std::vector<RemovedMempoolTransactionInfo> removed;
        {
            LOCK(m_h.pool->cs_mempool);
            removed = m_h.pool->removeForBlock(vtx);
        }
        std::vector<Txid> expected_block;
        for (const CTransactionRef& tx : vtx) {
            if (m_model.txs.count(tx->GetHash())) {
                expected_block.push_back(tx->GetHash());
                m_model.txs.erase(tx->GetHash());
                continue;
            }
            for (const CTxIn& in : tx->vin) {
                for (const auto& [txid, mtx] : std::map<Txid, ModelTx>{m_model.txs}) {
                    for (const CTxIn& other : mtx.tx->vin) {
                        if (other.prevout == in.prevout) m_model.EraseWithDescendants(txid, conflicted);
                    }
                }
            }
        }
        std::vector<Txid> got_block;
        for (const auto& r : removed) got_block.push_back(r.info.tx->GetHash());
        EXPECT_EQ(got_block, expected_block);
        ExpectRemovals(conflicted, Reason::CONFLICT);
        // The chain now holds the block's outputs and no longer its inputs.
        for (const CTransactionRef& tx : vtx) {
            for (const CTxIn& in : tx->vin) m_h.coins.SpendCoin(in.prevout);
            for (uint32_t n{0}; n < tx->vout.size(); ++n) m_h.coins.AddCoin({tx->GetHash(), n}, Coin{tx->vout[n], 2, false}, false);
        }
    }

    void Expire()
    {
        const int64_t cutoff{m_now - 60 - static_cast<int64_t>(m_rng.NextBelow(200))};
        std::set<Txid> expired;
        for (const auto& [txid, mtx] : std::map<Txid, ModelTx>{m_model.txs}) {
            if (mtx.time < cutoff) m_model.EraseWithDescendants(txid, expired);
        }
        int count;
        {
            LOCK(m_h.pool->cs_mempool);
            count = m_h.pool->Expire(cutoff);
        }
        EXPECT_EQ(static_cast<size_t>(count), expired.size());
        ExpectRemovals(expired, Reason::EXPIRY);
    }

    void Trim()
    {
        {
            LOCK(m_h.pool->cs_mempool);
            const size_t usage{m_h.pool->MemoryUsage()};
            m_h.pool->TrimToSize(usage - usage * m_rng.NextBelow(8) / 100);
        }
        // Which chunks go is the graph's choice; whatever went took its descendants along.
        std::set<Txid> evicted;
        for (const auto& [txid, mtx] : m_model.txs) {
            if (!m_h.pool->exists(txid)) evicted.insert(txid);
        }
        for (const Txid& txid : evicted) {
            for (const Txid& d : m_model.Closure(txid, false)) EXPECT_TRUE(evicted.count(d));
        }
        for (const Txid& txid : evicted) m_model.txs.erase(txid);
        ExpectRemovals(evicted, Reason::SIZELIMIT);
    }

    void Prioritise()
    {
        if (m_model.txs.empty()) return;
        auto it{m_model.txs.begin()};
        std::advance(it, m_rng.NextBelow(m_model.txs.size()));
        const CAmount delta{static_cast<CAmount>(m_rng.NextBelow(40'000)) - 20'000};
        m_h.pool->PrioritiseTransaction(it->first, delta);
        it->second.modified_fee = SaturatingAdd(it->second.modified_fee, delta);
    }

    void ExpectRemovals(const std::set<Txid>& expected, Reason reason)
    {
        std::set<Txid> got;
        for (const auto& event : m_h.Deliver()) {
            EXPECT_EQ(event.reason, reason);
            EXPECT_GT(event.sequence, m_last_sequence);
            m_last_sequence = event.sequence;
            got.insert(event.txid);
        }
        EXPECT_EQ(got, expected);
    }

    void Compare()
    {
        m_h.Check();
        LOCK(m_h.pool->cs_mempool);
        ASSERT_EQ(m_h.pool->size(), m_model.txs.size());
        const auto txids_of = [](const auto& entries) {
            std::set<Txid> txids;
            for (const auto& e : entries) {
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, CTxMemPool::txiter>) {
                    txids.insert(e->GetTx().GetHash());
                } else {
                    txids.insert(e.get().GetTx().GetHash());
                }
            }
            return txids;
        };
        for (const auto& [txid, mtx] : m_model.txs) {
            const auto it{m_h.pool->GetIter(txid)};
            ASSERT_TRUE(it);
            EXPECT_EQ((*it)->GetModifiedFee(), mtx.modified_fee);
            std::set<Txid> ancestors{m_model.Closure(txid, true)};
            const std::set<Txid> descendants{m_model.Closure(txid, false)};
            CTxMemPool::EntrySet calculated;
            m_h.pool->CalculateDescendants(*it, calculated);
            EXPECT_EQ(txids_of(calculated), descendants);
            for (const auto& [set, stats] : {std::pair{ancestors, m_h.pool->GetAncestorStats(**it)},
                                             std::pair{descendants, m_h.pool->GetDescendantStats(**it)}}) {
                CAmount fee{0};
                int64_t vsize{0};
                for (const Txid& t : set) {
                    fee = SaturatingAdd(fee, m_model.txs.at(t).modified_fee);
                    vsize += m_model.txs.at(t).vsize;
                }
                EXPECT_EQ(stats.count, set.size());
                EXPECT_EQ(stats.fee, fee);
                EXPECT_EQ(stats.vsize, vsize);
            }
            ancestors.erase(txid);
            EXPECT_EQ(txids_of(m_h.pool->CollectInMempoolAncestors(**it)), ancestors);
            EXPECT_EQ(txids_of(m_h.pool->GetParents(**it)), m_model.Parents(txid));
            EXPECT_EQ(txids_of(m_h.pool->GetChildren(**it)), m_model.Children(txid));
        }
    }

    FastRandomContext m_rng;
    MempoolHarness m_h{[] {
        kernel::MemPoolOptions opts;
        // Small clusters, so the limits and replacements bite often.
        opts.cluster_limits.max_cluster_count = 10;
        opts.cluster_limits.max_cluster_vbytes = 6'000;
        return opts;
    }()};
    Model m_model;
    int64_t m_now{1000};
    uint64_t m_last_sequence{0};
};

TEST(MempoolDifferentialTest, RandomOperationsMatchANaiveModel)
{
    for (uint64_t seed{1}; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        DifferentialRun run{seed};
        for (int step{0}; step < 400; ++step) {
            run.Step();
            if (testing::Test::HasFailure()) return;
        }
    }
}

} // namespace
