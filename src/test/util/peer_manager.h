// Test helpers for the peer manager: a recording stand-in for tests of
// transaction submission; read access to the real manager's counters and
// per-peer records; and a harness that runs the real
// manager over a connection manager without threads, with each peer on one
// end of a socketpair whose other end the test reads and writes.
//
// Thread-safety: for one test thread; the harness drives the message loop
// itself, holding the message-handler lock while it does.
#ifndef QUENTA_TEST_UTIL_PEER_MANAGER_H
#define QUENTA_TEST_UTIL_PEER_MANAGER_H

#include <banman.h>
#include <kernel/cs_main.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <net_transport.h>
#include <node/types.h>
#include <node/warnings.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/connman.h>
#include <test/util/net.h>
#include <test/util/v1_wire.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test {

class RecordingPeerManager : public PeerManager
{
public:
    void StartScheduledTasks(CScheduler&) override {}
    void CheckForStaleTipAndEvictPeers() override {}
    bool GetPeerSyncStats(NodeId, PeerSyncStats&) const override { return false; }
    PeerManagerSummary GetSummary() const override { return {}; }
    void AnnounceTransaction(const Wtxid& wtxid) override { announced.push_back(wtxid); }
    node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) override
    {
        privately.push_back(tx->GetWitnessHash());
        return private_result;
    }
    void RequestPingAll() override {}
    void SetTipInfo(int32_t, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    void OverrideBlockAnnounceTime(NodeId, int64_t) override {}
    NodeServiceFlags ServicesExpectedFrom(NodeServiceFlags) const override { return NODE_NONE; }
    util::Expected<void, std::string> FetchBlock(NodeId, const CBlockIndex&) override { return {}; }
    void AttachPeer(CNode&, NodeServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool OffersExpectedServices(NodeServiceFlags) override { return true; }
    bool ProcessMessages(CNode&, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) { return false; }
    bool SendMessages(CNode&) override EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) { return true; }

    std::vector<Wtxid> announced;
    std::vector<Wtxid> privately;
    node::TransactionError private_result{node::TransactionError::SUCCESS};
};

} // namespace test

/** Reads the real peer manager's node-wide counters and per-peer records. */
class PeerManagerTestAccess
{
public:
    struct Counters {
        int32_t sync_started;
        int32_t wtxid_relay;
        int32_t protected_outbound;
        int32_t preferred_download;
        int32_t downloading_from;
        size_t blocks_in_flight;
        size_t block_states;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    static PeerManagerImpl& Impl(PeerManager& peerman) { return dynamic_cast<PeerManagerImpl&>(peerman); }

    static Counters GetCounters(PeerManager& peerman)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(::cs_main);
        return {impl.m_sync_started_peers, impl.m_wtxid_relay_peers, impl.m_outbound_peers_with_protect_from_disconnect,
                impl.m_num_preferred_download_peers, impl.m_peers_downloading_from, impl.mapBlocksInFlight.size(),
                impl.m_block_states.size()};
    }
    /** The counters recomputed from the per-peer records; equal to GetCounters when they are consistent. */
    static Counters CountFromRecords(PeerManager& peerman)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(::cs_main);
        Counters counted{};
        for (const auto& [id, state] : impl.m_block_states) {
            counted.sync_started += state.m_sync_started;
            counted.protected_outbound += state.m_chain_sync.m_protected_from_eviction;
            counted.preferred_download += state.m_preferred_download;
            counted.downloading_from += !state.m_in_flight.empty();
            counted.blocks_in_flight += state.m_in_flight.size();
        }
        counted.block_states = impl.m_block_states.size();
        LOCK(impl.m_peers_mutex);
        for (const auto& [id, peer] : impl.m_peers) counted.wtxid_relay += peer->m_uses_wtxid;
        return counted;
    }

    static PeerRef GetPeer(PeerManager& peerman, NodeId id) { return Impl(peerman).GetPeerRef(id); }

    static void SetStallTimeout(PeerManager& peerman, std::chrono::seconds timeout) { Impl(peerman).m_stall_timeout = timeout; }
    static std::chrono::seconds StallTimeout(PeerManager& peerman) { return Impl(peerman).m_stall_timeout; }
    static std::chrono::seconds TipUpdatedAt(PeerManager& peerman) { return Impl(peerman).m_tip_updated_at; }

    /** Makes `block` the most recent block, as compact-block relay records a new block. */
    static void SetRecentBlock(PeerManager& peerman, const std::shared_ptr<const CBlock>& block,
                               std::shared_ptr<const CBlockHeaderAndShortTxIDs> compact = nullptr)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        auto txs{std::make_unique<std::map<GenTxid, CTransactionRef, PeerManagerImpl::GenTxidOrder>>()};
        for (const CTransactionRef& tx : block->vtx) {
            txs->emplace(tx->GetHash(), tx);
            txs->emplace(tx->GetWitnessHash(), tx);
        }
        LOCK(impl.m_recent_block_mutex);
        impl.m_recent_block_hash = block->GetHash();
        impl.m_recent_block = block;
        impl.m_recent_cmpct_block = std::move(compact);
        impl.m_recent_block_txs = std::move(txs);
    }

    // Transaction relay.
    static void ProcessInvBacklog(PeerManager& peerman, NodeClock::time_point now, bool force)
    {
        Impl(peerman).ProcessInvBacklog(now, force);
    }
    /** Appends to both backlogs without a run, as a burst of announcements between two runs would. */
    static void QueueBacklog(PeerManager& peerman, const std::vector<Wtxid>& wtxids)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(impl.m_backlog_mutex);
        for (auto* backlog : {&impl.m_inbound_backlog, &impl.m_outbound_backlog}) {
            backlog->m_wtxids.insert(backlog->m_wtxids.end(), wtxids.begin(), wtxids.end());
        }
    }
    /** Peer records without connections, relaying transactions with a scheduled trickle: only the backlog sees them. */
    static void AddBareRelayPeers(PeerManager& peerman, int count, bool inbound)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(impl.m_peers_mutex);
        NodeId id{impl.m_peers.empty() ? 1000000 : impl.m_peers.rbegin()->first + 1};
        for (int i = 0; i < count; ++i, ++id) {
            auto peer{std::make_shared<Peer>(id, NODE_NONE, inbound)};
            PeerTxRelay* relay{peer->SetTxRelay()};
            WITH_LOCK(relay->m_inv_mutex, relay->m_next_trickle = std::chrono::microseconds{1});
            impl.m_peers.emplace(id, std::move(peer));
        }
    }
    /** Both backlogs as after start-up, holding `wtxids`; every peer's pending list emptied. */
    static void ResetBacklogs(PeerManager& peerman, const std::vector<Wtxid>& wtxids)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        {
            LOCK(impl.m_backlog_mutex);
            const double rate{double(impl.m_config.tx_send_rate)};
            impl.m_inbound_backlog = node::TxAnnouncementBacklog::Make(/*inbound=*/true, rate);
            impl.m_outbound_backlog = node::TxAnnouncementBacklog::Make(/*inbound=*/false, rate);
            impl.m_inbound_backlog.m_wtxids = wtxids;
            impl.m_outbound_backlog.m_wtxids = wtxids;
        }
        LOCK(impl.m_peers_mutex);
        for (const auto& [id, peer] : impl.m_peers) {
            if (PeerTxRelay* relay{peer->GetTxRelay()}) WITH_LOCK(relay->m_inv_mutex, relay->m_invs_pending.clear());
        }
    }
    /** Bytes the inbound backlog's storage holds. */
    static size_t BacklogStorageBytes(PeerManager& peerman)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(impl.m_backlog_mutex);
        return impl.m_inbound_backlog.m_wtxids.capacity() * sizeof(Wtxid);
    }
    static void AddExtraTxn(PeerManager& peerman, const CTransactionRef& tx)
    {
        LOCK(NetEventsInterface::g_msgproc_mutex);
        Impl(peerman).AddExtraTxn(tx);
    }
    static std::vector<Wtxid> ExtraTxns(PeerManager& peerman)
    {
        LOCK(NetEventsInterface::g_msgproc_mutex);
        std::vector<Wtxid> out;
        for (const auto& [wtxid, tx] : Impl(peerman).m_extra_txns) out.push_back(wtxid);
        return out;
    }
    /** The peer's pending announcements; empty without transaction-relay state. */
    static std::vector<Wtxid> PendingInvs(PeerManager& peerman, NodeId id)
    {
        PeerTxRelay* relay{Assert(GetPeer(peerman, id))->GetTxRelay()};
        if (!relay) return {};
        LOCK(relay->m_inv_mutex);
        return relay->m_invs_pending;
    }
    /** Runs `f` on the download manager under its lock. */
    template <typename F>
    static auto WithTxFetcher(PeerManager& peerman, F f)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(impl.m_tx_fetch_mutex);
        return f(impl.m_tx_fetcher);
    }

    /** Runs `change` on the peer's block state and the node-wide records under cs_main. */
    template <typename F>
    static void ChangeState(PeerManager& peerman, NodeId id, F change)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        LOCK(::cs_main);
        change(*Assert(impl.State(id)), impl);
    }

    /** Marks the peer as downloading `index` and keeps the counters in step, as a block request does. */
    static void AddBlockInFlight(PeerManager& peerman, NodeId id, const CBlockIndex* index)
    {
        ChangeState(peerman, id, [&](NodeBlockState& state, PeerManagerImpl& impl) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            if (state.m_in_flight.empty()) ++impl.m_peers_downloading_from;
            const auto it{state.m_in_flight.insert(state.m_in_flight.end(), InFlightBlock{index, nullptr})};
            impl.mapBlocksInFlight.emplace(index->GetBlockHash(), std::make_pair(id, it));
        });
    }
    static void SetSyncStarted(PeerManager& peerman, NodeId id)
    {
        ChangeState(peerman, id, [](NodeBlockState& state, PeerManagerImpl& impl) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            if (!state.m_sync_started) ++impl.m_sync_started_peers;
            state.m_sync_started = true;
        });
    }
    static void SetProtected(PeerManager& peerman, NodeId id)
    {
        ChangeState(peerman, id, [](NodeBlockState& state, PeerManagerImpl& impl) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            if (!state.m_chain_sync.m_protected_from_eviction) ++impl.m_outbound_peers_with_protect_from_disconnect;
            state.m_chain_sync.m_protected_from_eviction = true;
        });
    }

    // Compact-block relay.
    static void ConsiderHighBandwidth(PeerManager& peerman, NodeId id)
    {
        LOCK(::cs_main);
        Impl(peerman).MaybeSetPeerAsAnnouncingHeaderAndIDs(id);
    }
    static std::list<NodeId> HighBandwidthPeers(PeerManager& peerman)
    {
        LOCK(::cs_main);
        return Impl(peerman).m_hb_cmpct_peers;
    }

    // Stale tip and outbound eviction.
    static void SetTipUpdatedAt(PeerManager& peerman, std::chrono::seconds at) { Impl(peerman).m_tip_updated_at = at; }
    static void ConsiderEviction(PeerManager& peerman, CNode& node, std::chrono::seconds now)
    {
        PeerManagerImpl& impl{Impl(peerman)};
        const PeerRef peer{impl.GetPeerRef(node.GetId())};
        LOCK(::cs_main);
        impl.ConsiderEviction(node, *peer, now);
    }
    static ChainSyncCheck ChainSync(PeerManager& peerman, NodeId id)
    {
        LOCK(::cs_main);
        return Assert(Impl(peerman).State(id))->m_chain_sync;
    }
};

namespace test {

/** The serialization of `args`, one after the other: a message payload. */
template <typename... Args>
std::vector<uint8_t> Payload(const Args&... args)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, args...};
    return out;
}

/** One message as a peer's socket carried it. */
struct WireMessage {
    std::string type;
    std::vector<uint8_t> payload;
};

/**
 * The real peer manager over a regtest chain and a connection manager whose
 * threads never run: the test adds peers, hands them messages, turns the
 * message loop for them and reads what the node sent back.
 */
class PeerManagerHarness
{
public:
    struct TestPeer {
        CNode* node;
        /** The peer's end of the socketpair: what the node sent arrives here. */
        std::shared_ptr<Sock> far;
        std::unique_ptr<V1Transport> reader;
        NodeId id() const { return node->GetId(); }
    };

    explicit PeerManagerHarness(PeerManager::Options options = {}, bool with_banman = true)
    {
        m_connman = std::make_unique<CConnman>(0x1337, 0x1338, m_addrman, m_netgroup, *m_chain.params);
        options.fixed_random_seed = true;
        if (with_banman) m_banman = std::make_unique<TempBanMan>();
        m_peerman = PeerManager::Make(*m_connman, m_addrman, m_banman.get(), *m_chain.chainman, *m_pool, m_warnings, options);
        CConnman::Options connman_options;
        connman_options.local_services = NodeServiceFlags(NODE_NETWORK | NODE_WITNESS);
        connman_options.msgproc = m_peerman.get();
        connman_options.send_buffer_max = 1'000'000;
        connman_options.recv_flood_size = 5'000'000;
        ConnmanTestAccess::ApplyOptions(*m_connman, connman_options);
    }
    ~PeerManagerHarness()
    {
        m_peers.clear();
        m_connman->StopNodes();
    }

    PeerManager& peerman() { return *m_peerman; }
    CConnman& connman() { return *m_connman; }
    ChainHarness& chain() { return m_chain; }
    CTxMemPool& pool() { return *m_pool; }
    AddrMan& addrman() { return m_addrman; }
    node::Warnings& warnings() { return m_warnings; }
    TempBanMan* banman() { return m_banman.get(); }

    TestPeer& Add(ConnectionType type, const CAddress& address = Loopback(),
                  NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        auto [mine, far]{SockPair()};
        CNode* node{ConnmanTestAccess::AddPeer(*m_connman, std::move(mine), type, address, permissions)};
        auto& peer{m_peers[node->GetId()]};
        peer = TestPeer{node, std::move(far), std::make_unique<V1Transport>(node->GetId())};
        return peer;
    }

    static CAddress Loopback() { return CAddress{CService{NumericAddr("127.0.0.1"), 18444}, NODE_NONE}; }
    /** A publicly routable address: only a label, nothing ever connects to it. */
    static CAddress Routable() { return CAddress{CService{NumericAddr("11.1.0.1"), 18444}, NODE_NONE}; }

    /** Hands the node a message as if `peer` had sent it; it waits in the process queue. */
    void Deliver(TestPeer& peer, const std::string& type, std::vector<uint8_t> payload = {})
    {
        CSerializedNetMsg msg;
        msg.msg_type = type;
        msg.payload = std::move(payload);
        DeliverRaw(peer, V1WireBytes(std::move(msg)));
    }
    void DeliverRaw(TestPeer& peer, const std::vector<uint8_t>& wire)
    {
        bool complete;
        if (!peer.node->ReceiveBytes(wire, complete)) peer.node->CloseSocketDisconnect();
        peer.node->MoveReceivedToProcessQueue();
    }

    /** One visit of the message loop: ProcessMessages, then SendMessages. */
    bool Turn(TestPeer& peer) EXCLUSIVE_LOCKS_REQUIRED(!NetEventsInterface::g_msgproc_mutex) { return Turn(*peer.node); }
    bool Turn(CNode& node) EXCLUSIVE_LOCKS_REQUIRED(!NetEventsInterface::g_msgproc_mutex)
    {
        LOCK(NetEventsInterface::g_msgproc_mutex);
        const bool more{m_peerman->ProcessMessages(node, m_interrupt)};
        m_peerman->SendMessages(node);
        return more;
    }
    /** Turns until the peer's queue is empty. */
    void TurnAll(TestPeer& peer)
    {
        for (int i = 0; i < 100 && Turn(peer); ++i) {
        }
        Turn(peer);
    }

    /** Everything the node sent the peer since the last call. */
    std::vector<WireMessage> Sent(TestPeer& peer)
    {
        std::vector<WireMessage> out;
        uint8_t buf[65536];
        while (true) {
            const ssize_t n{peer.far->Recv(buf, sizeof(buf), 0)};
            if (n <= 0) break;
            std::span<const uint8_t> bytes{buf, size_t(n)};
            while (!bytes.empty()) {
                if (!peer.reader->FeedReceivedBytes(bytes)) {
                    ADD_FAILURE() << "the node sent a malformed frame";
                    return out;
                }
                if (peer.reader->HasCompleteMessage()) {
                    bool reject{false};
                    CNetMessage msg{peer.reader->GetReceivedMessage(NodeClockNow(), reject)};
                    const auto* data{reinterpret_cast<const uint8_t*>(msg.m_payload.data())};
                    out.push_back({msg.m_msg_type, {data, data + msg.m_payload.size()}});
                }
            }
        }
        return out;
    }
    static std::vector<std::string> Types(const std::vector<WireMessage>& messages)
    {
        std::vector<std::string> types;
        for (const auto& msg : messages) types.push_back(msg.type);
        return types;
    }

    /** Deletes the peers marked for disconnection, finalizing them in the peer manager. */
    void Reap()
    {
        ConnmanTestAccess::DisconnectNodes(*m_connman);
        std::erase_if(m_peers, [&](const auto& entry) { return !IsListed(entry.first); });
    }
    /** Marks the peer for disconnection and deletes it. */
    void Remove(TestPeer& peer)
    {
        peer.node->CloseSocketDisconnect();
        Reap();
    }

private:
    bool IsListed(NodeId id)
    {
        const auto snapshot{ConnmanTestAccess::Snapshot(*m_connman)};
        for (const CNode* node : snapshot->Nodes()) {
            if (node->GetId() == id) return true;
        }
        return false;
    }

    static std::unique_ptr<CTxMemPool> MakePool()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        bilingual_str error;
        return std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }

    // The chainstate keeps the pool in step, so transactions from peers go through full validation.
    std::unique_ptr<CTxMemPool> m_pool{MakePool()};
    ChainHarness m_chain{ChainHarnessOptions{.mempool = m_pool.get()}};
    NetGroupManager m_netgroup{{}, {}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::Warnings m_warnings;
    std::unique_ptr<TempBanMan> m_banman;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManager> m_peerman;
    std::atomic<bool> m_interrupt{false};
    std::map<NodeId, TestPeer> m_peers;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_PEER_MANAGER_H
