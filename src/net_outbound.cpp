// Outbound connections of the connection manager: every outbound peer, of
// whatever type, is opened through OpenOutboundConnection, which runs on the
// opening threads and RPC workers and holds no lock while it resolves or
// connects.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <net_local_addresses.h>
#include <netbase.h>
#include <random.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>

namespace {
/** The most endpoints a destination text may resolve to. */
constexpr unsigned int MAX_DESTINATION_LOOKUPS{256};
/** The pause between two passes over the -connect destinations, and at the start of every automatic pass. */
constexpr auto CONNECT_PASS_PAUSE{std::chrono::milliseconds{500}};
} // namespace

bool CConnman::OpenOutboundConnection(const CAddress& address, bool count_failure, SemaphoreGrant&& grant,
                                      const std::optional<std::string>& destination_text, ConnectionType conn_type,
                                      bool use_v2_transport, const std::optional<Proxy>& proxy_override)
{
    Assert(!IsInboundType(conn_type));
    if (m_interrupt_net->IsInterrupted() || !m_network_active) return false;
    if (!destination_text) {
        if (m_banman && (m_banman->IsAddressDiscouraged(address) || m_banman->IsBanned(address))) return false;
        if (IsLocalAddress(address) || IsConnectedToAddress(address)) return false;
    } else if (IsConnectedToHost(*destination_text)) {
        return false;
    }

    CNode* node{ConnectNode(address, destination_text, count_failure, conn_type, use_v2_transport, proxy_override)};
    if (!node) return false;
    node->m_outbound_grant = std::move(grant);
    if (m_msgproc) m_msgproc->AttachPeer(*node, GetLocalServices());
    LOCK(m_nodes_mutex);
    m_nodes.push_back(node);
    if (node->IsFullOutboundOrManualConn()) ++m_outbound_per_network[node->m_address.GetNetwork()];
    return true;
}

CNode* CConnman::ConnectNode(CAddress address, const std::optional<std::string>& destination_text, bool count_failure,
                             ConnectionType conn_type, bool use_v2_transport, const std::optional<Proxy>& proxy_override)
{
    Assert(!IsInboundType(conn_type));
    if (!destination_text && IsLocalAddress(address)) return nullptr;
    if (!destination_text && IsConnectedToEndpoint(address)) {
        LogInfo("Failed to open new connection to %s, already connected", address.ToAddrPortString());
        return nullptr;
    }
    LogDebug(BCLog::NET, "trying %s connection (%s) to %s, lastseen=%.1fhrs\n", use_v2_transport ? "v2" : "v1",
             ConnectionTypeName(conn_type), destination_text ? *destination_text : address.ToAddrPortString(),
             destination_text ? 0.0 : std::chrono::duration<double, std::chrono::hours::period>(NodeClock::now() - address.nTime).count());

    std::vector<CAddress> targets;
    if (destination_text) {
        const uint16_t default_port{DefaultPortForText(*destination_text)};
        std::vector<CService> resolved{LookupServices(*destination_text, default_port, g_dns_allowed && !HasHostNameProxy(),
                                                      MAX_DESTINATION_LOOKUPS)};
        if (!resolved.empty()) {
            std::shuffle(resolved.begin(), resolved.end(), FastRandomContext{});
            for (const CService& endpoint : resolved) {
                const CAddress target{MaybeConvertIPv6ToCJDNS(endpoint), NODE_NONE};
                if (!target.IsValid()) {
                    LogDebug(BCLog::NET, "Resolver returned invalid address %s for %s\n", target.ToAddrPortString(),
                             *destination_text);
                    return nullptr;
                }
                if (IsConnectedToEndpoint(target)) {
                    LogInfo("Not opening a connection to %s, already connected to %s\n", *destination_text,
                            target.ToAddrPortString());
                    return nullptr;
                }
                targets.push_back(target);
            }
        }
    }
    // Without a resolved endpoint the address argument is the target; unset, it is connected by name through a proxy.
    if (targets.empty()) targets.push_back(address);

    std::unique_ptr<Sock> sock;
    CAddress target;
    // An I2P stream's own endpoint, and the transient session that carries it.
    std::optional<CService> i2p_local_endpoint;
    std::unique_ptr<i2p::sam::Session> transient_session;
    for (const CAddress& candidate : targets) {
        target = candidate;
        if (candidate.IsValid()) {
            const std::optional<Proxy> proxy{proxy_override ? proxy_override : GetNetworkProxy(candidate.GetNetwork())};
            bool proxy_connection_failed{false};
            if (candidate.IsI2P() && proxy) {
                i2p::Connection conn;
                bool connected{false};
                if (m_i2p_sam_session && conn_type != ConnectionType::PRIVATE_BROADCAST) {
                    connected = m_i2p_sam_session->Connect(candidate, conn, proxy_connection_failed);
                } else {
                    transient_session = m_idle_i2p_sessions.Take();
                    if (!transient_session) transient_session = std::make_unique<i2p::sam::Session>(*proxy, m_interrupt_net);
                    connected = transient_session->Connect(candidate, conn, proxy_connection_failed);
                    if (!connected) m_idle_i2p_sessions.Return(std::move(transient_session));
                }
                if (connected) {
                    sock = std::move(conn.sock);
                    i2p_local_endpoint = conn.local_addr;
                }
            } else if (proxy) {
                LogDebug(BCLog::PROXY, "Using proxy: %s to connect to %s\n", proxy->ToString(), candidate.ToAddrPortString());
                sock = ConnectViaProxy(*proxy, candidate.ToAddrString(), candidate.GetPort(), proxy_connection_failed);
            } else if (conn_type != ConnectionType::PRIVATE_BROADCAST) {
                sock = ConnectDirectly(candidate, conn_type == ConnectionType::MANUAL);
            }
            // A failure of the proxy itself says nothing about the address.
            if (!proxy_connection_failed) m_addrman.RecordAttempt(candidate, count_failure);
        } else if (destination_text) {
            if (const std::optional<Proxy> name_proxy{GetHostNameProxy()}) {
                std::string host;
                uint16_t port{DefaultPortForText(*destination_text)};
                (void)SplitHostPort(*destination_text, port, host);
                bool proxy_connection_failed{false};
                sock = ConnectViaProxy(*name_proxy, host, port, proxy_connection_failed);
            }
        }
        if (sock) break;
    }
    if (!sock) return nullptr;

    NetPermissionFlags permissions{NetPermissionFlags::None};
    AddWhitelistPermissions(permissions, std::optional<CNetAddr>{target},
                            conn_type == ConnectionType::MANUAL ? m_outbound_whitelist : std::vector<WhitelistEntry>{});
    const NodeId id{NewNodeId()};
    const CService local_endpoint{i2p_local_endpoint ? *i2p_local_endpoint : GetBindAddress(*sock)};
    CNodeOptions node_options;
    node_options.permissions = permissions;
    node_options.recv_queue_limit = m_recv_flood_size;
    node_options.use_v2_transport = use_v2_transport;
    node_options.proxy = proxy_override;
    node_options.i2p_session = std::move(transient_session);
    // The local port of an outbound connection says nothing about how the peer reached us.
    auto* node{new CNode(id, std::move(sock), target, KeyedNetGroup(target), LocalNonce(id), local_endpoint,
                         destination_text.value_or(""), conn_type, /*inbound_onion=*/false,
                         NetworkKey(target.GetNetClass(), local_endpoint, 0), std::move(node_options))};
    node->AddRef();
    RandAddEvent(uint32_t(id));
    return node;
}

bool CConnman::AddConnectionOfType(const std::string& destination_text, ConnectionType conn_type, bool use_v2_transport)
{
    std::optional<int> limit;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::PRIVATE_BROADCAST:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        limit = m_max_outbound_full_relay;
        break;
    case ConnectionType::BLOCK_RELAY_ONLY:
        limit = m_max_outbound_block_relay;
        break;
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
        break;
    }
    if (limit) {
        const int count{WITH_LOCK(m_nodes_mutex, return int(std::count_if(m_nodes.begin(), m_nodes.end(), [conn_type](const CNode* node) {
                                                      return node->m_connection_type == conn_type;
                                                  })))};
        if (count >= *limit) return false;
    }
    if (!m_outbound_slots) return false;
    SemaphoreGrant grant{*m_outbound_slots, /*try_only=*/true};
    if (!grant) return false;
    (void)OpenOutboundConnection(CAddress{}, /*count_failure=*/false, std::move(grant), destination_text, conn_type,
                                 use_v2_transport);
    return true;
}

void CConnman::RunPendingReconnections()
{
    while (true) {
        PendingReconnection item;
        {
            LOCK(m_reconnections_mutex);
            if (m_reconnections.empty()) return;
            item = std::move(m_reconnections.front());
            m_reconnections.pop_front();
        }
        // The first attempt proved the peer reachable, so this one counts no failure.
        (void)OpenOutboundConnection(item.address, /*count_failure=*/false, std::move(item.grant),
                                     item.destination_text.empty() ? std::nullopt : std::optional{item.destination_text},
                                     item.conn_type, item.use_v2_transport, item.proxy_override);
    }
}

bool CConnman::IsConnectedToAddress(const CNetAddr& address) const
{
    LOCK(m_nodes_mutex);
    return std::any_of(m_nodes.begin(), m_nodes.end(),
                       [&address](const CNode* node) { return static_cast<const CNetAddr&>(node->m_address) == address; });
}

bool CConnman::IsConnectedToEndpoint(const CService& endpoint) const
{
    LOCK(m_nodes_mutex);
    return std::any_of(m_nodes.begin(), m_nodes.end(),
                       [&endpoint](const CNode* node) { return static_cast<const CService&>(node->m_address) == endpoint; });
}

bool CConnman::IsConnectedToHost(const std::string& text) const
{
    LOCK(m_nodes_mutex);
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&text](const CNode* node) { return node->m_destination_text == text; });
}

void CConnman::KeepConnectedTo(const std::vector<std::string>& connect)
{
    const bool use_v2{(GetLocalServices() & NODE_P2P_V2) != 0};
    for (int64_t pass{0};; ++pass) {
        for (const std::string& destination : connect) {
            // Manual connections take no automatic slot.
            (void)OpenOutboundConnection(CAddress{}, /*count_failure=*/false, SemaphoreGrant{}, destination,
                                         ConnectionType::MANUAL, use_v2);
            for (int64_t i{0}; i < std::min<int64_t>(pass, 10); ++i) {
                if (!m_interrupt_net->SleepFor(CONNECT_PASS_PAUSE)) return;
            }
        }
        if (!m_interrupt_net->SleepFor(CONNECT_PASS_PAUSE)) return;
        RunPendingReconnections();
    }
}
