// The node interface over a node context: each operation is a synchronous
// call into the component that owns the answer.

#include <interfaces/node.h>

#include <chain.h>
#include <common/args.h>
#include <common/settings.h>
#include <init.h>
#include <init/logging.h>
#include <init/parameter_interaction.h>
#include <init/parameter_validation.h>
#include <init/process_setup.h>
#include <init/start_guards.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <cstdlib>
#include <utility>

namespace node {
namespace {

/** What a node without a mempool reports as its dust rate: the mempool options' default. */
const CFeeRate NO_MEMPOOL_DUST_FEE{3000, 1000};

class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext& context) : m_context{&context} {}

    void initLogging() override { InitLogging(args()); }
    void initParameterInteraction() override { InitParameterInteraction(args()); }
    bilingual_str getWarnings() override
    {
        const bilingual_str separator{"<hr />", "<hr />"};
        bilingual_str warnings;
        for (const bilingual_str& message : Assert(m_context->warnings)->GetMessages()) {
            if (!warnings.empty()) warnings += separator;
            warnings += message;
        }
        return warnings;
    }
    int getExitStatus() override { return Assert(m_context)->exit_status.load(); }
    uint64_t getLogCategories() override { return GlobalLogger().GetCategoryMask(); }
    bool baseInitialize() override
    {
        NodeContext& node{*Assert(context())};
        if (!SetupProcessBasics(args(), node.exit_status)) return false;
        if (!AppInitParameterInteraction(args())) return false;
        node.warnings = std::make_unique<Warnings>();
        node.kernel = std::make_unique<kernel::Context>();
        node.ecc_context = std::make_unique<EccContextHolder>();
        if (!RunSanityChecks(*node.kernel, args())) return false;
        if (!AcquireDirectoryLocks(args())) return false;
        CreateNodeInterfaces(node);
        return true;
    }
    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        if (AppInitMain(*m_context, tip_info)) return true;
        m_context->exit_status.exchange(EXIT_FAILURE);
        return false;
    }
    void appShutdown() override { Shutdown(*m_context); }
    void startShutdown() override
    {
        NodeContext& node{*Assert(m_context)};
        if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal\n");
        Interrupt(node);
    }
    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    bool isSettingIgnored(const std::string& name) override
    {
        return args().LockSettings([&](const common::SettingsStore& settings) {
            const auto it{settings.command_line.find(name)};
            return it != settings.command_line.end() && !it->second.empty();
        });
    }
    UniValue getPersistentSetting(const std::string& name) override { return args().GetPersistentSetting(name); }
    bool updateRwSetting(const std::string& name, const UniValue& value) override
    {
        args().LockSettings([&](common::SettingsStore& settings) {
            if (value.IsNull()) {
                settings.rw_settings.erase(name);
            } else {
                settings.rw_settings[name] = value;
            }
        });
        return args().WriteSettingsFile();
    }
    void forceSetting(const std::string& name, const UniValue& value) override
    {
        args().LockSettings([&](common::SettingsStore& settings) {
            if (value.IsNull()) {
                settings.forced.erase(name);
            } else {
                settings.forced[name] = value;
            }
        });
    }
    void resetSettings() override
    {
        (void)args().WriteSettingsFile(/*errors=*/nullptr, /*backup=*/true);
        args().LockSettings([](common::SettingsStore& settings) { settings.rw_settings.clear(); });
        (void)args().WriteSettingsFile();
    }

    void mapPort(bool enable) override { StartPortMapping(enable); }

    // The connection and ban managers are stand-ins that hold no peers, bans or traffic: the
    // operations over them give the answers of a node without them.
    std::optional<Proxy> getProxy(Network net) override { return GetNetworkProxy(net); }
    bool ban(const CNetAddr&, int64_t) override { return false; }
    bool unban(const CSubNet&) override { return false; }
    bool disconnectByAddress(const CNetAddr&) override { return false; }
    bool disconnectById(int64_t) override { return false; }
    // No external-signer support is built in: no signer is ever found.
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override { return {}; }
    int64_t getTotalBytesRecv() override { return 0; }
    int64_t getTotalBytesSent() override { return 0; }
    void setNetworkActive(bool) override {}
    bool getNetworkActive() override { return false; }

    size_t getMempoolSize() override { return m_context->mempool ? m_context->mempool->size() : 0; }
    size_t getMempoolDynamicUsage() override { return m_context->mempool ? m_context->mempool->MemoryUsage() : 0; }
    size_t getMempoolMaxUsage() override
    {
        return m_context->mempool ? static_cast<size_t>(m_context->mempool->m_opts.size_limit_bytes) : 0;
    }
    CFeeRate getDustRelayFee() override
    {
        return m_context->mempool ? m_context->mempool->m_opts.dust_relay_fee : NO_MEMPOOL_DUST_FEE;
    }

    bool getHeaderTip(int& height, int64_t& block_time) override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        const CBlockIndex* best_header{manager.m_best_header};
        if (!best_header) return false;
        height = best_header->nHeight;
        block_time = best_header->nTime;
        return true;
    }
    int getNumBlocks() override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        return manager.CurrentChainstate().m_chain.Height();
    }
    uint256 getBestBlockHash() override
    {
        const CBlockIndex* tip{chainman().ActiveTip()};
        return tip ? tip->GetBlockHash() : chainman().GetParams().GenesisBlock().GetHash();
    }
    int64_t getLastBlockTime() override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        const CBlockIndex* tip{manager.ActiveTip()};
        return tip ? tip->nTime : manager.GetParams().GenesisBlock().nTime;
    }
    double getVerificationProgress() override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        return manager.GuessVerificationProgress(manager.ActiveTip());
    }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    bool isLoadingBlocks() override
    {
        const BlockManager& blockman{chainman().m_blockman};
        return blockman.m_importing || !blockman.m_blockfiles_indexed;
    }
    std::optional<Coin> getUnspentOutput(const COutPoint& output) override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        return manager.CurrentChainstate().CoinsTip().GetCoin(output);
    }

    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        request.context = m_context;
        request.method = command;
        request.params = params;
        request.uri = uri;
        return g_rpc_table.executeRequest(request);
    }
    std::vector<std::string> listRpcCommands() override { return g_rpc_table.commandNames(); }
    TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        return SubmitAndRelayTransaction(*m_context, std::move(tx), err_string, max_tx_fee,
                                         TxBroadcastMethod::MEMPOOL_AND_RELAY, /*wait_callback=*/false);
    }
    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }

    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.InitMessage.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.ThreadSafeMessageBox.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.ThreadSafeQuestion.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.ShowProgress.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.InitWallet.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.NotifyNumConnectionsChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.NotifyNetworkActiveChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.NotifyAlertChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.BannedListChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.NotifyBlockTip.connect(
            [fn = std::move(fn)](SynchronizationState sync_state, const CBlockIndex& block, double verification_progress) {
                fn(sync_state, interfaces::BlockTip{block.nHeight, block.nTime, *Assert(block.phashBlock)}, verification_progress);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return interfaces::MakeSignalHandler(g_ui_signals.NotifyHeaderTip.connect(
            [fn = std::move(fn)](SynchronizationState sync_state, int64_t height, int64_t timestamp, bool presync) {
                fn(sync_state, interfaces::BlockTip{static_cast<int32_t>(height), timestamp, uint256{}}, presync);
            }));
    }

    NodeContext* context() override { return m_context; }
    void setContext(NodeContext* context) override { m_context = context; }

private:
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    NodeContext* m_context;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Node> MakeNode(node::NodeContext& context) { return std::make_unique<node::NodeImpl>(context); }

} // namespace interfaces
