// Seeding of the address manager: the "dnsseed" thread that asks the chain's
// DNS seeds once at start, the queue of one-shot address-fetch destinations
// (seed nodes, and DNS seeds that gave nothing), and the fixed seeds compiled
// into the chain parameters, added when a reachable network stays empty.
// No lock is held while this code sleeps or resolves.

#include <net.h>

#include <addrman.h>
#include <common/args.h>
#include <init/option_defaults.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <random.h>
#include <streams.h>
#include <util/time.h>

#include <algorithm>

namespace {
/** What every seeded address is assumed to offer: full node, witness and the encrypted transport. */
constexpr NodeServiceFlags SEEDED_SERVICES{NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2)};
/** The services asked of a DNS seed through its "x<bits>." subdomain: full node and witness. */
constexpr uint64_t DNS_SEED_REQUESTED_SERVICES{NODE_NETWORK | NODE_WITNESS};
/** The time seed nodes get before the DNS seeds are asked, and how often it is checked. */
constexpr auto SEED_NODE_GRACE{std::chrono::seconds{30}};
constexpr auto SEED_NODE_CHECK{std::chrono::milliseconds{500}};
/** Full-relay peers that count as enough to skip seeding. */
constexpr int SEEDING_ENOUGH_PEERS{2};
/** From this many known addresses on, the wait before asking the DNS seeds is the long one. */
constexpr size_t DNS_WAIT_LONG_FROM{1000};
constexpr auto DNS_WAIT_SHORT{std::chrono::seconds{11}};
constexpr auto DNS_WAIT_LONG{std::chrono::seconds{300}};
constexpr int DNS_SEEDS_PER_BATCH{3};
constexpr unsigned int MAX_ADDRESSES_PER_DNS_SEED{32};
/** Seeded addresses look 3 to 7 days old (DNS) or 7 to 14 days old (fixed), so they rank below gossip. */
constexpr auto DNS_SEED_MIN_AGE{std::chrono::seconds{259200}};
constexpr uint64_t DNS_SEED_AGE_SPREAD_S{345600};
constexpr auto FIXED_SEED_MIN_AGE{std::chrono::seconds{604800}};
constexpr uint64_t FIXED_SEED_AGE_SPREAD_S{604800};
/** The fixed seeds are added unconditionally once the outbound thread ran this long with an empty network. */
constexpr auto FIXED_SEED_DELAY{std::chrono::seconds{60}};
constexpr auto NETWORK_INACTIVE_CHECK{std::chrono::seconds{1}};

/** A last-seen time between `min_age` and `min_age` + `spread_s` seconds before now. */
NodeSeconds SeededTime(FastRandomContext& rng, std::chrono::seconds min_age, uint64_t spread_s)
{
    return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()) - min_age -
           std::chrono::seconds{int64_t(rng.NextBelow(spread_s))};
}
} // namespace

std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> data)
{
    FastRandomContext rng;
    std::vector<CAddress> addresses;
    SpanReader reader{data};
    while (!reader.empty()) {
        CService endpoint;
        reader >> CNetAddr::V2(endpoint);
        CAddress address{endpoint, SEEDED_SERVICES};
        address.nTime = SeededTime(rng, FIXED_SEED_MIN_AGE, FIXED_SEED_AGE_SPREAD_S);
        LogDebug(BCLog::NET, "Added hardcoded seed: %s\n", address.ToAddrPortString());
        addresses.push_back(address);
    }
    return addresses;
}

void CConnman::QueueAddrFetch(const std::string& destination)
{
    LOCK(m_addr_fetches_mutex);
    m_addr_fetches.push_back(destination);
}

void CConnman::RunNextAddrFetch()
{
    std::string destination;
    {
        LOCK(m_addr_fetches_mutex);
        if (m_addr_fetches.empty()) return;
        destination = std::move(m_addr_fetches.front());
        m_addr_fetches.pop_front();
    }
    if (!m_outbound_slots) return;
    SemaphoreGrant grant{*m_outbound_slots, /*try_only=*/true};
    if (!grant) return;
    (void)OpenOutboundConnection(CAddress{}, /*count_failure=*/false, std::move(grant), destination,
                                 ConnectionType::ADDR_FETCH, (GetLocalServices() & NODE_P2P_V2) != 0);
}

std::unordered_set<Network> CConnman::ReachableNetworksWithoutAddresses() const
{
    std::unordered_set<Network> empty;
    for (int n{0}; n < NET_MAX; ++n) {
        const auto net{static_cast<Network>(n)};
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        if (g_reachable_networks.Contains(net) && m_addrman.Count(net) == 0) empty.insert(net);
    }
    return empty;
}

void CConnman::MaybeAddFixedSeeds(FixedSeedState& state)
{
    if (!state.add_fixed_seeds) return;
    const std::unordered_set<Network> empty{ReachableNetworksWithoutAddresses()};
    if (empty.empty()) return;

    bool add{false};
    if (std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now() - state.start) > FIXED_SEED_DELAY) {
        LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
        add = true;
    } else if (!state.dnsseed && !state.use_seednodes && WITH_LOCK(m_added_nodes_mutex, return m_added_nodes.empty())) {
        LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither "
                "-addnode nor -seednode are provided\n");
        add = true;
    }
    if (!add) return;

    std::vector<CAddress> seeds{ConvertSeeds(m_params.FixedSeeds())};
    std::erase_if(seeds, [&empty](const CAddress& address) { return !empty.contains(address.GetNetwork()); });
    CNetAddr source;
    (void)source.SetFromInternalName("fixedseeds");
    (void)m_addrman.Add(seeds, source);
    LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
    state.add_fixed_seeds = false;
}

void CConnman::ThreadDNSAddressSeed(bool use_seednodes)
{
    FastRandomContext rng;
    int outbound{0};
    if (use_seednodes) {
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEED_NODE_GRACE.count());
        const auto begin{SteadyClockNow()};
        while (true) {
            if (!m_interrupt_net->SleepFor(SEED_NODE_CHECK)) return;
            if (SteadyClockNow() - begin > SEED_NODE_GRACE) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            outbound = CountFullOutbound();
            if (outbound >= SEEDING_ENOUGH_PEERS) {
                LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    std::vector<std::string> seeds{m_params.DNSSeeds()};
    std::shuffle(seeds.begin(), seeds.end(), rng);
    int batch{g_option_registry.GetBoolOption("-forcednsseed", DEFAULT_FORCEDNSSEED) || m_addrman.Count() == 0
                  ? int(seeds.size())
                  : 0};
    if (outbound >= SEEDING_ENOUGH_PEERS && batch == 0) {
        LogInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found{0};
    const std::chrono::seconds wait{m_addrman.Count() < DNS_WAIT_LONG_FROM ? DNS_WAIT_SHORT : DNS_WAIT_LONG};
    for (const std::string& seed : seeds) {
        if (batch == 0) {
            batch = DNS_SEEDS_PER_BATCH;
            if (m_addrman.Count() > 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", wait.count());
                // Slices short enough to notice peers that make the lookup needless.
                for (std::chrono::seconds left{wait}; left > std::chrono::seconds{0};) {
                    const std::chrono::seconds slice{std::min(DNS_WAIT_SHORT, left)};
                    if (!m_interrupt_net->SleepFor(slice)) return;
                    left -= slice;
                    if (CountFullOutbound() >= SEEDING_ENOUGH_PEERS) {
                        if (found > 0) {
                            LogInfo("%d addresses found from DNS seeds\n", found);
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }
        if (m_interrupt_net->IsInterrupted()) return;
        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_interrupt_net->SleepFor(NETWORK_INACTIVE_CHECK)) return;
            } while (!m_network_active);
        }

        LogInfo("Loading addresses from DNS seed %s\n", seed);
        if (HasHostNameProxy()) {
            QueueAddrFetch(seed);
        } else {
            const std::string host{strprintf("x%x.%s", DNS_SEED_REQUESTED_SERVICES, seed)};
            CNetAddr source;
            if (!source.SetFromInternalName(host)) continue;
            const std::vector<CNetAddr> resolved{LookupHostAddresses(host, MAX_ADDRESSES_PER_DNS_SEED, /*allow_lookup=*/true)};
            if (resolved.empty()) {
                // The seed may not serve service-bit subdomains: let a peer at its plain name answer instead.
                QueueAddrFetch(seed);
            } else {
                std::vector<CAddress> addresses;
                for (const CNetAddr& ip : resolved) {
                    CAddress address{CService{ip, m_params.GetDefaultPort()}, SEEDED_SERVICES};
                    address.nTime = SeededTime(rng, DNS_SEED_MIN_AGE, DNS_SEED_AGE_SPREAD_S);
                    addresses.push_back(address);
                }
                found += int(addresses.size());
                (void)m_addrman.Add(addresses, source);
            }
        }
        --batch;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}
