// The chain as its clients see it: the wallets, and the indexes that follow
// the chain through an object of their own. A client asks for blocks and their
// metadata, coins, mempool facts, fee rates and relay policy, node state and
// settings; it submits transactions, subscribes to chain events and places
// RPC commands into the node's table.
//
// Every request goes to the node component that owns the answer, with the
// locks that component needs. The chainstate manager, the argument manager and
// the validation signals exist while chain clients run (their absence is a
// broken start-up and ends the process); the mempool and the fee estimators
// are optional and every operation has a defined answer without them.
//
// Thread-safety: any thread may call any operation; the object holds no state
// and no lock of its own. Block look-ups hold cs_main while they read the
// block tree and read block data from disk without it. Notifications arrive
// on the node's notification thread, one at a time; a client locks its own
// state. The waits for notifications must not be called from that thread.
#ifndef QUENTA_INTERFACES_CHAIN_H
#define QUENTA_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <consensus/amount.h>
#include <gcsfilter.h>
#include <kernel/chainstate_role.h>
#include <kernel/mempool_removal_reason.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <policy/fees/fee_rate_estimation.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/expected.h>
#include <util/result.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CRPCCommand;
class Coin;
class UniValue;
struct bilingual_str;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Handler;
struct BlockInfo;

/**
 * What a block look-up is to write, and where. Each setter records one
 * destination and returns the record, so requests chain; the look-up writes
 * only what was asked for. `found` tells whether the look-up found the block.
 */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    /** The greatest header time of the block and all its ancestors. */
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    FoundBlock& inActiveChain(bool& in_active_chain) { m_in_active_chain = &in_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    /** Filled from the active chain's next block; stays not found off the active chain and at the tip. */
    FoundBlock& nextBlock(const FoundBlock& next_block) { m_next_block = &next_block; return *this; }
    /** The whole block, read from disk; a block that cannot be read is written as a null block. */
    FoundBlock& data(CBlock& data) { m_data = &data; return *this; }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_in_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    const FoundBlock* m_next_block{nullptr};
    CBlock* m_data{nullptr};
    /** Set by a look-up that found the block. */
    mutable bool found{false};
};

/** Whether a settings update is to be written to the settings file. */
enum class SettingsAction {
    WRITE,
    SKIP_WRITE,
};

/**
 * Changes one read-write setting in place: it receives the current value (null
 * when absent; making it null removes the setting) and returns whether the
 * change is to be written, or none to cancel the write request.
 */
using SettingsUpdate = std::function<std::optional<SettingsAction>(UniValue&)>;

/** The node's chain, for clients that follow it. */
class Chain
{
public:
    virtual ~Chain() = default;

    // Chain queries. The active chain's heights run from 0 (genesis) to the tip's.

    /** The active chain's height; none while it holds no block. */
    virtual std::optional<int> getHeight() = 0;
    /** The hash of the active chain's block at `height`, which must lie in the active chain. */
    virtual uint256 getBlockHash(int height) = 0;
    /** Whether the active chain's block at `height` exists and its data is stored. */
    virtual bool haveBlockOnDisk(int height) = 0;
    /** The height of the last block of the current chainstate's chain that the locator names; none when it names none. */
    virtual std::optional<int> findLocatorFork(const CBlockLocator& locator) = 0;
    /** Whether a block-filter index of `filter_type` runs. */
    virtual bool hasBlockFilterIndex(BlockFilterType filter_type) = 0;
    /** Whether the filter of block `block_hash` matches any of `filter_set`; none when the block or its filter is not known. */
    virtual std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                                      const GolombCodedSetFilter::ElementSet& filter_set) = 0;
    /** Fills `block` from the block `hash`; false for an unknown hash. */
    virtual bool findBlock(const uint256& hash, const FoundBlock& block = {}) = 0;
    /** Fills `block` from the first active-chain block whose greatest time is at least `min_time` and height at least `min_height`. */
    virtual bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block = {}) = 0;
    /** Fills `ancestor_out` from the ancestor of `block_hash` at `ancestor_height`; false when there is none. */
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out = {}) = 0;
    /**
     * Fills `ancestor_out` from `ancestor_hash` unless both are known and it is not an ancestor of
     * `block_hash`; an unknown `block_hash` does not stop a known ancestor from being filled.
     */
    virtual bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash,
                                    const FoundBlock& ancestor_out = {}) = 0;
    /** Fills the three requests (always all three) from the last common ancestor and the two blocks; true when all three were found. */
    virtual bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out = {},
                                    const FoundBlock& block1_out = {}, const FoundBlock& block2_out = {}) = 0;
    /** Sets each entry to its coin in the mempool or the unspent set, or to a spent coin. */
    virtual void findCoins(std::map<COutPoint, Coin>& coins) = 0;
    /** The estimated verified fraction of the chain at the block `block_hash`; 0 when unknown. */
    virtual double guessVerificationProgress(const uint256& block_hash) = 0;
    /**
     * Whether the data of the block `block_hash` and of its ancestors down to `min_height` is
     * stored; with `max_height`, the check starts at the ancestor at that height.
     */
    virtual bool hasBlocks(const uint256& block_hash, int min_height = 0, std::optional<int> max_height = {}) = 0;

    // Mempool, fees and relay policy.

    virtual RBFTransactionState isRBFOptIn(const CTransaction& tx) = 0;
    virtual bool isInMempool(const Txid& txid) = 0;
    virtual bool hasDescendantsInMempool(const Txid& txid) = 0;
    /** Submits and relays `tx`; true on success, else `err_string` says why. */
    virtual bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee,
                                      node::TxBroadcastMethod broadcast_method, std::string& err_string) = 0;
    /** The mempool counts of `txid` (0 and 0 when it is not there) and, when asked, its ancestors' size and fees. */
    virtual void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& descendants,
                                        size_t* ancestorsize = nullptr, CAmount* ancestorfees = nullptr) = 0;
    /** What each outpoint's unconfirmed ancestors need to reach `target_feerate`, one entry per distinct outpoint. */
    virtual std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                                     const CFeeRate& target_feerate) = 0;
    /** What the outpoints' unconfirmed ancestors together need to reach `target_feerate`; none when it cannot be computed. */
    virtual std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) = 0;
    /** The ancestor- and descendant-count limits ("-limitancestorcount", "-limitdescendantcount"). */
    virtual void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) = 0;
    /** Whether `tx` would stay within the mempool's cluster limits. */
    virtual util::Result<void> checkChainLimits(const CTransactionRef& tx) = 0;
    virtual util::Expected<FeeRateEstimation, FeeRateEstimationError> estimateSmartFee(int num_blocks, bool conservative) = 0;
    /** The greatest confirmation target the estimators answer; 0 without estimators. */
    virtual unsigned int estimateMaxBlocks() = 0;
    virtual CFeeRate mempoolMinFee() = 0;
    virtual CFeeRate relayMinFee() = 0;
    virtual CFeeRate relayIncrementalFee() = 0;
    virtual CFeeRate relayDustFee() = 0;

    // Node state and user interface.

    /** Whether block files were ever pruned. */
    virtual bool havePruned() = 0;
    /** Whether the node is loaded and past initial block download. */
    virtual bool isReadyToBroadcast() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual bool shutdownRequested() = 0;
    virtual void initMessage(const std::string& message) = 0;
    virtual void initWarning(const bilingual_str& message) = 0;
    virtual void initError(const bilingual_str& message) = 0;
    virtual void showProgress(const std::string& title, int progress, bool resume_possible) = 0;

    /** The chain events a client receives; every operation does nothing unless overridden. */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& /*tx*/) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/) {}
        virtual void blockConnected(const kernel::ChainstateRole& /*role*/, const BlockInfo& /*block*/) {}
        virtual void blockDisconnected(const BlockInfo& /*block*/) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(const kernel::ChainstateRole& /*role*/, const CBlockLocator& /*locator*/) {}
    };

    /** Subscribes `notifications` to the chain events until the handler is disconnected or dropped. */
    virtual std::unique_ptr<Handler> handleNotifications(std::shared_ptr<Notifications> notifications) = 0;
    /**
     * Waits until the events raised so far have reached every subscriber, unless `old_tip` is
     * the current tip (the all-zero hash always waits).
     */
    virtual void waitForNotificationsIfTipChanged(const uint256& old_tip) = 0;
    /** Waits until the events raised so far have reached every subscriber. */
    virtual void waitForNotifications() = 0;
    /**
     * Places a copy of `command` into the node's RPC table until the handler is disconnected or
     * dropped; `command` must stay alive and unchanged until then. Only while the RPC server is
     * stopped: NonFatalCheckError "!IsRPCRunning()" otherwise.
     */
    virtual std::unique_ptr<Handler> handleRpc(const CRPCCommand& command) = 0;

    // RPC switches and settings.

    /** Whether "-deprecatedrpc" lists `method`. */
    virtual bool rpcEnableDeprecated(const std::string& method) = 0;
    /** The effective value of a setting over all its sources. */
    virtual UniValue getSetting(const std::string& arg) = 0;
    /** Every value of a setting. */
    virtual std::vector<UniValue> getSettingsList(const std::string& arg) = 0;
    /** The settings-file value of a setting; null when there is none. */
    virtual UniValue getRwSetting(const std::string& name) = 0;
    /**
     * Runs `update_function` on a settings-file value under the settings lock, then writes the
     * file when it asks for that. False when it cancelled, when there is no settings file to
     * write or the write failed; the change in memory stays in each case.
     */
    virtual bool updateRwSetting(const std::string& name, const SettingsUpdate& update_function) = 0;
    /** Replaces a settings-file value (null removes it). */
    virtual bool overwriteRwSetting(const std::string& name, UniValue value, SettingsAction action = SettingsAction::WRITE) = 0;
    /** Removes a settings-file value. */
    virtual bool deleteRwSettings(const std::string& name, SettingsAction action = SettingsAction::WRITE) = 0;

    /** Calls transactionAddedToMempool on `notifications` for every mempool transaction, on this thread. */
    virtual void requestMempoolTransactions(Notifications& notifications) = 0;
    /** Whether the current chainstate was built from a UTXO snapshot. */
    virtual bool hasAssumedValidChain() = 0;

    /** The context the object was made over. */
    virtual node::NodeContext* context() = 0;
};

/** A component that follows the chain (the wallet loader, for one) and that the node starts and stops. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;

    /** Follows the node's mock clock: 0 returns to the system clock. Called on RPC worker threads. */
    virtual void setMockTime(int64_t time) = 0;
    /** Moves the queued tasks of the scheduler the client runs on forward by `delta`. Called on RPC worker threads. */
    virtual void schedulerMockForward(std::chrono::seconds delta) = 0;
};

/** A chain interface over `node`, which must outlive it. */
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

} // namespace interfaces

#endif // QUENTA_INTERFACES_CHAIN_H
