#include <net_node.h>

#include <logging.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <v2_transport.h>

#include <numeric>

namespace {
std::unique_ptr<Transport> MakeTransport(NodeId id, bool use_v2_transport, ConnectionType conn_type)
{
    if (use_v2_transport) return std::make_unique<V2Transport>(id, /*initiator=*/!IsInboundType(conn_type));
    return std::make_unique<V1Transport>(id);
}
} // namespace

CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& address, uint64_t keyed_net_group,
             uint64_t local_nonce, const CService& bind_address, const std::string& destination_text,
             ConnectionType conn_type, bool inbound_onion, uint64_t network_key, CNodeOptions&& options)
    : m_peer_transport{MakeTransport(id, options.use_v2_transport, conn_type)},
      m_permissions{options.permissions},
      m_socket{std::move(sock)},
      m_connect_time{NodeClockNow()},
      m_connect_proxy{std::move(options.proxy)},
      m_address{address},
      m_bind_address{bind_address},
      m_display_name{destination_text.empty() ? address.ToAddrPortString() : destination_text},
      m_destination_text{destination_text},
      m_onion_inbound{inbound_onion},
      m_evict_first{options.evict_first},
      m_keyed_net_group{keyed_net_group},
      m_network_key{network_key},
      m_connection_type{conn_type},
      m_id{id},
      m_local_nonce{local_nonce},
      m_recv_queue_limit{options.recv_queue_limit},
      m_i2p_session{std::move(options.i2p_session)}
{
    Assert(!inbound_onion || conn_type == ConnectionType::INBOUND);
    {
        LOCK(m_recv_mutex);
        for (const std::string& type : MESSAGE_TYPE_LIST) mapRecvBytesPerMsgType[type] = 0;
        mapRecvBytesPerMsgType[OTHER_MESSAGE_TYPE] = 0;
    }
    if (g_log_ip_addresses) {
        LogDebug(BCLog::NET, "Added connection to %s peer=%d\n", m_display_name, m_id);
    } else {
        LogDebug(BCLog::NET, "Added connection peer=%d\n", m_id);
    }
}

CNode::~CNode() = default;

void CNode::CloseSocketDisconnect()
{
    m_marked_for_disconnect = true;
    LOCK(m_socket_mutex);
    if (m_socket) {
        LogDebug(BCLog::NET, "Resetting socket for %s", PeerLogText());
        m_socket.reset();
    }
    m_i2p_session.reset();
}

Network CNode::ConnectedThroughNetwork() const
{
    return m_onion_inbound ? NET_ONION : m_address.GetNetClass();
}

bool CNode::IsPrivacyNetworkPeer() const
{
    return m_onion_inbound || m_address.IsOnion() || m_address.IsI2P();
}

std::string CNode::PeerLogText() const
{
    std::string text{strprintf("peer=%d", m_id)};
    if (g_log_ip_addresses) text = strprintf("%s, peeraddr=%s", text, m_address.ToAddrPortString());
    return text;
}

bool CNode::ReceiveBytes(std::span<const uint8_t> bytes, bool& complete)
{
    complete = false;
    const NodeClock::time_point now{NodeClockNow()};
    LOCK(m_recv_mutex);
    m_last_recv_time = now;
    m_bytes_received += bytes.size();
    while (!bytes.empty()) {
        if (!m_peer_transport->FeedReceivedBytes(bytes)) return false;
        if (!m_peer_transport->HasCompleteMessage()) continue;
        bool reject{false};
        CNetMessage msg{m_peer_transport->GetReceivedMessage(now, reject)};
        auto counter{reject ? mapRecvBytesPerMsgType.end() : mapRecvBytesPerMsgType.find(msg.m_msg_type)};
        if (counter == mapRecvBytesPerMsgType.end()) counter = mapRecvBytesPerMsgType.find(OTHER_MESSAGE_TYPE);
        Assert(counter != mapRecvBytesPerMsgType.end());
        counter->second += msg.m_wire_size;
        if (reject) continue;
        m_received_messages.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

void CNode::MoveReceivedToProcessQueue()
{
    const size_t bytes{std::accumulate(m_received_messages.begin(), m_received_messages.end(), size_t{0},
                                       [](size_t sum, const CNetMessage& msg) { return sum + msg.GetMemoryUsage(); })};
    LOCK(m_process_queue_mutex);
    m_process_queue.splice(m_process_queue.end(), m_received_messages);
    m_process_queue_bytes += bytes;
    m_pause_recv = m_process_queue_bytes > m_recv_queue_limit;
}

std::optional<std::pair<CNetMessage, bool>> CNode::PollProcessQueue()
{
    LOCK(m_process_queue_mutex);
    if (m_process_queue.empty()) return std::nullopt;
    CNetMessage msg{std::move(m_process_queue.front())};
    m_process_queue.pop_front();
    m_process_queue_bytes -= msg.GetMemoryUsage();
    m_pause_recv = m_process_queue_bytes > m_recv_queue_limit;
    return std::make_pair(std::move(msg), !m_process_queue.empty());
}

void CNode::SetReportedLocalAddress(const CService& address)
{
    LOCK(m_local_address_mutex);
    if (!m_local_address.IsValid()) m_local_address = address;
}

CService CNode::GetReportedLocalAddress() const
{
    LOCK(m_local_address_mutex);
    return m_local_address;
}

void CNode::FillStats(PeerConnectionStats& stats)
{
    stats.m_node_id = m_id;
    stats.m_addr = m_address;
    stats.m_addr_bind = m_bind_address;
    stats.m_network = ConnectedThroughNetwork();
    stats.m_last_send = m_last_send_time;
    stats.m_last_recv = m_last_recv_time;
    stats.m_last_tx_time = m_last_tx_at;
    stats.m_last_block_time = m_last_block_at;
    stats.m_connected = m_connect_time;
    stats.m_addr_name = m_display_name;
    stats.m_version = m_peer_version;
    {
        LOCK(m_subversion_mutex);
        stats.m_clean_subver = m_clean_subversion;
    }
    stats.m_inbound = IsInboundConn();
    stats.m_hb_to = m_compact_hb_to;
    stats.m_hb_from = m_compact_hb_from;
    {
        LOCK(m_send_mutex);
        stats.m_bytes_sent_per_type = m_sent_bytes_by_type;
        stats.m_bytes_sent = m_bytes_sent;
    }
    {
        LOCK(m_recv_mutex);
        stats.m_bytes_recv_per_type = mapRecvBytesPerMsgType;
        stats.m_bytes_recv = m_bytes_received;
        const TransportInfo info{m_peer_transport->QueryInfo()};
        stats.m_transport = info.transport_type;
        stats.m_session_id = info.session_id ? HexStr(*info.session_id) : "";
    }
    stats.m_permissions = m_permissions;
    stats.m_last_ping = m_last_ping_duration;
    stats.m_min_ping = m_min_ping_duration;
    const CService local{GetReportedLocalAddress()};
    stats.m_addr_local = local.IsValid() ? local.ToAddrPortString() : "";
    stats.m_conn_type = m_connection_type;
}
