#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <common/args.h>
#include <init/option_defaults.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <net_capture.h>
#include <net_local_addresses.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <random.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cerrno>

Mutex NetEventsInterface::g_msgproc_mutex;

namespace {
/** How long one socket wait lasts, and the sleep when there is nothing to wait on. */
constexpr auto SELECT_TIMEOUT{std::chrono::milliseconds{50}};
/** The most bytes read from one peer in one turn. */
constexpr size_t RECV_CHUNK_SIZE{65536};
/** How long the message handler idles when no peer has more work. */
constexpr auto MSGPROC_IDLE_WAIT{std::chrono::milliseconds{100}};

/** The most block-relay-only peers kept as anchors across a restart. */
constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};
constexpr const char* ANCHORS_DATABASE_FILENAME{"anchors.dat"};
/** How often the AS map is checked against the known addresses. */
constexpr auto ASMAP_HEALTH_CHECK_INTERVAL{std::chrono::hours{24}};
/** How long a peer may go without sending or receiving, or with a full send buffer. */
constexpr auto INACTIVITY_TIMEOUT{std::chrono::minutes{20}};

constexpr uint64_t RANDOMIZER_ID_NETGROUP{0x6C0EDD8036EF4036};
constexpr uint64_t RANDOMIZER_ID_LOCALNONCE{0xD93E69E2BBFA5735};
constexpr uint64_t RANDOMIZER_ID_NETWORKKEY{0x0E8A2B136C592A7D};

/** Socket errors that leave the connection intact: the call is retried on a later turn. */
bool IsTransientSocketError(int err) { return IOErrorIsTransient(err) || err == EMSGSIZE; }

/** The only message types a private-broadcast connection carries. */
bool PrivateBroadcastCarries(const std::string& msg_type)
{
    return msg_type == NetMsgType::VERSION || msg_type == NetMsgType::VERACK || msg_type == NetMsgType::PING ||
           msg_type == NetMsgType::INV || msg_type == NetMsgType::TX;
}
} // namespace

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active, std::shared_ptr<CThreadInterrupt> interrupt_net)
    : m_addrman{addrman}, m_netgroupman{netgroupman}, m_seed0{seed0}, m_seed1{seed1},
      m_interrupt_net{std::move(interrupt_net)}, m_params{params}
{
    SetTryNewOutboundPeer(false);
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
}

CConnman::~CConnman()
{
    InterruptThreads();
    JoinThreads();
    StopNodes();
}

void CConnman::ApplyOptions(const Options& options)
{
    m_local_services = options.local_services;

    const int n{options.max_automatic_connections};
    m_max_automatic_connections = n;
    m_max_outbound_full_relay = std::min(n, MAX_OUTBOUND_FULL_RELAY_CONNECTIONS);
    m_max_outbound_block_relay = std::min(MAX_BLOCK_RELAY_ONLY_CONNECTIONS, std::max(n - MAX_OUTBOUND_FULL_RELAY_CONNECTIONS, 0));
    m_max_automatic_outbound = m_max_outbound_full_relay + m_max_outbound_block_relay + m_max_feeler;
    m_max_inbound = std::max(n - m_max_automatic_outbound, 0);
    m_max_inbound_relay = std::max(0, static_cast<int>(options.inbound_relay_percent / 100.0 * m_max_inbound));

    m_use_addrman_outgoing = options.use_addrman_outgoing;
    m_client_interface = options.client_interface;
    m_msgproc = options.msgproc;
    m_banman = options.banman;
    m_send_buffer_max = options.send_buffer_max;
    m_recv_flood_size = options.recv_flood_size;
    m_peer_connect_timeout = options.peer_connect_timeout;
    WITH_LOCK(m_bytes_sent_mutex, m_max_upload_per_cycle = options.max_upload_target);
    m_inbound_whitelist = options.inbound_whitelist;
    m_outbound_whitelist = options.outbound_whitelist;
    m_onion_binds = options.onion_binds;
    m_whitelist_forcerelay = options.whitelist_forcerelay;
    m_whitelist_relay = options.whitelist_relay;
    m_capture_messages = options.capture_messages;

    LOCK(m_added_nodes_mutex);
    for (const std::string& destination : options.added_nodes) {
        m_added_nodes.push_back({destination, (m_local_services & NODE_P2P_V2) != 0});
    }
}

bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    ApplyOptions(options);

    // Every refusal comes before the first thread, so a failed start leaves none running.
    if (m_use_addrman_outgoing && !options.specified_outgoing.empty()) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(
                _("Cannot provide specific connections and have addrman find outgoing connections at the same time."),
                NodeUiSignals::MSG_ERROR);
        }
        return false;
    }
    if (g_listen && !BindAll(options)) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(_("Failed to listen on any port. Use -listen=0 if you want this."),
                                                     NodeUiSignals::MSG_ERROR);
        }
        m_listen_sockets.clear();
        return false;
    }

    std::vector<std::string> seed_nodes{options.seed_nodes};
    std::shuffle(seed_nodes.begin(), seed_nodes.end(), FastRandomContext{});
    if (m_use_addrman_outgoing) {
        m_anchors = ReadAnchors(g_option_registry.GetNetDataDir() / ANCHORS_DATABASE_FILENAME);
        if (m_anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchors.size());
    }

    if (m_client_interface) m_client_interface->InitMessage(_("Starting network threads…").translated);
    m_addresses_initialized = true;

    if (!m_outbound_slots) {
        m_outbound_slots = std::make_unique<CountingSemaphore>(
            uint32_t(std::min(m_max_automatic_outbound, m_max_automatic_connections)));
    }
    if (!m_manual_slots) m_manual_slots = std::make_unique<CountingSemaphore>(uint32_t(m_max_addnode));

    if (const auto i2p_proxy{GetNetworkProxy(NET_I2P)}; options.i2p_accept_incoming && i2p_proxy) {
        m_i2p_sam_session = std::make_unique<i2p::sam::Session>(g_option_registry.GetNetDataDir() / "i2p_private_key",
                                                                *i2p_proxy, m_interrupt_net);
    }

    m_interrupt_net->Reset();
    m_interrupt_msgproc = false;
    WITH_LOCK(m_msgproc_mutex, m_msgproc_wake = false);

    m_thread_socket = std::thread{&util::TraceThread, "net", [this] { ThreadSocketHandler(); }};
    if (g_option_registry.GetBoolOption("-dnsseed", DEFAULT_DNSSEED)) {
        m_thread_dnsseed = std::thread{&util::TraceThread, "dnsseed", [this, use_seednodes = !options.seed_nodes.empty()] {
            ThreadDNSAddressSeed(use_seednodes);
        }};
    } else {
        LogInfo("DNS seeding disabled\n");
    }
    m_thread_added = std::thread{&util::TraceThread, "addcon", [this] { ThreadAddedConnections(); }};
    if (m_use_addrman_outgoing || !options.specified_outgoing.empty()) {
        m_thread_open = std::thread{&util::TraceThread, "opencon",
                                    [this, connect = options.specified_outgoing, seeds = std::move(seed_nodes)]() mutable {
                                        ThreadOpenConnections(std::move(connect), std::move(seeds));
                                    }};
    }
    m_thread_msghand = std::thread{&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); }};
    if (m_i2p_sam_session) {
        m_thread_i2p_accept = std::thread{&util::TraceThread, "i2paccept", [this] { ThreadI2PAccept(); }};
    }

    scheduler.ScheduleEvery([this] { DumpAddresses(); }, DUMP_PEERS_INTERVAL);
    if (m_netgroupman.UsingASMap()) {
        RunASMapHealthCheck();
        scheduler.ScheduleEvery([this] { RunASMapHealthCheck(); }, ASMAP_HEALTH_CHECK_INTERVAL);
    }
    return true;
}

void CConnman::RunASMapHealthCheck() const
{
    std::vector<CNetAddr> clearnet;
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        for (const CAddress& address : GetAddresses(/*max_addresses=*/0, /*max_pct=*/0, net, /*filtered=*/false)) {
            clearnet.push_back(address);
        }
    }
    m_netgroupman.ASMapHealthCheck(clearnet);
}

void CConnman::InterruptThreads()
{
    {
        LOCK(m_msgproc_mutex);
        m_interrupt_msgproc = true;
    }
    m_msgproc_cond.notify_all();
    m_interrupt_net->Interrupt();
    g_proxy_interrupt.Interrupt();
    // Wake every thread blocked on a slot.
    if (m_outbound_slots) {
        for (int i{0}; i < m_max_automatic_outbound; ++i) m_outbound_slots->Release();
    }
    if (m_manual_slots) {
        for (int i{0}; i < m_max_addnode; ++i) m_manual_slots->Release();
    }
}

void CConnman::JoinThreads()
{
    for (std::thread* thread : {&m_thread_i2p_accept, &m_thread_msghand, &m_thread_open, &m_thread_added, &m_thread_dnsseed,
                                 &m_thread_socket}) {
        if (thread->joinable()) thread->join();
    }
}

void CConnman::StopNodes()
{
    if (m_addresses_initialized) {
        DumpAddresses();
        m_addresses_initialized = false;
        if (m_use_addrman_outgoing) {
            std::vector<CAddress> anchors{BlockRelayPeerAddresses()};
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            DumpAnchors(g_option_registry.GetNetDataDir() / ANCHORS_DATABASE_FILENAME, anchors);
        }
    }

    std::vector<CNode*> nodes;
    std::list<CNode*> disconnected;
    {
        LOCK(m_nodes_mutex);
        nodes.swap(m_nodes);
        disconnected.swap(m_disconnected_nodes);
        m_outbound_per_network.fill(0);
    }
    for (CNode* node : nodes) {
        LogDebug(BCLog::NET, "Stopping node, %s", node->DisconnectLogText());
        node->CloseSocketDisconnect();
        DestroyPeer(node);
    }
    for (CNode* node : disconnected) DestroyPeer(node);
    WITH_LOCK(m_reconnections_mutex, m_reconnections.clear());
    m_listen_sockets.clear();
    // The peers' grants went with them, so no unit is outstanding any more.
    m_outbound_slots.reset();
    m_manual_slots.reset();
}

void CConnman::DestroyPeer(CNode* node)
{
    Assert(node);
    if (m_msgproc) m_msgproc->FinalizeNode(*node);
    delete node;
}

void CConnman::DumpAddresses() const
{
    const auto start{SteadyClockNow()};
    WritePeersFile(g_option_registry, m_addrman);
    LogDebug(BCLog::NET, "Flushed %d addresses to peers.dat %dms", m_addrman.Count(),
             std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClockNow() - start).count());
}

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_try_another_outbound_peer = flag;
    LogDebug(BCLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(BCLog::NET, "enabling extra block-relay-only peers\n");
    m_start_extra_block_relay_peers = true;
}

int CConnman::CountFullOutbound() const
{
    LOCK(m_nodes_mutex);
    return int(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* node) {
        return node->m_handshake_complete && node->m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY;
    }));
}

namespace {
/** Connected, not marked peers of `type` beyond `target`, never below 0. */
int ExtraCount(const std::vector<CNode*>& nodes, ConnectionType type, int target)
{
    const auto count{std::count_if(nodes.begin(), nodes.end(), [type](const CNode* node) {
        return node->m_handshake_complete && !node->m_marked_for_disconnect && node->m_connection_type == type;
    })};
    return std::max(int(count) - target, 0);
}
} // namespace

int CConnman::ExtraBlockRelayCount() const
{
    LOCK(m_nodes_mutex);
    return ExtraCount(m_nodes, ConnectionType::BLOCK_RELAY_ONLY, m_max_outbound_block_relay);
}

int CConnman::ExtraFullOutboundCount() const
{
    LOCK(m_nodes_mutex);
    return ExtraCount(m_nodes, ConnectionType::OUTBOUND_FULL_RELAY, m_max_outbound_full_relay);
}

std::vector<CAddress> CConnman::BlockRelayPeerAddresses() const
{
    std::vector<CAddress> addresses;
    LOCK(m_nodes_mutex);
    for (const CNode* node : m_nodes) {
        if (node->m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) addresses.push_back(node->m_address);
    }
    return addresses;
}

CConnman::NodesSnapshot::NodesSnapshot(const CConnman& connman, bool shuffle)
{
    {
        LOCK(connman.m_nodes_mutex);
        m_nodes_copy = connman.m_nodes;
        for (CNode* node : m_nodes_copy) node->AddRef();
    }
    if (shuffle) std::shuffle(m_nodes_copy.begin(), m_nodes_copy.end(), FastRandomContext{});
}

CConnman::NodesSnapshot::~NodesSnapshot()
{
    for (CNode* node : m_nodes_copy) node->Release();
}

CSipHasher CConnman::DeterministicRandomizer(uint64_t id) const
{
    return CSipHasher{m_seed0, m_seed1}.Write(id);
}

uint64_t CConnman::KeyedNetGroup(const CNetAddr& address) const
{
    return DeterministicRandomizer(RANDOMIZER_ID_NETGROUP).Write(m_netgroupman.GetGroup(address)).Finalize();
}

uint64_t CConnman::LocalNonce(NodeId id) const
{
    return DeterministicRandomizer(RANDOMIZER_ID_LOCALNONCE).Write(uint64_t(id)).Finalize();
}

uint64_t CConnman::NetworkKey(Network net, const CService& bind_address, uint16_t local_port) const
{
    return DeterministicRandomizer(RANDOMIZER_ID_NETWORKKEY)
        .Write(uint64_t(net))
        .Write(bind_address.GetAddrBytes())
        .Write(uint64_t{local_port})
        .Finalize();
}

void CConnman::AddWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& address,
                                       const std::vector<WhitelistEntry>& whitelist) const
{
    if (address) {
        for (const WhitelistEntry& entry : whitelist) {
            if (entry.m_range.Match(*address)) NetPermissionsAdd(flags, entry.m_permissions);
        }
    }
    if (NetPermissionsHas(flags, NetPermissionFlags::ImpliedDefaults)) {
        NetPermissionsClear(flags, NetPermissionFlags::ImpliedDefaults);
        if (m_whitelist_forcerelay) NetPermissionsAdd(flags, NetPermissionFlags::ForceRelay);
        if (m_whitelist_relay) NetPermissionsAdd(flags, NetPermissionFlags::Relay);
        NetPermissionsAdd(flags, NetPermissionFlags::Mempool);
        NetPermissionsAdd(flags, NetPermissionFlags::NoBan);
    }
}

uint16_t CConnman::DefaultPortForNetwork(Network net) const
{
    return net == NET_I2P ? 0 : m_params.GetDefaultPort();
}

uint16_t CConnman::DefaultPortForText(const std::string& address_text) const
{
    CNetAddr address;
    return address.SetFromSpecialName(address_text) && address.IsI2P() ? 0 : m_params.GetDefaultPort();
}

bool CConnman::InactivityCheck(const CNode& node, NodeClock::time_point now) const
{
    if (!ShouldRunInactivityChecks(node, now)) return false;
    const NodeClock::time_point last_send{node.m_last_send_time};
    const NodeClock::time_point last_recv{node.m_last_recv_time};
    const NodeClock::time_point never{};
    const auto seconds_since{[&now](NodeClock::time_point then) {
        return int64_t{std::chrono::duration_cast<std::chrono::seconds>(now - then).count()};
    }};
    if (last_recv == never || last_send == never) {
        LogDebug(BCLog::NET, "socket no message in first %i seconds%s%s, %s", m_peer_connect_timeout.count(),
                 last_recv == never ? ", never received from peer" : "", last_send == never ? ", never sent to peer" : "",
                 node.DisconnectLogText());
        return true;
    }
    if (last_send + INACTIVITY_TIMEOUT < now) {
        LogDebug(BCLog::NET, "socket sending timeout: %is, %s", seconds_since(last_send), node.DisconnectLogText());
        return true;
    }
    if (last_recv + INACTIVITY_TIMEOUT < now) {
        LogDebug(BCLog::NET, "socket receive timeout: %is, %s", seconds_since(last_recv), node.DisconnectLogText());
        return true;
    }
    if (const NodeClock::time_point paused_since{node.m_send_paused_since};
        node.m_pause_send && paused_since + INACTIVITY_TIMEOUT < now) {
        LogDebug(BCLog::NET, "send buffer full for %is, %s", seconds_since(paused_since), node.DisconnectLogText());
        return true;
    }
    if (!node.m_handshake_complete) {
        if (node.m_peer_transport->QueryInfo().transport_type == TransportType::DETECTING) {
            LogDebug(BCLog::NET, "V2 handshake timeout, %s", node.DisconnectLogText());
        } else {
            LogDebug(BCLog::NET, "version handshake timeout, %s", node.DisconnectLogText());
        }
        return true;
    }
    return false;
}

void CConnman::ThreadSocketHandler()
{
    while (!m_interrupt_net->IsInterrupted()) {
        DisconnectNodes();
        NotifyPeerCountChanged();
        SocketHandler();
    }
}

void CConnman::DisconnectNodes()
{
    std::list<PendingReconnection> reconnections;
    std::vector<CNode*> to_check;
    {
        LOCK(m_nodes_mutex);
        const bool network_active{m_network_active};
        if (!network_active) {
            for (CNode* node : m_nodes) {
                if (node->m_marked_for_disconnect) continue;
                LogDebug(BCLog::NET, "Network not active, %s", node->DisconnectLogText());
                node->m_marked_for_disconnect = true;
            }
        }
        const std::vector<CNode*> nodes_copy{m_nodes};
        for (CNode* node : nodes_copy) {
            if (!node->m_marked_for_disconnect) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), node), m_nodes.end());
            // A plaintext retry is pointless while the network is off.
            if (network_active && node->m_peer_transport->ShouldRetryWithV1()) {
                reconnections.push_back(PendingReconnection{
                    .proxy_override = node->m_connect_proxy,
                    .address = node->m_address,
                    .grant = std::move(node->m_outbound_grant),
                    .destination_text = node->m_destination_text,
                    .conn_type = node->m_connection_type,
                    .use_v2_transport = false});
                LogDebug(BCLog::NET, "retrying with v1 transport protocol for peer=%d\n", node->GetId());
            }
            node->m_outbound_grant.Release();
            node->CloseSocketDisconnect();
            if (node->IsFullOutboundOrManualConn()) --m_outbound_per_network[node->m_address.GetNetwork()];
            node->Release();
            m_disconnected_nodes.push_back(node);
        }
        to_check.assign(m_disconnected_nodes.begin(), m_disconnected_nodes.end());
    }
    // Only this thread shortens the list, so the peers copied out above stay in it.
    for (CNode* node : to_check) {
        const int refs{node->GetRefCount()};
        Assert(refs >= 0);
        if (refs > 0) continue;
        WITH_LOCK(m_nodes_mutex, m_disconnected_nodes.remove(node));
        DestroyPeer(node);
    }
    if (!reconnections.empty()) {
        LOCK(m_reconnections_mutex);
        m_reconnections.splice(m_reconnections.end(), reconnections);
    }
}

void CConnman::NotifyPeerCountChanged()
{
    const size_t count{WITH_LOCK(m_nodes_mutex, return m_nodes.size())};
    if (count == m_prev_node_count) return;
    m_prev_node_count = count;
    if (m_client_interface) m_client_interface->NotifyNumConnectionsChanged(int32_t(count));
}

void CConnman::SocketHandler()
{
    Sock::EventsPerSock events;
    {
        const NodesSnapshot snapshot{*this, /*shuffle=*/false};
        events = BuildWaitSet(snapshot.Nodes());
        // One wait covers every socket; any of them can carry it.
        if (events.empty() || !events.begin()->first->WaitMultiple(SELECT_TIMEOUT, events)) {
            (void)m_interrupt_net->SleepFor(SELECT_TIMEOUT);
        }
        SocketHandlerConnected(snapshot.Nodes(), events);
    }
    AcceptOnReadyListeners(events);
}

Sock::EventsPerSock CConnman::BuildWaitSet(const std::vector<CNode*>& nodes) const
{
    Sock::EventsPerSock events;
    events.reserve(nodes.size() + m_listen_sockets.size());
    for (const ListenSocket& listener : m_listen_sockets) events.emplace(listener.sock, Sock::Events{Sock::RECV});
    for (CNode* node : nodes) {
        const bool select_recv{!node->m_pause_recv};
        bool select_send;
        {
            LOCK(node->m_send_mutex);
            const auto bytes_to_send{node->m_peer_transport->PeekBytesToSend(!node->m_send_queue.empty())};
            select_send = !std::get<0>(bytes_to_send).empty() || std::get<1>(bytes_to_send);
        }
        if (!select_recv && !select_send) continue;
        LOCK(node->m_socket_mutex);
        if (!node->m_socket) continue;
        const Sock::Event requested{Sock::Event((select_send ? Sock::SEND : 0) | (select_recv ? Sock::RECV : 0))};
        events.emplace(node->m_socket, Sock::Events{requested});
    }
    return events;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
{
    const NodeClock::time_point now{NodeClockNow()};
    for (CNode* node : nodes) {
        if (m_interrupt_net->IsInterrupted()) return;

        bool recv_set{false};
        bool send_set{false};
        bool err_set{false};
        {
            LOCK(node->m_socket_mutex);
            if (!node->m_socket) continue;
            if (const auto it{events.find(node->m_socket)}; it != events.end()) {
                recv_set = (it->second.occurred & Sock::RECV) != 0;
                send_set = (it->second.occurred & Sock::SEND) != 0;
                err_set = (it->second.occurred & Sock::ERR) != 0;
            }
        }

        if (send_set) {
            const auto [bytes_sent, data_left]{WITH_LOCK(node->m_send_mutex, return SocketSendData(*node))};
            if (bytes_sent > 0) {
                RecordBytesSent(bytes_sent);
                // A peer that does not drain our data is not read from until the send stalls or ends.
                if (data_left) recv_set = false;
            }
        }

        if (recv_set || err_set) {
            std::array<uint8_t, RECV_CHUNK_SIZE> buffer;
            ssize_t received;
            int err{0};
            {
                LOCK(node->m_socket_mutex);
                if (!node->m_socket) continue;
                received = node->m_socket->Recv(buffer.data(), buffer.size(), 0);
                if (received < 0) err = LastSocketError();
            }
            if (received > 0) {
                bool complete{false};
                if (!node->ReceiveBytes(std::span{buffer.data(), size_t(received)}, complete)) {
                    LogDebug(BCLog::NET, "receiving message bytes failed, %s\n", node->DisconnectLogText());
                    node->CloseSocketDisconnect();
                }
                RecordBytesRecv(uint64_t(received));
                if (complete) {
                    node->MoveReceivedToProcessQueue();
                    WakeMessageHandler();
                }
            } else if (received == 0) {
                if (!node->m_marked_for_disconnect) LogDebug(BCLog::NET, "socket closed, %s\n", node->DisconnectLogText());
                node->CloseSocketDisconnect();
            } else if (!IsTransientSocketError(err)) {
                if (!node->m_marked_for_disconnect) {
                    LogDebug(BCLog::NET, "socket recv error, %s: %s\n", node->DisconnectLogText(), SocketErrorText(err));
                }
                node->CloseSocketDisconnect();
            }
        }
        if (InactivityCheck(*node, now)) node->m_marked_for_disconnect = true;
    }
}

std::pair<size_t, bool> CConnman::SocketSendData(CNode& node) const
{
    AssertLockHeld(node.m_send_mutex);
    Transport& transport{*node.m_peer_transport};
    auto it{node.m_send_queue.begin()};
    size_t sent{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            const size_t usage{it->GetMemoryUsage()};
            if (transport.QueueMessageForSending(*it)) {
                node.m_send_memusage -= usage;
                ++it;
            }
        }
        const auto [data, more, msg_type]{transport.PeekBytesToSend(it != node.m_send_queue.end())};
        if (data.empty()) {
            data_left = false;
            break;
        }
        ssize_t written;
        int err{0};
        {
            LOCK(node.m_socket_mutex);
            if (!node.m_socket) {
                data_left = true;
                break;
            }
            written = node.m_socket->Send(data.data(), data.size(), 0);
            if (written < 0) err = LastSocketError();
        }
        if (written > 0) {
            node.m_last_send_time = NodeClockNow();
            node.m_bytes_sent += uint64_t(written);
            if (!msg_type.empty()) node.m_sent_bytes_by_type[msg_type] += uint64_t(written);
            transport.MarkBytesSent(size_t(written));
            sent += size_t(written);
            if (size_t(written) != data.size()) {
                data_left = true;
                break;
            }
        } else {
            if (written < 0 && !IsTransientSocketError(err)) {
                LogDebug(BCLog::NET, "socket send error, %s: %s\n", node.DisconnectLogText(), SocketErrorText(err));
                node.CloseSocketDisconnect();
            }
            data_left = true;
            break;
        }
    }

    const bool pause{node.m_send_memusage + transport.SendBufferMemoryUsage() > m_send_buffer_max};
    if (pause && !node.m_pause_send) node.m_send_paused_since = NodeClockNow();
    node.m_pause_send = pause;

    if (it == node.m_send_queue.end()) Assert(node.m_send_memusage == 0);
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {sent, data_left};
}

void CConnman::PushMessage(CNode* node, CSerializedNetMsg&& msg)
{
    if (node->IsPrivateBroadcastConn() && !PrivateBroadcastCarries(msg.msg_type)) {
        LogDebug(BCLog::PRIVATEBROADCAST, "Omitting send of message '%s', %s", msg.msg_type, node->PeerLogText());
        return;
    }
    LogDebug(BCLog::NET, "sending %s (%d bytes) peer=%d\n", msg.msg_type, msg.payload.size(), node->GetId());
    if (m_capture_messages) CaptureMessage(node->m_address, msg.msg_type, msg.payload, /*is_incoming=*/false);

    size_t optimistic_sent{0};
    {
        LOCK(node->m_send_mutex);
        const auto bytes_to_send{node->m_peer_transport->PeekBytesToSend(/*have_next_message=*/true)};
        const bool queue_was_empty{std::get<0>(bytes_to_send).empty() && node->m_send_queue.empty()};
        node->m_send_memusage += msg.GetMemoryUsage();
        if (node->m_send_memusage + node->m_peer_transport->SendBufferMemoryUsage() > m_send_buffer_max &&
            !node->m_pause_send) {
            node->m_send_paused_since = NodeClockNow();
            node->m_pause_send = true;
        }
        node->m_send_queue.push_back(std::move(msg));
        // Write at once rather than wait for the socket thread's next turn.
        if (queue_was_empty && std::get<1>(bytes_to_send)) optimistic_sent = SocketSendData(*node).first;
    }
    if (optimistic_sent > 0) RecordBytesSent(optimistic_sent);
}

void CConnman::WakeMessageHandler()
{
    {
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

void CConnman::ThreadMessageHandler()
{
    LOCK(NetEventsInterface::g_msgproc_mutex);
    while (!m_interrupt_msgproc) {
        bool more_work{false};
        // Without a message processor the peers only connect and time out.
        if (m_msgproc) {
            const NodesSnapshot snapshot{*this, /*shuffle=*/true};
            for (CNode* node : snapshot.Nodes()) {
                if (node->m_marked_for_disconnect) continue;
                const bool more{m_msgproc->ProcessMessages(*node, m_interrupt_msgproc)};
                more_work |= more && !node->m_pause_send;
                if (m_interrupt_msgproc) return;
                m_msgproc->SendMessages(*node);
                if (m_interrupt_msgproc) return;
            }
        }
        WAIT_LOCK(m_msgproc_mutex, lock);
        if (!more_work) {
            m_msgproc_cond.wait_until(lock, std::chrono::steady_clock::now() + MSGPROC_IDLE_WAIT,
                                      [this]() EXCLUSIVE_LOCKS_REQUIRED(m_msgproc_mutex) { return m_msgproc_wake || m_interrupt_msgproc; });
        }
        m_msgproc_wake = false;
    }
}

void CConnman::GetNodeStats(std::vector<PeerConnectionStats>& stats) const
{
    stats.clear();
    // The list lock only while the peers are referenced: each is copied under its own locks after it.
    const NodesSnapshot snapshot{*this, /*shuffle=*/false};
    stats.reserve(snapshot.Nodes().size());
    for (CNode* node : snapshot.Nodes()) {
        node->FillStats(stats.emplace_back());
        stats.back().m_mapped_as = GetMappedAS(node->m_address);
    }
}

void CConnman::RecordBytesSent(uint64_t bytes)
{
    LOCK(m_bytes_sent_mutex);
    m_total_bytes_sent += bytes;
    const std::chrono::seconds now{GetTimeSeconds()};
    if (m_cycle_start.count() == 0 || m_cycle_start + UploadCycleLength() < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = bytes;
    } else {
        m_cycle_bytes_sent += bytes;
    }
}

std::chrono::seconds CConnman::UploadCycleTimeLeft() const
{
    AssertLockHeld(m_bytes_sent_mutex);
    if (m_max_upload_per_cycle == 0) return std::chrono::seconds{0};
    if (m_cycle_start.count() == 0) return UploadCycleLength();
    const std::chrono::seconds left{m_cycle_start + UploadCycleLength() - std::chrono::seconds{GetTimeSeconds()}};
    return std::max(left, std::chrono::seconds{0});
}
