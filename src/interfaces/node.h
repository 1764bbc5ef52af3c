// The node as the graphical interface sees it: start-up and shutdown,
// settings, state queries for display, in-process RPC, transaction broadcast,
// and subscriptions to the node's user-interface events, all over one node
// context.
//
// Components the context may lack (the mempool, the connection and ban
// managers) give neutral answers: 0, false, empty. The chainstate manager, the
// argument manager and the warning registry must exist where an operation
// uses them.
//
// Thread-safety: any thread may call any operation; the object holds no lock
// of its own and starts no thread. Registered callbacks run on the thread
// that emits the event.
#ifndef QUENTA_INTERFACES_NODE_H
#define QUENTA_INTERFACES_NODE_H

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/notifications_interface.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/types.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UniValue;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Handler;
class WalletLoader;

/** The tip that start-up reports to its caller, for the client model. */
struct BlockAndHeaderTipInfo {
    int32_t block_height{0};
    int64_t block_time{0};
    /** Between 0 and 1. */
    double verification_progress{0.0};
    /** Set when a best header is known. */
    std::optional<int32_t> header_height;
    std::optional<int64_t> header_time;
};

/** A block tip as the user interface shows it. */
struct BlockTip {
    int32_t block_height{0};
    int64_t block_time{0};
    uint256 block_hash;
};

/** An external signing device the node found. */
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    virtual std::string getName() = 0;
};

class Node
{
public:
    virtual ~Node() = default;

    // Start-up and shutdown.

    /** Applies the logging options and logs the version. */
    virtual void initLogging() = 0;
    /** Soft-sets the options that follow from others. */
    virtual void initParameterInteraction() = 0;
    /** The node's warnings joined by "<hr />", untranslated and translated alike. */
    virtual bilingual_str getWarnings() = 0;
    virtual int getExitStatus() = 0;
    /** The enabled debug-log categories. */
    virtual uint64_t getLogCategories() = 0;
    /**
     * Process set-up, option checks, the warning registry, the kernel and signing contexts,
     * sanity checks, directory locks, and the node's chain and mining interfaces. False after
     * a reported failure.
     */
    virtual bool baseInitialize() = 0;
    /** Starts the node (filling `tip_info` when given); false after a reported failure, with exit status 1. */
    virtual bool appInitMain(BlockAndHeaderTipInfo* tip_info = nullptr) = 0;
    /** Stops and frees the node's components. */
    virtual void appShutdown() = 0;
    /** Asks the node to shut down and interrupts its services; the teardown is appShutdown's. */
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;

    // Settings; names without the leading "-".

    /** Whether the command line gives the setting, so that a settings-file value is ignored. */
    virtual bool isSettingIgnored(const std::string& name) = 0;
    /** The value from the settings or configuration file, command line and forced values ignored; null when none. */
    virtual UniValue getPersistentSetting(const std::string& name) = 0;
    /** Stores the settings-file value (null removes it) and writes the file; the write's result. */
    virtual bool updateRwSetting(const std::string& name, const UniValue& value) = 0;
    /** Forces the value for this run (null removes the forced value); nothing is written. */
    virtual void forceSetting(const std::string& name, const UniValue& value) = 0;
    /** Keeps the settings file in its backup copy, then empties it. */
    virtual void resetSettings() = 0;

    // Peers and network.

    virtual void mapPort(bool enable) = 0;
    virtual std::optional<Proxy> getProxy(Network net) = 0;
    virtual bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    virtual bool unban(const CSubNet& ip) = 0;
    virtual bool disconnectByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectById(int64_t id) = 0;
    /** The signers "-signer" finds. */
    virtual std::vector<std::unique_ptr<ExternalSigner>> listExternalSigners() = 0;
    virtual int64_t getTotalBytesRecv() = 0;
    virtual int64_t getTotalBytesSent() = 0;
    virtual void setNetworkActive(bool active) = 0;
    virtual bool getNetworkActive() = 0;

    // Mempool and fees.

    virtual size_t getMempoolSize() = 0;
    virtual size_t getMempoolDynamicUsage() = 0;
    virtual size_t getMempoolMaxUsage() = 0;
    virtual CFeeRate getDustRelayFee() = 0;

    // Chain.

    /** The best header's height and time; false, leaving them alone, when there is none. */
    virtual bool getHeaderTip(int& height, int64_t& block_time) = 0;
    /** The active chain's height; -1 while it is empty. */
    virtual int getNumBlocks() = 0;
    /** The tip's hash, or the genesis block's while the chain is empty. */
    virtual uint256 getBestBlockHash() = 0;
    /** The tip's time, or the genesis block's while the chain is empty. */
    virtual int64_t getLastBlockTime() = 0;
    virtual double getVerificationProgress() = 0;
    virtual bool isInitialBlockDownload() = 0;
    /** Whether blocks are being imported or the block files are not indexed yet. */
    virtual bool isLoadingBlocks() = 0;
    /** The unspent coin of `output`, none when it has none. */
    virtual std::optional<Coin> getUnspentOutput(const COutPoint& output) = 0;

    // RPC, transactions and wallets.

    /**
     * Runs one command through the RPC table for `uri`; its result, or the thrown JSON-RPC error
     * object unchanged (-28 during warm-up, -32601 for an unknown command).
     */
    virtual UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) = 0;
    /** Every command name once, in byte order. */
    virtual std::vector<std::string> listRpcCommands() = 0;
    /** Submits `tx` to the mempool and relays it to all peers. */
    virtual node::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) = 0;
    virtual WalletLoader& walletLoader() = 0;

    // User-interface events: each handler keeps the callback registered until it is dropped or disconnected.

    using InitMessageFn = std::function<void(const std::string& message)>;
    virtual std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) = 0;
    using MessageBoxFn = std::function<void(const bilingual_str& message, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleMessageBox(MessageBoxFn fn) = 0;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleQuestion(QuestionFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using InitWalletFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleInitWallet(InitWalletFn fn) = 0;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) = 0;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    using NotifyAlertChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) = 0;
    using BannedListChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleBannedListChanged(BannedListChangedFn fn) = 0;
    using NotifyBlockTipFn = std::function<void(SynchronizationState, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    /** The tip's hash is always all zeros: a header tip is known by height and time only. */
    using NotifyHeaderTipFn = std::function<void(SynchronizationState, BlockTip tip, bool presync)>;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    /** The context the object works over. */
    virtual node::NodeContext* context() = 0;
    virtual void setContext(node::NodeContext* context) = 0;
};

/** A node interface over `context`, which must outlive it. */
std::unique_ptr<Node> MakeNode(node::NodeContext& context);

} // namespace interfaces

#endif // QUENTA_INTERFACES_NODE_H
