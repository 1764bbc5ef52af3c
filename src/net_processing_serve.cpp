// Answers what peers ask of the node: "getdata" for transactions and blocks,
// "getblocks" and "getheaders". Requests queue per peer and are served in
// arrival order, transactions in batches and at most one block per call, so a
// peer cannot make the node read many blocks at once; the message loop takes
// no new message from a peer while its queue is non-empty.
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <net_payloads.h>
#include <node/blockstorage.h>
#include <random.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <optional>
#include <utility>
#include <vector>

namespace {

/** Most block hashes one "getblocks" answer announces. */
constexpr int MAX_BLOCKS_IN_GETBLOCKS{500};
/** A valid side-chain block is served only while it is younger than this, by time and by work. */
constexpr int64_t MAX_SIDE_CHAIN_BLOCK_AGE{30 * 24 * 60 * 60};
/** Older blocks count against the historical part of the upload target. */
constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
/** A node serving recent blocks only refuses blocks deeper than this below its tip. */
constexpr int NODE_NETWORK_LIMITED_SERVE_DEPTH{290};
/** Compact blocks are served for blocks at most this far below a recent tip; older ones go whole. */
constexpr int MAX_CMPCTBLOCK_DEPTH{5};

bool IsBlockRequest(uint32_t type)
{
    return type == INV_BLOCK || type == INV_FILTERED_BLOCK || type == INV_CMPCT_BLOCK || type == INV_WITNESS_BLOCK;
}

std::string StopText(const uint256& stop) { return stop.IsNull() ? "end" : stop.ToString(); }

/** A "getblocks" or "getheaders" request; none (and the peer marked for disconnection) when its locator is too long. */
std::optional<std::pair<CBlockLocator, uint256>> ReadLocatorRequest(CNode& node, DataStream& payload, const char* type)
{
    CBlockLocator locator;
    uint256 stop;
    payload >> locator >> stop;
    if (locator.m_hashes.size() > MAX_LOCATOR_SZ) {
        LogDebug(BCLog::NET, "%s locator size %lld > %d, %s", type, locator.m_hashes.size(), MAX_LOCATOR_SZ,
                 node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return std::nullopt;
    }
    return std::pair{std::move(locator), stop};
}

} // namespace

PeerManagerImpl::RecentBlock PeerManagerImpl::CopyRecentBlock() const
{
    LOCK(m_recent_block_mutex);
    return {m_recent_block, m_recent_cmpct_block};
}

void PeerManagerImpl::ActivateBestChain(const std::shared_ptr<const CBlock>& recent_block)
{
    BlockValidationState state;
    if (!m_chain_manager.CurrentChainstate().ActivateBestChain(state, recent_block)) {
        LogDebug(BCLog::NET, "failed to activate chain (%s)\n", state.ToString());
    }
}

bool PeerManagerImpl::MayServeBlock(const CBlockIndex& block) const
{
    AssertLockHeld(cs_main);
    if (m_chain_manager.CurrentChainstate().m_chain.Includes(&block)) return true;
    const CBlockIndex* best{m_chain_manager.m_best_header};
    return block.IsValid(BLOCK_VALID_FULL) && best &&
           int64_t{best->nTime} - int64_t{block.nTime} < MAX_SIDE_CHAIN_BLOCK_AGE &&
           EquivalentWorkTime(*best, block, *best, m_chain_manager.GetConsensus()) < MAX_SIDE_CHAIN_BLOCK_AGE;
}

void PeerManagerImpl::ProcessGetData(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> invs;
    payload >> invs;
    if (invs.size() > MAX_INV_SZ) {
        Misbehaving(peer, strprintf("getdata message size = %u", invs.size()));
        return;
    }
    LogDebug(BCLog::NET, "received getdata (%u invsz) peer=%d\n", invs.size(), node.GetId());
    if (!invs.empty()) LogDebug(BCLog::NET, "received getdata for: %s peer=%d\n", invs.front().ToString(), node.GetId());
    // A private-broadcast connection exists to hand over our own transaction and serves nothing else.
    if (node.IsPrivateBroadcastConn()) return;

    LOCK(peer.m_getdata_mutex);
    peer.m_getdata_queue.insert(peer.m_getdata_queue.end(), invs.begin(), invs.end());
    ServeGetDataQueue(node, peer, interrupt);
}

void PeerManagerImpl::ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
{
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    auto& queue{peer.m_getdata_queue};
    auto it{queue.begin()};
    std::vector<CInv> not_found;

    while (it != queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        if (node.m_pause_send) break;
        const CInv& inv{*it++};
        if (!tx_relay) continue;
        if (const CTransactionRef tx{FindRequestedTx(*tx_relay, GenTxidFromInv(inv))}) {
            if (inv.type == INV_TX) {
                MakeAndPushMessage(node, NetMsgType::TX, TX_NO_WITNESS(*tx));
            } else {
                MakeAndPushMessage(node, NetMsgType::TX, TX_WITH_WITNESS(*tx));
            }
            m_pool.RemoveUnbroadcastTx(tx->GetHash());
        } else {
            not_found.push_back(inv);
        }
    }
    if (it != queue.end() && !node.m_pause_send) {
        const CInv& inv{*it++};
        if (IsBlockRequest(inv.type)) ProcessGetBlockData(node, peer, inv);
    }
    queue.erase(queue.begin(), it);

    if (!not_found.empty()) MakeAndPushMessage(node, NetMsgType::NOTFOUND, not_found);
}

CTransactionRef PeerManagerImpl::FindRequestedTx(PeerTxRelay& tx_relay, const GenTxid& id)
{
    // Only what was announced to the peer may be handed out, so a peer cannot probe the pool for
    // transactions it was never told about (and learn when they arrived).
    const uint64_t seq_sent{WITH_LOCK(tx_relay.m_inv_mutex, return tx_relay.m_mempool_seq_sent)};
    {
        LOCK(m_pool.cs_mempool);
        const auto iter{id.IsWtxid() ? m_pool.GetIter(Wtxid::FromUint256(id.ToUint256()))
                                     : m_pool.GetIter(Txid::FromUint256(id.ToUint256()))};
        if (iter && (*iter)->GetSequence() < seq_sent) return (*iter)->GetSharedTx();
    }
    LOCK(m_recent_block_mutex);
    if (m_recent_block_txs) {
        const auto found{m_recent_block_txs->find(id)};
        if (found != m_recent_block_txs->end()) return found->second;
    }
    return nullptr;
}

void PeerManagerImpl::ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv)
{
    const uint256& hash{inv.hash};
    if (inv.type == INV_FILTERED_BLOCK && !(peer.m_local_services & NODE_BLOOM)) {
        LogDebug(BCLog::NET, "filtered block request received when NODE_BLOOM service disabled, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    const RecentBlock recent{CopyRecentBlock()};

    // A block whose data arrived but that the chain has not reached yet may be about to be
    // connected: let activation finish first so that it is served as part of the chain.
    bool activate{false};
    {
        LOCK(cs_main);
        const CBlockIndex* index{m_chain_manager.m_blockman.LookupBlockIndex(hash)};
        activate = index && index->HaveNumChainTxs() && index->IsValid(BLOCK_VALID_TREE) &&
                   !index->IsValid(BLOCK_VALID_FULL) && !(index->nStatus & BLOCK_FAILED_VALID);
    }
    if (activate) ActivateBestChain(recent.block);

    const CBlockIndex* tip;
    const CBlockIndex* index;
    FlatFilePos pos;
    bool send_compact{false};
    {
        LOCK(cs_main);
        index = m_chain_manager.m_blockman.LookupBlockIndex(hash);
        if (!index) return;
        if (!MayServeBlock(*index)) {
            LogDebug(BCLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                     "ProcessGetBlockData", node.GetId());
            return;
        }
        const CBlockIndex* best{m_chain_manager.m_best_header};
        if (m_conn_manager.OutboundTargetReached(/*historical_block_serving=*/true) &&
            ((best && int64_t{best->nTime} - int64_t{index->nTime} > HISTORICAL_BLOCK_AGE) ||
             inv.type == INV_FILTERED_BLOCK) &&
            !node.HasPermission(NetPermissionFlags::Download)) {
            LogDebug(BCLog::NET, "historical block serving limit reached, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return;
        }
        tip = m_chain_manager.CurrentChainstate().m_chain.Tip();
        if (!node.HasPermission(NetPermissionFlags::NoBan) && (peer.m_local_services & NODE_NETWORK_LIMITED) &&
            !(peer.m_local_services & NODE_NETWORK) && tip->nHeight - index->nHeight > NODE_NETWORK_LIMITED_SERVE_DEPTH) {
            LogDebug(BCLog::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return;
        }
        if (!(index->nStatus & BLOCK_HAVE_DATA)) return;
        pos = index->GetBlockPosition();
        send_compact = inv.type == INV_CMPCT_BLOCK && IsTipRecent() && index->nHeight >= tip->nHeight - MAX_CMPCTBLOCK_DEPTH;
    }

    const auto read_failed{[&] {
        if (WITH_LOCK(cs_main, return m_chain_manager.m_blockman.IsBlockPruned(*index))) {
            LogDebug(BCLog::NET, "Block was pruned before it could be read, %s", node.DisconnectLogText());
        } else {
            LogError("Cannot load block from disk, %s", node.DisconnectLogText());
        }
        node.m_marked_for_disconnect = true;
    }};

    std::shared_ptr<const CBlock> block;
    if (recent.block && recent.block->GetHash() == hash) {
        block = recent.block;
    } else if (inv.type == INV_WITNESS_BLOCK) {
        // The stored form is the network form: hand the bytes over without decoding them.
        const auto bytes{m_chain_manager.m_blockman.ReadRawBlock(pos)};
        if (!bytes) return read_failed();
        MakeAndPushMessage(node, NetMsgType::BLOCK, std::span{*bytes});
    } else {
        auto read{std::make_shared<CBlock>()};
        if (!m_chain_manager.m_blockman.ReadBlock(*read, pos, hash)) return read_failed();
        block = std::move(read);
    }

    if (block) {
        if (inv.type == INV_BLOCK) {
            MakeAndPushMessage(node, NetMsgType::BLOCK, TX_NO_WITNESS(*block));
        } else if (send_compact) {
            if (recent.compact && recent.compact->header.GetHash() == hash) {
                MakeAndPushMessage(node, NetMsgType::CMPCTBLOCK, *recent.compact);
            } else {
                MakeAndPushMessage(node, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{*block, m_random.Next64()});
            }
        } else if (inv.type == INV_WITNESS_BLOCK || inv.type == INV_CMPCT_BLOCK) {
            MakeAndPushMessage(node, NetMsgType::BLOCK, TX_WITH_WITNESS(*block));
        } else if (inv.type == INV_FILTERED_BLOCK) {
            SendFilteredBlock(node, peer, *block);
        }
    }

    LOCK(peer.m_announce_mutex);
    if (hash == peer.m_announce_continuation) {
        // The peer reached the end of a cut "getblocks" answer: tell it where our chain ends so it asks again.
        MakeAndPushMessage(node, NetMsgType::INV, std::vector<CInv>{CInv{INV_BLOCK, tip->GetBlockHash()}});
        peer.m_announce_continuation.SetNull();
    }
}

void PeerManagerImpl::ProcessGetBlocks(CNode& node, Peer& peer, DataStream& payload)
{
    const auto request{ReadLocatorRequest(node, payload, "getblocks")};
    if (!request) return;
    const auto& [locator, stop]{*request};

    // Connect what we already have so that the answer reflects our best chain.
    ActivateBestChain(CopyRecentBlock().block);

    LOCK(cs_main);
    Chainstate& chainstate{m_chain_manager.CurrentChainstate()};
    const CChain& chain{chainstate.m_chain};
    const CBlockIndex* fork{chainstate.FindForkInGlobalIndex(locator)};
    const CBlockIndex* index{fork ? chain.Successor(fork) : nullptr};
    LogDebug(BCLog::NET, "getblocks %d to %s limit %d from peer=%d\n", index ? index->nHeight : -1, StopText(stop),
             MAX_BLOCKS_IN_GETBLOCKS, node.GetId());

    // A pruning node announces only blocks it can still serve for a while.
    const int64_t spacing{m_chain_manager.GetConsensus().nTargetSpacing};
    const int prune_margin{int(MIN_BLOCKS_TO_KEEP - 3600 / spacing)};
    const bool prunes{m_chain_manager.m_blockman.IsPruneMode()};
    int count{0};
    LOCK(peer.m_announce_mutex);
    for (; index; index = chain.Successor(index)) {
        if (index->GetBlockHash() == stop) {
            LogDebug(BCLog::NET, " getblocks stopping at %d %s\n", index->nHeight, index->GetBlockHash().ToString());
            break;
        }
        if (prunes && (!(index->nStatus & BLOCK_HAVE_DATA) || index->nHeight <= chain.Height() - prune_margin)) {
            LogDebug(BCLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", index->nHeight,
                     index->GetBlockHash().ToString());
            break;
        }
        peer.m_inv_blocks_to_announce.push_back(index->GetBlockHash());
        if (++count == MAX_BLOCKS_IN_GETBLOCKS) {
            LogDebug(BCLog::NET, " getblocks stopping at limit %d %s\n", index->nHeight, index->GetBlockHash().ToString());
            peer.m_announce_continuation = index->GetBlockHash();
            break;
        }
    }
}

void PeerManagerImpl::ProcessGetHeaders(CNode& node, DataStream& payload)
{
    const auto request{ReadLocatorRequest(node, payload, "getheaders")};
    if (!request) return;
    const auto& [locator, stop]{*request};
    if (IsImportingOrIndexing()) {
        LogDebug(BCLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", node.GetId());
        return;
    }

    LOCK(cs_main);
    Chainstate& chainstate{m_chain_manager.CurrentChainstate()};
    const CChain& chain{chainstate.m_chain};
    // Headers of a chain below the minimum work would only lead the peer astray.
    if (!chain.Tip() ||
        (chain.Tip()->nChainWork < m_chain_manager.MinimumChainWork() && !node.HasPermission(NetPermissionFlags::Download))) {
        LogDebug(BCLog::NET,
                 "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                 node.GetId());
        const std::vector<CBlockHeader> none;
        MakeAndPushMessage(node, NetMsgType::HEADERS, HeadersList(none));
        return;
    }

    const CBlockIndex* index;
    if (locator.IsNull()) {
        index = m_chain_manager.m_blockman.LookupBlockIndex(stop);
        if (!index) return;
        if (!MayServeBlock(*index)) {
            LogDebug(BCLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                     "ProcessMessage", node.GetId());
            return;
        }
    } else {
        const CBlockIndex* fork{chainstate.FindForkInGlobalIndex(locator)};
        index = fork ? chain.Successor(fork) : nullptr;
    }
    LogDebug(BCLog::NET, "getheaders %d to %s from peer=%d\n", index ? index->nHeight : -1, StopText(stop), node.GetId());

    std::vector<CBlockHeader> headers;
    const size_t limit{size_t(m_config.max_headers_per_message)};
    const CBlockIndex* last{nullptr};
    for (; index; index = chain.Successor(index)) {
        headers.push_back(index->GetBlockHeader());
        last = index;
        if (headers.size() >= limit || index->GetBlockHash() == stop) break;
    }
    // Running off the end of our chain means the peer now has everything up to our tip.
    NodeBlockState& state{*Assert(State(node.GetId()))};
    state.m_best_header_sent = index ? last : chain.Tip();
    MakeAndPushMessage(node, NetMsgType::HEADERS, HeadersList(headers));
}
