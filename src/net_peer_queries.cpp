// The connection manager's small questions about its peers, the marking of
// peers for disconnection by id, name, address or subnet, the network switch,
// the address samples handed to peers and the upload-target queries.
#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <consensus/consensus.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <random.h>
#include <util/time.h>

#include <algorithm>

namespace {
/** How long a peer-facing address sample is kept at least, and the most added to that at random. */
constexpr std::chrono::microseconds ADDR_CACHE_LIFETIME_MIN{std::chrono::hours{21}};
constexpr std::chrono::microseconds ADDR_CACHE_LIFETIME_SPREAD{std::chrono::hours{6}};
/** Room left in the upload cycle, per remaining 10 minutes, before historical blocks stop being served. */
constexpr auto HISTORICAL_SERVING_INTERVAL{std::chrono::minutes{10}};
/** A block's serialized size never exceeds its weight limit. */
constexpr uint64_t MAX_BLOCK_BYTES{MAX_BLOCK_WEIGHT};
} // namespace

void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", __func__, active ? "true" : "false");
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_client_interface) m_client_interface->NotifyNetworkActiveChanged(active);
}

size_t CConnman::GetNodeCount(PeerDirection direction) const
{
    LOCK(m_nodes_mutex);
    if (direction == PeerDirection::Both) return m_nodes.size();
    const bool in{(int(direction) & int(PeerDirection::In)) != 0};
    const bool out{(int(direction) & int(PeerDirection::Out)) != 0};
    return size_t(std::ranges::count_if(m_nodes, [&](const CNode* node) { return node->IsInboundConn() ? in : out; }));
}

bool CConnman::ForNode(NodeId id, const std::function<bool(CNode*)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->GetId() == id) return CNode::IsConnectedAndActive(node) && func(node);
    }
    return false;
}

void CConnman::ForEachNode(const std::function<void(CNode*)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) func(node);
}

void CConnman::ForEachConnectedNode(const std::function<void(CNode*)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (CNode::IsConnectedAndActive(node)) func(node);
    }
}

bool CConnman::IsForeignNonce(uint64_t nonce) const
{
    LOCK(m_nodes_mutex);
    // Our version message went out on connections we opened; one of them
    // answering with our own nonce is a connection to ourselves.
    return std::ranges::none_of(m_nodes, [nonce](const CNode* node) {
        return !node->m_handshake_complete && !node->IsInboundConn() && !node->IsPrivateBroadcastConn() &&
               node->GetLocalNonce() == nonce;
    });
}

bool CConnman::DisconnectNode(const std::string& text)
{
    LOCK(m_nodes_mutex);
    const auto it{std::ranges::find_if(m_nodes, [&](const CNode* node) { return node->m_display_name == text; })};
    if (it == m_nodes.end()) return false;
    LogDebug(BCLog::NET, "disconnect by address%s match, %s\n", g_log_ip_addresses ? "=" + text : "",
             (*it)->DisconnectLogText());
    (*it)->m_marked_for_disconnect = true;
    return true;
}

bool CConnman::DisconnectNode(const CSubNet& subnet, bool include_private_broadcast)
{
    bool marked{false};
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (!subnet.Match(node->m_address)) continue;
        if (node->IsPrivateBroadcastConn() && !include_private_broadcast) continue;
        LogDebug(BCLog::NET, "disconnect by subnet%s match, %s\n", g_log_ip_addresses ? "=" + subnet.ToString() : "",
                 node->DisconnectLogText());
        node->m_marked_for_disconnect = true;
        marked = true;
    }
    return marked;
}

bool CConnman::DisconnectNode(const CNetAddr& address)
{
    return DisconnectNode(CSubNet{address}, /*include_private_broadcast=*/true);
}

bool CConnman::DisconnectNode(NodeId id)
{
    LOCK(m_nodes_mutex);
    const auto it{std::ranges::find_if(m_nodes, [id](const CNode* node) { return node->GetId() == id; })};
    if (it == m_nodes.end()) return false;
    LogDebug(BCLog::NET, "disconnect by id, %s\n", (*it)->DisconnectLogText());
    (*it)->m_marked_for_disconnect = true;
    return true;
}

std::vector<CAddress> CConnman::GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                             bool filtered) const
{
    std::vector<CAddress> addresses{m_addrman.GetAddr(max_addresses, max_pct, network, filtered)};
    if (m_banman) {
        std::erase_if(addresses, [this](const CAddress& address) {
            return m_banman->IsAddressDiscouraged(address) || m_banman->IsBanned(address);
        });
    }
    return addresses;
}

std::vector<CAddress> CConnman::GetAddresses(const CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch())};
    // Requesters that reached the same local endpoint share one sample, so
    // that asking through many connections does not map our address manager.
    CachedAddrResponse& cache{m_addr_response_caches[requestor.m_network_key]};
    if (cache.expires_at < now) {
        cache.addresses = GetAddresses(max_addresses, max_pct, /*network=*/std::nullopt, /*filtered=*/true);
        const uint64_t spread{FastRandomContext{}.NextBelow(uint64_t(ADDR_CACHE_LIFETIME_SPREAD.count()))};
        cache.expires_at = now + ADDR_CACHE_LIFETIME_MIN + std::chrono::microseconds{spread};
    }
    return cache.addresses;
}

uint64_t CConnman::GetTotalBytesSent() const
{
    return WITH_LOCK(m_bytes_sent_mutex, return m_total_bytes_sent);
}

uint64_t CConnman::GetMaxOutboundTarget() const
{
    return WITH_LOCK(m_bytes_sent_mutex, return m_max_upload_per_cycle);
}

uint64_t CConnman::GetOutboundTargetBytesLeft() const
{
    LOCK(m_bytes_sent_mutex);
    if (m_max_upload_per_cycle == 0 || m_cycle_bytes_sent >= m_max_upload_per_cycle) return 0;
    return m_max_upload_per_cycle - m_cycle_bytes_sent;
}

std::chrono::seconds CConnman::GetMaxOutboundTimeLeftInCycle() const
{
    return WITH_LOCK(m_bytes_sent_mutex, return UploadCycleTimeLeft());
}

bool CConnman::OutboundTargetReached(bool historical_block_serving) const
{
    LOCK(m_bytes_sent_mutex);
    if (m_max_upload_per_cycle == 0) return false;
    if (historical_block_serving) {
        // Keep room for one maximum-size block per remaining interval, so
        // that serving old blocks never eats what new ones need.
        const uint64_t buffer{uint64_t(UploadCycleTimeLeft() / HISTORICAL_SERVING_INTERVAL) * MAX_BLOCK_BYTES};
        if (buffer >= m_max_upload_per_cycle) return true;
        return m_cycle_bytes_sent >= m_max_upload_per_cycle - buffer;
    }
    return m_cycle_bytes_sent >= m_max_upload_per_cycle;
}
