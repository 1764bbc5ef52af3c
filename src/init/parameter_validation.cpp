#include <init/parameter_validation.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/system.h>
#include <httpserver.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init/logging.h>
#include <init/option_defaults.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/chainstatemanager_args.h>
#include <node/mempool_args.h>
#include <node/miner.h>
#include <node/ui_signals.h>
#include <policy/policy.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

NodeServiceFlags g_offered_services{static_cast<NodeServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS)};
std::set<BlockFilterType> g_active_filter_types;
int32_t g_available_fds{0};
int32_t g_max_automatic_connections{0};
int64_t g_peer_connect_timeout{0};

namespace {

void AddOfferedService(NodeServiceFlags flag)
{
    g_offered_services = static_cast<NodeServiceFlags>(g_offered_services | flag);
}

/** Whether `value` names a -test option: the text of a description before its first " (". */
bool IsKnownTestOption(const std::string& value)
{
    return std::ranges::any_of(g_test_option_descriptions, [&](const std::string& description) {
        const size_t end{description.find(" (")};
        return end != std::string::npos && description.compare(0, end, value) == 0;
    });
}

/** Reads the kernel options as start-up will later, so that their errors stop start-up before anything runs. */
util::Result<void> CheckKernelOptions(const ArgsManager& args, const CChainParams& chainparams)
{
    kernel::Notifications notifications;
    kernel::ChainstateManagerOpts chainman_opts{
        .chain_params = chainparams,
        .data_directory = args.GetNetDataDir(),
        .kernel_notifications = notifications,
    };
    if (auto result{node::ApplyArgsManOptions(args, chainman_opts)}; !result) return result;

    node::BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .blocks_dir = args.GetBlocksDirPath(),
        .notifications = notifications,
        .block_tree_db_params = DBParams{.path = args.GetNetDataDir() / "blocks" / "index", .cache_size_bytes = 0},
    };
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result) return result;

    kernel::MemPoolOptions mempool_opts{};
    return node::ApplyArgsManOptions(args, chainparams, mempool_opts);
}

} // namespace

bool AppInitParameterInteraction(const ArgsManager& args)
{
    const CChainParams& chainparams{CurrentChainParams()};

    // Options that no longer do anything; they are still accepted so that old configurations load.
    if (args.IsOptionSet("-checkpoints")) {
        ReportInitWarning(_("Option '-checkpoints' is set but checkpoints were removed. This option has no effect."));
    }
    if (args.IsOptionSet("-limitancestorsize")) {
        ReportInitWarning(_("Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size "
                            "limits (see -limitclustersize). This option has no effect."));
    }
    if (args.IsOptionSet("-limitdescendantsize")) {
        ReportInitWarning(_("Option '-limitdescendantsize' is given but descendant size limits have been replaced with cluster "
                            "size limits (see -limitclustersize). This option has no effect."));
    }

    const ChainType chain{args.GetSelectedChainType()};
    if (chain == ChainType::CHAIN_SIGNET) {
        LogInfo("Signet derived magic (message start): %s\n", HexStr(chainparams.MessageStart()));
    }

    // Off main, per-network options in the default section of a configuration file are ignored:
    // tell the user instead of silently running without them.
    bilingual_str misplaced;
    for (const std::string& name : args.ListDefaultSectionOnlyOptions()) {
        misplaced += tfm::FormatTranslated("Config setting for %s only applied on %s network when in [%s] section.", name,
                                           ChainTypeName(chain), ChainTypeName(chain)) +
                     Untranslated("\n");
    }
    if (!misplaced.empty()) return ReportInitError(misplaced);

    if (chain == ChainType::CHAIN_TEST) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider switching to "
                "testnet4.\n");
    }

    bilingual_str unknown_sections;
    for (const ConfigSectionRecord& section : args.ListUnknownSections()) {
        unknown_sections += Untranslated(strprintf("%s:%i ", section.m_source_name, section.m_line_number)) +
                            tfm::FormatTranslated("Section [%s] is not recognized.", section.m_section) + Untranslated("\n");
    }
    if (!unknown_sections.empty()) ReportInitWarning(unknown_sections);

    if (!fs::is_directory(args.GetBlocksDirPath())) {
        return ReportInitError(tfm::FormatTranslated("Specified blocks directory \"%s\" does not exist.",
                                                     args.GetStringOption("-blocksdir", "")));
    }

    // A bare -blockfilterindex, or 1, indexes every type.
    if (const std::string filter_index{args.GetStringOption("-blockfilterindex", DEFAULT_BLOCKFILTERINDEX)};
        filter_index.empty() || filter_index == "1") {
        g_active_filter_types = KnownBlockFilterTypes();
    } else if (filter_index != "0") {
        for (const std::string& name : args.GetOptionValues("-blockfilterindex")) {
            BlockFilterType filter_type;
            if (!BlockFilterTypeFromName(name, filter_type)) {
                return ReportInitError(tfm::FormatTranslated("Unknown -blockfilterindex value %s.", name));
            }
            g_active_filter_types.insert(filter_type);
        }
    }

    if (args.GetBoolOption("-v2transport", DEFAULT_V2_TRANSPORT)) AddOfferedService(NODE_P2P_V2);

    // Serving filters to peers needs the index of the basic filters.
    if (args.GetBoolOption("-peerblockfilters", DEFAULT_PEERBLOCKFILTERS)) {
        if (!g_active_filter_types.contains(BlockFilterType::Basic)) {
            return ReportInitError(_("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        AddOfferedService(NODE_COMPACT_FILTERS);
    }

    // Indexes and chainstate rebuilds read every block, which pruning deletes.
    if (args.GetIntOption<int64_t>("-prune", 0) != 0) {
        if (args.GetBoolOption("-txindex", DEFAULT_TXINDEX)) return ReportInitError(_("Prune mode is incompatible with -txindex."));
        if (args.GetBoolOption("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
            return ReportInitError(_("Prune mode is incompatible with -txospenderindex."));
        }
        if (args.GetBoolOption("-reindex-chainstate", false)) {
            return ReportInitError(_("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }

    if (args.GetBoolOption("-forcednsseed", DEFAULT_FORCEDNSSEED) && !args.GetBoolOption("-dnsseed", DEFAULT_DNSSEED)) {
        return ReportInitError(_("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }

    const int64_t binds{static_cast<int64_t>(args.GetOptionValues("-bind").size() + args.GetOptionValues("-whitebind").size())};
    const bool listen{args.GetBoolOption("-listen", DEFAULT_LISTEN)};
    if (binds > 0 && !listen) return ReportInitError(Untranslated("Cannot set -bind or -whitebind together with -listen=0"));
    if (!listen && args.GetBoolOption("-listenonion", DEFAULT_LISTEN_ONION)) {
        return ReportInitError(Untranslated("Cannot set -listen=0 together with -listenonion=1"));
    }

    int32_t max_connections{args.GetIntOption<int32_t>("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS)};
    if (max_connections < 0) return ReportInitError(Untranslated("-maxconnections must be greater or equal than zero"));
    if (max_connections > MAX_PEER_CONNECTIONS) {
        ReportInitWarning(tfm::FormatTranslated("Reducing -maxconnections from %d to %d.", max_connections, MAX_PEER_CONNECTIONS));
        max_connections = MAX_PEER_CONNECTIONS;
    }

    // The file-descriptor budget: listening sockets, the node's own files, the RPC server's
    // sockets when it runs, and the peer connections.
    const int64_t private_broadcast{
        args.GetBoolOption("-privatebroadcast", DEFAULT_PRIVATE_BROADCAST) ? MAX_PRIVATE_BROADCAST_CONNECTIONS : 0};
    int64_t rpc_binds{std::max<int64_t>(static_cast<int64_t>(args.GetOptionValues("-rpcbind").size()), 2)};
    int64_t rpc_max{args.GetIntOption<int32_t>("-rpcmaxconnections", DEFAULT_HTTP_MAX_CONNECTIONS)};
    // Checked even without -server: a node never runs its HTTP server with no connection slot.
    if (rpc_max < 1) {
        return ReportInitError(Untranslated("-rpcmaxconnections must be greater than zero. Use -server=0 to disable HTTP."));
    }
    if (!args.GetBoolOption("-server", DEFAULT_RPC_SERVER)) {
        rpc_binds = 0;
        rpc_max = 0;
    }
    const int64_t listen_sockets{std::max<int64_t>(binds, 1)};
    const int64_t requested{listen_sockets + MIN_CORE_FDS + rpc_binds + rpc_max + max_connections + private_broadcast};
    if (requested > std::numeric_limits<int32_t>::max()) {
        return ReportInitError(Untranslated("Too many file descriptors requested. Try lower values for -rpcmaxconnections or "
                                            "-maxconnections, or fewer settings of -rpcbind, -bind and -whitebind"));
    }
    const int64_t min_required{rpc_binds + listen_sockets + MIN_CORE_FDS + rpc_max};
    g_available_fds = std::min(RaiseFileDescriptorLimit(static_cast<int>(requested)), MAX_USABLE_FDS);
    if (g_available_fds < min_required) {
        return ReportInitError(
            tfm::FormatTranslated("Not enough file descriptors available. %d available, %d required.", g_available_fds, min_required));
    }
    if (g_available_fds < requested && rpc_max > DEFAULT_HTTP_MAX_CONNECTIONS) {
        return ReportInitError(tfm::FormatTranslated(
            "Not enough file descriptors available. Try reducing -rpcmaxconnections or using the default value of %d",
            DEFAULT_HTTP_MAX_CONNECTIONS));
    }
    g_max_automatic_connections = static_cast<int32_t>(std::min<int64_t>(max_connections, g_available_fds - min_required));
    if (g_max_automatic_connections < max_connections) {
        ReportInitWarning(tfm::FormatTranslated("Reducing -maxconnections from %d to %d, because of system limitations.",
                                                max_connections, g_max_automatic_connections));
    }

    if (auto result{init::SetLoggingCategories(args)}; !result) return ReportInitError(util::ErrorString(result));
    if (auto result{init::SetLoggingLevels(args)}; !result) return ReportInitError(util::ErrorString(result));

    g_connect_timeout = args.GetIntOption<int32_t>("-timeout", DEFAULT_CONNECT_TIMEOUT);
    if (g_connect_timeout < 1) g_connect_timeout = DEFAULT_CONNECT_TIMEOUT;

    g_peer_connect_timeout = args.GetIntOption<int64_t>("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_connect_timeout < 1) return ReportInitError(Untranslated("peertimeout must be a positive integer."));

    if (const auto block_options{node::BlockOptionsFromArgs(args)}; !block_options) {
        return ReportInitError(util::ErrorString(block_options));
    }

    g_bytes_per_sigop = args.GetIntOption<uint32_t>("-bytespersigop", g_bytes_per_sigop);

    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    if (const std::optional<int64_t> mock_time{args.GetOptionalInt<int64_t>("-mocktime")}) {
        // The clock takes no time before the epoch.
        if (*mock_time < 0) {
            return ReportInitError(Untranslated(strprintf("-mocktime cannot be negative: %s", args.GetStringOption("-mocktime", ""))));
        }
        SetMockTime(*mock_time);
    }

    if (args.GetBoolOption("-peerbloomfilters", DEFAULT_PEERBLOOMFILTERS)) AddOfferedService(NODE_BLOOM);

    if (const std::vector<std::string> test_options{args.GetOptionValues("-test")}; !test_options.empty()) {
        if (chain != ChainType::CHAIN_REGTEST) return ReportInitError(Untranslated("-test=<option> can only be used with regtest"));
        for (const std::string& option : test_options) {
            if (!IsKnownTestOption(option)) {
                ReportInitWarning(tfm::FormatTranslated("Unrecognised option \"%s\" provided in -test=<option>.", option));
            }
        }
    }

    if (chain == ChainType::CHAIN_MAIN) {
        if (args.IsOptionSet("-testactivationheight")) {
            return ReportInitError(_("The -testactivationheight option may not be used on mainnet."));
        }
        if (args.IsOptionSet("-vbparams")) return ReportInitError(_("The -vbparams option may not be used on mainnet."));
    }

    if (auto result{CheckKernelOptions(args, chainparams)}; !result) return ReportInitError(util::ErrorString(result));
    return true;
}
