#include <init/parameter_interaction.h>

#include <common/args.h>
#include <common/messages.h>
#include <init/option_defaults.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

/** The mempool limit, in MB, when the node does not relay transactions. */
constexpr int64_t BLOCKSONLY_MAX_MEMPOOL_SIZE_MB{5};

struct HostPortOption {
    const char* name;
    /** Whether a "=<tag>" suffix ("=onion", "=<network>") is cut before the value is parsed. */
    bool has_suffix;
};

constexpr std::array<HostPortOption, 12> HOST_PORT_OPTIONS{{
    {"-i2psam", false},
    {"-onion", false},
    {"-proxy", true},
    {"-bind", true},
    {"-rpcbind", false},
    {"-torcontrol", false},
    {"-whitebind", false},
    {"-zmqpubhashblock", false},
    {"-zmqpubhashtx", false},
    {"-zmqpubrawblock", false},
    {"-zmqpubrawtx", false},
    {"-zmqpubsequence", false},
}};

} // namespace

void InitParameterInteraction(ArgsManager& args)
{
    // Binding to an address means listening there.
    if (!args.GetOptionValues("-bind").empty()) {
        if (args.SoftSetBoolOption("-listen", true)) {
            LogInfo("parameter interaction: -bind set -> setting -listen=1\n");
        }
    }
    if (!args.GetOptionValues("-whitebind").empty()) {
        if (args.SoftSetBoolOption("-listen", true)) {
            LogInfo("parameter interaction: -whitebind set -> setting -listen=1\n");
        }
    }

    // Only the peers named, or none at all: no seeds and no inbound peers.
    if (!args.GetOptionValues("-connect").empty() || args.IsOptionNegated("-connect") ||
        args.GetIntOption<int32_t>("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        if (args.SoftSetBoolOption("-dnsseed", false)) {
            LogInfo("parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0\n");
        }
        if (args.SoftSetBoolOption("-listen", false)) {
            LogInfo("parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0\n");
        }
    }

    // Behind a proxy, listening, port mapping and discovery would give the node's address away.
    if (const std::string proxy{args.GetStringOption("-proxy", "")}; !proxy.empty() && proxy != "0") {
        if (args.SoftSetBoolOption("-listen", false)) {
            LogInfo("parameter interaction: -proxy set -> setting -listen=0\n");
        }
        if (args.SoftSetBoolOption("-natpmp", false)) {
            LogInfo("parameter interaction: -proxy set -> setting -natpmp=0\n");
        }
        if (args.SoftSetBoolOption("-discover", false)) {
            LogInfo("parameter interaction: -proxy set -> setting -discover=0\n");
        }
    }

    // Read after the rules above, which may have turned listening off.
    if (!args.GetBoolOption("-listen", DEFAULT_LISTEN)) {
        if (args.SoftSetBoolOption("-natpmp", false)) {
            LogInfo("parameter interaction: -listen=0 -> setting -natpmp=0\n");
        }
        if (args.SoftSetBoolOption("-discover", false)) {
            LogInfo("parameter interaction: -listen=0 -> setting -discover=0\n");
        }
        if (args.SoftSetBoolOption("-listenonion", false)) {
            LogInfo("parameter interaction: -listen=0 -> setting -listenonion=0\n");
        }
        if (args.SoftSetBoolOption("-i2pacceptincoming", false)) {
            LogInfo("parameter interaction: -listen=0 -> setting -i2pacceptincoming=0\n");
        }
    }

    if (!args.GetOptionValues("-externalip").empty()) {
        if (args.SoftSetBoolOption("-discover", false)) {
            LogInfo("parameter interaction: -externalip set -> setting -discover=0\n");
        }
    }

    // A node that relays no transactions needs only a small mempool.
    if (args.GetBoolOption("-blocksonly", DEFAULT_BLOCKSONLY)) {
        if (args.SoftSetBoolOption("-whitelistrelay", false)) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n");
        }
        if (args.SoftSetOption("-maxmempool", std::to_string(BLOCKSONLY_MAX_MEMPOOL_SIZE_MB))) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", BLOCKSONLY_MAX_MEMPOOL_SIZE_MB);
        }
    }

    // Forcing relay needs relay.
    if (args.GetBoolOption("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
        if (args.SoftSetBoolOption("-whitelistrelay", true)) {
            LogInfo("parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n");
        }
    }

    // The DNS seeds give IPv4 and IPv6 addresses only.
    if (const std::vector<std::string> onlynets{args.GetOptionValues("-onlynet")}; !onlynets.empty()) {
        const bool clearnet_reachable{std::ranges::any_of(onlynets, [](const std::string& net) {
            const Network network{ParseNetworkName(net)};
            return network == NET_IPV4 || network == NET_IPV6;
        })};
        if (!clearnet_reachable && args.SoftSetBoolOption("-dnsseed", false)) {
            LogInfo("parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0\n");
        }
    }
}

bool ValidateHostPortOptions(const ArgsManager& args)
{
    for (const char* name : {"-port", "-rpcport"}) {
        if (const std::optional<std::string> value{args.GetOptionalString(name)}) {
            const std::optional<uint16_t> port{ParseUInt16Text(*value)};
            if (!port || *port == 0) return ReportInitError(InvalidPortMessage(name, *value));
        }
    }

    for (const HostPortOption& option : HOST_PORT_OPTIONS) {
        for (const std::string& value : args.GetOptionValues(option.name)) {
            std::string_view address{value};
            if (option.has_suffix) address = address.substr(0, address.rfind('='));
            uint16_t port{0};
            std::string host;
            if (!SplitHostPort(address, port, host)) return ReportInitError(InvalidPortMessage(option.name, value));
        }
    }
    return true;
}
