// The chain interface over a node context: each request goes to the component
// that owns the answer, with the locks that component needs.

#include <interfaces/chain.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <common/settings.h>
#include <init.h>
#include <index/blockfilterindex.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <node/ui_signals.h>
#include <policy/fees/estimator_man.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/command.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace node {
namespace {

using interfaces::FoundBlock;

/** Relay rates a node without a mempool reports: its options' defaults. */
const CFeeRate NO_MEMPOOL_RELAY_FEE{100, 1000};
const CFeeRate NO_MEMPOOL_DUST_FEE{3000, 1000};
/** The chain limits a node without a mempool reports. */
constexpr unsigned int NO_MEMPOOL_CHAIN_LIMIT{25};

/** A block read from disk after the block tree was read: where to write it and which entry it is. */
struct PendingRead {
    CBlock* dest;
    const CBlockIndex* index;
};

/**
 * Fills `block` from `index` (nothing when null) and returns whether it was found. Block data is
 * only noted in `reads`: the caller reads it once cs_main is released, so that disk reads do not
 * hold up validation.
 */
bool FillBlock(const CBlockIndex* index, const FoundBlock& block, const CChain& active, std::vector<PendingRead>& reads)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if (!index) return false;
    if (block.m_hash) *block.m_hash = *Assert(index->phashBlock);
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->nTime;
    if (block.m_max_time) *block.m_max_time = index->nMaxTime;
    if (block.m_mtp_time) *block.m_mtp_time = index->MedianTimePast();
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = GetLocator(index);
    if (block.m_next_block) {
        const CBlockIndex* next{active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr};
        FillBlock(next, *block.m_next_block, active, reads);
    }
    if (block.m_data) reads.push_back({block.m_data, index});
    block.found = true;
    return true;
}

/** Reads the noted blocks; one that cannot be read becomes a null block. */
void ReadPendingBlocks(const BlockManager& blockman, const std::vector<PendingRead>& reads) LOCKS_EXCLUDED(::cs_main)
{
    for (const auto& [dest, index] : reads) {
        if (!blockman.ReadBlock(*dest, *index)) dest->SetNull();
    }
}

/** Forwards the node's validation events to one chain client. */
class NotificationsProxy : public CValidationInterface
{
public:
    explicit NotificationsProxy(std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)} {}

    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        m_notifications->transactionAddedToMempool(tx.info.tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        m_notifications->blockConnected(role, kernel::MakeBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockDisconnected(kernel::MakeBlockInfo(index, block.get()));
    }
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { m_notifications->updatedBlockTip(); }
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    const std::shared_ptr<interfaces::Chain::Notifications> m_notifications;
};

/** One subscription: the proxy stays registered until disconnect. */
class NotificationsHandlerImpl : public interfaces::Handler
{
public:
    NotificationsHandlerImpl(ValidationSignals& signals, std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications))}
    {
        m_signals.RegisterSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { NotificationsHandlerImpl::disconnect(); }
    NotificationsHandlerImpl(const NotificationsHandlerImpl&) = delete;
    NotificationsHandlerImpl& operator=(const NotificationsHandlerImpl&) = delete;

    void disconnect() override
    {
        if (!m_proxy) return;
        m_signals.UnregisterSharedValidationInterface(m_proxy);
        m_proxy.reset();
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

/**
 * One RPC command a chain client placed into the node's table. The table lists a copy whose
 * actor forwards to the client's command while connected; a dispatcher that copied the entry
 * before disconnect finds the forward cleared and passes the request on.
 */
class RpcHandlerImpl : public interfaces::Handler
{
public:
    explicit RpcHandlerImpl(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        m_command.actor = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            const CRPCCommand* wrapped{m_wrapped_command.load()};
            if (!wrapped) return false;
            try {
                return wrapped->actor(request, result, last_handler);
            } catch (const UniValue& e) {
                // A wallet that is not found here may be another client's: let the next entry of the name try.
                const UniValue& code{e.MemberAt("code")};
                if (!last_handler && code.IsNum() && code.AsDouble() == double{RPC_WALLET_NOT_FOUND}) return false;
                throw;
            }
        };
        g_rpc_table.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandlerImpl() override { RpcHandlerImpl::disconnect(); }
    RpcHandlerImpl(const RpcHandlerImpl&) = delete;
    RpcHandlerImpl& operator=(const RpcHandlerImpl&) = delete;

    void disconnect() override
    {
        if (!m_wrapped_command.exchange(nullptr)) return;
        g_rpc_table.removeCommand(m_command.name, &m_command);
    }

private:
    CRPCCommand m_command;
    std::atomic<const CRPCCommand*> m_wrapped_command;
};

class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    std::optional<int> getHeight() override
    {
        LOCK(::cs_main);
        const int height{chainman().CurrentChainstate().m_chain.Height()};
        if (height < 0) return std::nullopt;
        return height;
    }
    uint256 getBlockHash(int height) override
    {
        LOCK(::cs_main);
        return Assert(chainman().CurrentChainstate().m_chain[height])->GetBlockHash();
    }
    bool haveBlockOnDisk(int height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().CurrentChainstate().m_chain[height]};
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override
    {
        LOCK(::cs_main);
        if (const CBlockIndex* fork{chainman().CurrentChainstate().FindForkInGlobalIndex(locator)}) return fork->nHeight;
        return std::nullopt;
    }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return FindBlockFilterIndex(filter_type) != nullptr; }
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                              const GolombCodedSetFilter::ElementSet& filter_set) override
    {
        const BlockFilterIndex* const index{FindBlockFilterIndex(filter_type)};
        if (index == nullptr) return std::nullopt;
        const CBlockIndex* const block{WITH_LOCK(::cs_main, return chainman().m_blockman.LookupBlockIndex(block_hash))};
        BlockFilter filter;
        if (block == nullptr || !index->ReadFilterForBlock(*block, filter)) return std::nullopt;
        return filter.GetFilter().MatchAny(filter_set);
    }
    bool findBlock(const uint256& hash, const FoundBlock& block) override
    {
        return Find([&](BlockManager& blockman, const CChain&) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            return std::vector<Fill>{{blockman.LookupBlockIndex(hash), &block}};
        });
    }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block) override
    {
        return Find([&](BlockManager&, const CChain& active) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            return std::vector<Fill>{{active.FindFirstAtOrAfterTime(min_time, min_height), &block}};
        });
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out) override
    {
        return Find([&](BlockManager& blockman, const CChain&) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            const CBlockIndex* block{blockman.LookupBlockIndex(block_hash)};
            return std::vector<Fill>{{block ? block->GetAncestor(ancestor_height) : nullptr, &ancestor_out}};
        });
    }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const FoundBlock& ancestor_out) override
    {
        return Find([&](BlockManager& blockman, const CChain&) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            const CBlockIndex* block{blockman.LookupBlockIndex(block_hash)};
            const CBlockIndex* ancestor{blockman.LookupBlockIndex(ancestor_hash)};
            if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
            return std::vector<Fill>{{ancestor, &ancestor_out}};
        });
    }
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                            const FoundBlock& block1_out, const FoundBlock& block2_out) override
    {
        return Find([&](BlockManager& blockman, const CChain&) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            const CBlockIndex* block1{blockman.LookupBlockIndex(block_hash1)};
            const CBlockIndex* block2{blockman.LookupBlockIndex(block_hash2)};
            const CBlockIndex* ancestor{block1 && block2 ? LastCommonAncestor(block1, block2) : nullptr};
            return std::vector<Fill>{{ancestor, &ancestor_out}, {block1, &block1_out}, {block2, &block2_out}};
        });
    }
    void findCoins(std::map<COutPoint, Coin>& coins) override
    {
        FindCoins(chainman(), *Assert(m_node.mempool), coins);
    }
    double guessVerificationProgress(const uint256& block_hash) override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        return manager.GuessVerificationProgress(manager.m_blockman.LookupBlockIndex(block_hash));
    }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        LOCK(::cs_main);
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (!block) return false;
        if (max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        for (; block; block = block->pprev) {
            if (!(block->nStatus & BLOCK_HAVE_DATA)) return false;
            if (block->nHeight <= min_height || !block->pprev) return true;
        }
        return false;
    }

    RBFTransactionState isRBFOptIn(const CTransaction& tx) override
    {
        if (!m_node.mempool) return IsRBFOptInStandalone(tx);
        LOCK(m_node.mempool->cs_mempool);
        return IsRBFOptIn(tx, *m_node.mempool);
    }
    bool isInMempool(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        LOCK(m_node.mempool->cs_mempool);
        return m_node.mempool->exists(txid);
    }
    bool hasDescendantsInMempool(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->HasDescendants(txid);
    }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, TxBroadcastMethod broadcast_method,
                              std::string& err_string) override
    {
        return SubmitAndRelayTransaction(m_node, tx, err_string, max_tx_fee, broadcast_method, /*wait_callback=*/false) ==
               TransactionError::SUCCESS;
    }
    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize,
                                CAmount* ancestorfees) override
    {
        ancestors = descendants = 0;
        if (!m_node.mempool) return;
        m_node.mempool->GetAncestryCounts(txid, ancestors, descendants, ancestorsize, ancestorfees);
    }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            std::map<COutPoint, CAmount> bump_fees;
            for (const COutPoint& outpoint : outpoints) bump_fees.emplace(outpoint, 0);
            return bump_fees;
        }
        return MiniMiner{*m_node.mempool, outpoints}.BumpFeesPerOutpoint(target_feerate);
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                    const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return 0;
        return MiniMiner{*m_node.mempool, outpoints}.TotalBumpFee(target_feerate);
    }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        if (!m_node.mempool) {
            limit_ancestor_count = limit_descendant_count = NO_MEMPOOL_CHAIN_LIMIT;
            return;
        }
        const kernel::MemPoolClusterLimits& limits{m_node.mempool->m_opts.cluster_limits};
        limit_ancestor_count = static_cast<unsigned int>(limits.max_ancestor_count);
        limit_descendant_count = static_cast<unsigned int>(limits.max_descendant_count);
    }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override
    {
        if (!m_node.mempool || m_node.mempool->CheckTransactionLimits(tx)) return {};
        return util::Error{Untranslated("too many unconfirmed transactions in cluster")};
    }
    util::Expected<FeeRateEstimation, FeeRateEstimationError> estimateSmartFee(int num_blocks, bool conservative) override
    {
        if (!m_node.fee_estimator_man) return util::Unexpected{FeeRateEstimationError{}};
        return m_node.fee_estimator_man->GetFeeRateEstimate(num_blocks, conservative);
    }
    unsigned int estimateMaxBlocks() override
    {
        return m_node.fee_estimator_man ? m_node.fee_estimator_man->MaxEstimateTarget() : 0;
    }
    CFeeRate mempoolMinFee() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->GetMinFee(m_node.mempool->m_opts.size_limit_bytes);
    }
    CFeeRate relayMinFee() override
    {
        return m_node.mempool ? m_node.mempool->m_opts.min_relay_tx_fee : NO_MEMPOOL_RELAY_FEE;
    }
    CFeeRate relayIncrementalFee() override
    {
        return m_node.mempool ? m_node.mempool->m_opts.incremental_relay_fee : NO_MEMPOOL_RELAY_FEE;
    }
    CFeeRate relayDustFee() override
    {
        return m_node.mempool ? m_node.mempool->m_opts.dust_relay_fee : NO_MEMPOOL_DUST_FEE;
    }

    bool havePruned() override
    {
        LOCK(::cs_main);
        return chainman().m_blockman.m_have_pruned;
    }
    bool isReadyToBroadcast() override
    {
        const BlockManager& blockman{chainman().m_blockman};
        const bool loading{blockman.m_importing || !blockman.m_blockfiles_indexed};
        return !loading && !isInitialBlockDownload();
    }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    bool shutdownRequested() override { return ShutdownRequested(m_node); }
    void initMessage(const std::string& message) override { g_ui_signals.InitMessage(message); }
    void initWarning(const bilingual_str& message) override { ReportInitWarning(message); }
    void initError(const bilingual_str& message) override { ReportInitError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        g_ui_signals.ShowProgress(title, progress, resume_possible);
    }

    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return std::make_unique<NotificationsHandlerImpl>(validation_signals(), std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override
    {
        if (!old_tip.IsNull()) {
            LOCK(::cs_main);
            const CBlockIndex* tip{chainman().CurrentChainstate().m_chain.Tip()};
            if (tip && tip->GetBlockHash() == old_tip) return;
        }
        validation_signals().SyncWithValidationInterfaceQueue();
    }
    void waitForNotifications() override { validation_signals().SyncWithValidationInterfaceQueue(); }
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override
    {
        return std::make_unique<RpcHandlerImpl>(command);
    }

    bool rpcEnableDeprecated(const std::string& method) override { return IsRPCDeprecationEnabled(method); }
    UniValue getSetting(const std::string& name) override { return args().QuerySetting(name); }
    std::vector<UniValue> getSettingsList(const std::string& name) override { return args().QuerySettingList(name); }
    UniValue getRwSetting(const std::string& name) override
    {
        return args().LockSettings([&](const common::SettingsStore& settings) {
            const auto it{settings.rw_settings.find(name)};
            return it == settings.rw_settings.end() ? UniValue{} : it->second;
        });
    }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        const std::optional<interfaces::SettingsAction> action{
            args().LockSettings([&](common::SettingsStore& settings) {
                auto& rw_settings{settings.rw_settings};
                if (const auto it{rw_settings.find(name)}; it != rw_settings.end()) {
                    const auto result{update_function(it->second)};
                    if (it->second.IsNull()) rw_settings.erase(it);
                    return result;
                }
                UniValue value;
                const auto result{update_function(value)};
                if (!value.IsNull()) rw_settings.emplace(name, std::move(value));
                return result;
            })};
        if (!action) return false;
        if (*action == interfaces::SettingsAction::SKIP_WRITE) return true;
        return args().GetSettingsFilePath() && args().WriteSettingsFile();
    }
    bool overwriteRwSetting(const std::string& name, UniValue value, interfaces::SettingsAction action) override
    {
        return updateRwSetting(name, [&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
            setting = std::move(value);
            return action;
        });
    }
    bool deleteRwSettings(const std::string& name, interfaces::SettingsAction action) override
    {
        return overwriteRwSetting(name, UniValue{}, action);
    }

    void requestMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        LOCK2(::cs_main, m_node.mempool->cs_mempool);
        for (const MempoolTxInfo& info : m_node.mempool->InfoAll()) notifications.transactionAddedToMempool(info.tx);
    }
    bool hasAssumedValidChain() override
    {
        LOCK(::cs_main);
        return chainman().CurrentChainstate().m_from_snapshot_blockhash.has_value();
    }

    NodeContext* context() override { return &m_node; }

private:
    /** One look-up of a block-lookup operation: the entry found (or null) and its request. */
    struct Fill {
        const CBlockIndex* index;
        const FoundBlock* request;
    };

    /**
     * Under cs_main, fills every request from the entry `lookup` chose for it (every one, even
     * after a miss); then, without cs_main, reads the block data asked for. True when all were found.
     */
    template <typename Lookup>
    bool Find(Lookup lookup) LOCKS_EXCLUDED(::cs_main)
    {
        ChainstateManager& manager{chainman()};
        std::vector<PendingRead> reads;
        bool found{true};
        {
            LOCK(::cs_main);
            const CChain& active{manager.CurrentChainstate().m_chain};
            for (const Fill& fill : lookup(manager.m_blockman, active)) {
                found &= FillBlock(fill.index, *fill.request, active, reads);
            }
        }
        ReadPendingBlocks(manager.m_blockman, reads);
        return found;
    }

    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }

    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Chain> MakeChain(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }

} // namespace interfaces
