// `PeerConnectionStats`: one peer as the connection layer sees it at one
// moment (identity, addresses, times, traffic, permissions, connection and
// transport type), filled by `CNode::FillStats` for the peer listings.
//
// Thread-safety: a plain value; once filled it belongs to the caller.
#ifndef QUENTA_NET_PEER_STATS_H
#define QUENTA_NET_PEER_STATS_H

#include <net_permissions.h>
#include <net_transport.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

/** Bytes per message type. */
using mapMsgTypeSize = std::map<std::string, uint64_t>;

struct PeerConnectionStats {
    NodeId m_node_id{0};
    /** The epoch when nothing was sent or received yet. */
    NodeClock::time_point m_last_send{};
    NodeClock::time_point m_last_recv{};
    /** Last new transaction and block from the peer, 0 for never. */
    std::chrono::seconds m_last_tx_time{0};
    std::chrono::seconds m_last_block_time{0};
    NodeClock::time_point m_connected{};
    /** The destination text the connection was opened with, else the address and port. */
    std::string m_addr_name;
    int m_version{0};
    std::string m_clean_subver;
    bool m_inbound{false};
    bool m_hb_to{false};
    bool m_hb_from{false};
    uint64_t m_bytes_sent{0};
    mapMsgTypeSize m_bytes_sent_per_type;
    uint64_t m_bytes_recv{0};
    mapMsgTypeSize m_bytes_recv_per_type;
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    /** 0 when no ping was answered. */
    std::chrono::nanoseconds m_last_ping{0};
    /** The largest value when no ping was answered. */
    std::chrono::nanoseconds m_min_ping{std::chrono::nanoseconds::max()};
    /** Our address as the peer reported it; empty when it reported none or an invalid one. */
    std::string m_addr_local;
    CAddress m_addr;
    CService m_addr_bind;
    Network m_network{NET_UNROUTABLE};
    /** 0 when unmapped or without an AS map. */
    uint32_t m_mapped_as{0};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportType m_transport{TransportType::DETECTING};
    /** Lower-case hex of an established encrypted session's id, else empty. */
    std::string m_session_id;
};

#endif // QUENTA_NET_PEER_STATS_H
