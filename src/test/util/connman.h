// Test helpers for the connection manager: a seam that adds peers on one end
// of a socketpair (no listening socket or outbound connection needed), direct
// access to single steps of the socket loop, admission and the limits, an
// in-memory ban list, and an echo message processor that records what each
// peer received and, for chosen peers, sends it back.
//
// Thread-safety: ConnmanTestAccess calls follow the manager's own rules (the
// loop steps belong to one thread at a time); EchoNetEvents is safe to use
// from the "msghand" thread while a test thread reads it under its mutex.
#ifndef QUENTA_TEST_UTIL_CONNMAN_H
#define QUENTA_TEST_UTIL_CONNMAN_H

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <init/option_defaults.h>
#include <net.h>
#include <netgroup.h>
#include <scheduler.h>
#include <test/util/temp_dir.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

/** What each peer received, in order; echoes the messages of chosen peers back to them. */
class EchoNetEvents final : public NetEventsInterface
{
public:
    struct Received {
        std::string type;
        std::vector<unsigned char> payload;
    };

    explicit EchoNetEvents(CConnman*& connman) : m_connman{connman} {}

    /** Whether received payloads are kept (off for long runs that only count messages). */
    void KeepPayloads(bool keep)
    {
        std::lock_guard lock{m_mutex};
        m_keep_payloads = keep;
    }

    /** Messages received from `node` are pushed back to it unchanged. */
    void EchoFor(NodeId node)
    {
        std::lock_guard lock{m_mutex};
        m_echo.insert(node);
    }

    void AttachPeer(CNode&, NodeServiceFlags) override {}
    void FinalizeNode(const CNode& node) override
    {
        std::lock_guard lock{m_mutex};
        ++m_finalized[node.GetId()];
    }
    bool OffersExpectedServices(NodeServiceFlags) override { return true; }
    bool ProcessMessages(CNode& node, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex)
    {
        auto polled{node.PollProcessQueue()};
        if (!polled) return false;
        auto& [msg, more]{*polled};
        bool echo, keep;
        {
            std::lock_guard lock{m_mutex};
            echo = m_echo.contains(node.GetId());
            keep = m_keep_payloads;
        }
        Received received{msg.m_msg_type, {}};
        if (echo || keep) {
            const auto* data{reinterpret_cast<const unsigned char*>(msg.m_payload.data())};
            received.payload.assign(data, data + msg.m_payload.size());
        }
        if (echo) {
            CSerializedNetMsg reply;
            reply.msg_type = received.type;
            reply.payload = keep ? received.payload : std::move(received.payload);
            m_connman->PushMessage(&node, std::move(reply));
        }
        {
            std::lock_guard lock{m_mutex};
            m_received[node.GetId()].push_back(std::move(received));
        }
        m_cond.notify_all();
        return more;
    }
    bool SendMessages(CNode&) override EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) { return true; }

    /** Waits until `node` received `count` messages or `timeout` passed; the messages so far. */
    std::vector<Received> WaitFor(NodeId node, size_t count, std::chrono::seconds timeout)
    {
        std::unique_lock lock{m_mutex};
        m_cond.wait_for(lock, timeout, [&] { return m_received[node].size() >= count; });
        return m_received[node];
    }
    /** Like WaitFor, without the copy: how many messages `node` received. */
    size_t WaitForCount(NodeId node, size_t count, std::chrono::seconds timeout)
    {
        std::unique_lock lock{m_mutex};
        m_cond.wait_for(lock, timeout, [&] { return m_received[node].size() >= count; });
        return m_received[node].size();
    }
    int FinalizeCount(NodeId node)
    {
        std::lock_guard lock{m_mutex};
        return m_finalized[node];
    }

private:
    CConnman*& m_connman;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_keep_payloads{true};
    std::set<NodeId> m_echo;
    std::map<NodeId, std::vector<Received>> m_received;
    std::map<NodeId, int> m_finalized;
};

class ConnmanTestAccess
{
public:
    /** Adds a peer on `sock` to the manager, attached to its message processor, as start-up would. */
    static CNode* AddPeer(CConnman& connman, std::shared_ptr<Sock> sock, ConnectionType type = ConnectionType::INBOUND,
                          const CAddress& address = CAddress{}, NetPermissionFlags permissions = NetPermissionFlags::None,
                          const std::string& destination_text = "")
        EXCLUSIVE_LOCKS_REQUIRED(!connman.m_nodes_mutex)
    {
        const NodeId id{connman.NewNodeId()};
        CNodeOptions options;
        options.permissions = permissions;
        options.recv_queue_limit = connman.m_recv_flood_size;
        auto* node{new CNode(id, std::move(sock), address, connman.KeyedNetGroup(address), connman.LocalNonce(id),
                             CService{}, destination_text, type, /*inbound_onion=*/false,
                             connman.NetworkKey(address.GetNetClass(), CService{}, 0), std::move(options))};
        if (connman.m_msgproc) connman.m_msgproc->AttachPeer(*node, connman.GetLocalServices());
        LOCK(connman.m_nodes_mutex);
        connman.m_nodes.push_back(node->AddRef());
        return node;
    }

    static void ApplyOptions(CConnman& connman, const CConnman::Options& options) { connman.ApplyOptions(options); }
    /** Hands the peer's queued messages to its socket, as the socket thread does when it can write. */
    static void SendQueued(const CConnman& connman, CNode& node) EXCLUSIVE_LOCKS_REQUIRED(!node.m_send_mutex)
    {
        LOCK(node.m_send_mutex);
        (void)connman.SocketSendData(node);
    }
    /** What the peer queries do under the node-list lock: reference every peer (released again on return). */
    static size_t ReferencePeers(const CConnman& connman) EXCLUSIVE_LOCKS_REQUIRED(!connman.m_nodes_mutex)
    {
        const CConnman::NodesSnapshot snapshot{connman, /*shuffle=*/false};
        return snapshot.Nodes().size();
    }

    /** The limits ApplyOptions derived. */
    struct Limits {
        int full_relay, block_relay, feeler, automatic_outbound, inbound, inbound_relay;
        bool operator==(const Limits&) const = default;
    };
    static Limits GetLimits(const CConnman& connman)
    {
        return {connman.m_max_outbound_full_relay, connman.m_max_outbound_block_relay, connman.m_max_feeler,
                connman.m_max_automatic_outbound, connman.m_max_inbound, connman.m_max_inbound_relay};
    }
    static const std::vector<CAddress>& Anchors(const CConnman& connman) { return connman.m_anchors; }
    static const std::vector<CConnman::ListenSocket>& ListenSockets(const CConnman& connman) { return connman.m_listen_sockets; }
    static bool BindListenPort(CConnman& connman, const CService& endpoint, NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        bilingual_str error;
        return connman.BindListenPort(endpoint, error, permissions);
    }
    static void AcceptOnReadyListeners(CConnman& connman, const Sock::EventsPerSock& events) EXCLUSIVE_LOCKS_REQUIRED(!connman.m_nodes_mutex)
    {
        connman.AcceptOnReadyListeners(events);
    }
    static void CreateNodeFromAcceptedSocket(CConnman& connman, std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                             const CService& local, const CService& peer)
        EXCLUSIVE_LOCKS_REQUIRED(!connman.m_nodes_mutex)
    {
        connman.CreateNodeFromAcceptedSocket(std::move(sock), permissions, local, peer);
    }
    static uint64_t NetworkKey(const CConnman& connman, Network net, const CService& local, uint16_t port)
    {
        return connman.NetworkKey(net, local, port);
    }
    /** Queues a plaintext retry as a failed encrypted attempt would. */
    static void QueueReconnection(CConnman& connman, const CAddress& address, SemaphoreGrant&& grant, const std::string& text,
                                  ConnectionType type) EXCLUSIVE_LOCKS_REQUIRED(!connman.m_reconnections_mutex)
    {
        LOCK(connman.m_reconnections_mutex);
        connman.m_reconnections.push_back({.proxy_override = std::nullopt, .address = address, .grant = std::move(grant),
                                           .destination_text = text, .conn_type = type, .use_v2_transport = false});
    }
    static size_t ReconnectionCount(CConnman& connman) EXCLUSIVE_LOCKS_REQUIRED(!connman.m_reconnections_mutex)
    {
        return WITH_LOCK(connman.m_reconnections_mutex, return connman.m_reconnections.size());
    }
    static CountingSemaphore* OutboundSlots(CConnman& connman) { return connman.m_outbound_slots.get(); }
    /** The automatic outbound slots as a start makes them, without starting. */
    static void MakeSlots(CConnman& connman)
    {
        connman.m_outbound_slots = std::make_unique<CountingSemaphore>(
            uint32_t(std::min(connman.m_max_automatic_outbound, connman.m_max_automatic_connections)));
    }
    static uint32_t OutboundOnNetwork(CConnman& connman, Network net) EXCLUSIVE_LOCKS_REQUIRED(!connman.m_nodes_mutex)
    {
        return WITH_LOCK(connman.m_nodes_mutex, return connman.m_outbound_per_network[net]);
    }
    static bool ThreadsRunning(const CConnman& connman)
    {
        return connman.m_thread_socket.joinable() || connman.m_thread_open.joinable() || connman.m_thread_msghand.joinable() ||
               connman.m_thread_added.joinable();
    }
    /** The manual slots as a start makes them, without starting. */
    static CountingSemaphore& MakeManualSlots(CConnman& connman)
    {
        connman.m_manual_slots = std::make_unique<CountingSemaphore>(uint32_t(connman.m_max_addnode));
        return *connman.m_manual_slots;
    }
    static Sock::EventsPerSock BuildWaitSet(CConnman& connman, const std::vector<CNode*>& nodes)
    {
        return connman.BuildWaitSet(nodes);
    }
    static void SocketHandlerConnected(CConnman& connman, const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
    {
        connman.SocketHandlerConnected(nodes, events);
    }
    static void DisconnectNodes(CConnman& connman) { connman.DisconnectNodes(); }
    /** One turn of the socket loop whose wait returns at once. */
    static void ImmediateSocketTurn(CConnman& connman)
    {
        const CConnman::NodesSnapshot snapshot{connman, /*shuffle=*/false};
        Sock::EventsPerSock events{connman.BuildWaitSet(snapshot.Nodes())};
        if (!events.empty() && !events.begin()->first->WaitMultiple(std::chrono::milliseconds{0}, events)) return;
        connman.SocketHandlerConnected(snapshot.Nodes(), events);
    }
    static size_t PeerCount(CConnman& connman) { return WITH_LOCK(connman.m_nodes_mutex, return connman.m_nodes.size()); }
    static std::unique_ptr<CConnman::NodesSnapshot> Snapshot(CConnman& connman)
    {
        return std::make_unique<CConnman::NodesSnapshot>(connman, /*shuffle=*/false);
    }
    static void AddWhitelistPermissions(const CConnman& connman, NetPermissionFlags& flags,
                                        const std::optional<CNetAddr>& address, const std::vector<WhitelistEntry>& list)
    {
        connman.AddWhitelistPermissions(flags, address, list);
    }
    static std::chrono::seconds UploadCycleTimeLeft(const CConnman& connman)
    {
        return WITH_LOCK(connman.m_bytes_sent_mutex, return connman.UploadCycleTimeLeft());
    }
    /** (cycle start, bytes sent in the cycle, total bytes sent). */
    static std::tuple<std::chrono::seconds, uint64_t, uint64_t> UploadCycle(const CConnman& connman)
    {
        LOCK(connman.m_bytes_sent_mutex);
        return {connman.m_cycle_start, connman.m_cycle_bytes_sent, connman.m_total_bytes_sent};
    }

    // Automatic outbound connections and seeds.
    using FixedSeedState = CConnman::FixedSeedState;
    static void ThreadDNSAddressSeed(CConnman& connman, bool use_seednodes) { connman.ThreadDNSAddressSeed(use_seednodes); }
    static void MaybeAddFixedSeeds(CConnman& connman, FixedSeedState& state) { connman.MaybeAddFixedSeeds(state); }
    static std::unordered_set<Network> ReachableNetworksWithoutAddresses(const CConnman& connman)
    {
        return connman.ReachableNetworksWithoutAddresses();
    }
    static void QueueAddrFetch(CConnman& connman, const std::string& text) { connman.QueueAddrFetch(text); }
    static void RunNextAddrFetch(CConnman& connman) { connman.RunNextAddrFetch(); }
    static std::deque<std::string> AddrFetches(CConnman& connman)
    {
        return WITH_LOCK(connman.m_addr_fetches_mutex, return connman.m_addr_fetches);
    }
    static std::optional<Network> PickUnderservedNetwork(const CConnman& connman) { return connman.PickUnderservedNetwork(); }
    static bool IsAddedNodeAddress(const CConnman& connman, const CService& endpoint) { return connman.IsAddedNodeAddress(endpoint); }
    static CAddress SelectOutboundAddress(CConnman& connman, ConnectionType type, bool anchor, std::optional<Network> preferred,
                                          const std::set<std::vector<unsigned char>>& used_groups)
    {
        return connman.SelectOutboundAddress(type, anchor, preferred, used_groups);
    }
    static void SetAnchors(CConnman& connman, std::vector<CAddress> anchors) { connman.m_anchors = std::move(anchors); }
    static void SetMultipleOutboundCount(CConnman& connman, Network net, uint32_t count)
    {
        LOCK(connman.m_nodes_mutex);
        connman.m_outbound_per_network[net] = count;
    }
    static bool MultipleOutboundOnNetwork(CConnman& connman, Network net)
    {
        LOCK(connman.m_nodes_mutex);
        return connman.MultipleOutboundOnNetwork(net);
    }
};

/** Holds the directory of a TempBanMan, so that it outlives the ban manager's last write. */
struct BanListDir {
    test::TempDir m_ban_dir;
};

/** A real ban manager keeping its list in a temporary directory of its own. */
class TempBanMan final : private BanListDir, public BanMan
{
public:
    TempBanMan() : BanMan{m_ban_dir.path() / "banlist", /*ui_signals=*/nullptr, DEFAULT_MISBEHAVING_BANTIME} {}
};

/**
 * Points the option registry's data directory at a directory of this test
 * process (created once, removed at exit), where the manager writes
 * peers.dat and anchors.dat; returns the network data directory.
 */
inline fs::path ConnmanTestDataDir()
{
    static test::TempDir dir;
    static const bool set{[] {
        g_option_registry.ForceSetOption("-datadir", dir.path().string());
        // A started manager must never ask a name service or add addresses of its own.
        g_option_registry.ForceSetOption("-dnsseed", "0");
        g_option_registry.ForceSetOption("-fixedseeds", "0");
        g_option_registry.ClearCachedPaths();
        return true;
    }()};
    (void)set;
    const fs::path net_dir{g_option_registry.GetNetDataDir()};
    fs::create_directories(net_dir);
    return net_dir;
}

/** A connected pair of non-blocking stream sockets. */
inline std::pair<std::shared_ptr<Sock>, std::shared_ptr<Sock>> SockPair()
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_shared<Sock>(fds[0]), std::make_shared<Sock>(fds[1])};
}

/**
 * A connection manager with the given options on the regtest parameters,
 * no AS map and a stand-in address manager; start it with Start().
 */
class TestConnman
{
public:
    /** Options as start-up's defaults give them, with the echo processor. */
    TestConnman() : TestConnman(CConnman::Options{.send_buffer_max = 1'000'000, .recv_flood_size = 5'000'000}) {}
    /** With `params`, which must outlive the manager, in place of the regtest parameters. */
    explicit TestConnman(CConnman::Options options, const CChainParams* params = nullptr) : m_options{std::move(options)}
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        m_net_dir = ConnmanTestDataDir();
        m_options.msgproc = &m_events;
        m_connman = std::make_unique<CConnman>(0x1337, 0x1338, m_addrman, m_netgroup, params ? *params : CurrentChainParams());
        m_connman_ptr = m_connman.get();
        ConnmanTestAccess::ApplyOptions(*m_connman, m_options);
    }
    /** Stops the threads and deletes the peers before the echo processor goes. */
    ~TestConnman()
    {
        m_connman->InterruptThreads();
        m_connman->JoinThreads();
        m_connman->StopNodes();
    }

    CConnman& connman() { return *m_connman; }
    EchoNetEvents& events() { return m_events; }
    AddrMan& addrman() { return m_addrman; }
    CConnman::Options& options() { return m_options; }
    /** Where peers.dat and anchors.dat go. */
    const fs::path& net_dir() const { return m_net_dir; }
    /** Starts the "net" and "msghand" threads. */
    void Start() { ASSERT_TRUE(m_connman->Start(m_scheduler, m_options)); }
    /** Starts with the current options; the manager's own result. */
    bool TryStart() { return m_connman->Start(m_scheduler, m_options); }

private:
    fs::path m_net_dir;
    NetGroupManager m_netgroup{{}, {}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CScheduler m_scheduler;
    CConnman* m_connman_ptr{nullptr};
    EchoNetEvents m_events{m_connman_ptr};
    CConnman::Options m_options;
    std::unique_ptr<CConnman> m_connman;
};

#endif // QUENTA_TEST_UTIL_CONNMAN_H
