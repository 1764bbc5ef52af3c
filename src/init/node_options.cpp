#include <init/node_options.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <httpserver.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init/logging.h>
#include <init/option_defaults.h>
#include <init/pid_file.h>
#include <kernel/chainparams.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/policy.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <tinyformat.h>
#include <txdb_coins.h>
#include <util/moneystr.h>
#include <util/string.h>
#include <walletinitinterface.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr auto ANY{ArgsManager::ANY_VALUE};
constexpr auto DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP};
constexpr auto PER_NET{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
constexpr auto SECRET{ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG};

/** What each -checklevel adds, as its help lists it. */
const std::vector<std::string> CHECKLEVEL_DESCRIPTIONS{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

/** The parameters of every chain, built only for the defaults the help texts show. */
struct AllChains {
    std::unique_ptr<const BaseChainParams> base_main{CreateBaseChainParams(ChainType::CHAIN_MAIN)};
    std::unique_ptr<const BaseChainParams> base_test{CreateBaseChainParams(ChainType::CHAIN_TEST)};
    std::unique_ptr<const BaseChainParams> base_testnet4{CreateBaseChainParams(ChainType::CHAIN_TESTNET4)};
    std::unique_ptr<const BaseChainParams> base_signet{CreateBaseChainParams(ChainType::CHAIN_SIGNET)};
    std::unique_ptr<const BaseChainParams> base_regtest{CreateBaseChainParams(ChainType::CHAIN_REGTEST)};
    std::unique_ptr<const CChainParams> main{CChainParams::MakeMainNet({})};
    std::unique_ptr<const CChainParams> test{CChainParams::MakeTestNet({})};
    std::unique_ptr<const CChainParams> testnet4{CChainParams::MakeTestNet4({})};
    std::unique_ptr<const CChainParams> signet{CChainParams::MakeSigNet({})};
    std::unique_ptr<const CChainParams> regtest{CChainParams::MakeRegTest({})};
};

void RegisterGeneralOptions(ArgsManager& args, const AllChains& chains)
{
    constexpr auto cat{OptionsCategory::Options};
    args.AddArg("-version", "Print version and exit", ANY, cat);
    args.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY, cat);
    args.AddArg("-assumevalid=<hex>",
                strprintf("If this block is in the chain assume that it and its ancestors are valid and potentially skip their "
                          "script verification (0 to verify all, default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                          chains.main->GetConsensus().hashAssumeValid.GetHex(), chains.test->GetConsensus().hashAssumeValid.GetHex(),
                          chains.testnet4->GetConsensus().hashAssumeValid.GetHex(),
                          chains.signet->GetConsensus().hashAssumeValid.GetHex()),
                ANY, cat);
    args.AddArg("-blocksdir=<dir>", "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)", ANY, cat);
    args.AddArg("-blocksxor",
                strprintf("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for an existing "
                          "blocksdir or when `-blocksxor=0` is set, and random for a freshly initialized blocksdir. (default: %u)",
                          node::DEFAULT_XOR_BLOCKSDIR),
                ANY, cat);
    args.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes", DEBUG_ONLY,
                OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-blocknotify=<cmd>",
                "Execute command when the best block changes (%s in cmd is replaced by block hash). Not run for blocks "
                "connected during initial block download or reindexing.",
                ANY, cat);
    args.AddArg("-blockreconstructionextratxn=<n>",
                strprintf("Extra transactions to keep in memory for compact block reconstructions (default: %u)",
                          DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                ANY, cat);
    args.AddArg("-blocksonly",
                strprintf("Whether to reject transactions from network peers. Disables automatic broadcast and rebroadcast of "
                          "transactions, unless the source peer has the 'forcerelay' permission. RPC transactions are not "
                          "affected. (default: %u)",
                          DEFAULT_BLOCKSONLY),
                ANY, cat);
    args.AddArg("-coinstatsindex",
                strprintf("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)", DEFAULT_COINSTATSINDEX), ANY, cat);
    args.AddArg("-conf=<file>",
                strprintf("Specify path to read-only configuration file. Relative paths will be prefixed by datadir location "
                          "(only useable from command line, not configuration file) (default: %s)",
                          QUENTA_CONF_FILENAME),
                ANY, cat);
    args.AddArg("-datadir=<dir>", "Specify data directory", ANY | ArgsManager::NO_NEGATION, cat);
    args.AddArg("-dbbatchsize", strprintf("Maximum database write batch size in bytes (default: %u)", DEFAULT_DB_BATCH_SIZE),
                DEBUG_ONLY, cat);
    args.AddArg("-dbcache=<n>",
                strprintf("Maximum database cache size <n> MiB (minimum %d, default: %d). Make sure you have enough RAM. In "
                          "addition, unused memory allocated to the mempool is shared with this cache (see -maxmempool).",
                          node::MIN_DB_CACHE_BYTES >> 20, node::DefaultDbCacheBytes() >> 20),
                ANY, cat);
    args.AddArg("-includeconf=<file>",
                "Specify additional configuration file, relative to the -datadir path (only useable from configuration file, "
                "not command line)",
                ANY, cat);
    args.AddArg("-allowignoredconf",
                strprintf("For backwards compatibility, treat an unused %s file in the datadir as a warning, not an error.",
                          QUENTA_CONF_FILENAME),
                ANY, cat);
    args.AddArg("-loadblock=<file>", "Imports blocks from an external file on startup. Obfuscated blocks are not supported.", ANY, cat);
    args.AddArg("-maxmempool=<n>",
                strprintf("Keep the transaction memory pool below <n> megabytes (default: %u)", kernel::DEFAULT_MAX_MEMPOOL_SIZE_MB),
                ANY, cat);
    args.AddArg("-mempoolexpiry=<n>",
                strprintf("Do not keep transactions in the mempool longer than <n> hours (default: %u)",
                          kernel::DEFAULT_MEMPOOL_EXPIRY_HOURS),
                ANY, cat);
    args.AddArg("-minimumchainwork=<hex>",
                strprintf("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, testnet4: %s, "
                          "signet: %s)",
                          chains.main->GetConsensus().nMinimumChainWork.GetHex(),
                          chains.test->GetConsensus().nMinimumChainWork.GetHex(),
                          chains.testnet4->GetConsensus().nMinimumChainWork.GetHex(),
                          chains.signet->GetConsensus().nMinimumChainWork.GetHex()),
                DEBUG_ONLY, cat);
    args.AddArg("-par=<n>",
                strprintf("Set the number of script verification threads (0 = auto, up to %d, <0 = leave that many cores free, "
                          "default: %d)",
                          kernel::MAX_SCRIPTCHECK_THREADS, 0),
                ANY, cat);
    args.AddArg("-prevoutfetchthreads=<n>",
                strprintf("Set the number of threads used to prefetch block input prevouts from the chainstate database (0 "
                          "disables, up to %d, default: %d). Negative values are rejected.",
                          kernel::MAX_PREVOUT_FETCH_THREADS, kernel::DEFAULT_PREVOUT_FETCH_THREADS),
                ANY, cat);
    args.AddArg("-persistmempool",
                strprintf("Whether to save the mempool on shutdown and load on restart (default: %u)", DEFAULT_PERSIST_MEMPOOL),
                ANY, cat);
    args.AddArg("-persistmempoolv1",
                strprintf("Whether a mempool.dat file created by -persistmempool or the savemempool RPC will be written in the "
                          "legacy format (version 1) or the current format (version 2). This temporary option will be removed "
                          "in the future. (default: %u)",
                          kernel::DEFAULT_PERSIST_V1_DAT),
                ANY, cat);
    args.AddArg("-pid=<file>",
                strprintf("Specify pid file. Relative paths will be prefixed by a net-specific datadir location. (default: %s)",
                          QUENTA_PID_FILENAME),
                ANY, cat);
    args.AddArg("-prune=<n>",
                strprintf("Reduce storage requirements by enabling pruning (deleting) of old blocks. This allows the "
                          "pruneblockchain RPC to be called to delete specific blocks and enables automatic pruning of old "
                          "blocks if a target size in MiB is provided. This mode is incompatible with -txindex. Warning: "
                          "Reverting this setting requires re-downloading the entire blockchain. Wallets and indexes should be "
                          "loaded at startup and kept active while pruning is enabled so they stay synchronized before old "
                          "block data is deleted; wallets or indexes that fall behind pruned data may require a reindex. "
                          "(default: 0 = disable pruning blocks, 1 = allow manual pruning via RPC, >=%u = automatically prune "
                          "block files to stay under the specified target size in MiB)",
                          node::MIN_DISK_SPACE_FOR_BLOCK_FILES >> 20),
                ANY, cat);
    args.AddArg("-reindex",
                "If enabled, wipe chain state and block index, and rebuild them from blk*.dat files on disk. Also wipe and "
                "rebuild other optional indexes that are active. If an assumeutxo snapshot was loaded, its chainstate will be "
                "wiped as well. The snapshot can then be reloaded via RPC.",
                ANY, cat);
    args.AddArg("-reindex-chainstate",
                "If enabled, wipe chain state, and rebuild it from blk*.dat files on disk. If an assumeutxo snapshot was "
                "loaded, its chainstate will be wiped as well. The snapshot can then be reloaded via RPC.",
                ANY, cat);
    args.AddArg("-settings=<file>",
                strprintf("Specify path to dynamic settings data file. Can be disabled with -nosettings. File is written at "
                          "runtime and not meant to be edited by users (use %s instead for custom settings). Relative paths "
                          "will be prefixed by datadir location. (default: %s)",
                          QUENTA_CONF_FILENAME, QUENTA_SETTINGS_FILENAME),
                ANY, cat);
    args.AddArg("-startupnotify=<cmd>", "Execute command on startup.", ANY, cat);
    args.AddArg("-shutdownnotify=<cmd>",
                "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so be careful not "
                "to delay it long (if the command doesn't require interaction with the server, consider having it fork into "
                "the background).",
                ANY, cat);
    args.AddArg("-txindex",
                strprintf("Maintain a full transaction index, used by the getrawtransaction rpc call (default: %u)", DEFAULT_TXINDEX),
                ANY, cat);
    args.AddArg("-txospenderindex",
                strprintf("Maintain a transaction output spender index, used by the gettxspendingprevout rpc call (default: %u)",
                          DEFAULT_TXOSPENDERINDEX),
                ANY, cat);
    args.AddArg("-blockfilterindex=<type>",
                strprintf("Maintain an index of compact filters by block (default: %s, values: %s).", DEFAULT_BLOCKFILTERINDEX,
                          BlockFilterTypeList()) +
                    " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled.",
                ANY, cat);
}

void RegisterConnectionOptions(ArgsManager& args, const AllChains& chains)
{
    constexpr auto cat{OptionsCategory::ConnectionOptions};
    const auto onion_port{[](const CChainParams& params) { return params.GetDefaultPort() + 1; }};

    args.AddArg("-addnode=<ip>",
                strprintf("Add a node to connect to and attempt to keep the connection open (see the addnode RPC help for more "
                          "info). This option can be specified multiple times to add multiple nodes; connections are limited "
                          "to %u at a time and are counted separately from the -maxconnections limit.",
                          MAX_ADDNODE_CONNECTIONS),
                PER_NET, cat);
    args.AddArg("-asmap=<file>",
                strprintf("Specify asn mapping used for bucketing of the peers. Relative paths will be prefixed by the "
                          "net-specific datadir location.%s",
                          " If a bool arg is given (-asmap or -asmap=1), the embedded mapping data in the binary will be used."),
                ANY, cat);
    args.AddArg("-bantime=<n>",
                strprintf("Default duration (in seconds) of manually configured bans (default: %u)", DEFAULT_MISBEHAVING_BANTIME),
                ANY, cat);
    args.AddArg("-bind=<addr>[:<port>][=onion]",
                strprintf("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for IPv6. "
                          "Append =onion to tag any incoming connections to that address and port as incoming Tor "
                          "connections (default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: "
                          "127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                          onion_port(*chains.main), onion_port(*chains.test), onion_port(*chains.testnet4),
                          onion_port(*chains.signet), onion_port(*chains.regtest)),
                PER_NET, cat);
    args.AddArg("-cjdnsreachable",
                "If set, then this host is configured for CJDNS (connecting to fc00::/8 addresses would lead us to the CJDNS "
                "network, see doc/cjdns.md) (default: 0)",
                ANY, cat);
    args.AddArg("-connect=<ip>",
                "Connect only to the specified node; -noconnect disables automatic connections (the rules for this peer are "
                "the same as for -addnode). This option can be specified multiple times to connect to multiple nodes.",
                PER_NET, cat);
    args.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY, cat);
    args.AddArg("-dns", strprintf("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", DEFAULT_NAME_LOOKUP),
                ANY, cat);
    args.AddArg("-dnsseed",
                strprintf("Query for peer addresses via DNS lookup, if low on addresses (default: %u unless -connect used or "
                          "-maxconnections=0)",
                          DEFAULT_DNSSEED),
                ANY, cat);
    args.AddArg("-externalip=<ip>", "Specify your own public address", ANY, cat);
    args.AddArg("-fixedseeds", strprintf("Allow fixed seeds if DNS seeds don't provide peers (default: %u)", DEFAULT_FIXEDSEEDS),
                ANY, cat);
    args.AddArg("-forcednsseed", strprintf("Always query for peer addresses via DNS lookup (default: %u)", DEFAULT_FORCEDNSSEED),
                ANY, cat);
    args.AddArg("-listen",
                strprintf("Accept connections from outside (default: %u if no -proxy, -connect or -maxconnections=0)", DEFAULT_LISTEN),
                ANY, cat);
    args.AddArg("-listenonion", strprintf("Automatically create Tor onion service (default: %d)", DEFAULT_LISTEN_ONION), ANY, cat);
    args.AddArg("-maxconnections=<n>",
                strprintf("Maintain at most <n> automatic connections to peers (default: %u, maximum: %u). %u slots of these "
                          "are reserved for outgoing connections. See -inboundrelaypercent for more information about limits "
                          "applied to transaction relay inbound peers. This limit does not apply to connections manually added "
                          "via -addnode or the addnode RPC, which have a separate limit of %u. It does not apply to "
                          "short-lived private broadcast connections either, which have a separate limit of %u.",
                          DEFAULT_MAX_PEER_CONNECTIONS, MAX_PEER_CONNECTIONS,
                          MAX_OUTBOUND_FULL_RELAY_CONNECTIONS + MAX_BLOCK_RELAY_ONLY_CONNECTIONS + MAX_FEELER_CONNECTIONS,
                          MAX_ADDNODE_CONNECTIONS, MAX_PRIVATE_BROADCAST_CONNECTIONS),
                ANY, cat);
    args.AddArg("-inboundrelaypercent=<n>",
                strprintf("Permit a maximum percent of inbound connections to relay transactions, to limit memory utilization "
                          "(0 to 100, default: %u).",
                          DEFAULT_INBOUND_RELAY_PERCENT),
                ANY, cat);
    args.AddArg("-maxreceivebuffer=<n>",
                strprintf("Maximum per-connection receive buffer, <n>*1000 bytes (default: %u)", DEFAULT_MAXRECEIVEBUFFER), ANY, cat);
    args.AddArg("-maxsendbuffer=<n>",
                strprintf("Maximum per-connection memory usage for the send buffer, <n>*1000 bytes (default: %u)",
                          DEFAULT_MAXSENDBUFFER),
                ANY, cat);
    args.AddArg("-maxuploadtarget=<n>",
                strprintf("Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers with "
                          "'download' permission or blocks created within past week. 0 = no limit (default: %s). Optional "
                          "suffix units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while uppercase is 1024 base",
                          DEFAULT_MAX_UPLOAD_TARGET),
                ANY, cat);
    args.AddArg("-onion=<ip:port>",
                "Use separate SOCKS5 proxy to reach peers via Tor onion services, set -noonion to disable (default: -proxy)",
                ANY, cat);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy to reach I2P peers and accept I2P connections", ANY, cat);
    args.AddArg("-i2pacceptincoming",
                strprintf("Whether to accept inbound I2P connections (default: %i). Ignored if -i2psam is not set. Listening for "
                          "inbound I2P connections is done through the SAM proxy, not by binding to a local address and port.",
                          DEFAULT_I2P_ACCEPT_INCOMING),
                ANY, cat);
    args.AddArg("-onlynet=<net>",
                "Make automatic outbound connections only to network <net> (" + JoinStrings(GetNetworkNameList(), ", ") +
                    "). Inbound and manual connections are not affected by this option. It can be specified multiple times to "
                    "allow multiple networks.",
                ANY, cat);
    args.AddArg("-v2transport", strprintf("Support v2 transport (default: %u)", DEFAULT_V2_TRANSPORT), ANY, cat);
    args.AddArg("-peerbloomfilters",
                strprintf("Support filtering of blocks and transaction with bloom filters (default: %u)", DEFAULT_PEERBLOOMFILTERS),
                ANY, cat);
    args.AddArg("-peerblockfilters",
                strprintf("Serve compact block filters to peers per BIP 157 (default: %u)", DEFAULT_PEERBLOCKFILTERS), ANY, cat);
    args.AddArg("-txreconciliation",
                strprintf("Enable transaction reconciliations per BIP 330 (default: %d)", DEFAULT_TXRECONCILIATION_ENABLE),
                DEBUG_ONLY, cat);
    args.AddArg("-port=<port>",
                strprintf("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u). "
                          "Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion listening port will be "
                          "set to x+1.",
                          chains.main->GetDefaultPort(), chains.test->GetDefaultPort(), chains.testnet4->GetDefaultPort(),
                          chains.signet->GetDefaultPort(), chains.regtest->GetDefaultPort()),
                PER_NET, cat);
    const std::array<Network, 4> proxy_networks{NET_IPV4, NET_IPV6, NET_ONION, NET_CJDNS};
    std::vector<std::string> proxy_network_names;
    for (const Network net : proxy_networks) proxy_network_names.push_back(GetNetworkDisplayName(net));
    args.AddArg("-proxy=<ip>[:<port>][=<network>]",
                "Connect through SOCKS5 proxy, set -noproxy to disable. Could end in =network to set the proxy only for that "
                "network. The network can be any of " +
                    JoinStrings(proxy_network_names, ", ") + ". (default: disabled)",
                ANY | ArgsManager::VALUE_REQUIRED, cat);
    args.AddArg("-proxyrandomize",
                strprintf("Randomize credentials for every proxy connection. This enables Tor stream isolation (default: %u)",
                          DEFAULT_PROXYRANDOMIZE),
                ANY, cat);
    args.AddArg("-seednode=<ip>",
                "Connect to a node to retrieve peer addresses, and disconnect. This option can be specified multiple times to "
                "connect to multiple nodes. During startup, seednodes will be tried before dnsseeds.",
                ANY, cat);
    args.AddArg("-networkactive", "Enable all P2P network activity (default: 1). Can be changed by the setnetworkactive RPC command",
                ANY, cat);
    args.AddArg("-timeout=<n>",
                strprintf("Specify socket connection timeout in milliseconds. If an initial attempt to connect is unsuccessful "
                          "after this amount of time, drop it (minimum: 1, default: %d)",
                          DEFAULT_CONNECT_TIMEOUT),
                ANY, cat);
    args.AddArg("-peertimeout=<n>",
                strprintf("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait this amount of "
                          "time before considering disconnection based on inactivity (minimum: 1, default: %d)",
                          DEFAULT_PEER_CONNECT_TIMEOUT),
                DEBUG_ONLY, cat);
    args.AddArg("-torcontrol=<ip>:<port>",
                strprintf("Tor control host and port to use if onion listening enabled (default: %s). If no port is specified, "
                          "the default port of %i will be used.",
                          strprintf("127.0.0.1:%u", DEFAULT_TOR_CONTROL_PORT), DEFAULT_TOR_CONTROL_PORT),
                ANY, cat);
    args.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", SECRET, cat);
    args.AddArg("-natpmp", strprintf("Use PCP or NAT-PMP to map the listening port (default: %u)", DEFAULT_NATPMP), ANY, cat);
    args.AddArg("-whitebind=<[permissions@]addr>",
                "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port notation "
                "for IPv6. Allowed permissions: " +
                    JoinStrings(PermissionHelpTexts, ", ") +
                    ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be "
                    "specified multiple times.",
                ANY, cat);
    args.AddArg("-whitelist=<[permissions@]IP address or network>",
                "Add permission flags to the peers using the given IP address (e.g. 1.2.3.4) or CIDR-notated network (e.g. "
                "1.2.3.0/24). Uses the same permissions as -whitebind. Additional flags \"in\" and \"out\" control whether "
                "permissions apply to incoming connections and/or manual (default: incoming only). Can be specified multiple "
                "times.",
                ANY, cat);
}

void RegisterDebugTestOptions(ArgsManager& args, const AllChains& chains)
{
    constexpr auto cat{OptionsCategory::DebuggingTestingOptions};
    args.AddArg("-checkblocks=<n>", strprintf("How many blocks to check at startup (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS),
                DEBUG_ONLY, cat);
    args.AddArg("-checklevel=<n>",
                strprintf("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)",
                          JoinStrings(CHECKLEVEL_DESCRIPTIONS, ", "), DEFAULT_CHECKLEVEL),
                DEBUG_ONLY, cat);
    args.AddArg("-checkblockindex",
                strprintf("Do a consistency check for the block tree, chainstate, and other validation data structures every "
                          "<n> operations. Use 0 to disable. (default: %u, regtest: %u)",
                          chains.main->DefaultConsistencyChecks(), chains.regtest->DefaultConsistencyChecks()),
                DEBUG_ONLY, cat);
    args.AddArg("-checkaddrman=<n>",
                strprintf("Run addrman consistency checks every <n> operations. Use 0 to disable. (default: %u)",
                          DEFAULT_ADDRMAN_CONSISTENCY_CHECKS),
                DEBUG_ONLY, cat);
    args.AddArg("-checkmempool=<n>",
                strprintf("Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: %u, regtest: %u)",
                          chains.main->DefaultConsistencyChecks(), chains.regtest->DefaultConsistencyChecks()),
                DEBUG_ONLY, cat);
    // Checkpoints are gone; the name stays accepted so that old configurations still load.
    args.AddArg("-checkpoints", "", ANY, OptionsCategory::Hidden);
    args.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", DEBUG_ONLY, cat);
    args.AddArg("-stopafterblockimport",
                strprintf("Stop running after importing blocks from disk (default: %u)", DEFAULT_STOPAFTERBLOCKIMPORT), DEBUG_ONLY, cat);
    args.AddArg("-stopatheight",
                strprintf("Stop running after reaching the given height in the main chain (default: %u). Blocks after target "
                          "height may be processed during shutdown.",
                          node::DEFAULT_STOPATHEIGHT),
                DEBUG_ONLY, cat);
    args.AddArg("-limitancestorcount=<n>",
                strprintf("Deprecated setting to not accept transactions if number of in-mempool ancestors is <n> or more "
                          "(default: %u); replaced by cluster limits (see -limitclustercount) and only used by wallet for coin "
                          "selection",
                          kernel::DEFAULT_ANCESTOR_LIMIT),
                DEBUG_ONLY, cat);
    // Size limits were replaced by cluster limits; the names stay accepted and are warned about.
    args.AddArg("-limitancestorsize", "", ANY, OptionsCategory::Hidden);
    args.AddArg("-limitdescendantsize", "", ANY, OptionsCategory::Hidden);
    args.AddArg("-limitdescendantcount=<n>",
                strprintf("Deprecated setting to not accept transactions if any ancestor would have <n> or more in-mempool "
                          "descendants (default: %u); replaced by cluster limits (see -limitclustercount) and only used by "
                          "wallet for coin selection",
                          kernel::DEFAULT_DESCENDANT_LIMIT),
                DEBUG_ONLY, cat);
    args.AddArg("-test=<option>",
                "Pass a test-only option. Options include : " + JoinStrings(g_test_option_descriptions, ", ") + ".", DEBUG_ONLY, cat);
    args.AddArg("-limitclustercount=<n>",
                strprintf("Do not accept transactions into mempool which are directly or indirectly connected to <n> or more "
                          "other unconfirmed transactions (default: %u, maximum: %u)",
                          kernel::DEFAULT_CLUSTER_LIMIT, kernel::CLUSTER_COUNT_CEILING),
                DEBUG_ONLY, cat);
    args.AddArg("-limitclustersize=<n>",
                strprintf("Do not accept transactions whose virtual size with all in-mempool connected transactions exceeds <n> "
                          "kilobytes (default: %u)",
                          kernel::DEFAULT_CLUSTER_SIZE_LIMIT_KVB),
                DEBUG_ONLY, cat);
    args.AddArg("-capturemessages", "Capture all P2P messages to disk", DEBUG_ONLY, cat);
    args.AddArg("-mocktime=<n>", "Replace actual time with " + std::string{UNIX_EPOCH_TIME} + " (default: 0)", DEBUG_ONLY, cat);
    args.AddArg("-maxsigcachesize=<n>",
                strprintf("Limit sum of signature cache and script execution cache sizes to <n> MiB (default: %u)",
                          kernel::DEFAULT_VALIDATION_CACHE_BYTES >> 20),
                DEBUG_ONLY, cat);
    args.AddArg("-maxtipage=<n>",
                strprintf("Maximum tip age in seconds to consider node in initial block download (default: %u)",
                          kernel::DEFAULT_MAX_TIP_AGE.count()),
                DEBUG_ONLY, cat);
    args.AddArg("-printpriority",
                strprintf("Log transaction fee rate in %s/kvB when mining blocks (default: %u)", COIN_TICKER,
                          node::DEFAULT_PRINT_MODIFIED_FEE),
                DEBUG_ONLY, cat);
    args.AddArg("-uacomment=<cmt>", "Append comment to the user agent string", ANY, cat);
}

void RegisterNodeRelayOptions(ArgsManager& args)
{
    constexpr auto cat{OptionsCategory::NodeRelayOptions};
    args.AddArg("-acceptnonstdtxn",
                strprintf("Relay and mine \"non-standard\" transactions (test networks only; default: %u)",
                          kernel::DEFAULT_ACCEPT_NON_STD_TXN),
                DEBUG_ONLY, cat);
    args.AddArg("-incrementalrelayfee=<amt>",
                strprintf("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and replacement policy. "
                          "(default: %s)",
                          COIN_TICKER, FormatAmountText(DEFAULT_INCREMENTAL_RELAY_FEE)),
                DEBUG_ONLY, cat);
    args.AddArg("-dustrelayfee=<amt>",
                strprintf("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will cost more than its "
                          "value in fees at this fee rate to spend it. (default: %s)",
                          COIN_TICKER, FormatAmountText(DUST_RELAY_TX_FEE)),
                DEBUG_ONLY, cat);
    args.AddArg("-acceptstalefeeestimates",
                strprintf("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale if they "
                          "are %s hours old",
                          "regtest only; ", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES, CBlockPolicyEstimator::MAX_FILE_AGE_HOURS),
                DEBUG_ONLY, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-bytespersigop",
                strprintf("Equivalent bytes per sigop in transactions for relay and mining (default: %u)", DEFAULT_BYTES_PER_SIGOP),
                ANY, cat);
    args.AddArg("-datacarrier", strprintf("Relay and mine data carrier transactions (default: %u)", DEFAULT_ACCEPT_DATACARRIER),
                ANY, cat);
    args.AddArg("-datacarriersize",
                strprintf("Relay and mine transactions whose data-carrying raw scriptPubKeys in aggregate are of this size or "
                          "less, allowing multiple outputs (default: %u)",
                          MAX_OP_RETURN_RELAY),
                ANY, cat);
    args.AddArg("-permitbaremultisig",
                strprintf("Relay transactions creating non-P2SH multisig outputs (default: %u)", DEFAULT_PERMIT_BAREMULTISIG), ANY, cat);
    args.AddArg("-minrelaytxfee=<amt>",
                strprintf("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining and transaction "
                          "creation (default: %s)",
                          COIN_TICKER, FormatAmountText(DEFAULT_MIN_RELAY_TX_FEE)),
                ANY, cat);
    args.AddArg("-txsendrate=<n>",
                strprintf("Set the maximum ongoing rate for sending transactions to (inbound) peers (default: %u tx/s)",
                          DEFAULT_TX_SEND_RATE),
                DEBUG_ONLY, cat);
    args.AddArg("-privatebroadcast",
                strprintf("EXPERIMENTAL: Broadcast transactions submitted via sendrawtransaction RPC using short-lived "
                          "connections through the Tor or I2P networks, without putting them in the mempool first. This "
                          "provides best-effort concealment of the transaction's origin. Transactions submitted through the "
                          "wallet are not affected by this option (default: %u)",
                          DEFAULT_PRIVATE_BROADCAST),
                ANY, cat);
    args.AddArg("-whitelistforcerelay",
                strprintf("Add 'forcerelay' permission to whitelisted peers with default permissions. This will relay "
                          "transactions even if the transactions were already in the mempool. (default: %d)",
                          DEFAULT_WHITELISTFORCERELAY),
                ANY, cat);
    args.AddArg("-whitelistrelay",
                strprintf("Add 'relay' permission to whitelisted peers with default permissions. This will accept relayed "
                          "transactions even when not relaying transactions (default: %d)",
                          DEFAULT_WHITELISTRELAY),
                ANY, cat);
}

void RegisterBlockCreationOptions(ArgsManager& args)
{
    constexpr auto cat{OptionsCategory::BlockCreationOptions};
    args.AddArg("-miningwithoutpeers",
                strprintf("Varnel: let getblocktemplate hand out work even when the node has no peers, e.g. the first node of a "
                          "new chain (default: %u)",
                          DEFAULT_MINING_WITHOUT_PEERS),
                ANY, cat);
    args.AddArg("-blockmaxweight=<n>", strprintf("Set maximum BIP141 block weight (default: %d)", node::DEFAULT_BLOCK_MAX_WEIGHT),
                DEBUG_ONLY, cat);
    args.AddArg("-blockreservedweight=<n>",
                strprintf("Reserve space for the fixed-size block header plus the largest coinbase transaction the mining "
                          "software may add to the block. Only affects mining RPC clients, not IPC clients. (default: %d).",
                          node::DEFAULT_BLOCK_RESERVED_WEIGHT),
                ANY, cat);
    args.AddArg("-blockmintxfee=<amt>",
                strprintf("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. (default: %s)",
                          COIN_TICKER, FormatAmountText(node::DEFAULT_BLOCK_MIN_TX_FEE)),
                ANY, cat);
    args.AddArg("-blockversion=<n>", "Override block version to test forking scenarios", DEBUG_ONLY, cat);
}

void RegisterRpcServerOptions(ArgsManager& args, const AllChains& chains)
{
    constexpr auto cat{OptionsCategory::RpcServerOptions};
    args.AddArg("-rest", strprintf("Accept public REST requests (default: %u)", DEFAULT_REST_ENABLE), ANY, cat);
    args.AddArg("-rpcallowip=<ip>",
                "Allow JSON-RPC connections from specified source. Valid values for <ip> are a single IP (e.g. 1.2.3.4), a "
                "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all "
                "ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0. This option can be specified multiple times",
                ANY, cat);
    args.AddArg("-rpcauth=<userpw>",
                "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> comes in the format: "
                "<USERNAME>:<SALT>$<HASH>. A canonical python script is included in share/rpcauth. The client then connects "
                "normally using the rpcuser=<USERNAME>/rpcpassword=<PASSWORD> pair of arguments. This option can be specified "
                "multiple times",
                SECRET, cat);
    args.AddArg("-rpcbind=<addr>[:port]",
                "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to untrusted networks "
                "such as the public internet! This option is ignored unless -rpcallowip is also passed. Port is optional and "
                "overrides -rpcport. Use [host]:port notation for IPv6. This option can be specified multiple times (default: "
                "127.0.0.1 and ::1 i.e., localhost)",
                PER_NET, cat);
    args.AddArg("-rpcdoccheck",
                strprintf("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect (default: %u)",
                          DEFAULT_RPC_DOC_CHECK),
                DEBUG_ONLY, cat);
    args.AddArg("-rpccookiefile=<loc>",
                "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. (default: data "
                "dir)",
                ANY, cat);
    args.AddArg("-rpccookieperms=<readable-by>",
                "Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] (default: owner [via "
                "umask 0077])",
                ANY, cat);
    args.AddArg("-rpcmaxconnections=<n>",
                strprintf("The maximum number of connected HTTP clients (default: %d)", DEFAULT_HTTP_MAX_CONNECTIONS), ANY, cat);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", SECRET, cat);
    args.AddArg("-rpcport=<port>",
                strprintf("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, "
                          "regtest: %u)",
                          chains.base_main->rpc_port, chains.base_test->rpc_port, chains.base_testnet4->rpc_port,
                          chains.base_signet->rpc_port, chains.base_regtest->rpc_port),
                PER_NET, cat);
    args.AddArg("-rpcservertimeout=<n>", strprintf("Timeout during HTTP requests (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT),
                DEBUG_ONLY, cat);
    args.AddArg("-rpcthreads=<n>", strprintf("Set the number of threads to service RPC calls (default: %d)", DEFAULT_HTTP_THREADS),
                ANY, cat);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", SECRET, cat);
    args.AddArg("-rpcwhitelist=<whitelist>",
                "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> comes in the format: "
                "<USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists are set for a given user, they are "
                "set-intersected. See -rpcwhitelistdefault documentation for information on default whitelist behavior.",
                ANY, cat);
    args.AddArg("-rpcwhitelistdefault",
                "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if any -rpcwhitelist is "
                "set, the rpc server acts as if all rpc users are subject to empty-unless-otherwise-specified whitelists. If "
                "rpcwhitelistdefault is set to 1 and no -rpcwhitelist is set, rpc server acts as if all rpc users are subject "
                "to empty whitelists.",
                ANY, cat);
    args.AddArg("-rpcworkqueue=<n>",
                strprintf("Set the maximum depth of the work queue to service RPC calls (default: %d)", DEFAULT_HTTP_WORKQUEUE),
                DEBUG_ONLY, cat);
    args.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, cat);
}

} // namespace

void RegisterNodeOptions(ArgsManager& args, bool can_listen_ipc)
{
    args.RegisterHelpOptions();
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ANY, OptionsCategory::DebuggingTestingOptions);
    init::RegisterLoggingOptions(args);

    // Accepted, never listed: options of the GUI program (which registers them again, visibly), and
    // options of features this node does not have, so that configurations written for them still load.
    std::vector<std::string> hidden_options{"-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>",
                                            "-min", "-resetguisettings", "-splash", "-uiplatform"};

    {
        // Every chain's parameters, released when registration ends.
        const AllChains chains;
        RegisterGeneralOptions(args, chains);
        RegisterConnectionOptions(args, chains);
        g_wallet_init_interface.RegisterWalletOptions(args);
        // Notification publishers do not exist here; their addresses are still checked at start-up.
        for (const char* name : {"-zmqpubhashblock=<address>", "-zmqpubhashtx=<address>", "-zmqpubrawblock=<address>",
                                 "-zmqpubrawtx=<address>", "-zmqpubsequence=<n>", "-zmqpubhashblockhwm=<n>",
                                 "-zmqpubhashtxhwm=<n>", "-zmqpubrawblockhwm=<n>", "-zmqpubrawtxhwm=<n>",
                                 "-zmqpubsequencehwm=<n>"}) {
            hidden_options.emplace_back(name);
        }
        RegisterDebugTestOptions(args, chains);
        RegisterChainSelectionOptions(args);
        RegisterNodeRelayOptions(args);
        RegisterBlockCreationOptions(args);
        RegisterRpcServerOptions(args, chains);
    }
    if (can_listen_ipc) {
        args.AddArg("-ipcbind=<address>",
                    "Bind to Unix socket address and listen for incoming connections. Valid address values are \"unix\" to listen "
                    "on the default path, <datadir>/node.sock, or \"unix:/custom/path\" to specify a custom path. Can be specified "
                    "multiple times to listen on multiple paths. Default behavior is not to listen on any path. If relative paths "
                    "are specified, they are interpreted relative to the network data directory. If paths include any parent "
                    "directory components and the parent directories do not exist, they will be created. Enabling this gives "
                    "local processes that can access the socket unauthenticated RPC access, so it's important to choose a path "
                    "with secure permissions if customizing this.",
                    ANY, OptionsCategory::IpcOptions);
    }

    // Accepted without effect here: the daemon's entry point decides what running in the background means.
    hidden_options.emplace_back("-daemon");
    hidden_options.emplace_back("-daemonwait");
    args.AddHiddenOptions(hidden_options);
}
