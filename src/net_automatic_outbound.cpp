// The automatic outbound connections of thread "opencon": the anchors of the
// last run first, then the full-relay and block-relay-only targets, then on
// timers one extra block-relay-only peer, a short-lived feeler that tests an
// address, and a full-relay peer on a network that has none. Addresses come
// from the address manager under a diversity rule (one peer per IPv4/IPv6
// network group), so that no single operator can surround the node.
//
// Only this thread changes `m_anchors` after the start. `m_nodes_mutex` is held
// only while the peers are counted; every wait ends when the network is
// interrupted.

#include <net.h>

#include <addrman.h>
#include <common/args.h>
#include <init/option_defaults.h>
#include <logging.h>
#include <net_local_addresses.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <random.h>
#include <util/time.h>

#include <algorithm>
#include <array>

namespace {
constexpr auto PASS_PAUSE{std::chrono::milliseconds{500}};
/** Below this many full-relay peers the seed nodes are used for address fetches. */
constexpr int SEED_NODE_PEERS_WANTED{2};
constexpr auto SEED_NODE_INTERVAL{std::chrono::seconds{10}};
constexpr std::chrono::microseconds FEELER_INTERVAL{120'000'000};
constexpr std::chrono::microseconds EXTRA_BLOCK_RELAY_INTERVAL{300'000'000};
constexpr std::chrono::microseconds EXTRA_NETWORK_PEER_INTERVAL{300'000'000};
constexpr int SELECT_TRIES{100};
/** While fewer tries were made, addresses tried in the last 10 minutes are passed over. */
constexpr int RECENT_TRY_FILTER_TRIES{30};
constexpr auto RECENT_TRY_WINDOW{std::chrono::seconds{600}};
/** While fewer tries were made, IPv4/IPv6 addresses on ports of other services are passed over. */
constexpr int BAD_PORT_FILTER_TRIES{50};
constexpr auto FEELER_MAX_DELAY_US{uint64_t{1'000'000}};
/** The added-node list from this length on is not compared against automatic choices. */
constexpr size_t ADDED_NODE_FILTER_LIMIT{24};

bool IsPrivacyNetwork(const CNetAddr& address) { return address.IsOnion() || address.IsI2P() || address.IsCJDNS(); }

/** Whether a feeler may test the address: it claims to serve blocks, in full or recent ones. */
bool FeelerServicesOk(NodeServiceFlags services) { return (services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0; }

NodeClock::time_point NextTimer(FastRandomContext& rng, NodeClock::time_point from, std::chrono::microseconds mean)
{
    return from + rng.ExpDelay(mean);
}
} // namespace

bool CConnman::MultipleOutboundOnNetwork(Network net) const
{
    AssertLockHeld(m_nodes_mutex);
    return m_outbound_per_network[net] > 1;
}

std::optional<Network> CConnman::PickUnderservedNetwork() const
{
    std::array<Network, 5> networks{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    std::shuffle(networks.begin(), networks.end(), FastRandomContext{});
    LOCK(m_nodes_mutex);
    for (const Network net : networks) {
        if (g_reachable_networks.Contains(net) && m_outbound_per_network[net] == 0 && m_addrman.Count(net) != 0) return net;
    }
    return std::nullopt;
}

bool CConnman::IsAddedNodeAddress(const CService& endpoint) const
{
    const std::string address{endpoint.ToAddrString()};
    const std::string address_port{endpoint.ToAddrPortString()};
    LOCK(m_added_nodes_mutex);
    if (m_added_nodes.size() >= ADDED_NODE_FILTER_LIMIT) return false;
    return std::any_of(m_added_nodes.begin(), m_added_nodes.end(), [&](const AddedNodeEntry& entry) {
        return entry.destination == address || entry.destination == address_port;
    });
}

CAddress CConnman::SelectOutboundAddress(ConnectionType conn_type, bool anchor, std::optional<Network> preferred_net,
                                         const std::set<std::vector<unsigned char>>& used_groups)
{
    const bool feeler{conn_type == ConnectionType::FEELER};
    const auto offers_expected{[this](NodeServiceFlags services) {
        return !m_msgproc || m_msgproc->OffersExpectedServices(services);
    }};
    m_addrman.ResolveCollisions();
    const auto now{NodeClock::now()};
    const std::unordered_set<Network> reachable{g_reachable_networks.All()};

    for (int tries{0}; !m_interrupt_net->IsInterrupted();) {
        if (anchor && !m_anchors.empty()) {
            const CAddress candidate{m_anchors.back()};
            m_anchors.pop_back();
            if (!candidate.IsValid() || IsLocalAddress(candidate) || !reachable.contains(candidate.GetNetwork()) ||
                !offers_expected(candidate.nServices) || used_groups.contains(m_netgroupman.GetGroup(candidate))) {
                continue;
            }
            LogDebug(BCLog::NET, "Trying to make an anchor connection to %s\n", candidate.ToAddrPortString());
            return candidate;
        }
        if (++tries > SELECT_TRIES) break;

        CAddress address;
        NodeSeconds last_try;
        if (feeler) {
            std::tie(address, last_try) = m_addrman.SelectEvictionCandidate();
            if (!address.IsValid()) {
                std::tie(address, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
            } else if (IsConnectedToAddress(address)) {
                // A collision with a connected address is settled: it works.
                (void)m_addrman.Good(address, std::chrono::time_point_cast<std::chrono::seconds>(now));
                std::tie(address, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
            }
        } else {
            std::tie(address, last_try) = m_addrman.Select(
                /*new_only=*/false, preferred_net ? std::unordered_set<Network>{*preferred_net} : reachable);
        }
        if (!address.IsValid() || IsLocalAddress(address)) break;
        if (!feeler && used_groups.contains(m_netgroupman.GetGroup(address))) continue;
        if (!reachable.contains(address.GetNetwork())) continue;
        if (now - last_try < RECENT_TRY_WINDOW && tries < RECENT_TRY_FILTER_TRIES) continue;
        if (feeler ? !FeelerServicesOk(address.nServices) : !offers_expected(address.nServices)) continue;
        if ((address.IsIPv4() || address.IsIPv6()) && IsBadPort(address.GetPort()) && tries < BAD_PORT_FILTER_TRIES) continue;
        if (IsAddedNodeAddress(address)) {
            LogDebug(BCLog::NET, "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                     preferred_net ? "network-specific " : "", ConnectionTypeName(conn_type),
                     GetNetworkDisplayName(address.GetNetwork()), g_log_ip_addresses ? ": " + address.ToAddrPortString() : "");
            continue;
        }
        return address;
    }
    return CAddress{};
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes)
{
    if (!connect.empty()) return KeepConnectedTo(connect);

    FastRandomContext rng;
    FixedSeedState seed_state{.start = NodeClock::now(),
                              .dnsseed = g_option_registry.GetBoolOption("-dnsseed", DEFAULT_DNSSEED),
                              .use_seednodes = !seed_nodes.empty(),
                              .add_fixed_seeds = g_option_registry.GetBoolOption("-fixedseeds", DEFAULT_FIXEDSEEDS)};
    auto next_feeler{NextTimer(rng, seed_state.start, FEELER_INTERVAL)};
    auto next_extra_block_relay{NextTimer(rng, seed_state.start, EXTRA_BLOCK_RELAY_INTERVAL)};
    auto next_extra_network_peer{NextTimer(rng, seed_state.start, EXTRA_NETWORK_PEER_INTERVAL)};
    if (!seed_state.add_fixed_seeds) LogInfo("Fixed seeds are disabled\n");
    auto seed_node_timer{NodeClock::now()};
    bool add_addr_fetch{!seed_nodes.empty() && m_addrman.Count() == 0};

    while (!m_interrupt_net->IsInterrupted()) {
        if (add_addr_fetch && !seed_nodes.empty()) {
            const std::string seed{std::move(seed_nodes.back())};
            seed_nodes.pop_back();
            QueueAddrFetch(seed);
            if (m_addrman.Count() > 0) {
                LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                        SEED_NODE_INTERVAL.count(), seed);
            } else {
                LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            }
        }
        RunNextAddrFetch();
        if (!m_interrupt_net->SleepFor(PASS_PAUSE)) return;
        RunPendingReconnections();

        if (!m_outbound_slots) return;
        SemaphoreGrant grant{*m_outbound_slots};
        if (m_interrupt_net->IsInterrupted()) return;

        MaybeAddFixedSeeds(seed_state);

        int full_relay{0};
        int block_relay{0};
        int privacy_peers{0};
        std::set<std::vector<unsigned char>> used_groups;
        {
            LOCK(m_nodes_mutex);
            for (const CNode* node : m_nodes) {
                if (node->m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY) ++full_relay;
                if (node->m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) ++block_relay;
                if (!node->IsFullOrBlockRelayOutboundConn() && node->m_connection_type != ConnectionType::MANUAL) continue;
                if (IsPrivacyNetwork(node->m_address)) {
                    ++privacy_peers;
                } else {
                    used_groups.insert(m_netgroupman.GetGroup(node->m_address));
                }
            }
        }

        const auto now{NodeClock::now()};
        add_addr_fetch = false;
        if (!seed_nodes.empty() && full_relay < SEED_NODE_PEERS_WANTED && now - seed_node_timer > SEED_NODE_INTERVAL) {
            seed_node_timer = now;
            add_addr_fetch = true;
        }

        ConnectionType conn_type;
        bool anchor{false};
        std::optional<Network> preferred_net;
        if (!m_anchors.empty() && block_relay < m_max_outbound_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY_ONLY;
            anchor = true;
        } else if (full_relay < m_max_outbound_full_relay) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (block_relay < m_max_outbound_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY_ONLY;
        } else if (GetTryNewOutboundPeer()) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (now > next_extra_block_relay && m_start_extra_block_relay_peers) {
            conn_type = ConnectionType::BLOCK_RELAY_ONLY;
            next_extra_block_relay = NextTimer(rng, now, EXTRA_BLOCK_RELAY_INTERVAL);
        } else if (now > next_feeler) {
            conn_type = ConnectionType::FEELER;
            next_feeler = NextTimer(rng, now, FEELER_INTERVAL);
        } else if (m_max_outbound_full_relay == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS &&
                   full_relay == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS && now > next_extra_network_peer &&
                   (preferred_net = PickUnderservedNetwork())) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
            next_extra_network_peer = NextTimer(rng, now, EXTRA_NETWORK_PEER_INTERVAL);
        } else {
            continue;
        }

        const CAddress address{SelectOutboundAddress(conn_type, anchor, preferred_net, used_groups)};
        if (!address.IsValid()) continue;

        if (conn_type == ConnectionType::FEELER) {
            if (!m_interrupt_net->SleepFor(std::chrono::microseconds{int64_t(rng.NextBelow(FEELER_MAX_DELAY_US))})) return;
            LogDebug(BCLog::NET, "Making feeler connection to %s\n", address.ToAddrPortString());
        }
        if (preferred_net) {
            LogDebug(BCLog::NET, "Making network specific connection to %s on %s.\n", address.ToAddrPortString(),
                     GetNetworkDisplayName(*preferred_net));
        }
        // Failures count against an address only once the node has some diversity: on an isolated node
        // every attempt would fail, and counting them would wipe good addresses.
        const int diverse{int(used_groups.size()) + privacy_peers};
        const bool count_failure{diverse >= std::min(m_max_automatic_connections - 1, 2)};
        const bool use_v2{(address.nServices & GetLocalServices() & NODE_P2P_V2) != 0};
        (void)OpenOutboundConnection(address, count_failure, std::move(grant), /*destination_text=*/std::nullopt, conn_type,
                                     use_v2);
    }
}
