#include <net.h>

#include <net_capture.h>

#include <kernel/chainparams.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <random.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/thread.h>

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

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& /*addrman*/, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool /*network_active*/, std::shared_ptr<CThreadInterrupt> interrupt_net)
    : m_netgroupman{netgroupman}, m_seed0{seed0}, m_seed1{seed1}, m_interrupt_net{std::move(interrupt_net)}, m_params{params}
{
    // The members start with the values of a default options record.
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
    m_client_interface = options.client_interface;
    m_msgproc = options.msgproc;
    m_send_buffer_max = options.send_buffer_max;
    m_recv_flood_size = options.recv_flood_size;
    m_peer_connect_timeout = options.peer_connect_timeout;
    WITH_LOCK(m_bytes_sent_mutex, m_max_upload_per_cycle = options.max_upload_target);
    m_inbound_whitelist = options.inbound_whitelist;
    m_outbound_whitelist = options.outbound_whitelist;
    m_whitelist_forcerelay = options.whitelist_forcerelay;
    m_whitelist_relay = options.whitelist_relay;
    m_capture_messages = options.capture_messages;
}

bool CConnman::Start(CScheduler& /*scheduler*/, const Options& options)
{
    ApplyOptions(options);
    m_interrupt_net->Reset();
    WITH_LOCK(m_msgproc_mutex, m_interrupt_msgproc = false);
    m_thread_socket = std::thread{&util::TraceThread, "net", [this] { ThreadSocketHandler(); }};
    m_thread_msghand = std::thread{&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); }};
    return true;
}

void CConnman::InterruptThreads()
{
    {
        LOCK(m_msgproc_mutex);
        m_interrupt_msgproc = true;
    }
    m_msgproc_cond.notify_all();
    m_interrupt_net->Interrupt();
}

void CConnman::JoinThreads()
{
    if (m_thread_msghand.joinable()) m_thread_msghand.join();
    if (m_thread_socket.joinable()) m_thread_socket.join();
}

void CConnman::StopNodes()
{
    std::vector<CNode*> nodes;
    std::list<CNode*> disconnected;
    {
        LOCK(m_nodes_mutex);
        nodes.swap(m_nodes);
        disconnected.swap(m_disconnected_nodes);
    }
    for (CNode* node : nodes) node->CloseSocketDisconnect();
    for (CNode* node : nodes) DeleteNode(node);
    for (CNode* node : disconnected) DeleteNode(node);
}

void CConnman::DeleteNode(CNode* node)
{
    Assert(node);
    if (m_msgproc) m_msgproc->FinalizeNode(*node);
    delete node;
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
    LOCK(m_nodes_mutex);
    const auto marked{std::partition(m_nodes.begin(), m_nodes.end(), [](const CNode* node) { return !node->m_marked_for_disconnect; })};
    for (auto it{marked}; it != m_nodes.end(); ++it) {
        // The socket may still be open when only the flag was set.
        (*it)->CloseSocketDisconnect();
        (*it)->Release();
        m_disconnected_nodes.push_back(*it);
    }
    m_nodes.erase(marked, m_nodes.end());

    for (auto it{m_disconnected_nodes.begin()}; it != m_disconnected_nodes.end();) {
        if ((*it)->GetRefCount() > 0) {
            ++it;
            continue;
        }
        DeleteNode(*it);
        it = m_disconnected_nodes.erase(it);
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
    const NodesSnapshot snapshot{*this, /*shuffle=*/false};
    Sock::EventsPerSock events{BuildWaitSet(snapshot.Nodes())};
    // One wait covers every socket; any of them can carry it.
    if (events.empty() || !events.begin()->first->WaitMultiple(SELECT_TIMEOUT, events)) {
        (void)m_interrupt_net->SleepFor(SELECT_TIMEOUT);
    }
    SocketHandlerConnected(snapshot.Nodes(), events);
}

Sock::EventsPerSock CConnman::BuildWaitSet(const std::vector<CNode*>& nodes) const
{
    Sock::EventsPerSock events;
    events.reserve(nodes.size());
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
        // The inactivity check of each peer comes here with the disconnection rules.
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
        {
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
    LOCK(m_nodes_mutex);
    stats.reserve(m_nodes.size());
    for (CNode* node : m_nodes) {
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
