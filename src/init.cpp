#include <init.h>

#include <addrdb.h>
#include <addrman.h>
#include <asmap.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/system.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init/connman_options.h>
#include <init/indexes.h>
#include <init/option_defaults.h>
#include <init/parameter_interaction.h>
#include <init/parameter_validation.h>
#include <init/pid_file.h>
#include <init/logging.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <logging/rate_limiter.h>
#include <mapport.h>
#include <net.h>
#include <net_local_addresses.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/block_import.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/mempool_persist.h>
#include <node/ui_signals.h>
#include <node/user_agent.h>
#include <node/warnings.h>
#include <policy/fees/estimator_args.h>
#include <policy/fees/estimator_man.h>
#include <random.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/task_runner.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>
#include <walletinitinterface.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using node::NodeContext;

std::optional<util::SignalInterrupt> g_shutdown;

void InitContext(NodeContext& node)
{
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &g_option_registry;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        return (*node.shutdown_signal)();
    };
}

bool ShutdownRequested(const NodeContext& node)
{
    return bool{*Assert(node.shutdown_signal)};
}

void CreateNodeInterfaces(NodeContext& node)
{
    node.chain = interfaces::MakeChain(node);
    // The node's own mining interface must not wait for the chainstate: it is made before loading.
    node.mining = interfaces::MakeMining(node, /*wait_loaded=*/false);
}

namespace {

/** How long the shutdown waits for each -shutdownnotify command. */
constexpr std::chrono::seconds SHUTDOWN_NOTIFY_TIMEOUT{30};
/** The free space the blocks directory must keep beyond HasDiskSpace's own reserve. */
constexpr uint64_t DISK_SPACE_CHECK_BYTES{50 << 20};
/** Log bytes allowed per source location and window. */
constexpr uint64_t LOG_RATE_LIMIT_BYTES{1 << 20};
constexpr std::chrono::seconds LOG_RATE_LIMIT_WINDOW{3600};

/**
 * Runs the -blocknotify commands one at a time on its own thread, in tip
 * order. A tip that arrives while a command still runs replaces any tip
 * waiting behind it, so a fast chain does not pile up shells: the command
 * always sees the newest tip when it runs. The state is shared with the
 * thread, which is detached: a hung command cannot hold up shutdown.
 */
class BlockNotifyWorker
{
public:
    explicit BlockNotifyWorker(std::string command) : m_state{std::make_shared<State>()}, m_command{std::move(command)}
    {
        std::thread{[state = m_state] { util::TraceThread("blocknotify", [&state] { Run(*state); }); }}.detach();
    }
    ~BlockNotifyWorker()
    {
        {
            std::lock_guard lock{m_state->mutex};
            m_state->stop = true;
        }
        m_state->cv.notify_one();
    }
    BlockNotifyWorker(const BlockNotifyWorker&) = delete;
    BlockNotifyWorker& operator=(const BlockNotifyWorker&) = delete;

    void Notify(const uint256& tip)
    {
        {
            std::lock_guard lock{m_state->mutex};
            std::string command{m_command};
            ReplaceAllText(command, "%s", tip.GetHex());
            m_state->pending = std::move(command);
        }
        m_state->cv.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<std::string> pending;
        bool stop{false};
    };
    static void Run(State& state)
    {
        std::unique_lock lock{state.mutex};
        while (true) {
            state.cv.wait(lock, [&] { return state.stop || state.pending; });
            if (state.stop) return;
            const std::string command{std::move(*state.pending)};
            state.pending.reset();
            lock.unlock();
            runCommand(command);
            lock.lock();
        }
    }
    const std::shared_ptr<State> m_state;
    const std::string m_command;
};

std::unique_ptr<BlockNotifyWorker> g_block_notify;
qtasignals::connection g_block_notify_slot;
qtasignals::connection g_rpc_warmup_slot;

/** The -maxuploadtarget budget kept from step 1 for the connection manager. */
uint64_t g_max_upload_target{0};

bool AppInitServers(NodeContext& node)
{
    Assert(node.args);
    if (!InitHTTPServer()) return false;
    StartRPC();
    node.rpc_interruption_point = RPCInterruptionCheck;
    if (!StartHTTPRPC(&node)) return false;
    StartHTTPServer();
    return true;
}

void RegisterNodeRPCCommandGroups(CRPCTable& table)
{
    RegisterBlockchainCommands(table);
    RegisterFeeRPCCommands(table);
    RegisterMempoolRPCCommands(table);
    RegisterMiningRPCCommands(table);
    RegisterNodeRpcMethods(table);
    RegisterNetworkRpcMethods(table);
    RegisterOutputScriptRpcMethods(table);
    RegisterRawTransactionRPCCommands(table);
    RegisterMessageSigningRpcMethods(table);
    RegisterSignerRPCCommands(table);
    RegisterTxOutProofRpcMethods(table);
}

void WakeTipWaiters(node::KernelNotifications& notifications)
{
    {
        LOCK(notifications.m_tip_block_mutex);
    }
    notifications.m_tip_block_cv.notify_all();
}

void LogCacheSizes(const ArgsManager& args, const node::CacheBudget& sizes)
{
    constexpr double MIB{1024.0 * 1024.0};
    LogInfo("Cache configuration:");
    LogInfo("* Using %.1f MiB for block index database", sizes.block_index_db / MIB);
    if (args.GetBoolOption("-txindex", DEFAULT_TXINDEX)) {
        LogInfo("* Using %.1f MiB for transaction index database", sizes.tx_index / MIB);
    }
    if (args.GetBoolOption("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
        LogInfo("* Using %.1f MiB for transaction output spender index database", sizes.tx_spender_index / MIB);
    }
    for (const BlockFilterType type : g_active_filter_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database", sizes.filter_index / MIB, BlockFilterTypeToName(type));
    }
    LogInfo("* Using %.1f MiB for chain state database", sizes.coins_db / MIB);
}

node::ChainstateLoadResult InitAndLoadChainstate(NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const node::CacheBudget& cache_sizes, const ArgsManager& args)
{
    using node::ChainstateLoadStatus;
    {
        LOCK(node.notifications->m_tip_block_mutex);
        node.notifications->m_chainstate_loaded = false;
        node.notifications->m_tip_block.reset();
    }
    node.notifications->m_tip_block_cv.notify_all();
    node.mempool.reset();
    node.chainman.reset();

    const CChainParams& chainparams{CurrentChainParams()};
    kernel::MemPoolOptions mempool_opts{.check_interval = chainparams.DefaultConsistencyChecks() ? 1 : 0,
                                        .signals = node.validation_signals.get()};
    Assert(node::ApplyArgsManOptions(args, chainparams, mempool_opts));
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.empty()) return {ChainstateLoadStatus::LOAD_FAILED_FATAL, mempool_error};

    node.mining_args = *Assert(node::BlockOptionsFromArgs(args));
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)",
            cache_sizes.coins_cache / (1024.0 * 1024.0), mempool_opts.size_limit_bytes / (1024.0 * 1024.0));

    ChainstateManager::Options chainman_opts{
        .chain_params = chainparams,
        .data_directory = args.GetNetDataDir(),
        .kernel_notifications = *node.notifications,
        .signals = node.validation_signals.get(),
    };
    Assert(node::ApplyArgsManOptions(args, chainman_opts));
    node::BlockManager::Options blockman_opts{
        .chainparams = chainparams,
        .blocks_dir = args.GetBlocksDirPath(),
        .notifications = *node.notifications,
        .block_tree_db_params = DBParams{.path = args.GetNetDataDir() / "blocks" / "index",
                                         .cache_size_bytes = cache_sizes.block_index_db,
                                         .wipe_existing = do_reindex},
    };
    Assert(node::ApplyArgsManOptions(args, blockman_opts));

    Assert(!node.chainman);
    try {
        node.chainman = std::make_unique<ChainstateManager>(*Assert(node.shutdown_signal), std::move(chainman_opts),
                                                            std::move(blockman_opts));
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        return {ChainstateLoadStatus::LOAD_FAILED, _("Error opening block database")};
    } catch (const std::exception& e) {
        return {ChainstateLoadStatus::LOAD_FAILED_FATAL,
                Untranslated(strprintf("Failed to initialize ChainstateManager: %s", e.what()))};
    }
    ChainstateManager& chainman{*node.chainman};
    if (chainman.m_interrupt) return {ChainstateLoadStatus::LOAD_INTERRUPTED, {}};

    node::ChainstateLoadOptions options{
        .mempool = Assert(node.mempool.get()),
        .wipe_chainstate_db = do_reindex || do_reindex_chainstate,
        .prune = chainman.m_blockman.IsPruneMode(),
        .check_blocks = args.GetIntOption<int64_t>("-checkblocks", DEFAULT_CHECKBLOCKS),
        .check_level = args.GetIntOption<int64_t>("-checklevel", DEFAULT_CHECKLEVEL),
        .coins_error_cb = [] {
            g_ui_signals.ThreadSafeMessageBox(_("Error reading from database, shutting down."), NodeUiSignals::MSG_ERROR);
        },
    };
    const auto run_caught{[](const auto& step) -> node::ChainstateLoadResult {
        try {
            return step();
        } catch (const std::exception& e) {
            LogError("%s\n", e.what());
            return {ChainstateLoadStatus::LOAD_FAILED, _("Error loading databases")};
        }
    }};
    g_ui_signals.InitMessage(_("Loading block index…").translated);
    auto result{run_caught([&] { return node::LoadChainstate(chainman, cache_sizes, options); })};
    if (std::get<0>(result) != ChainstateLoadStatus::LOAD_OK) return result;

    g_ui_signals.InitMessage(_("Verifying blocks…").translated);
    if (WITH_LOCK(::cs_main, return chainman.m_blockman.m_have_pruned) && options.check_blocks > MIN_BLOCKS_TO_KEEP) {
        LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n", MIN_BLOCKS_TO_KEEP);
    }
    result = run_caught([&] { return node::VerifyLoadedChainstate(chainman, options); });
    if (std::get<0>(result) == ChainstateLoadStatus::LOAD_OK) {
        LogInfo("Block index and chainstate loaded");
        {
            LOCK(node.notifications->m_tip_block_mutex);
            node.notifications->m_chainstate_loaded = true;
        }
        node.notifications->m_tip_block_cv.notify_all();
    }
    return result;
}

/** The "initload" thread: block import, then the wake-up of the tip wait. */
void BackgroundInit(NodeContext& node, const std::vector<fs::path>& import_paths)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    node::ImportBlocks(chainman, import_paths);
    WakeTipWaiters(*node.notifications);
    WITH_LOCK(::cs_main, chainman.UpdateIBDStatus());
    if (node.args->GetBoolOption("-stopafterblockimport", DEFAULT_STOPAFTERBLOCKIMPORT)) {
        LogInfo("Stopping after block import");
        if (!Assert(node.shutdown_request)()) {
            LogError("Failed to send shutdown signal after finishing block import\n");
        }
        return;
    }
    if (!StartIndexBackgroundSync(node)) {
        chainman.GetNotifications().fatalError(_("Failed to start indexes, shutting down…"));
        return;
    }

    Chainstate& chainstate{chainman.CurrentChainstate()};
    if (CTxMemPool* const mempool{WITH_LOCK(::cs_main, return chainstate.m_mempool)}) {
        const fs::path path{node::PersistMempoolEnabled(*node.args) ? node::MempoolFilePath(*node.args) : fs::path{}};
        const bool loaded{node::LoadMempool(*mempool, path, chainstate, {})};
        if (node.fee_estimator_man && !loaded && !chainman.m_interrupt) node.fee_estimator_man->MempoolLoadFailed();
        mempool->SetLoaded(!chainman.m_interrupt);
    }
}

} // namespace

bool AppInitMain(NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    const ArgsManager& args{*Assert(node.args)};
    const CChainParams& chainparams{CurrentChainParams()};

    const std::string upload_target_text{args.GetStringOption("-maxuploadtarget", DEFAULT_MAX_UPLOAD_TARGET)};
    const auto upload_target{ParseByteQuantity(upload_target_text, 1024 * 1024)};
    if (!upload_target) {
        return ReportInitError(tinyformat::FormatTranslated("Unable to parse -maxuploadtarget: '%s'",
                                         args.GetOptionalString("-maxuploadtarget").value_or("")));
    }
    g_max_upload_target = *upload_target;

    if (!WritePidFile(args)) return false;
    if (!init::StartLogging(args)) return false;
    LogInfo("Using at most %i automatic connections (%i file descriptors available)", g_max_automatic_connections,
            g_available_fds);

    if (const auto datadir{args.GetOptionalString("-datadir")}; datadir && !PathFromUtf8String(*datadir).is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current working "
                   "directory '%s'. This is fragile, because if quenta is started in the future from a different "
                   "location, it will be unable to locate the current data files. There could also be data loss if "
                   "quenta is started while in a temporary directory.",
                   *datadir, PathToString(fs::current_path()));
    }

    Assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    node.scheduler->m_service_thread = std::thread{[&scheduler = *node.scheduler] {
        util::TraceThread("scheduler", [&scheduler] { scheduler.serviceQueue(); });
    }};
    node.scheduler->ScheduleEvery(RandMixPeriodic, std::chrono::minutes{1});
    node.scheduler->ScheduleEvery(
        [&args, &node] {
            if (HasDiskSpace(args.GetBlocksDirPath(), DISK_SPACE_CHECK_BYTES)) return;
            LogError("Shutting down due to lack of disk space!\n");
            if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after disk space check\n");
        },
        std::chrono::minutes{5});

    if (args.GetBoolOption("-logratelimit", true)) {
        GlobalLogger().SetRateLimiter(BCLog::LogRateLimiter::Create(
            [&scheduler = *node.scheduler](std::function<void()> task, std::chrono::milliseconds period) {
                scheduler.ScheduleEvery(std::move(task), period);
            },
            LOG_RATE_LIMIT_BYTES, LOG_RATE_LIMIT_WINDOW));
    } else {
        LogInfo("Log rate limiting disabled");
    }

    Assert(!node.validation_signals);
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

    Assert(!node.notifications);
    Assert(node.shutdown_request);
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status,
                                                                    *Assert(node.warnings));
    if (auto result{node::ApplyNotificationArgs(args, *node.notifications)}; !result) {
        return ReportInitError(util::ErrorString(result));
    }

    g_wallet_init_interface.Construct(node);
    g_ui_signals.InitWallet();

    RegisterNodeRPCCommandGroups(g_rpc_table);

    if (!ValidateHostPortOptions(args)) return false;

    if (args.GetBoolOption("-server", DEFAULT_RPC_SERVER)) {
        g_rpc_warmup_slot = g_ui_signals.InitMessage.connect(UpdateRPCWarmupStatus);
        if (!AppInitServers(node)) {
            return ReportInitError(_("Unable to start HTTP server. See debug log for details."));
        }
    }

    // Network set-up.
    PeerManager::Options peerman_opts;
    ApplyPeerManagerArgs(args, peerman_opts);
    auto user_agent{node::UserAgentFromArgs(args)};
    if (!user_agent) return ReportInitError(util::ErrorString(user_agent));
    node::g_user_agent = std::move(*user_agent);
    Assert(!node.netgroupman);
    if (args.IsOptionSet("-asmap") && !args.IsOptionNegated("-asmap")) {
        std::span<const std::byte> asmap;
        std::vector<std::byte> loaded_asmap;
        if (!TextAsBool(args.GetStringOption("-asmap", ""))) {
            fs::path path{args.GetPathOption("-asmap")};
            if (!path.is_absolute()) path = args.GetNetDataDir() / path;
            if (!fs::exists(path)) {
                return ReportInitError(tinyformat::FormatTranslated("Could not find asmap file %s", QuotedPath(path)));
            }
            loaded_asmap = DecodeAsmap(path);
            if (loaded_asmap.empty()) {
                return ReportInitError(tinyformat::FormatTranslated("Could not parse asmap file %s", QuotedPath(path)));
            }
            // The manager takes the bytes over; moving a vector keeps its buffer, so the view stays valid.
            asmap = loaded_asmap;
        } else {
            // This program carries no AS map of its own, and an empty map never passes the check.
            return ReportInitError(_("Could not read embedded asmap data"));
        }
        node.netgroupman = std::make_unique<const NetGroupManager>(asmap, std::move(loaded_asmap));
        const uint256 version{node.netgroupman->GetAsmapVersion()};
        LogInfo("Using asmap version %s for IP bucketing", HexStr(std::span{version.begin(), version.end()}));
    } else {
        node.netgroupman = std::make_unique<const NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        LogInfo("Using /16 prefix for IP bucketing");
    }
    Assert(!node.addrman);
    g_ui_signals.InitMessage(_("Loading P2P addresses…").translated);
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return ReportInitError(util::ErrorString(addrman));
    node.addrman = std::move(*addrman);
    Assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.GetNetDataDir() / "banlist", &g_ui_signals,
                                           args.GetIntOption<int64_t>("-bantime", DEFAULT_MISBEHAVING_BANTIME));
    Assert(!node.connman);
    FastRandomContext connman_seeds;
    node.connman = std::make_unique<CConnman>(connman_seeds.Next64(), connman_seeds.Next64(), *node.addrman, *node.netgroupman, chainparams,
                                              args.GetBoolOption("-networkactive", true));

    node::WarnOversizedDbCache(args);
    const node::CacheBudget cache_sizes{node::ComputeCacheSizes(args, g_active_filter_types.size())};
    LogCacheSizes(args, cache_sizes);
    Assert(!node.mempool);
    Assert(!node.chainman);
    bool do_reindex{args.GetBoolOption("-reindex", false)};
    const bool do_reindex_chainstate{args.GetBoolOption("-reindex-chainstate", false)};
    auto [status, error]{InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes, args)};
    if (status == node::ChainstateLoadStatus::LOAD_FAILED && !do_reindex && !ShutdownRequested(node)) {
        const bool rebuild{args.GetStringOption("-test", "") == "reindex_after_failure_noninteractive_yes" ||
                           g_ui_signals.ThreadSafeQuestion(
                               error + Untranslated(".\n\n") + _("Do you want to rebuild the databases now?"),
                               error.original + ".\nPlease restart with -reindex or -reindex-chainstate to recover.",
                               NodeUiSignals::MSG_ERROR | 0x40000)};
        if (!rebuild) return false;
        do_reindex = true;
        if (!Assert(node.shutdown_signal)->reset()) LogError("Internal error: failed to reset shutdown signal.\n");
        std::tie(status, error) = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes, args);
    }
    if (status != node::ChainstateLoadStatus::LOAD_OK && status != node::ChainstateLoadStatus::LOAD_INTERRUPTED) {
        return ReportInitError(error);
    }
    if (ShutdownRequested(node)) {
        LogInfo("Shutdown requested. Exiting.");
        return true;
    }
    ChainstateManager& chainman{*Assert(node.chainman)};

    if (!peerman_opts.blocks_only) {
        if (args.GetBoolOption("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES) &&
            chainparams.GetChainType() != ChainType::CHAIN_REGTEST) {
            return ReportInitError(tinyformat::FormatTranslated("acceptstalefeeestimates is not supported on %s chain.",
                                                                args.GetChainName()));
        }
        MaybeMigrateLegacyFeeEstimates(args);
        Assert(node.mempool);
        Assert(!node.fee_estimator_man);
        const fs::path fees_dir{args.GetNetDataDir() / "fees"};
        node.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
            fees_dir / "block_policy_estimates.dat",
            args.GetBoolOption("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES),
            fees_dir / "mempool_policy_estimator.dat", node.mempool.get(), &chainman);
        node.scheduler->ScheduleEvery([&estimators = *node.fee_estimator_man] { estimators.FlushEstimates(); },
                                      std::chrono::hours{1});
        node.validation_signals->RegisterValidationInterface(node.fee_estimator_man.get());
    }

    Assert(node.notifications);
    Assert(!node.peerman);
    node.peerman = PeerManager::Make(*node.connman, *node.addrman, node.banman.get(), chainman, *node.mempool,
                                     *node.warnings, peerman_opts);
    node.validation_signals->RegisterValidationInterface(node.peerman.get());

    if (!chainman.m_blockman.IsPruneMode()) {
        LOCK(::cs_main);
        if (chainman.HistoricalChainstate()) {
            LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes");
        } else {
            LogInfo("Setting NODE_NETWORK in non-prune mode");
            g_offered_services = NodeServiceFlags(g_offered_services | NODE_NETWORK);
        }
    } else if (chainman.m_blockman.m_blockfiles_indexed) {
        LOCK(::cs_main);
        for (const auto& chainstate : chainman.m_chainstates) {
            g_ui_signals.InitMessage(_("Pruning blockstore…").translated);
            chainstate->PruneAndFlush();
        }
    }

    if (!InitIndexes(node, args, cache_sizes, do_reindex)) return false;

    for (const fs::path& dir : {args.GetNetDataDir(), args.GetBlocksDirPath()}) {
        if (!HasDiskSpace(dir)) {
            return ReportInitError(tinyformat::FormatTranslated("Error: Disk space is low for %s", QuotedPath(dir)));
        }
    }
    if (!do_reindex && !do_reindex_chainstate &&
        WITH_LOCK(::cs_main, return chainman.CurrentChainstate().m_chain.Height()) <= 1) {
        uint64_t expected{chainparams.AssumedBlockchainSize() * 1024 * 1024 * 1024};
        if (chainman.m_blockman.IsPruneMode()) expected = std::min(expected, chainman.m_blockman.GetPruneTarget());
        if (!HasDiskSpace(args.GetBlocksDirPath(), expected)) {
            ReportInitWarning(tinyformat::FormatTranslated("Disk space for %s may not accommodate the block files. Approximately %u GB "
                                                           "of data will be stored in this directory.",
                                        QuotedPath(args.GetBlocksDirPath()), chainparams.AssumedBlockchainSize()));
        }
    }

    if (const std::string command{args.GetStringOption("-blocknotify", "")}; !command.empty()) {
        g_block_notify = std::make_unique<BlockNotifyWorker>(command);
        g_block_notify_slot = g_ui_signals.NotifyBlockTip.connect(
            [](SynchronizationState state, const CBlockIndex& tip, double) {
                if (state == SynchronizationState::SYNC_COMPLETE) g_block_notify->Notify(tip.GetBlockHash());
            });
    }

    std::vector<fs::path> import_paths;
    for (const std::string& path : args.GetOptionValues("-loadblock")) import_paths.push_back(PathFromUtf8String(path));
    Assert(!node.background_init_thread.joinable());
    node.background_init_thread = std::thread{[&node, import_paths] {
        util::TraceThread("initload", [&node, &import_paths] { BackgroundInit(node, import_paths); });
    }};

    {
        WAIT_LOCK(node.notifications->m_tip_block_mutex, lock);
        // A shutdown raised by a signal does not notify this condition, so look again now and then.
        while (!node.notifications->TipBlock() && !ShutdownRequested(node)) {
            node.notifications->m_tip_block_cv.wait_for(lock, std::chrono::milliseconds{100});
        }
    }
    if (ShutdownRequested(node)) return true;
    int32_t best_height;
    int64_t best_time;
    {
        LOCK(::cs_main);
        const CBlockIndex& tip{*Assert(chainman.ActiveTip())};
        LogInfo("block tree size = %u", chainman.m_blockman.m_block_index.size());
        best_height = tip.nHeight;
        best_time = int64_t{tip.nTime};
        if (tip_info) {
            tip_info->block_height = best_height;
            tip_info->block_time = best_time;
            tip_info->verification_progress = chainman.GuessVerificationProgress(&tip);
            if (const CBlockIndex* header{chainman.m_best_header}) {
                tip_info->header_height = header->nHeight;
                tip_info->header_time = int64_t{header->nTime};
            }
        }
    }
    LogInfo("nBestHeight = %d", best_height);
    node.peerman->SetTipInfo(best_height, std::chrono::seconds{best_time});

    StartPortMapping(args.GetBoolOption("-natpmp", DEFAULT_NATPMP));
    CConnman::Options connman_opts{
        .local_services = g_offered_services,
        .client_interface = &g_ui_signals,
        .banman = node.banman.get(),
        .max_upload_target = g_max_upload_target,
    };
    if (!ConnmanOptionsFromArgs(args, chainparams, connman_opts)) return false;
    connman_opts.msgproc = node.peerman.get();

    // The node's own addresses: those the operator gives, then, when the node
    // listens on every address, those of the machine's interfaces.
    g_listen = args.GetBoolOption("-listen", DEFAULT_LISTEN);
    g_discover = args.GetBoolOption("-discover", true);
    for (const std::string& external : args.GetOptionValues("-externalip")) {
        const std::optional<CService> endpoint{LookupService(external, GetListenPort(), g_dns_allowed)};
        if (!endpoint || !endpoint->IsValid()) return ReportInitError(ResolveErrorMessage("externalip", external));
        AddLocal(*endpoint, SCORE_MANUAL, /*even_if_unreachable=*/true);
    }
    if (connman_opts.bind_on_any || std::ranges::any_of(connman_opts.binds, &CNetAddr::IsBindAny) ||
        std::ranges::any_of(connman_opts.white_binds, [](const WhitebindEntry& entry) { return entry.m_bind_addr.IsBindAny(); })) {
        Discover();
    }
    if (!node.connman->Start(*node.scheduler, connman_opts)) return false;

    FinishRPCWarmup();
    g_ui_signals.InitMessage(_("Done loading").translated);
    node.scheduler->ScheduleEvery([&banman = *node.banman] { banman.DumpBanlist(); }, std::chrono::minutes{15});
    node.peerman->StartScheduledTasks(*node.scheduler);
    if (const std::string command{args.GetStringOption("-startupnotify", "")}; !command.empty()) {
        std::thread{[command] { runCommand(command); }}.detach();
    }
    return true;
}

void Interrupt(NodeContext& node)
{
    // Each command gets its own thread; a hung one delays the exit by the bound only.
    const auto deadline{std::chrono::steady_clock::now() + SHUTDOWN_NOTIFY_TIMEOUT};
    std::vector<std::future<void>> commands;
    for (const std::string& command : Assert(node.args)->GetOptionValues("-shutdownnotify")) {
        std::packaged_task<void()> task{[command] { runCommand(command); }};
        commands.push_back(task.get_future());
        std::thread{std::move(task)}.detach();
    }
    for (auto& command : commands) {
        if (command.wait_until(deadline) != std::future_status::ready) {
            LogWarning("A -shutdownnotify command did not finish within %d seconds", SHUTDOWN_NOTIFY_TIMEOUT.count());
        }
    }

    if (node.notifications) WakeTipWaiters(*node.notifications);
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    InterruptPortMapping();
    if (node.connman) node.connman->InterruptThreads();
    InterruptIndexes(node);
}

void Shutdown(NodeContext& node)
{
    static Mutex g_shutdown_mutex;
    TRY_LOCK(g_shutdown_mutex, lock_shutdown);
    if (!lock_shutdown) return;
    LogInfo("Shutdown in progress...");
    const ArgsManager& args{*Assert(node.args)};
    SetThreadName("shutoff");
    if (node.mempool) node.mempool->AddTransactionsUpdated(1);

    StopHTTPRPC();
    StopRPC();
    StopHTTPServer();
    g_rpc_warmup_slot.disconnect();

    if (node.peerman && node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.peerman.get());
    StopPortMapping();
    if (node.connman) {
        node.connman->JoinThreads();
        node.connman->StopNodes();
    }
    if (node.background_init_thread.joinable()) node.background_init_thread.join();
    if (node.scheduler) node.scheduler->stop();
    g_block_notify_slot.disconnect();
    g_block_notify.reset();

    node.peerman.reset();
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();

    if (node.mempool && node.mempool->IsLoaded() && node::PersistMempoolEnabled(args)) {
        static_cast<void>(node::DumpMempool(*node.mempool, node::MempoolFilePath(args)));
    }

    const auto flush_chainstates{[&node](bool reset_views) {
        if (!node.chainman) return;
        LOCK(::cs_main);
        for (const auto& chainstate : node.chainman->m_chainstates) {
            if (!chainstate->CanFlushToDisk()) continue;
            chainstate->ForceFlushStateToDisk();
            if (reset_views) chainstate->m_coins_views.reset();
        }
    }};
    flush_chainstates(/*reset_views=*/false);
    if (node.validation_signals) node.validation_signals->FlushBackgroundCallbacks();
    if (node.fee_estimator_man) {
        node.fee_estimator_man->FlushAll();
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.fee_estimator_man.get());
    }
    StopAndDestroyIndexes(node);
    flush_chainstates(/*reset_views=*/true);

    node.chain_clients.clear();
    if (node.validation_signals) node.validation_signals->UnregisterAllValidationInterfaces();
    node.fee_estimator_man.reset();
    node.mempool.reset();
    node.chainman.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.ecc_context.reset();
    node.kernel.reset();

    RemovePidFile(args);
    LogInfo("Shutdown done");
}
