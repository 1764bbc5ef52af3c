// Added nodes: the destinations the operator wants the node to stay
// connected to, their connection state, and the "addcon" thread that opens a
// manual connection to each one not connected yet.
#include <net.h>

#include <logging.h>
#include <netbase.h>

#include <map>
#include <utility>

namespace {
/** Pause between two connection attempts of one pass. */
constexpr auto ADDNODE_CONNECT_PAUSE{std::chrono::milliseconds{500}};
/** Wait after a pass that found nothing to connect, and after one that tried. */
constexpr auto ADDNODE_IDLE_WAIT{std::chrono::seconds{2}};
constexpr auto ADDNODE_RECHECK_WAIT{std::chrono::seconds{60}};
} // namespace

CService CConnman::ResolveAddedNode(const std::string& destination) const
{
    return LookupNumericService(destination, DefaultPortForText(destination));
}

bool CConnman::AddAddedNode(const AddedNodeEntry& entry)
{
    const CService resolved{ResolveAddedNode(entry.destination)};
    LOCK(m_added_nodes_mutex);
    for (const AddedNodeEntry& existing : m_added_nodes) {
        if (existing.destination == entry.destination) return false;
        // A numeric address with and without its default port is one node.
        if (resolved.IsValid() && ResolveAddedNode(existing.destination) == resolved) return false;
    }
    m_added_nodes.push_back(entry);
    return true;
}

bool CConnman::RemoveAddedNodeEntry(const std::string& destination)
{
    LOCK(m_added_nodes_mutex);
    const auto it{std::ranges::find(m_added_nodes, destination, &AddedNodeEntry::destination)};
    if (it == m_added_nodes.end()) return false;
    m_added_nodes.erase(it);
    return true;
}

std::vector<AddedNodeReport> CConnman::ListAddedNodes(bool include_connected) const
{
    const std::vector<AddedNodeEntry> entries{WITH_LOCK(m_added_nodes_mutex, return m_added_nodes)};

    // Later peers overwrite earlier ones.
    std::map<CService, bool> inbound_by_endpoint;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            const CService endpoint{node->m_address};
            if (endpoint.IsValid()) inbound_by_endpoint[endpoint] = node->IsInboundConn();
            if (!node->m_display_name.empty()) by_name[node->m_display_name] = {node->IsInboundConn(), endpoint};
        }
    }

    std::vector<AddedNodeReport> reports;
    reports.reserve(entries.size());
    for (const AddedNodeEntry& entry : entries) {
        AddedNodeReport report{.entry = entry};
        const CService resolved{MaybeConvertIPv6ToCJDNS(ResolveAddedNode(entry.destination))};
        if (resolved.IsValid()) {
            if (const auto it{inbound_by_endpoint.find(resolved)}; it != inbound_by_endpoint.end()) {
                if (!include_connected) continue;
                report.resolved = resolved;
                report.connected = true;
                report.inbound = it->second;
            }
        } else if (const auto it{by_name.find(entry.destination)}; it != by_name.end()) {
            if (!include_connected) continue;
            report.resolved = it->second.second;
            report.connected = true;
            report.inbound = it->second.first;
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

void CConnman::ThreadAddedConnections()
{
    while (true) {
        // Blocks while every manual slot is taken; the interrupt releases them all.
        SemaphoreGrant grant{*m_manual_slots};
        std::chrono::seconds wait{ADDNODE_IDLE_WAIT};
        const std::vector<AddedNodeReport> unconnected{ListAddedNodes(/*include_connected=*/false)};
        if (!unconnected.empty()) {
            for (const AddedNodeReport& report : unconnected) {
                (void)OpenOutboundConnection(CAddress{}, /*count_failure=*/false, std::move(grant), report.entry.destination,
                                             ConnectionType::MANUAL, report.entry.use_v2);
                if (!m_interrupt_net->SleepFor(ADDNODE_CONNECT_PAUSE)) return;
                grant = SemaphoreGrant{*m_manual_slots, /*try_only=*/true};
                if (!grant) break;
            }
            wait = ADDNODE_RECHECK_WAIT;
        }
        RunPendingReconnections();
        if (!m_interrupt_net->SleepFor(wait)) return;
    }
}
