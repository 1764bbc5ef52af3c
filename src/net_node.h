// `CNode`: one peer connection. It owns the socket and the transport, the
// send queue and the receive queues with their memory accounting, the traffic
// counters and times, and the facts the peer manager learns about the peer.
// The connection manager creates it, keeps it in its peer list and deletes it
// once it is disconnected and no snapshot refers to it.
//
// Thread-safety and lock order: `m_socket_mutex` guards the socket and the
// I2P session; `m_send_mutex` the send queue, its usage and the sent counters;
// `m_recv_mutex` the received counters; `m_process_queue_mutex` the process
// queue. `m_send_mutex` or `m_recv_mutex` is taken before the transport's own
// mutexes, and `m_send_mutex` before `m_socket_mutex` (a send holds the first
// while writing); no path holds `m_send_mutex` and `m_recv_mutex` together.
// Atomics are read and written by any thread without a lock. The receive path
// (ReceiveBytes, MoveReceivedToProcessQueue) runs on the socket thread only.
#ifndef QUENTA_NET_NODE_H
#define QUENTA_NET_NODE_H

#include <i2p.h>
#include <net_peer_stats.h>
#include <net_permissions.h>
#include <net_transport.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <serialized_net_msg.h>
#include <sync.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

/** The key under which received bytes of unknown types and of rejected messages are counted. */
inline const std::string OTHER_MESSAGE_TYPE{"*other*"};

/** The protocol version a peer is assumed to speak until the handshake tells. */
inline constexpr int INIT_PROTO_VERSION{209};

struct CNodeOptions {
    NetPermissionFlags permissions{NetPermissionFlags::None};
    /** The proxy an outbound connection went through. */
    std::optional<Proxy> proxy{};
    /** The transient session of an outbound I2P connection. */
    std::unique_ptr<i2p::sam::Session> i2p_session{};
    bool evict_first{false};
    /** Bytes of received messages waiting for processing before the peer is no longer read. */
    size_t recv_queue_limit{0};
    /** Start with the encrypted transport. */
    bool use_v2_transport{false};
};

class CNode
{
public:
    /** Requires: `inbound_onion` only for an inbound connection. */
    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& address, uint64_t keyed_net_group,
          uint64_t local_nonce, const CService& bind_address, const std::string& destination_text,
          ConnectionType conn_type, bool inbound_onion, uint64_t network_key, CNodeOptions&& options = {});
    ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    /** Marks the peer for disconnection and drops its socket and I2P session; idempotent. */
    void CloseSocketDisconnect() EXCLUSIVE_LOCKS_REQUIRED(!m_socket_mutex);

    /**
     * Feeds bytes read from the socket to the transport; completed messages
     * go to the received list and `complete` is set. False on a framing
     * error; messages completed before it stay in the list.
     * Requires: the socket thread.
     */
    [[nodiscard]] bool ReceiveBytes(std::span<const uint8_t> bytes, bool& complete) EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);
    /** Hands the received messages to the message handler; pauses reading over the queue limit. Requires: the socket thread. */
    void MoveReceivedToProcessQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_process_queue_mutex);
    /** The oldest message waiting for processing and whether more wait after it. */
    std::optional<std::pair<CNetMessage, bool>> PollProcessQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_process_queue_mutex);

    /** Copies the peer's statistics into `stats`, except the mapped AS, which the connection manager adds. */
    void FillStats(PeerConnectionStats& stats) EXCLUSIVE_LOCKS_REQUIRED(!m_subversion_mutex, !m_send_mutex, !m_recv_mutex, !m_local_address_mutex);

    /** Onion for an inbound connection on an onion bind, else the address's network class. */
    Network ConnectedThroughNetwork() const;
    bool IsPrivacyNetworkPeer() const;
    static bool IsConnectedAndActive(const CNode* node)
    {
        return node && node->m_handshake_complete && !node->m_marked_for_disconnect;
    }
    /** "peer=<id>", with ", peeraddr=<address>" when addresses may be logged. */
    std::string PeerLogText() const;
    std::string DisconnectLogText() const { return "disconnecting " + PeerLogText(); }

    bool IsInboundConn() const { return IsInboundType(m_connection_type); }
    bool IsPrivateBroadcastConn() const { return m_connection_type == ConnectionType::PRIVATE_BROADCAST; }
    bool IsFullOrBlockRelayOutboundConn() const { return IsFullOrBlockRelayOutbound(m_connection_type); }
    bool IsFullOutboundOrManualConn() const { return IsFullOutboundOrManual(m_connection_type); }
    bool ExpectServicesFromConn() const { return ExpectsServiceBits(m_connection_type); }
    bool HasPermission(NetPermissionFlags permission) const { return NetPermissionsHas(m_permissions, permission); }
    NodeId GetId() const { return m_id; }
    uint64_t GetLocalNonce() const { return m_local_nonce; }
    int GetCommonVersion() const { return m_common_version; }
    void SetCommonVersion(int version) { m_common_version = version; }

    /** Stores our address as the peer reported it, unless a valid one was stored before. */
    void SetReportedLocalAddress(const CService& address) EXCLUSIVE_LOCKS_REQUIRED(!m_local_address_mutex);
    CService GetReportedLocalAddress() const EXCLUSIVE_LOCKS_REQUIRED(!m_local_address_mutex);

    /** References held by the peer list and by snapshots; the peer is deleted only at 0. */
    int GetRefCount() const { return nRefCount; }
    CNode* AddRef()
    {
        ++nRefCount;
        return this;
    }
    void Release() { --nRefCount; }

    const std::unique_ptr<Transport> m_peer_transport;
    const NetPermissionFlags m_permissions;

    Mutex m_socket_mutex;
    /** Null once the socket was closed. */
    std::shared_ptr<Sock> m_socket GUARDED_BY(m_socket_mutex);

    Mutex m_send_mutex;
    /** Summed memory usage of `m_send_queue`. */
    size_t m_send_memusage GUARDED_BY(m_send_mutex){0};
    uint64_t m_bytes_sent GUARDED_BY(m_send_mutex){0};
    /** Messages not yet taken by the transport. */
    std::deque<CSerializedNetMsg> m_send_queue GUARDED_BY(m_send_mutex);
    /** Bytes sent per message type; handshake bytes are not counted per type. */
    mapMsgTypeSize m_sent_bytes_by_type GUARDED_BY(m_send_mutex);

    Mutex m_recv_mutex;
    uint64_t m_bytes_received GUARDED_BY(m_recv_mutex){0};
    /** Bytes received per type: every known type and OTHER_MESSAGE_TYPE, and no other key. */
    mapMsgTypeSize mapRecvBytesPerMsgType GUARDED_BY(m_recv_mutex);

    std::atomic<NodeClock::time_point> m_last_send_time{NodeClock::time_point{}};
    std::atomic<NodeClock::time_point> m_last_recv_time{NodeClock::time_point{}};
    const NodeClock::time_point m_connect_time;
    const std::optional<Proxy> m_connect_proxy;
    const CAddress m_address;
    const CService m_bind_address;
    const std::string m_display_name;
    /** The text the connection was opened with; empty for inbound and by-address connections. */
    const std::string m_destination_text;
    /** Inbound on an onion bind. */
    const bool m_onion_inbound;
    std::atomic<int> m_peer_version{0};
    Mutex m_subversion_mutex;
    std::string m_clean_subversion GUARDED_BY(m_subversion_mutex);
    const bool m_evict_first;
    std::atomic_bool m_handshake_complete{false};
    /** Never cleared once set. */
    std::atomic_bool m_marked_for_disconnect{false};
    const uint64_t m_keyed_net_group;
    /** Not read from: too many of its messages wait for processing. */
    std::atomic_bool m_pause_recv{false};
    /** The send buffers are over their limit. */
    std::atomic_bool m_pause_send{false};
    /** When m_pause_send last turned on. */
    std::atomic<NodeClock::time_point> m_send_paused_since{NodeClock::time_point{}};
    /** Keys the peer's entry in the address-response cache. */
    const uint64_t m_network_key;
    const ConnectionType m_connection_type;
    /** High-bandwidth compact-block relay chosen by us / by the peer. */
    std::atomic_bool m_compact_hb_to{false};
    std::atomic_bool m_compact_hb_from{false};
    std::atomic_bool m_has_desirable_services{false};
    std::atomic_bool m_relays_txs{false};
    std::atomic_bool m_bloom_filter_loaded{false};
    std::atomic<std::chrono::seconds> m_last_block_at{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_tx_at{std::chrono::seconds{0}};
    std::atomic<std::chrono::nanoseconds> m_last_ping_duration{std::chrono::nanoseconds{0}};
    std::atomic<std::chrono::nanoseconds> m_min_ping_duration{std::chrono::nanoseconds::max()};
    /** The connection slot an outbound peer holds until it is disconnected; set before the peer joins the list. */
    SemaphoreGrant m_outbound_grant;

private:
    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int> m_common_version{INIT_PROTO_VERSION};
    const size_t m_recv_queue_limit;
    std::atomic<int> nRefCount{0};

    /** Messages completed by the current read; the socket thread's alone. */
    std::list<CNetMessage> m_received_messages;

    Mutex m_process_queue_mutex;
    std::list<CNetMessage> m_process_queue GUARDED_BY(m_process_queue_mutex);
    size_t m_process_queue_bytes GUARDED_BY(m_process_queue_mutex){0};

    mutable Mutex m_local_address_mutex;
    CService m_local_address GUARDED_BY(m_local_address_mutex);

    std::unique_ptr<i2p::sam::Session> m_i2p_session GUARDED_BY(m_socket_mutex);
};

#endif // QUENTA_NET_NODE_H
