#include <net_local_addresses.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <net_node.h>
#include <net_permissions.h>
#include <netbase.h>
#include <netif.h>
#include <random.h>
#include <util/translation.h>

#include <limits>
#include <string>

std::atomic_bool g_listen{true};
std::atomic_bool g_discover{true};

GlobalMutex g_local_addresses_mutex;
std::map<CNetAddr, LocalAddressInfo> g_local_addresses;

namespace {
/** The score plus one, held at the int maximum. */
int32_t Raised(int32_t score) { return score == std::numeric_limits<int32_t>::max() ? score : score + 1; }
} // namespace

bool AddLocal(const CService& endpoint_in, int score, bool even_if_unreachable)
{
    const CService endpoint{MaybeConvertIPv6ToCJDNS(endpoint_in)};
    if (!endpoint.IsRoutable()) return false;
    if (!g_discover && score < SCORE_MANUAL) return false;
    if (!even_if_unreachable && !g_reachable_networks.Contains(endpoint.GetNetwork())) return false;
    if (g_log_ip_addresses) LogInfo("AddLocal(%s,%i)\n", endpoint.ToAddrPortString(), score);

    LOCK(g_local_addresses_mutex);
    const auto [it, added]{g_local_addresses.try_emplace(endpoint, LocalAddressInfo{score, endpoint.GetPort()})};
    if (!added && score >= it->second.score) it->second = LocalAddressInfo{Raised(score), endpoint.GetPort()};
    return true;
}

bool AddLocal(const CNetAddr& address, int score, bool even_if_unreachable)
{
    return AddLocal(CService{address, GetListenPort()}, score, even_if_unreachable);
}

void RemoveLocal(const CService& endpoint)
{
    LOCK(g_local_addresses_mutex);
    if (g_log_ip_addresses) LogInfo("RemoveLocal(%s)\n", endpoint.ToAddrPortString());
    g_local_addresses.erase(endpoint);
}

bool BumpLocalScore(const CService& endpoint)
{
    LOCK(g_local_addresses_mutex);
    const auto it{g_local_addresses.find(endpoint)};
    if (it == g_local_addresses.end()) return false;
    it->second.score = Raised(it->second.score);
    return true;
}

bool IsLocalAddress(const CNetAddr& address)
{
    LOCK(g_local_addresses_mutex);
    return g_local_addresses.contains(address);
}

std::map<CNetAddr, LocalAddressInfo> LocalAddressesSnapshot()
{
    LOCK(g_local_addresses_mutex);
    return g_local_addresses;
}

uint16_t GetListenPort()
{
    for (const std::string& bind : g_option_registry.GetOptionValues("-bind")) {
        const auto endpoint{LookupService(bind, /*port_default=*/0, /*allow_lookup=*/false)};
        if (endpoint && endpoint->GetPort() != 0) return endpoint->GetPort();
    }
    // A noban whitebind is for trusted local peers; others are not told about it.
    for (const std::string& whitebind : g_option_registry.GetOptionValues("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (WhitebindEntry::Parse(whitebind, entry, error) && !NetPermissionsHas(entry.m_permissions, NetPermissionFlags::NoBan)) {
            return entry.m_bind_addr.GetPort();
        }
    }
    return g_option_registry.GetIntOption<uint16_t>("-port", CurrentChainParams().GetDefaultPort());
}

CService SelectLocalAddress(const CNode& peer)
{
    const uint16_t listen_port{GetListenPort()};
    if (!g_listen) return CService{CNetAddr{}, listen_port};
    const Network peer_network{peer.ConnectedThroughNetwork()};
    const bool privacy_peer{peer.IsPrivacyNetworkPeer()};

    LOCK(g_local_addresses_mutex);
    const std::pair<const CNetAddr, LocalAddressInfo>* best{nullptr};
    int best_reachability{-1};
    int best_score{-1};
    for (const auto& entry : g_local_addresses) {
        const CNetAddr& address{entry.first};
        // A privacy-network address is offered only within its network, and
        // such peers learn nothing of our other networks.
        if ((address.IsOnion() || address.IsI2P() || privacy_peer) && address.GetNetwork() != peer_network) continue;
        const int reachability{address.GetReachabilityFrom(peer.m_address)};
        if (reachability > best_reachability || (reachability == best_reachability && entry.second.score > best_score)) {
            best = &entry;
            best_reachability = reachability;
            best_score = entry.second.score;
        }
    }
    return best ? CService{best->first, best->second.port} : CService{CNetAddr{}, listen_port};
}

std::optional<CService> GetLocalAddrForPeer(CNode& peer)
{
    CService advertised{SelectLocalAddress(peer)};
    const CService reported{peer.GetReportedLocalAddress()};
    if (g_discover && peer.m_address.IsRoutable() && reported.IsRoutable() &&
        g_reachable_networks.Contains(reported.GetNetwork())) {
        bool keep{false};
        if (advertised.IsRoutable()) {
            // The peer's view wins half the time, or one time in eight when
            // peers already confirmed our own address.
            bool confirmed;
            {
                LOCK(g_local_addresses_mutex);
                const auto it{g_local_addresses.find(advertised)};
                confirmed = it != g_local_addresses.end() && it->second.score > SCORE_MANUAL;
            }
            keep = FastRandomContext{}.NextBits(confirmed ? 3 : 1) != 0;
        }
        if (!keep) {
            if (peer.IsInboundConn()) {
                advertised = reported;
            } else {
                // A connection we opened does not show the peer our listen port.
                advertised.AssignAddress(reported);
            }
        }
    }
    if (!advertised.IsRoutable()) return std::nullopt;
    LogDebug(BCLog::NET, "Advertising address %s to peer=%d\n", advertised.ToAddrPortString(), peer.GetId());
    return advertised;
}

void Discover()
{
    if (!g_discover) return;
    for (const CNetAddr& address : GetLocalAddresses()) {
        if (AddLocal(address, SCORE_INTERFACE) && g_log_ip_addresses) LogInfo("%s: %s\n", __func__, address.ToAddrString());
    }
}
