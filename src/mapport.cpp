#include <mapport.h>

#include <common/pcp.h>
#include <logging.h>
#include <net_local_addresses.h>
#include <netif.h>
#include <random.h>
#include <util/check.h>
#include <util/thread.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

namespace {

using namespace std::chrono_literals;

/** What every request asks for; routers commonly cap it. */
constexpr uint32_t PORT_MAPPING_REQUESTED_LIFETIME{2400};
constexpr int NUM_TRIES{3};
constexpr std::chrono::milliseconds TIMEOUT_PER_TRY{1000};
/** Below this, renewing would flood the router. */
constexpr uint32_t PORT_MAPPING_MIN_LIFETIME{30};
constexpr auto PORT_MAPPING_RETRY_PERIOD{5min};

std::thread g_mapport_thread;
CThreadInterrupt g_mapport_interrupt;

/** Registers a successful mapping and lowers the pass's lifetime to it; false for a failure. */
bool HandleResult(const std::variant<MappingResult, MappingError>& result, uint32_t& lifetime, bool& no_resources)
    EXCLUSIVE_LOCKS_REQUIRED(!g_local_addresses_mutex)
{
    if (const auto* error{std::get_if<MappingError>(&result)}) {
        if (*error == MappingError::NoResources) no_resources = true;
        return false;
    }
    const auto& mapping{std::get<MappingResult>(result)};
    LogInfo("portmap: Added mapping %s\n", mapping.ToString());
    AddLocal(mapping.external, SCORE_MAPPED);
    lifetime = std::min(lifetime, mapping.lifetime);
    return true;
}

void PortMappingThreadMain() EXCLUSIVE_LOCKS_REQUIRED(!g_local_addresses_mutex)
{
    do {
        ProcessPCP(g_mapport_interrupt);
    } while (g_mapport_interrupt.SleepFor(PORT_MAPPING_RETRY_PERIOD));
}

} // namespace

void ProcessPCP(CThreadInterrupt& interrupt)
{
    PCPMappingNonce nonce;
    GetRandBytes(nonce);
    const uint16_t port{GetListenPort()};

    while (true) {
        uint32_t lifetime{PORT_MAPPING_REQUESTED_LIFETIME};
        bool succeeded{false};
        bool no_resources{false};

        if (const auto gateway{QueryDefaultGateway(NET_IPV4)}) {
            LogDebug(BCLog::NET, "portmap: gateway [IPv4]: %s\n", gateway->ToAddrString());
            in_addr any{};
            auto result{PCPRequestPortMap(nonce, *gateway, CNetAddr{any}, port, PORT_MAPPING_REQUESTED_LIFETIME,
                                          interrupt, NUM_TRIES, TIMEOUT_PER_TRY)};
            if (const auto* error{std::get_if<MappingError>(&result)}; error && *error == MappingError::UnsupportedVersion) {
                LogDebug(BCLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
                result = NATPMPRequestPortMap(*gateway, port, PORT_MAPPING_REQUESTED_LIFETIME, interrupt, NUM_TRIES,
                                              TIMEOUT_PER_TRY);
            }
            succeeded |= HandleResult(result, lifetime, no_resources);
        } else {
            LogDebug(BCLog::NET, "portmap: Could not determine IPv4 default gateway\n");
        }

        if (const auto gateway{QueryDefaultGateway(NET_IPV6)}) {
            LogDebug(BCLog::NET, "portmap: gateway [IPv6]: %s\n", gateway->ToAddrString());
            for (const CNetAddr& addr : GetLocalAddresses()) {
                if (!addr.IsRoutable() || !addr.IsIPv6()) continue;
                const auto result{PCPRequestPortMap(nonce, *gateway, addr, port, PORT_MAPPING_REQUESTED_LIFETIME,
                                                    interrupt, NUM_TRIES, TIMEOUT_PER_TRY)};
                succeeded |= HandleResult(result, lifetime, no_resources);
            }
        } else {
            LogDebug(BCLog::NET, "portmap: Could not determine IPv6 default gateway\n");
        }

        if (no_resources) {
            LogWarning("portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates that the port "
                       "is already used on the router. If this is the only instance of quenta running on the network, this will "
                       "resolve itself automatically. Otherwise, you might want to choose a different P2P port to prevent this "
                       "conflict.\n");
        }
        if (lifetime < PORT_MAPPING_MIN_LIFETIME) {
            LogWarning("portmap: Got impossibly short mapping lifetime of %d seconds\n", lifetime);
            return;
        }
        if (!succeeded) return;

        // Renew between half and five eighths of the lifetime, so that many nodes behind one router spread out.
        const auto half{std::chrono::seconds{lifetime / 2}};
        const auto five_eighths{std::chrono::seconds{lifetime * 5 / 8}};
        const auto jitter{std::chrono::milliseconds{
            FastRandomContext{}.NextBelow(static_cast<uint64_t>(std::chrono::milliseconds{five_eighths - half}.count()))}};
        if (!interrupt.SleepFor(half + jitter)) return;
    }
}

void StartPortMappingThread()
{
    if (g_mapport_thread.joinable()) return;
    Assert(!g_mapport_interrupt);
    g_mapport_thread = std::thread{&util::TraceThread, "mapport", &PortMappingThreadMain};
}

void InterruptPortMapping()
{
    if (g_mapport_thread.joinable()) g_mapport_interrupt.Interrupt();
}

void StopPortMapping()
{
    if (!g_mapport_thread.joinable()) return;
    g_mapport_thread.join();
    g_mapport_interrupt.Reset();
}

void StartPortMapping(bool enable)
{
    if (enable) {
        StartPortMappingThread();
    } else {
        InterruptPortMapping();
        StopPortMapping();
    }
}
