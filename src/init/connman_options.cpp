#include <init/connman_options.h>

#include <common/args.h>
#include <common/messages.h>
#include <init/bind_checks.h>
#include <init/option_defaults.h>
#include <init/parameter_validation.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <torcontrol.h>
#include <util/string.h>
#include <util/translation.h>

#include <algorithm>

bool ConnmanOptionsFromArgs(const ArgsManager& args, const CChainParams& params, CConnman::Options& options)
{
    options.max_automatic_connections = g_max_automatic_connections;
    options.inbound_relay_percent = std::clamp<int32_t>(
        args.GetIntOption<int32_t>("-inboundrelaypercent", DEFAULT_INBOUND_RELAY_PERCENT), 0, 100);
    options.send_buffer_max = 1000 * args.GetIntOption<uint32_t>("-maxsendbuffer", DEFAULT_MAXSENDBUFFER);
    options.recv_flood_size = 1000 * args.GetIntOption<uint32_t>("-maxreceivebuffer", DEFAULT_MAXRECEIVEBUFFER);
    for (const std::string& added : args.GetOptionValues("-addnode")) {
        if (TrimStringView(added).empty()) {
            LogWarning("Ignoring empty -addnode value");
            continue;
        }
        options.added_nodes.push_back(added);
    }
    options.peer_connect_timeout = std::chrono::seconds{g_peer_connect_timeout};
    options.whitelist_forcerelay = args.GetBoolOption("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY);
    options.whitelist_relay = args.GetBoolOption("-whitelistrelay", DEFAULT_WHITELISTRELAY);
    options.capture_messages = args.GetBoolOption("-capturemessages", false);

    const uint16_t default_bind_port{args.GetIntOption<uint16_t>("-port", params.GetDefaultPort())};
    const uint16_t default_onion_bind_port{static_cast<uint16_t>(default_bind_port + 1)};

    for (const std::string& bind : args.GetOptionValues("-bind")) {
        const size_t equals{bind.rfind('=')};
        if (equals == std::string::npos) {
            if (const std::optional<CService> endpoint{LookupService(bind, default_bind_port, /*allow_lookup=*/false)}) {
                options.binds.push_back(*endpoint);
                if (IsBadPort(endpoint->GetPort())) ReportInitWarning(BadPortWarningText("-bind", endpoint->GetPort()));
                continue;
            }
        } else if (bind.substr(equals + 1) == "onion") {
            if (const std::optional<CService> endpoint{LookupService(bind.substr(0, equals), default_onion_bind_port, /*allow_lookup=*/false)}) {
                options.onion_binds.push_back(*endpoint);
                continue;
            }
        }
        return ReportInitError(ResolveErrorMessage("bind", bind));
    }

    for (const std::string& text : args.GetOptionValues("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!WhitebindEntry::Parse(text, entry, error)) return ReportInitError(error);
        options.white_binds.push_back(entry);
    }

    options.bind_on_any = args.GetOptionValues("-bind").empty() && args.GetOptionValues("-whitebind").empty();
    if (options.bind_on_any && args.IsOptionSet("-port")) {
        const int64_t port{args.GetIntOption<int64_t>("-port", 0)};
        if (port >= 0 && port <= 0xFFFF && IsBadPort(static_cast<uint16_t>(port))) {
            ReportInitWarning(BadPortWarningText("-port", static_cast<uint16_t>(port)));
        }
    }

    for (const std::string& text : args.GetOptionValues("-whitelist")) {
        WhitelistEntry entry;
        PeerDirection direction;
        bilingual_str error;
        if (!WhitelistEntry::Parse(text, entry, direction, error)) return ReportInitError(error);
        if (static_cast<int>(direction) & static_cast<int>(PeerDirection::In)) options.inbound_whitelist.push_back(entry);
        if (static_cast<int>(direction) & static_cast<int>(PeerDirection::Out)) options.outbound_whitelist.push_back(entry);
    }

    options.seed_nodes = args.GetOptionValues("-seednode");

    const std::vector<std::string> connect{args.GetOptionValues("-connect")};
    if (!connect.empty() || args.IsOptionNegated("-connect")) {
        options.use_addrman_outgoing = false;
        if (!(connect.size() == 1 && connect[0] == "0")) options.specified_outgoing = connect;
        if (!options.specified_outgoing.empty() && !options.seed_nodes.empty()) {
            LogInfo("-seednode is ignored when -connect is used\n");
        }
        if (args.IsOptionSet("-dnsseed") && args.GetBoolOption("-dnsseed", DEFAULT_DNSSEED) && args.IsOptionSet("-proxy")) {
            LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified\n");
        }
    }

    if (const std::string i2psam{args.GetStringOption("-i2psam", "")}; !i2psam.empty()) {
        const std::optional<CService> endpoint{LookupService(i2psam, /*port_default=*/7656, g_dns_allowed)};
        if (!endpoint || !endpoint->IsValid()) {
            return ReportInitError(tinyformat::FormatTranslated("Invalid -i2psam address or hostname: '%s'", i2psam));
        }
        // The persistent session sends its private key to the bridge in the clear.
        if (!endpoint->IsLocal()) {
            LogWarning("-i2psam=%s is not a loopback address: the I2P private key is sent to it unencrypted\n", i2psam);
        }
        (void)SetNetworkProxy(NET_I2P, Proxy{*endpoint, /*randomize_credentials=*/false});
    } else {
        const std::vector<std::string> onlynets{args.GetOptionValues("-onlynet")};
        if (std::ranges::any_of(onlynets, [](const std::string& net) { return ParseNetworkName(net) == NET_I2P; })) {
            return ReportInitError(_("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"));
        }
        g_reachable_networks.Remove(NET_I2P);
    }

    options.i2p_accept_incoming = args.GetBoolOption("-i2pacceptincoming", DEFAULT_I2P_ACCEPT_INCOMING);

    // Tor forwards onion connections to the first onion bind, else to the first bind; failing both, to a
    // loopback endpoint that the node then listens on as an onion bind (only for its own onion service).
    if (options.onion_binds.empty() && options.binds.empty() && args.GetBoolOption("-listenonion", DEFAULT_LISTEN_ONION)) {
        options.onion_binds.push_back(LoopbackOnionTarget(default_onion_bind_port));
    }

    std::vector<CService> white_bind_endpoints;
    for (const WhitebindEntry& entry : options.white_binds) white_bind_endpoints.push_back(entry.m_bind_addr);
    if (const std::optional<CService> duplicate{FindDuplicateBinding(white_bind_endpoints, options.binds, options.onion_binds)}) {
        return ReportInitError(tinyformat::FormatTranslated(
            "Duplicate binding configuration for address %s. Please check your -bind, -bind=...=onion and -whitebind settings.",
            duplicate->ToAddrPortString()));
    }
    return true;
}
