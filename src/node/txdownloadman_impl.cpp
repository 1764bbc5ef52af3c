#include <node/txdownloadman_impl.h>

#include <logging.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

namespace node {

namespace {

/** Capacity and false-positive rate of the rejection filters. */
constexpr uint32_t REJECT_FILTER_ELEMENTS{120'000};
/** Capacity of the filter of recently confirmed transactions. */
constexpr uint32_t CONFIRMED_FILTER_ELEMENTS{48'000};
constexpr double FILTER_FP_RATE{0.000'001};

const char* KindText(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

/** The txids the transaction's inputs spend, ascending, each once. */
std::vector<Txid> DistinctParentTxids(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) parents.push_back(input.prevout.hash);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

CGenerationalBloomFilter& LazyFilter(std::unique_ptr<CGenerationalBloomFilter>& filter, uint32_t elements)
{
    if (!filter) filter = std::make_unique<CGenerationalBloomFilter>(elements, FILTER_FP_RATE);
    return *filter;
}

} // namespace

std::string PackageToValidate::ToString() const
{
    Assert(m_package_txs.size() == 2 && m_package_senders.size() == 2);
    const CTransactionRef& parent{m_package_txs.front()};
    const CTransactionRef& child{m_package_txs.back()};
    return strprintf("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                     parent->GetHash().ToString(), parent->GetWitnessHash().ToString(), m_package_senders.front(),
                     child->GetHash().ToString(), child->GetWitnessHash().ToString(), m_package_senders.back());
}

TxDownloadManagerImpl::TxDownloadManagerImpl(const TxDownloadConfig& config)
    : m_mempool{config.m_mempool},
      m_random{config.m_deterministic},
      m_orphanage{CreateTxOrphanage()},
      m_txrequest{config.m_deterministic} {}

CGenerationalBloomFilter& TxDownloadManagerImpl::RejectsFilter()
{
    return LazyFilter(m_rejects_filter, REJECT_FILTER_ELEMENTS);
}

CGenerationalBloomFilter& TxDownloadManagerImpl::ReconsiderableFilter()
{
    return LazyFilter(m_reconsiderable_filter, REJECT_FILTER_ELEMENTS);
}

CGenerationalBloomFilter& TxDownloadManagerImpl::ConfirmedFilter()
{
    return LazyFilter(m_confirmed_filter, CONFIRMED_FILTER_ELEMENTS);
}

bool TxDownloadManagerImpl::IsTxKnown(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash{gtxid.ToUint256()};
    // A txid is looked up among the orphans as if it were a wtxid: without witness data they are equal.
    if (m_orphanage->ContainsOrphan(Wtxid::FromUint256(hash))) return true;
    if (include_reconsiderable && ReconsiderableFilter().contains(hash)) return true;
    if (ConfirmedFilter().contains(hash)) return true;
    if (RejectsFilter().contains(hash)) return true;
    return gtxid.IsWtxid() ? m_mempool.exists(Wtxid::FromUint256(hash)) : m_mempool.exists(Txid::FromUint256(hash));
}

void TxDownloadManagerImpl::PeerConnected(NodeId peer, const TxDownloadPeerTraits& traits)
{
    if (!m_peer_traits.emplace(peer, traits).second) return;
    if (traits.m_wtxid_relay) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::PeerDisconnected(NodeId peer)
{
    m_orphanage->EraseForPeer(peer);
    m_txrequest.RemovePeer(peer);
    const auto it{m_peer_traits.find(peer)};
    if (it == m_peer_traits.end()) return;
    if (it->second.m_wtxid_relay) --m_num_wtxid_peers;
    m_peer_traits.erase(it);
}

std::chrono::microseconds TxDownloadManagerImpl::AnnouncementDelay(const TxDownloadPeerTraits& traits, NodeId peer,
                                                                   bool by_txid) const
{
    std::chrono::microseconds delay{0};
    if (!traits.m_preferred_source) delay += NONPREF_PEER_TX_DELAY;
    if (by_txid && m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!traits.m_has_relay_permission && m_txrequest.CountRequested(peer) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    return delay;
}

bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& parent_txids, const Wtxid& wtxid,
                                                              NodeId peer, std::chrono::microseconds now)
{
    const auto it{m_peer_traits.find(peer)};
    if (it == m_peer_traits.end()) return false;
    if (m_orphanage->IsAnnouncedBy(wtxid, peer)) return false;
    const TxDownloadPeerTraits& traits{it->second};
    if (!traits.m_has_relay_permission && m_txrequest.Count(peer) + parent_txids.size() > MAX_PEER_TX_ANNOUNCEMENTS) {
        return false;
    }
    // Parents are always requested by txid.
    const auto reqtime{now + AnnouncementDelay(traits, peer, /*by_txid=*/true)};
    for (const Txid& parent : parent_txids) {
        m_txrequest.RecordAnnouncement(peer, parent, traits.m_preferred_source, reqtime);
    }
    LogDebug(BCLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", peer, wtxid.ToString());
    return true;
}

bool TxDownloadManagerImpl::TxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        const Wtxid wtxid{Wtxid::FromUint256(gtxid.ToUint256())};
        if (const CTransactionRef orphan{m_orphanage->FindOrphan(wtxid)}) {
            // The announcer may know the orphan's missing parents: ask it too.
            std::vector<Txid> parents{DistinctParentTxids(*orphan)};
            std::erase_if(parents, [&](const Txid& parent) { return IsTxKnown(parent, false); });
            if (parents.empty()) return true;
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) m_orphanage->AddAnnouncer(wtxid, peer);
            return true;
        }
    }
    if (IsTxKnown(gtxid, true)) return true;

    const auto it{m_peer_traits.find(peer)};
    if (it == m_peer_traits.end()) return false;
    const TxDownloadPeerTraits& traits{it->second};
    if (!traits.m_has_relay_permission && m_txrequest.Count(peer) >= MAX_PEER_TX_ANNOUNCEMENTS) return false;
    m_txrequest.RecordAnnouncement(peer, gtxid, traits.m_preferred_source,
                                   now + AnnouncementDelay(traits, peer, /*by_txid=*/!gtxid.IsWtxid()));
    return false;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId peer, std::chrono::microseconds now)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.CollectRequestable(peer, now, &expired)};
    for (const auto& [expired_peer, gtxid] : expired) {
        LogDebug(BCLog::NET, "timeout of inflight %s %s from peer=%d\n", KindText(gtxid), gtxid.ToUint256().ToString(),
                 expired_peer);
    }
    std::vector<GenTxid> requests;
    for (const GenTxid& gtxid : requestable) {
        if (IsTxKnown(gtxid, false)) {
            m_txrequest.DropHash(gtxid.ToUint256());
            continue;
        }
        LogDebug(BCLog::NET, "Requesting %s %s peer=%d\n", KindText(gtxid), gtxid.ToUint256().ToString(), peer);
        requests.push_back(gtxid);
        m_txrequest.MarkRequested(peer, gtxid.ToUint256(), now + GETDATA_TX_INTERVAL);
    }
    return requests;
}

void TxDownloadManagerImpl::TxNotFound(NodeId peer, const std::vector<GenTxid>& gtxids)
{
    for (const GenTxid& gtxid : gtxids) m_txrequest.MarkResponded(peer, gtxid.ToUint256());
}

std::optional<PackageToValidate> TxDownloadManagerImpl::FindParentChildPackage(const CTransactionRef& parent, NodeId peer)
{
    // Only the peer's own orphans: another peer's child would let it spend this peer's parent.
    for (const CTransactionRef& child : m_orphanage->ChildrenFromPeer(parent, peer)) {
        if (ReconsiderableFilter().contains(ComputePackageHash({parent, child}))) continue;
        if (RejectsFilter().contains(child->GetHash().ToUint256())) continue;
        return PackageToValidate{parent, child, peer, peer};
    }
    return std::nullopt;
}

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId peer, const CTransactionRef& tx)
{
    m_txrequest.MarkResponded(peer, tx->GetHash().ToUint256());
    if (tx->HasWitness()) m_txrequest.MarkResponded(peer, tx->GetWitnessHash().ToUint256());

    if (IsTxKnown(tx->GetWitnessHash(), false)) return {false, std::nullopt};
    if (ReconsiderableFilter().contains(tx->GetWitnessHash().ToUint256())) {
        LogDebug(BCLog::TXPACKAGES, "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 tx->GetHash().ToString(), tx->GetWitnessHash().ToString());
        return {false, FindParentChildPackage(tx, peer)};
    }
    return {true, std::nullopt};
}

void TxDownloadManagerImpl::TxAcceptedToMempool(const CTransactionRef& tx)
{
    m_txrequest.DropHash(tx->GetHash().ToUint256());
    m_txrequest.DropHash(tx->GetWitnessHash().ToUint256());
    m_orphanage->AddChildrenToWorkSet(*tx, m_random);
    m_orphanage->RemoveOrphan(tx->GetWitnessHash());
}

RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state,
                                                        NodeId peer, bool first_time_failure)
{
    const Txid& txid{tx->GetHash()};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    RejectedTxTodo todo;
    todo.m_add_to_extra_txns = first_time_failure;

    switch (state.GetResult()) {
    case TxValidationResult::TX_INPUTS_MISSING: {
        // A reconsidered orphan or a package member still missing inputs stays where it is.
        if (!first_time_failure) return RejectedTxTodo{};
        if (RejectsFilter().contains(wtxid.ToUint256())) return todo;

        std::vector<Txid> parents{DistinctParentTxids(*tx)};
        // One parent refused for its fee may still come in a package with this child; two cannot.
        bool rejected_parents{false};
        bool seen_reconsiderable_parent{false};
        for (const Txid& parent : parents) {
            if (RejectsFilter().contains(parent.ToUint256())) {
                rejected_parents = true;
                break;
            }
            if (ReconsiderableFilter().contains(parent.ToUint256()) && !m_mempool.exists(parent)) {
                if (seen_reconsiderable_parent) {
                    rejected_parents = true;
                    break;
                }
                seen_reconsiderable_parent = true;
            }
        }
        if (rejected_parents) {
            LogDebug(BCLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n", txid.ToString(),
                     wtxid.ToString());
            RejectsFilter().insert(txid.ToUint256());
            RejectsFilter().insert(wtxid.ToUint256());
            m_txrequest.DropHash(txid.ToUint256());
            m_txrequest.DropHash(wtxid.ToUint256());
            return todo;
        }

        std::erase_if(parents, [&](const Txid& parent) { return IsTxKnown(parent, false); });
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch())};
        todo.m_add_to_extra_txns = !m_orphanage->ContainsOrphan(wtxid);
        // The sender and every peer that announced the transaction may know the parents.
        std::vector<NodeId> candidates{peer};
        m_txrequest.ListAnnouncers(txid.ToUint256(), candidates);
        if (tx->HasWitness()) m_txrequest.ListAnnouncers(wtxid.ToUint256(), candidates);
        for (const NodeId candidate : candidates) {
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, candidate, now)) m_orphanage->AddTx(tx, candidate);
        }
        m_txrequest.DropHash(txid.ToUint256());
        m_txrequest.DropHash(wtxid.ToUint256());
        todo.m_parent_txids = std::move(parents);
        return todo;
    }
    case TxValidationResult::TX_WITNESS_MISSING:
        // The witness may have been stripped by the sender: remembering this id could block the
        // valid transaction, so nothing is filtered or dropped.
        todo.m_add_to_extra_txns = false;
        break;
    default:
        if (state.GetResult() == TxValidationResult::TX_LOW_FEE) {
            ReconsiderableFilter().insert(wtxid.ToUint256());
            if (first_time_failure) {
                LogDebug(BCLog::TXPACKAGES, "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                         txid.ToString(), wtxid.ToString());
                todo.m_package = FindParentChildPackage(tx, peer);
            }
        } else {
            RejectsFilter().insert(wtxid.ToUint256());
        }
        m_txrequest.DropHash(wtxid.ToUint256());
        // Non-standard inputs fail whatever the witness, so the txid is refused as well.
        if (state.GetResult() == TxValidationResult::TX_INPUTS_NONSTANDARD && tx->HasWitness()) {
            RejectsFilter().insert(txid.ToUint256());
            m_txrequest.DropHash(txid.ToUint256());
        }
        break;
    }
    if (m_orphanage->RemoveOrphan(wtxid)) {
        LogDebug(BCLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
    }
    return todo;
}

void TxDownloadManagerImpl::PackageRejectedFromMempool(const std::vector<CTransactionRef>& package)
{
    ReconsiderableFilter().insert(ComputePackageHash(package));
}

CTransactionRef TxDownloadManagerImpl::NextOrphanToReconsider(NodeId peer) { return m_orphanage->TakeReconsiderable(peer); }

bool TxDownloadManagerImpl::HasOrphanWork(NodeId peer) const { return m_orphanage->HasReconsiderable(peer); }

std::vector<OrphanEntryInfo> TxDownloadManagerImpl::ListOrphans() const { return m_orphanage->ListOrphans(); }

void TxDownloadManagerImpl::OnTipChange()
{
    RejectsFilter().reset();
    ReconsiderableFilter().reset();
}

void TxDownloadManagerImpl::OnBlockConnected(const CBlock& block)
{
    m_orphanage->EraseForBlock(block);
    for (const CTransactionRef& tx : block.vtx) {
        m_orphanage->AddChildrenToWorkSet(*tx, m_random);
        ConfirmedFilter().insert(tx->GetHash().ToUint256());
        if (tx->HasWitness()) ConfirmedFilter().insert(tx->GetWitnessHash().ToUint256());
        m_txrequest.DropHash(tx->GetHash().ToUint256());
        m_txrequest.DropHash(tx->GetWitnessHash().ToUint256());
    }
}

void TxDownloadManagerImpl::OnBlockDisconnected()
{
    // Transactions of the disconnected block may be unconfirmed again.
    ConfirmedFilter().reset();
}

void TxDownloadManagerImpl::AssertEmpty(NodeId nodeid) const
{
    Assert(m_txrequest.Count(nodeid) == 0);
    Assert(m_orphanage->UsageByPeer(nodeid) == 0);
}

void TxDownloadManagerImpl::AssertEmpty() const
{
    Assert(m_orphanage->TotalOrphanUsage() == 0);
    Assert(m_orphanage->CountUniqueOrphans() == 0);
    Assert(m_txrequest.Size() == 0);
    Assert(m_num_wtxid_peers == 0);
}

TxDownloadManager::TxDownloadManager(const TxDownloadConfig& config)
    : m_impl{std::make_unique<TxDownloadManagerImpl>(config)} {}

TxDownloadManager::~TxDownloadManager() = default;

void TxDownloadManager::PeerConnected(NodeId peer, const TxDownloadPeerTraits& traits) { m_impl->PeerConnected(peer, traits); }

void TxDownloadManager::PeerDisconnected(NodeId peer) { m_impl->PeerDisconnected(peer); }

bool TxDownloadManager::TxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    return m_impl->TxAnnounced(peer, gtxid, now);
}

std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId peer, std::chrono::microseconds now)
{
    return m_impl->GetRequestsToSend(peer, now);
}

void TxDownloadManager::TxNotFound(NodeId peer, const std::vector<GenTxid>& gtxids) { m_impl->TxNotFound(peer, gtxids); }

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId peer, const CTransactionRef& tx)
{
    return m_impl->ReceivedTx(peer, tx);
}

void TxDownloadManager::TxAcceptedToMempool(const CTransactionRef& tx) { m_impl->TxAcceptedToMempool(tx); }

RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state, NodeId peer,
                                                    bool first_time_failure)
{
    return m_impl->MempoolRejectedTx(tx, state, peer, first_time_failure);
}

void TxDownloadManager::PackageRejectedFromMempool(const std::vector<CTransactionRef>& package)
{
    m_impl->PackageRejectedFromMempool(package);
}

CTransactionRef TxDownloadManager::NextOrphanToReconsider(NodeId peer) { return m_impl->NextOrphanToReconsider(peer); }

bool TxDownloadManager::HasOrphanWork(NodeId peer) const { return m_impl->HasOrphanWork(peer); }

std::vector<OrphanEntryInfo> TxDownloadManager::ListOrphans() const { return m_impl->ListOrphans(); }

void TxDownloadManager::OnTipChange() { m_impl->OnTipChange(); }

void TxDownloadManager::OnBlockConnected(const CBlock& block) { m_impl->OnBlockConnected(block); }

void TxDownloadManager::OnBlockDisconnected() { m_impl->OnBlockDisconnected(); }

void TxDownloadManager::AssertEmpty(NodeId peer) const { m_impl->AssertEmpty(peer); }

void TxDownloadManager::AssertEmpty() const { m_impl->AssertEmpty(); }

} // namespace node
