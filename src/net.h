// The connection manager: the listening sockets and inbound admission, the
// outbound connections and their slots, the peer list, the "net" thread that
// accepts, moves bytes between the sockets and the peers' transports and runs
// the disconnection and inactivity rules, the "opencon" thread that keeps the
// automatic outbound connections (or the -connect destinations), the
// "dnsseed" thread that seeds an empty address manager, the "msghand" thread that lets the message
// processor handle received messages and produce new ones, PushMessage
// through which any thread queues a message, and the traffic counters and
// peer statistics.
//
// Thread-safety: every public operation may be called from any thread.
// `m_nodes_mutex` is held only while the peer list is read or changed, never
// while connecting, resolving, sleeping or evicting; snapshots keep their
// peers alive through the peers' reference counts. The other mutexes each
// guard their own data and are taken one at a time.
#ifndef QUENTA_NET_H
#define QUENTA_NET_H

#include <crypto/siphash.h>
#include <i2p.h>
#include <net_local_addresses.h>
#include <net_node.h>
#include <net_peer_stats.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <serialized_net_msg.h>
#include <sync.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrMan;
class BanMan;
class CChainParams;
class CScheduler;
struct NodeUiSignals;
struct bilingual_str;

/**
 * What the connection manager tells the message processor. AttachPeer and
 * FinalizeNode run on connection-manager threads; ProcessMessages and
 * SendMessages on the "msghand" thread, which holds g_msgproc_mutex.
 */
class NetEventsInterface
{
public:
    /** Held by the message handler thread for its whole run. */
    static Mutex g_msgproc_mutex;

    /** Creates the processing state of a new peer, before it joins the peer list. */
    virtual void AttachPeer(CNode& node, NodeServiceFlags our_services) = 0;
    /** Forgets the peer's state; called once, just before the peer is deleted. */
    virtual void FinalizeNode(const CNode& node) = 0;
    /** Whether a peer offering `services` offers everything the node wants of it. */
    virtual bool OffersExpectedServices(NodeServiceFlags services) = 0;
    /** One turn of work for the peer; true when more work for it already waits. */
    virtual bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) = 0;
    /** Produces the messages due for the peer. */
    virtual bool SendMessages(CNode& node) EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex) = 0;

protected:
    ~NetEventsInterface() = default;
};

/** Automatic peer connections (-maxconnections), and the most that may be asked for. */
inline constexpr int32_t DEFAULT_MAX_PEER_CONNECTIONS{200};
inline constexpr int32_t MAX_PEER_CONNECTIONS{2000};
/** Outbound slots kept out of -maxconnections: full-relay, block-relay-only and the feeler. */
inline constexpr int32_t MAX_OUTBOUND_FULL_RELAY_CONNECTIONS{8};
inline constexpr int32_t MAX_BLOCK_RELAY_ONLY_CONNECTIONS{2};
inline constexpr int32_t MAX_FEELER_CONNECTIONS{1};
/** Connections of -addnode and the addnode RPC, counted apart from -maxconnections. */
inline constexpr int32_t MAX_ADDNODE_CONNECTIONS{8};
/** Percent of the inbound slots that may relay transactions (-inboundrelaypercent). */
inline constexpr uint32_t DEFAULT_INBOUND_RELAY_PERCENT{50};
/** Per-peer receive and send buffers in thousands of bytes (-maxreceivebuffer, -maxsendbuffer). */
inline constexpr uint32_t DEFAULT_MAXRECEIVEBUFFER{5000};
inline constexpr uint32_t DEFAULT_MAXSENDBUFFER{1000};
/** Seconds after connecting before a peer may be dropped for inactivity (-peertimeout). */
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
/** What a whitelist entry without permissions grants besides noban and mempool. */
inline constexpr bool DEFAULT_WHITELISTRELAY{true};
inline constexpr bool DEFAULT_WHITELISTFORCERELAY{false};

/** A destination the operator wants the node to stay connected to (-addnode or the add-node command). */
struct AddedNodeEntry {
    /** As given: a host name, an address, or an address with port. */
    std::string destination;
    /** Try the encrypted transport first. */
    bool use_v2{false};
};

/** An added node and whether a peer is connected to it. */
struct AddedNodeReport {
    AddedNodeEntry entry{};
    /** The connected peer's endpoint; unset when not connected. */
    CService resolved{};
    bool connected{false};
    /** The peer connected to us. */
    bool inbound{false};
};

class CConnman
{
public:
    /** A listening endpoint with the permissions given to every connection accepted on it. */
    struct ListenSocket {
        std::shared_ptr<Sock> sock;
        NetPermissionFlags permissions{NetPermissionFlags::None};
    };

    /** What start-up hands the manager when it starts it. */
    struct Options {
        NodeServiceFlags local_services{NODE_NONE};
        /** Inbound plus automatic outbound connections. */
        int32_t max_automatic_connections{DEFAULT_MAX_PEER_CONNECTIONS};
        /** Percent of the inbound limit that may relay transactions. */
        int32_t inbound_relay_percent{DEFAULT_INBOUND_RELAY_PERCENT};
        /** Receives messages for the user and the peer-count changes; may be null. */
        NodeUiSignals* client_interface{nullptr};
        /** May be null: peers then connect and time out without any message being handled. */
        NetEventsInterface* msgproc{nullptr};
        BanMan* banman{nullptr};
        /** Per-peer send buffer limit in bytes. */
        unsigned int send_buffer_max{0};
        /** Per-peer limit in bytes of received messages waiting for processing. */
        unsigned int recv_flood_size{0};
        /** Outbound byte budget per day (-maxuploadtarget); 0 for none. */
        uint64_t max_upload_target{0};
        /** Time a new peer has to finish its handshake. */
        std::chrono::seconds peer_connect_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
        std::vector<std::string> seed_nodes{};
        /** Permission grants by subnet for inbound and for manual outbound peers. */
        std::vector<WhitelistEntry> inbound_whitelist{};
        std::vector<WhitelistEntry> outbound_whitelist{};
        std::vector<WhitebindEntry> white_binds{};
        std::vector<CService> binds{};
        /** Listening endpoints whose inbound peers count as onion peers. */
        std::vector<CService> onion_binds{};
        /** Listen on the IPv6 and IPv4 wildcard addresses. */
        bool bind_on_any{false};
        /** Automatic outbound selection from the address manager. */
        bool use_addrman_outgoing{true};
        /** The -connect destinations. */
        std::vector<std::string> specified_outgoing{};
        std::vector<std::string> added_nodes{};
        bool i2p_accept_incoming{false};
        /** What a whitelist entry without a permission list grants besides noban and mempool. */
        bool whitelist_forcerelay{false};
        bool whitelist_relay{true};
        /** Append every message sent to the peer's capture file (-capturemessages). */
        bool capture_messages{false};
    };

    /** How often peers.dat is written while the node runs. */
    static constexpr std::chrono::minutes DUMP_PEERS_INTERVAL{15};

    /**
     * `seed0` and `seed1` key every per-peer hash the manager derives. The
     * address manager records connection attempts and is written to
     * peers.dat; `network_active` is the initial network switch.
     */
    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true,
             std::shared_ptr<CThreadInterrupt> interrupt_net = std::make_shared<CThreadInterrupt>());
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    /**
     * Applies the options, opens the listening sockets, loads the anchors and
     * starts the network threads. False after reporting a failure; no thread
     * is running then.
     */
    [[nodiscard]] bool Start(CScheduler& scheduler, const Options& options)
        EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex, !m_bytes_sent_mutex, !m_nodes_mutex, !m_added_nodes_mutex);
    /** Cuts the network threads' waits short, including waits for a connection slot. */
    void InterruptThreads() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);
    /** Joins the network threads. Requires: InterruptThreads first. */
    void JoinThreads();
    /**
     * After a start: writes peers.dat and the anchors. Then disconnects and
     * deletes every peer, closes the listening sockets and drops the slots.
     * Requires: the threads are joined.
     */
    void StopNodes() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_reconnections_mutex);

    /**
     * Queues a message for the peer and, when nothing was waiting, writes it
     * at once from the calling thread. Private-broadcast peers get only the
     * types that flow needs; anything else is dropped.
     */
    void PushMessage(CNode* node, CSerializedNetMsg&& msg) EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);

    /** One row per peer, in peer-list order. */
    void GetNodeStats(std::vector<PeerConnectionStats>& stats) const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /** Adds to the total and to the 24-hour upload cycle; the first send, or one after the cycle ended, starts a new one. */
    void RecordBytesSent(uint64_t bytes) EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);
    void RecordBytesRecv(uint64_t bytes) { m_total_bytes_recv += bytes; }
    uint64_t GetTotalBytesRecv() const { return m_total_bytes_recv; }
    static constexpr std::chrono::seconds UploadCycleLength() { return std::chrono::hours{24}; }
    /** 0 without an upload target; the whole cycle before the first send; never negative. */
    std::chrono::seconds UploadCycleTimeLeft() const EXCLUSIVE_LOCKS_REQUIRED(m_bytes_sent_mutex);

    bool GetTryNewOutboundPeer() const { return m_try_another_outbound_peer; }
    /** Asks the automatic outbound logic for one more full-relay peer (or stops asking). */
    void SetTryNewOutboundPeer(bool flag);
    void StartExtraBlockRelayPeers();
    NodeServiceFlags GetLocalServices() const { return m_local_services; }
    /** The AS announcing the address; 0 when unmapped or without an AS map. */
    uint32_t GetMappedAS(const CNetAddr& address) const { return m_netgroupman.GetMappedAS(address); }

    /** Handshake-complete outbound full-relay peers. */
    int CountFullOutbound() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Connected block-relay-only (full-relay) peers beyond their target, never below 0. */
    int ExtraBlockRelayCount() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    int ExtraFullOutboundCount() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** The addresses of the block-relay-only peers, in peer-list order. */
    std::vector<CAddress> BlockRelayPeerAddresses() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Writes peers.dat. */
    void DumpAddresses() const;
    /** Logs how well the AS map covers the IPv4 and IPv6 addresses the node knows. */
    void RunASMapHealthCheck() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /** Whether the peer had its handshake time: connected more than the connect timeout before `now`. */
    bool ShouldRunInactivityChecks(const CNode& node, NodeClock::time_point now) const
    {
        return node.m_connect_time + m_peer_connect_timeout < now;
    }
    /** Whether the peer should be disconnected for inactivity at `now`; logs the reason. */
    bool InactivityCheck(const CNode& node, NodeClock::time_point now) const;

    /**
     * Marks the youngest peer of the best-represented unprotected group for
     * disconnection; with `tx_relay_only` only peers that relay transactions
     * are candidates. Never the `protected_peer`. False when none was marked.
     */
    bool AttemptToEvictConnection(bool tx_relay_only, std::optional<NodeId> protected_peer = std::nullopt)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Whether one more transaction-relaying inbound peer fits, after evicting one if needed. */
    bool EvictForTxRelayCapacity(std::optional<NodeId> protected_peer) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /**
     * Opens an outbound connection of `conn_type` (never inbound) to
     * `destination_text` when given, else to `address`; the peer takes over
     * `grant`. False when refused or when the connect failed (the grant is
     * then released).
     */
    bool OpenOutboundConnection(const CAddress& address, bool count_failure, SemaphoreGrant&& grant,
                                const std::optional<std::string>& destination_text, ConnectionType conn_type,
                                bool use_v2_transport, const std::optional<Proxy>& proxy_override = std::nullopt)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /**
     * Opens an automatic connection of the type to the destination (the test
     * RPC): feeler and addr-fetch unlimited, full-relay and block-relay-only
     * up to their targets, all within the automatic slots. True when a
     * connection was attempted.
     */
    bool AddConnectionOfType(const std::string& destination_text, ConnectionType conn_type, bool use_v2_transport)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Opens every queued plaintext retry of a failed encrypted attempt. */
    void RunPendingReconnections() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_reconnections_mutex);
    /** Whether a peer has this address (any port), this endpoint, or this destination text. */
    bool IsConnectedToAddress(const CNetAddr& address) const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    bool IsConnectedToEndpoint(const CService& endpoint) const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    bool IsConnectedToHost(const std::string& text) const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /** Wakes the message handler for received messages. */
    void WakeMessageHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);

    /** Port to connect to on a network, or for an address text: 0 for I2P, else the network's port. */
    uint16_t DefaultPortForNetwork(Network net) const;
    uint16_t DefaultPortForText(const std::string& address_text) const;

    // Peer queries and the network switch. The visitors run the caller's
    // function under `m_nodes_mutex` (recursive, so a visitor may query
    // again); it must not take a lock that is taken before that mutex
    // elsewhere (cs_main is taken before it).

    /** Turns peer-to-peer networking on or off; off, the disconnection pass drops every peer. */
    void SetNetworkActive(bool active);
    bool IsNetworkActive() const { return m_network_active; }
    /** The name the node interface uses for IsNetworkActive. */
    bool GetNetworkActive() const { return IsNetworkActive(); }
    /** Whether automatic outbound connections are chosen from the address manager. */
    bool UsesAutomaticOutbound() const { return m_use_addrman_outgoing; }

    /** Peers in the list for Both (marked ones included), else inbound (In) or every other type (Out). */
    size_t GetNodeCount(PeerDirection direction) const;
    /** Runs `func` on the peer when it finished its handshake and is not marked; its result, else false. */
    bool ForNode(NodeId id, const std::function<bool(CNode*)>& func);
    /** Runs `func` on every peer in the list, whatever its state. */
    void ForEachNode(const std::function<void(CNode*)>& func);
    /** Runs `func` on every peer that finished its handshake and is not marked for disconnection. */
    void ForEachConnectedNode(const std::function<void(CNode*)>& func);
    /** False when the nonce is ours: that of an outbound connection of ours still in its handshake. */
    bool IsForeignNonce(uint64_t nonce) const;

    /** Marks the first peer whose name equals `text`; whether one did. */
    bool DisconnectNode(const std::string& text);
    /** Marks every peer in the subnet, private-broadcast ones only when asked; whether any was. */
    bool DisconnectNode(const CSubNet& subnet, bool include_private_broadcast);
    /** Marks every peer at the address, private-broadcast ones included. */
    bool DisconnectNode(const CNetAddr& address);
    bool DisconnectNode(NodeId id);

    /**
     * A sample of the address manager (quality-filtered when `filtered`),
     * without the banned and discouraged addresses when a ban manager is set.
     */
    std::vector<CAddress> GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered = true) const;
    /**
     * The answer to a peer's address request: one sample per local endpoint
     * the requesters reached, kept for 21 to 27 hours so that repeated
     * requests learn nothing new. Requires: the message handler thread.
     */
    std::vector<CAddress> GetAddresses(const CNode& requestor, size_t max_addresses, size_t max_pct);

    uint64_t GetTotalBytesSent() const EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);
    uint64_t GetMaxOutboundTarget() const EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);
    /** 0 without a target or once the cycle sent the target. */
    uint64_t GetOutboundTargetBytesLeft() const EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);
    std::chrono::seconds GetMaxOutboundTimeLeftInCycle() const EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);
    /**
     * Whether the cycle's target is reached; for historical blocks already
     * when less than one maximum-size block per remaining 10 minutes is left.
     */
    bool OutboundTargetReached(bool historical_block_serving) const EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);

    // Added nodes. An entry resolves only numerically (never through DNS),
    // so a host name matches other entries and peers by its text alone.

    /** Appends the entry; false when its text, or the numeric endpoint it stands for, is listed already. */
    bool AddAddedNode(const AddedNodeEntry& entry) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    /** Removes the entry with exactly this text; a connected peer stays. */
    bool RemoveAddedNodeEntry(const std::string& destination) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    /** The entries in list order, each with its connection state; without the connected ones unless asked. */
    std::vector<AddedNodeReport> ListAddedNodes(bool include_connected) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_nodes_mutex);

    // Keyed hashing, also used by the peer manager to choose address relay targets.

    /** A hasher keyed with this manager's seeds into which `id` (one per use) is already written. */
    CSipHasher DeterministicRandomizer(uint64_t id) const;

    // Automatic outbound connections and seeds.
    /**
     * Whether the network has more than one outbound full-relay or manual
     * peer. Requires: `m_nodes_mutex` held (asserted), as inside a visitor.
     */
    bool MultipleOutboundOnNetwork(Network net) const;

private:
    friend class ConnmanTestAccess;

    /**
     * A copy of the peer list that keeps every peer in it alive while it
     * exists; optionally in random order.
     */
    class NodesSnapshot
    {
    public:
        NodesSnapshot(const CConnman& connman, bool shuffle) EXCLUSIVE_LOCKS_REQUIRED(!connman.m_nodes_mutex);
        ~NodesSnapshot();
        NodesSnapshot(const NodesSnapshot&) = delete;
        NodesSnapshot& operator=(const NodesSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes_copy; }

    private:
        std::vector<CNode*> m_nodes_copy;
    };

    /** A failed encrypted outbound attempt, to be opened again with the plaintext transport in the same slot. */
    struct PendingReconnection {
        std::optional<Proxy> proxy_override;
        CAddress address;
        SemaphoreGrant grant;
        /** Empty when the connection was made by address. */
        std::string destination_text;
        ConnectionType conn_type{ConnectionType::OUTBOUND_FULL_RELAY};
        bool use_v2_transport{false};
    };

    /** Bind flags: report a failure to the user; do not advertise the bound address. */
    static constexpr int BF_REPORT_ERROR{1 << 0};
    static constexpr int BF_DONT_ADVERTISE{1 << 1};

    void ApplyOptions(const Options& options) EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex, !m_added_nodes_mutex);

    /** Binds every configured endpoint; false at the first failure that counts. */
    bool BindAll(const Options& options);
    bool BindAddress(const CService& endpoint, int flags, NetPermissionFlags permissions);
    bool BindListenPort(const CService& endpoint, bilingual_str& error, NetPermissionFlags permissions);
    void AcceptOnReadyListeners(const Sock::EventsPerSock& events) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    void AcceptConnection(const ListenSocket& listener) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Admits an accepted connection as an inbound peer, or drops it. */
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                      const CService& local_endpoint, const CService& peer_endpoint)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /** The "i2paccept" loop: one inbound stream at a time through the persistent I2P session. */
    void ThreadI2PAccept() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    /** Connects and creates the peer (not yet in the list); null on failure. */
    CNode* ConnectNode(CAddress address, const std::optional<std::string>& destination_text, bool count_failure,
                       ConnectionType conn_type, bool use_v2_transport, const std::optional<Proxy>& proxy_override)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

    NodeId NewNodeId() { return m_last_node_id.fetch_add(1); }
    uint64_t KeyedNetGroup(const CNetAddr& address) const;
    /** The nonce of our version message to the peer `id`. */
    uint64_t LocalNonce(NodeId id) const;
    /** Keys a peer's entry in the address-response cache by the local endpoint it reached. */
    uint64_t NetworkKey(Network net, const CService& bind_address, uint16_t local_port) const;
    /**
     * Adds the grants of `whitelist` whose range holds `address`; then an
     * ImpliedDefaults bit becomes noban and mempool, plus relay or forcerelay
     * as the options say.
     */
    void AddWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& address,
                                 const std::vector<WhitelistEntry>& whitelist) const;

    void ThreadSocketHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_msgproc_mutex, !m_bytes_sent_mutex, !m_reconnections_mutex);
    void SocketHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_msgproc_mutex, !m_bytes_sent_mutex);
    Sock::EventsPerSock BuildWaitSet(const std::vector<CNode*>& nodes) const;
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
        EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex, !m_bytes_sent_mutex);
    /** Writes what the peer's transport and queue hold until the socket takes no more; (bytes sent, data left). */
    std::pair<size_t, bool> SocketSendData(CNode& node) const EXCLUSIVE_LOCKS_REQUIRED(node.m_send_mutex);
    void NotifyPeerCountChanged() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /**
     * Takes the marked peers (all of them while the network is off) out of
     * the list, closes them and hands back their slots, queues plaintext
     * retries, and deletes the taken-out peers nobody references any more.
     */
    void DisconnectNodes() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_reconnections_mutex);
    /** Lets the message processor forget the peer, then deletes it. */
    void DestroyPeer(CNode* node);
    void ThreadMessageHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex, !m_nodes_mutex);

    mutable Mutex m_bytes_sent_mutex;
    uint64_t m_total_bytes_sent GUARDED_BY(m_bytes_sent_mutex){0};
    uint64_t m_cycle_bytes_sent GUARDED_BY(m_bytes_sent_mutex){0};
    /** Start of the current upload cycle in whole node-clock seconds; 0 before the first send. */
    std::chrono::seconds m_cycle_start GUARDED_BY(m_bytes_sent_mutex){0};
    uint64_t m_max_upload_per_cycle GUARDED_BY(m_bytes_sent_mutex){0};
    std::atomic<uint64_t> m_total_bytes_recv{0};

    std::chrono::seconds m_peer_connect_timeout{60};
    std::vector<WhitelistEntry> m_inbound_whitelist;
    std::vector<WhitelistEntry> m_outbound_whitelist;
    unsigned int m_send_buffer_max{0};
    unsigned int m_recv_flood_size{0};

    /** Written before the threads start and after they stopped; read by "net" in between. */
    std::vector<ListenSocket> m_listen_sockets;
    std::atomic_bool m_network_active{true};
    /** Set by a start, cleared when the stop wrote the address files. */
    bool m_addresses_initialized{false};

    AddrMan& m_addrman;
    const NetGroupManager& m_netgroupman;

    mutable RecursiveMutex m_nodes_mutex;
    /** Every peer in the list holds one reference of its own. */
    std::vector<CNode*> m_nodes GUARDED_BY(m_nodes_mutex);
    /** Taken out of the list, waiting for their last reference to go. */
    std::list<CNode*> m_disconnected_nodes GUARDED_BY(m_nodes_mutex);
    std::atomic<NodeId> m_last_node_id{0};
    size_t m_prev_node_count{0};
    /** Connected outbound full-relay and manual peers per network. */
    std::array<uint32_t, NET_MAX> m_outbound_per_network GUARDED_BY(m_nodes_mutex){};

    std::atomic<NodeServiceFlags> m_local_services{NODE_NONE};

    /** Automatic outbound and manual connection slots; made by a start, dropped by the stop. */
    std::unique_ptr<CountingSemaphore> m_outbound_slots;
    std::unique_ptr<CountingSemaphore> m_manual_slots;

    int m_max_automatic_connections{0};
    int m_max_outbound_full_relay{0};
    int m_max_outbound_block_relay{0};
    int m_max_addnode{MAX_ADDNODE_CONNECTIONS};
    int m_max_feeler{MAX_FEELER_CONNECTIONS};
    int m_max_automatic_outbound{0};
    int m_max_inbound{0};
    int m_max_inbound_relay{0};

    bool m_use_addrman_outgoing{true};
    NodeUiSignals* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_banman{nullptr};

    /** Block-relay-only peers of the last run, to be tried first. */
    std::vector<CAddress> m_anchors;

    const uint64_t m_seed0;
    const uint64_t m_seed1;

    Mutex m_msgproc_mutex;
    std::condition_variable m_msgproc_cond;
    bool m_msgproc_wake GUARDED_BY(m_msgproc_mutex){false};
    std::atomic<bool> m_interrupt_msgproc{false};
    /** Shared with start-up, which may interrupt the network before the manager is stopped. */
    const std::shared_ptr<CThreadInterrupt> m_interrupt_net;

    std::thread m_thread_socket;
    /** The added-nodes loop. */
    std::thread m_thread_added;
    std::thread m_thread_open;
    std::thread m_thread_msghand;
    /** Inbound I2P connections. */
    std::thread m_thread_i2p_accept;

    /** The node's own I2P address for inbound and outbound streams; only while inbound I2P is on. */
    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session;
    /** Transient sessions whose connect failed, kept for the next outbound I2P attempt. */
    class IdleI2PSessions
    {
    public:
        /** The oldest idle session, or null. */
        std::unique_ptr<i2p::sam::Session> Take() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
        {
            LOCK(m_mutex);
            if (m_sessions.empty()) return nullptr;
            auto session{std::move(m_sessions.front())};
            m_sessions.pop();
            return session;
        }
        /** Keeps the session for later unless ten wait already; then it is destroyed. */
        void Return(std::unique_ptr<i2p::sam::Session> session) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
        {
            LOCK(m_mutex);
            if (m_sessions.size() < MAX_IDLE) m_sessions.push(std::move(session));
        }

    private:
        static constexpr size_t MAX_IDLE{10};
        Mutex m_mutex;
        std::queue<std::unique_ptr<i2p::sam::Session>> m_sessions GUARDED_BY(m_mutex);
    };
    IdleI2PSessions m_idle_i2p_sessions;

    std::atomic_bool m_try_another_outbound_peer{false};
    std::atomic_bool m_start_extra_block_relay_peers{false};

    std::vector<CService> m_onion_binds;
    bool m_whitelist_forcerelay{false};
    bool m_whitelist_relay{true};
    bool m_capture_messages{false};

    Mutex m_reconnections_mutex;
    std::list<PendingReconnection> m_reconnections GUARDED_BY(m_reconnections_mutex);

    const CChainParams& m_params;

    // Peer queries and the network switch.
    /** One address sample per requester key; entries are never removed. */
    struct CachedAddrResponse {
        std::vector<CAddress> addresses;
        /** Node-clock time after which a new sample is drawn; 0 in a new entry. */
        std::chrono::microseconds expires_at{0};
    };
    /** Keyed by the requester's network key; the message handler thread's alone. */
    std::map<uint64_t, CachedAddrResponse> m_addr_response_caches;

    // Added nodes.
    /** The endpoint an added node's text stands for without DNS; invalid for a host name. */
    CService ResolveAddedNode(const std::string& destination) const;
    /** The "addcon" loop: connects the entries not connected yet, and runs the plaintext retries. */
    void ThreadAddedConnections() EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex, !m_nodes_mutex, !m_reconnections_mutex);
    mutable Mutex m_added_nodes_mutex;
    std::vector<AddedNodeEntry> m_added_nodes GUARDED_BY(m_added_nodes_mutex);

    // Automatic outbound connections and seeds.
    /** What one run of the "opencon" thread keeps across its passes for the fixed-seed step. */
    struct FixedSeedState {
        /** When the thread started. */
        NodeClock::time_point start;
        bool dnsseed{true};
        bool use_seednodes{false};
        /** Cleared once the table was added, so it is added at most once per run. */
        bool add_fixed_seeds{true};
    };
    /**
     * The "opencon" loop: with -connect destinations only those; otherwise
     * the anchors, the automatic slots, feelers, extra peers, seed-node
     * address fetches and the fixed seeds. `seed_nodes` is consumed from its end.
     */
    void ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_reconnections_mutex, !m_added_nodes_mutex, !m_addr_fetches_mutex);
    /** Keeps connecting to the -connect destinations until interrupted. */
    void KeepConnectedTo(const std::vector<std::string>& connect) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_reconnections_mutex);
    /** A reachable network with no outbound full-relay or manual peer and known addresses, chosen at random. */
    std::optional<Network> PickUnderservedNetwork() const EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Whether the endpoint is an added node's text (address alone or with port) while the list is short. */
    bool IsAddedNodeAddress(const CService& endpoint) const EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    /**
     * The address for an automatic connection of `conn_type` (anchor: from
     * `m_anchors` first); invalid when none qualifies within the tries.
     */
    CAddress SelectOutboundAddress(ConnectionType conn_type, bool anchor, std::optional<Network> preferred_net,
                                   const std::set<std::vector<unsigned char>>& used_groups)
        EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_added_nodes_mutex);
    /** The "dnsseed" thread: asks the chain's DNS seeds for addresses unless enough peers are known. */
    void ThreadDNSAddressSeed(bool use_seednodes) EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_addr_fetches_mutex);
    void QueueAddrFetch(const std::string& destination) EXCLUSIVE_LOCKS_REQUIRED(!m_addr_fetches_mutex);
    /** Opens an address-fetch connection to the first queued text when a slot is free; the text is used up either way. */
    void RunNextAddrFetch() EXCLUSIVE_LOCKS_REQUIRED(!m_addr_fetches_mutex, !m_nodes_mutex);
    /** The reachable networks (unroutable and internal aside) of which the address manager knows no address. */
    std::unordered_set<Network> ReachableNetworksWithoutAddresses() const;
    /** Adds the fixed seeds of the empty reachable networks once it is time to. */
    void MaybeAddFixedSeeds(FixedSeedState& state) EXCLUSIVE_LOCKS_REQUIRED(!m_added_nodes_mutex);
    std::thread m_thread_dnsseed;
    Mutex m_addr_fetches_mutex;
    /** Destinations for one-shot address-fetch connections, oldest first. */
    std::deque<std::string> m_addr_fetches GUARDED_BY(m_addr_fetches_mutex);
};

/**
 * The endpoints of a fixed-seed table (BIP155 address and big-endian port,
 * one after another), each with the seeded services and a last-seen time
 * one to two weeks ago. Throws std::ios_base::failure on a truncated entry.
 */
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> data);

#endif // QUENTA_NET_H
