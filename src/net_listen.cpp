// Listening sockets, inbound admission and inbound eviction of the
// connection manager. Binding runs on the start-up thread before any network
// thread exists; accepting and admission run on the "net" thread.

#include <net.h>

#include <banman.h>
#include <clientversion.h>
#include <logging.h>
#include <net_local_addresses.h>
#include <netbase.h>
#include <node/eviction.h>
#include <node/ui_signals.h>
#include <random.h>
#include <util/translation.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

bool CConnman::BindAll(const Options& options)
{
    for (const CService& endpoint : options.binds) {
        if (!BindAddress(endpoint, BF_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const WhitebindEntry& entry : options.white_binds) {
        if (!BindAddress(entry.m_bind_addr, BF_REPORT_ERROR, entry.m_permissions)) return false;
    }
    for (const CService& endpoint : options.onion_binds) {
        if (!BindAddress(endpoint, BF_REPORT_ERROR | BF_DONT_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (options.bind_on_any) {
        // A host without IPv6 still listens on IPv4; only the IPv4 wildcard must bind.
        const uint16_t port{GetListenPort()};
        (void)BindAddress(CService{in6addr_any, port}, 0, NetPermissionFlags::None);
        if (!BindAddress(CService{in_addr{INADDR_ANY}, port}, BF_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    return true;
}

bool CConnman::BindAddress(const CService& endpoint_in, int flags, NetPermissionFlags permissions)
{
    const CService endpoint{MaybeConvertIPv6ToCJDNS(endpoint_in)};
    bilingual_str error;
    if (!BindListenPort(endpoint, error, permissions)) {
        if ((flags & BF_REPORT_ERROR) && m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(error, NodeUiSignals::MSG_ERROR);
        }
        return false;
    }
    // A noban white bind is for trusted local peers; advertising it would invite everyone else.
    if (endpoint.IsRoutable() && g_discover && !(flags & BF_DONT_ADVERTISE) &&
        !NetPermissionsHas(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(endpoint, SCORE_BIND);
    }
    return true;
}

bool CConnman::BindListenPort(const CService& endpoint, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!endpoint.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        error = Untranslated(strprintf("Bind address family for %s not supported", endpoint.ToAddrPortString()));
        LogError("%s\n", error.original);
        return false;
    }
    std::unique_ptr<Sock> sock{g_socket_factory(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        error = Untranslated(strprintf("Couldn't open socket for incoming connections (socket returned error %s)",
                                       SocketErrorText(LastSocketError())));
        LogError("%s\n", error.original);
        return false;
    }
    const int on{1};
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        error = Untranslated(strprintf("Error setting SO_REUSEADDR on socket: %s, continuing anyway",
                                       SocketErrorText(LastSocketError())));
        LogInfo("%s\n", error.original);
    }
    // An IPv6 listener takes IPv6 only, so the IPv4 wildcard can bind the same port.
    if (endpoint.IsIPv6() && sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
        error = Untranslated(strprintf("Error setting IPV6_V6ONLY on socket: %s, continuing anyway",
                                       SocketErrorText(LastSocketError())));
        LogInfo("%s\n", error.original);
    }
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        const int err{LastSocketError()};
        if (err == EADDRINUSE) {
            error = tinyformat::FormatTranslated("Unable to bind to %s on this computer. %s is probably already running.",
                                                 endpoint.ToAddrPortString(), PACKAGE_NAME);
        } else {
            error = tinyformat::FormatTranslated("Unable to bind to %s on this computer (bind returned error %s)",
                                                 endpoint.ToAddrPortString(), SocketErrorText(err));
        }
        LogError("%s\n", error.original);
        return false;
    }
    LogInfo("Bound to %s\n", endpoint.ToAddrPortString());
    if (sock->Listen(SOMAXCONN) != 0) {
        error = tinyformat::FormatTranslated("Listening for incoming connections failed (listen returned error %s)",
                                             SocketErrorText(LastSocketError()));
        LogError("%s\n", error.original);
        return false;
    }
    m_listen_sockets.push_back(ListenSocket{.sock = std::move(sock), .permissions = permissions});
    return true;
}

void CConnman::AcceptOnReadyListeners(const Sock::EventsPerSock& events)
{
    for (const ListenSocket& listener : m_listen_sockets) {
        if (m_interrupt_net->IsInterrupted()) return;
        const auto it{events.find(listener.sock)};
        if (it != events.end() && (it->second.occurred & Sock::RECV)) AcceptConnection(listener);
    }
}

void CConnman::AcceptConnection(const ListenSocket& listener)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    std::unique_ptr<Sock> sock{listener.sock->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        const int err{LastSocketError()};
        if (err != EWOULDBLOCK && err != EAGAIN) LogInfo("socket error accept failed: %s\n", SocketErrorText(err));
        return;
    }
    CService peer_endpoint;
    if (!peer_endpoint.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        LogWarning("Unknown socket family\n");
    } else {
        peer_endpoint = MaybeConvertIPv6ToCJDNS(peer_endpoint);
    }
    const CService local_endpoint{MaybeConvertIPv6ToCJDNS(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), listener.permissions, local_endpoint, peer_endpoint);
}

void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                            const CService& local_endpoint, const CService& peer_endpoint)
{
    const bool inbound_onion{std::find(m_onion_binds.begin(), m_onion_binds.end(), local_endpoint) != m_onion_binds.end()};
    // Whatever address an onion connection shows, it is the local Tor daemon's: no subnet may grant it anything.
    AddWhitelistPermissions(permissions, inbound_onion ? std::nullopt : std::optional<CNetAddr>{peer_endpoint},
                            m_inbound_whitelist);
    const int inbound_count{WITH_LOCK(m_nodes_mutex, return int(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* node) {
                                                          return node->IsInboundConn();
                                                      })))};
    const std::string peer_text{peer_endpoint.ToAddrPortString()};

    if (!m_network_active) {
        LogDebug(BCLog::NET, "connection from %s dropped: not accepting new connections\n", peer_text);
        return;
    }
    if (!sock->IsSelectable()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", peer_text);
        return;
    }
    const int on{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        LogDebug(BCLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", peer_text);
    }
    const bool noban{NetPermissionsHas(permissions, NetPermissionFlags::NoBan)};
    if (m_banman && !noban && m_banman->IsBanned(peer_endpoint)) {
        LogDebug(BCLog::NET, "connection from %s dropped (banned)\n", peer_text);
        return;
    }
    const bool discouraged{m_banman && !noban && m_banman->IsAddressDiscouraged(peer_endpoint)};
    if (discouraged && inbound_count + 1 >= m_max_inbound) {
        LogDebug(BCLog::NET, "connection from %s dropped (discouraged)\n", peer_text);
        return;
    }
    if (inbound_count >= m_max_inbound && !AttemptToEvictConnection(/*tx_relay_only=*/false)) {
        LogDebug(BCLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }

    const NodeId id{NewNodeId()};
    const Network net_class{inbound_onion ? NET_ONION : peer_endpoint.GetNetClass()};
    CNodeOptions node_options;
    node_options.permissions = permissions;
    node_options.evict_first = discouraged;
    node_options.recv_queue_limit = m_recv_flood_size;
    node_options.use_v2_transport = (GetLocalServices() & NODE_P2P_V2) != 0;
    auto* node{new CNode(id, std::move(sock), CAddress{peer_endpoint, NODE_NONE}, KeyedNetGroup(peer_endpoint),
                         LocalNonce(id), local_endpoint, /*destination_text=*/"", ConnectionType::INBOUND, inbound_onion,
                         NetworkKey(net_class, local_endpoint, local_endpoint.GetPort()), std::move(node_options))};
    node->AddRef();
    if (m_msgproc) m_msgproc->AttachPeer(*node, GetLocalServices());
    WITH_LOCK(m_nodes_mutex, m_nodes.push_back(node));
    LogDebug(BCLog::NET, "connection from %s accepted\n", peer_text);
    RandAddEvent(uint32_t(id));
}

bool CConnman::AttemptToEvictConnection(bool tx_relay_only, std::optional<NodeId> protected_peer)
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        LOCK(m_nodes_mutex);
        candidates.reserve(m_nodes.size());
        for (const CNode* node : m_nodes) {
            if (node->m_marked_for_disconnect || node->GetId() == protected_peer) continue;
            if (tx_relay_only && !node->m_relays_txs) continue;
            candidates.push_back(NodeEvictionCandidate{
                .peer_id = node->GetId(),
                .connect_time = node->m_connect_time,
                .min_ping = node->m_min_ping_duration,
                .last_block_time = node->m_last_block_at,
                .last_tx_time = node->m_last_tx_at,
                .has_desirable_services = node->m_has_desirable_services,
                .relays_txs = node->m_relays_txs,
                .bloom_filter_loaded = node->m_bloom_filter_loaded,
                .keyed_net_group = node->m_keyed_net_group,
                .evict_first = node->m_evict_first,
                .is_local = node->m_address.IsLocal(),
                .network = node->ConnectedThroughNetwork(),
                .noban = node->HasPermission(NetPermissionFlags::NoBan),
                .connection_type = node->m_connection_type,
            });
        }
    }
    const std::optional<NodeId> victim{SelectNodeToEvict(std::move(candidates))};
    if (!victim) return false;
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->GetId() != *victim) continue;
        LogDebug(BCLog::NET, "selected %s connection for eviction, %s", ConnectionTypeName(node->m_connection_type),
                 node->DisconnectLogText());
        node->m_marked_for_disconnect = true;
        return true;
    }
    return false;
}

bool CConnman::EvictForTxRelayCapacity(std::optional<NodeId> protected_peer)
{
    const int relaying{WITH_LOCK(m_nodes_mutex, return int(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* node) {
                                                     return node->IsInboundConn() && !node->m_marked_for_disconnect &&
                                                            node->m_relays_txs;
                                                 })))};
    if (relaying <= m_max_inbound_relay) return true;
    return AttemptToEvictConnection(/*tx_relay_only=*/true, protected_peer);
}
