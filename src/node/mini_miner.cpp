#include <node/mini_miner.h>

#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/feefrac.h>

#include <algorithm>

namespace node {
namespace {

/** A size cut to the 32 bits fee fractions and fee rates take. */
int32_t Size32(int64_t vsize) { return static_cast<int32_t>(vsize); }

/** The lower of the entry's own and its ancestors' fee rates, in the full fee-fraction order. */
FeeFrac Score(const MiniMinerEntry& entry)
{
    return std::min(FeeFrac{entry.fee, Size32(entry.vsize)}, FeeFrac{entry.ancestor_fee, Size32(entry.ancestor_vsize)});
}

} // namespace

MiniMiner::MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    LOCK(mempool.cs_mempool);
    for (const COutPoint& outpoint : outpoints) {
        if (!mempool.exists(outpoint.hash)) {
            // Confirmed, or never seen by the pool: nothing to pay for.
            m_bump_fees.try_emplace(outpoint, 0);
            continue;
        }
        m_outpoints_by_txid[outpoint.hash].push_back(outpoint);
        if (const CTransaction* spender{mempool.GetSpender(outpoint)}) {
            CTxMemPool::EntrySet replaced;
            mempool.CalculateDescendants(*Assert(mempool.GetIter(spender->GetHash())), replaced);
            for (const CTxMemPool::txiter& it : replaced) m_replaced_txids.insert(it->GetTx().GetHash());
        }
    }
    if (m_outpoints_by_txid.empty()) return;

    std::vector<Txid> creators;
    creators.reserve(m_outpoints_by_txid.size());
    for (const auto& [txid, _] : m_outpoints_by_txid) creators.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster{mempool.CollectClustersOf(creators)};
    if (cluster.empty()) {
        m_can_calculate = false;
        return;
    }
    for (const CTxMemPool::txiter& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (!m_replaced_txids.contains(txid)) {
            const CTxMemPool::TxSetStats ancestors{mempool.GetAncestorStats(*it)};
            const auto [entry, inserted]{m_entries.try_emplace(
                txid, MiniMinerEntry{.tx = it->GetSharedTx(), .vsize = it->GetTxSize(), .ancestor_vsize = ancestors.vsize,
                                     .fee = it->GetModifiedFee(), .ancestor_fee = ancestors.fee})};
            if (inserted) m_entry_list.push_back(entry);
        } else if (const auto requested{m_outpoints_by_txid.find(txid)}; requested != m_outpoints_by_txid.end()) {
            // The output disappears with its replaced creator.
            for (const COutPoint& outpoint : requested->second) m_bump_fees.try_emplace(outpoint, 0);
            m_outpoints_by_txid.erase(requested);
        }
    }
    for (const CTxMemPool::txiter& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_replaced_txids.contains(txid)) continue;
        CTxMemPool::EntrySet descendants;
        mempool.CalculateDescendants(it, descendants);
        std::vector<EntryIter> positions;
        for (const CTxMemPool::txiter& descendant : descendants) {
            const Txid& descendant_txid{descendant->GetTx().GetHash()};
            if (m_replaced_txids.contains(descendant_txid)) continue;
            // A descendant shares the cluster, so the model holds it.
            const auto position{m_entries.find(descendant_txid)};
            Assert(position != m_entries.end());
            positions.push_back(position);
        }
        m_descendants.try_emplace(txid, std::move(positions));
    }
}

MiniMiner::MiniMiner(const std::vector<MiniMinerEntry>& entries, const std::map<Txid, std::set<Txid>>& descendant_sets)
{
    for (const MiniMinerEntry& entry : entries) {
        const Txid& txid{entry.tx->GetHash()};
        if (!descendant_sets.contains(txid)) {
            m_can_calculate = false;
            return;
        }
        const auto [it, inserted]{m_entries.try_emplace(txid, entry)};
        if (inserted) m_entry_list.push_back(it);
    }
    for (const auto& [txid, descendants] : descendant_sets) {
        if (descendants.empty()) {
            m_can_calculate = false;
            return;
        }
        std::vector<EntryIter> positions;
        positions.reserve(descendants.size());
        for (const Txid& descendant : descendants) {
            const auto it{m_entries.find(descendant)};
            if (it == m_entries.end()) {
                m_can_calculate = false;
                return;
            }
            positions.push_back(it);
        }
        m_descendants.try_emplace(txid, std::move(positions));
    }
}

void MiniMiner::SimulateMining(const std::optional<CFeeRate>& target)
{
    for (uint32_t step{0}; !m_entries.empty(); ++step) {
        // Mining changes other entries' ancestor totals, so the order is rebuilt every step.
        std::sort(m_entry_list.begin(), m_entry_list.end(), [](const EntryIter& a, const EntryIter& b) {
            const auto order{Score(a->second) <=> Score(b->second)};
            if (order != 0) return order > 0;
            return a->first < b->first;
        });
        const EntryIter best{m_entry_list.front()};
        if (target && best->second.ancestor_fee < target->GetFee(Size32(best->second.ancestor_vsize))) break;

        std::set<EntryIter, ByTxid> ancestors{best};
        std::vector<EntryIter> to_visit{best};
        while (!to_visit.empty()) {
            const EntryIter member{to_visit.back()};
            to_visit.pop_back();
            for (const CTxIn& in : member->second.tx->vin) {
                const auto parent{m_entries.find(in.prevout.hash)};
                if (parent != m_entries.end() && ancestors.insert(parent).second) to_visit.push_back(parent);
            }
        }
        for (const EntryIter& member : ancestors) m_selection_order.try_emplace(member->first, step);
        MineAncestorSet(ancestors);
    }
    m_can_calculate = false;
}

void MiniMiner::MineAncestorSet(const std::set<EntryIter, ByTxid>& ancestors)
{
    for (const EntryIter& mined : ancestors) {
        m_mined_txids.insert(mined->first);
        for (const EntryIter& descendant : m_descendants.at(mined->first)) {
            descendant->second.ancestor_vsize -= mined->second.vsize;
            descendant->second.ancestor_fee -= mined->second.fee;
        }
    }
    for (const EntryIter& mined : ancestors) {
        m_descendants.erase(mined->first);
        m_entry_list.erase(std::find(m_entry_list.begin(), m_entry_list.end(), mined));
        m_entries.erase(mined);
    }
}

std::map<COutPoint, CAmount> MiniMiner::BumpFeesPerOutpoint(const CFeeRate& target)
{
    if (!m_can_calculate) return {};
    SimulateMining(target);
    for (const Txid& txid : m_mined_txids) {
        const auto requested{m_outpoints_by_txid.find(txid)};
        if (requested == m_outpoints_by_txid.end()) continue;
        for (const COutPoint& outpoint : requested->second) m_bump_fees.try_emplace(outpoint, 0);
        m_outpoints_by_txid.erase(requested);
    }
    for (const auto& [txid, outpoints] : m_outpoints_by_txid) {
        const auto it{m_entries.find(txid)};
        if (it == m_entries.end()) continue;
        const MiniMinerEntry& entry{it->second};
        // The spender must lift the creator both with its remaining ancestors and on its own.
        const CAmount bump{std::max(target.GetFee(Size32(entry.ancestor_vsize)) - entry.ancestor_fee,
                                    target.GetFee(Size32(entry.vsize)) - entry.fee)};
        for (const COutPoint& outpoint : outpoints) m_bump_fees.try_emplace(outpoint, bump);
    }
    return m_bump_fees;
}

std::optional<CAmount> MiniMiner::TotalBumpFee(const CFeeRate& target)
{
    if (!m_can_calculate) return std::nullopt;
    SimulateMining(target);
    std::set<EntryIter, ByTxid> unmined;
    for (const auto& [txid, outpoints] : m_outpoints_by_txid) {
        if (const auto it{m_entries.find(txid)}; it != m_entries.end()) unmined.insert(it);
    }
    // Every unmined ancestor counts once; mined ones are gone from the model.
    std::set<EntryIter, ByTxid> to_process{unmined};
    std::set<Txid> processed;
    while (!to_process.empty()) {
        const EntryIter member{*to_process.begin()};
        for (const CTxIn& in : member->second.tx->vin) {
            const auto parent{m_entries.find(in.prevout.hash)};
            if (parent == m_entries.end()) continue;
            unmined.insert(parent);
            if (!processed.contains(parent->first)) to_process.insert(parent);
        }
        processed.insert(member->first);
        to_process.erase(member);
    }
    int64_t size{0};
    CAmount fee{0};
    for (const EntryIter& member : unmined) {
        size += member->second.vsize;
        fee += member->second.fee;
    }
    return target.GetFee(Size32(size)) - fee;
}

std::map<Txid, uint32_t> MiniMiner::SelectionOrder()
{
    SimulateMining(std::nullopt);
    return m_selection_order;
}

} // namespace node
