// The connection manager: the peer list, the "net" thread that moves bytes
// between the sockets and the peers' transports, the "msghand" thread that
// lets the message processor handle received messages and produce new ones,
// PushMessage through which any thread queues a message, and the traffic
// counters and peer statistics.
//
// Not yet here: listening sockets, outbound connections and the disconnection
// rules; until they come, DisconnectNodes only deletes peers that are marked
// for disconnection and referenced by no snapshot.
//
// Thread-safety: every public operation may be called from any thread.
// `m_nodes_mutex` is held only while the peer list is copied or changed;
// snapshots keep their peers alive through the peers' reference counts.
#ifndef QUENTA_NET_H
#define QUENTA_NET_H

#include <crypto/siphash.h>
#include <net_node.h>
#include <net_peer_stats.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <serialized_net_msg.h>
#include <sync.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class AddrMan;
class CChainParams;
class CScheduler;
struct NodeUiSignals;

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

class CConnman
{
public:
    /** What start-up hands the manager when it starts it. */
    struct Options {
        NodeServiceFlags local_services{NODE_NONE};
        /** Receives the peer-count changes; may be null. */
        NodeUiSignals* client_interface{nullptr};
        NetEventsInterface* msgproc{nullptr};
        /** Per-peer send buffer limit in bytes. */
        unsigned int send_buffer_max{0};
        /** Per-peer limit in bytes of received messages waiting for processing. */
        unsigned int recv_flood_size{0};
        /** Outbound byte budget per day (-maxuploadtarget); 0 for none. */
        uint64_t max_upload_target{0};
        /** Time a new peer has to finish its handshake. */
        std::chrono::seconds peer_connect_timeout{60};
        /** Permission grants by subnet for inbound and for manual outbound peers. */
        std::vector<WhitelistEntry> inbound_whitelist{};
        std::vector<WhitelistEntry> outbound_whitelist{};
        /** What a whitelist entry without a permission list grants besides noban and mempool. */
        bool whitelist_forcerelay{false};
        bool whitelist_relay{true};
        /** Append every message sent to the peer's capture file (-capturemessages). */
        bool capture_messages{false};
    };

    /**
     * `seed0` and `seed1` key every per-peer hash the manager derives. The
     * address manager and the initial network switch are taken for the
     * outbound connections, which are not here yet.
     */
    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true,
             std::shared_ptr<CThreadInterrupt> interrupt_net = std::make_shared<CThreadInterrupt>());
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    /** Applies the options and starts the "net" and "msghand" threads; false after reporting a failure. */
    [[nodiscard]] bool Start(CScheduler& scheduler, const Options& options) EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex, !m_bytes_sent_mutex);
    /** Cuts the network threads' waits short. */
    void InterruptThreads() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);
    /** Joins the network threads. Requires: InterruptThreads first. */
    void JoinThreads();
    /** Disconnects and deletes every peer. Requires: the threads are joined. */
    void StopNodes() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);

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
    NodeServiceFlags GetLocalServices() const { return m_local_services; }
    /** The AS announcing the address; 0 when unmapped or without an AS map. */
    uint32_t GetMappedAS(const CNetAddr& address) const { return m_netgroupman.GetMappedAS(address); }

    /** Whether the peer had its handshake time: connected more than the connect timeout before `now`. */
    bool ShouldRunInactivityChecks(const CNode& node, NodeClock::time_point now) const
    {
        return node.m_connect_time + m_peer_connect_timeout < now;
    }

    /** Wakes the message handler for received messages. */
    void WakeMessageHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex);

    /** Port to connect to on a network, or for an address text: 0 for I2P, else the network's port. */
    uint16_t DefaultPortForNetwork(Network net) const;
    uint16_t DefaultPortForText(const std::string& address_text) const;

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

    void ApplyOptions(const Options& options) EXCLUSIVE_LOCKS_REQUIRED(!m_bytes_sent_mutex);

    NodeId NewNodeId() { return m_last_node_id.fetch_add(1); }
    /** A keyed hasher into which `id` (one per use) is already written. */
    CSipHasher DeterministicRandomizer(uint64_t id) const;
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

    void ThreadSocketHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_msgproc_mutex, !m_bytes_sent_mutex);
    void SocketHandler() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex, !m_msgproc_mutex, !m_bytes_sent_mutex);
    Sock::EventsPerSock BuildWaitSet(const std::vector<CNode*>& nodes) const;
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
        EXCLUSIVE_LOCKS_REQUIRED(!m_msgproc_mutex, !m_bytes_sent_mutex);
    /** Writes what the peer's transport and queue hold until the socket takes no more; (bytes sent, data left). */
    std::pair<size_t, bool> SocketSendData(CNode& node) const EXCLUSIVE_LOCKS_REQUIRED(node.m_send_mutex);
    void NotifyPeerCountChanged() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Deletes the peers that are marked for disconnection and no longer referenced. */
    void DisconnectNodes() EXCLUSIVE_LOCKS_REQUIRED(!m_nodes_mutex);
    /** Lets the message processor forget the peer, then deletes it. */
    void DeleteNode(CNode* node);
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

    const NetGroupManager& m_netgroupman;

    mutable RecursiveMutex m_nodes_mutex;
    /** Every peer in the list holds one reference of its own. */
    std::vector<CNode*> m_nodes GUARDED_BY(m_nodes_mutex);
    /** Taken out of the list, waiting for their last reference to go. */
    std::list<CNode*> m_disconnected_nodes GUARDED_BY(m_nodes_mutex);
    std::atomic<NodeId> m_last_node_id{0};
    size_t m_prev_node_count{0};

    std::atomic<NodeServiceFlags> m_local_services{NODE_NONE};
    NodeUiSignals* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};

    const uint64_t m_seed0;
    const uint64_t m_seed1;

    Mutex m_msgproc_mutex;
    std::condition_variable m_msgproc_cond;
    bool m_msgproc_wake GUARDED_BY(m_msgproc_mutex){false};
    std::atomic<bool> m_interrupt_msgproc{false};
    /** Shared with start-up, which may interrupt the network before the manager is stopped. */
    const std::shared_ptr<CThreadInterrupt> m_interrupt_net;

    std::thread m_thread_socket;
    std::thread m_thread_msghand;

    std::atomic_bool m_try_another_outbound_peer{false};
    bool m_whitelist_forcerelay{false};
    bool m_whitelist_relay{true};
    bool m_capture_messages{false};

    const CChainParams& m_params;
};

#endif // QUENTA_NET_H
