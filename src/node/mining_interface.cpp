// The mining interface over a node context: templates from the block
// assembler, the tip waits of the kernel notifications, and block submission.

#include <interfaces/mining.h>

#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace node {
namespace {

class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(BlockAssembler::Options assemble_options, std::unique_ptr<CBlockTemplate> block_template,
                      NodeContext& node)
        : m_assemble_options{std::move(assemble_options)}, m_block_template{std::move(block_template)}, m_node{node}
    {
        Assert(m_block_template);
    }

    CBlockHeader getBlockHeader() override { return m_block_template->block.GetBlockHeader(); }
    CBlock getBlock() override { return m_block_template->block; }
    std::vector<CAmount> getTxFees() override { return m_block_template->tx_fees; }
    std::vector<int64_t> getTxSigops() override { return m_block_template->tx_sigops_costs; }
    CoinbaseTemplate getCoinbaseTx() override { return m_block_template->coinbase; }
    std::vector<uint256> getCoinbaseMerklePath() override { return TransactionMerklePath(m_block_template->block, 0); }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase,
                        std::string& reason, std::string& debug) override
    {
        if (!coinbase) return false;
        CBlock& block{m_block_template->block};
        ApplySolutionToBlock(block, std::move(coinbase), version, timestamp, nonce);
        return SubmitBlock(chainman(), std::make_shared<const CBlock>(block), reason, debug);
    }
    bool submitSolutionOld7(uint32_t, uint32_t, uint32_t, CTransactionRef) override
    {
        throw std::runtime_error("Old submitSolution (@7) not supported. Please update your client!");
    }

    std::unique_ptr<interfaces::BlockTemplate> waitNext(TemplateWaitOptions options) override
    {
        std::unique_ptr<CBlockTemplate> next{WaitForBetterTemplate(chainman(), notifications(), m_node.mempool.get(),
                                                                   *m_block_template, options, m_assemble_options,
                                                                   m_interrupt_wait)};
        if (!next) return nullptr;
        return std::make_unique<BlockTemplateImpl>(m_assemble_options, std::move(next), m_node);
    }
    void interruptWait() override { InterruptTemplateWait(notifications(), m_interrupt_wait); }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    const BlockAssembler::Options m_assemble_options;
    const std::unique_ptr<CBlockTemplate> m_block_template;
    /** Read and written under the notifications' tip mutex. */
    bool m_interrupt_wait{false};
    NodeContext& m_node;
};

class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool isTestChain() override { return chainman().GetParams().GetChainType() != ChainType::CHAIN_MAIN; }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return GetTipRef(chainman()); }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, double timeout) override
    {
        KernelNotifications& kernel_notifications{notifications()};
        return WaitForTipChange(chainman(), kernel_notifications, current_tip, timeout, m_interrupt_mining);
    }

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockAssembler::Options& options, bool cooldown) override
    {
        KernelNotifications& kernel_notifications{notifications()};
        ChainstateManager& manager{chainman()};
        // No template is ever built before the node has a tip.
        double no_limit{std::numeric_limits<double>::max()};
        std::optional<interfaces::BlockRef> tip{
            WaitForTipChange(manager, kernel_notifications, uint256{}, no_limit, m_interrupt_mining)};
        if (!tip) return nullptr;
        if (cooldown) {
            while (manager.IsInitialBlockDownload()) {
                double one_second{1000};
                tip = WaitForTipChange(manager, kernel_notifications, tip->hash, one_second, m_interrupt_mining);
                // The flag is only read here: the next wait of this object clears it.
                if (!tip || manager.m_interrupt || WITH_LOCK(kernel_notifications.m_tip_block_mutex, return m_interrupt_mining)) {
                    return nullptr;
                }
            }
            if (!WaitForHeaderCatchUp(manager, kernel_notifications, *tip, m_interrupt_mining)) return nullptr;
        }
        const BlockAssembler::Options effective{MergeBlockOptions(options, m_node.mining_args)};
        std::unique_ptr<CBlockTemplate> block_template{
            BlockAssembler{manager.CurrentChainstate(), m_node.mempool.get(), effective}.CreateNewBlock()};
        return std::make_unique<BlockTemplateImpl>(effective, std::move(block_template), m_node);
    }
    void interrupt() override { InterruptTemplateWait(notifications(), m_interrupt_mining); }

    bool checkBlock(const CBlock& block, const BlockCheckOptions& options, std::string& reason, std::string& debug) override
    {
        ChainstateManager& manager{chainman()};
        LOCK(::cs_main);
        const BlockValidationState state{TestBlockValidity(manager.CurrentChainstate(), block, options.check_pow,
                                                           options.check_merkle_root)};
        reason = state.RejectReason();
        debug = state.DebugMessage();
        return state.IsValid();
    }
    bool submitBlock(const CBlock& block, std::string& reason, std::string& debug) override
    {
        return SubmitBlock(chainman(), std::make_shared<const CBlock>(block), reason, debug);
    }
    std::vector<CTransactionRef> getTransactionsByTxID(const std::vector<Txid>& txids) override
    {
        return FindTransactions(txids);
    }
    std::vector<CTransactionRef> getTransactionsByWitnessID(const std::vector<Wtxid>& wtxids) override
    {
        return FindTransactions(wtxids);
    }

    NodeContext* context() override { return &m_node; }

private:
    template <typename Id>
    std::vector<CTransactionRef> FindTransactions(const std::vector<Id>& ids)
    {
        std::vector<CTransactionRef> txs;
        if (!m_node.mempool) return txs;
        txs.reserve(ids.size());
        LOCK(m_node.mempool->cs_mempool);
        for (const Id& id : ids) txs.push_back(m_node.mempool->FindTx(id));
        return txs;
    }

    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    /** Read and written under the notifications' tip mutex. */
    bool m_interrupt_mining{false};
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Mining> MakeMining(node::NodeContext& node, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications{*Assert(node.notifications)};
        const util::SignalInterrupt& shutdown{*Assert(node.shutdown_signal)};
        WAIT_LOCK(notifications.m_tip_block_mutex, lock);
        notifications.m_tip_block_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return notifications.m_chainstate_loaded || static_cast<bool>(shutdown);
        });
        if (shutdown) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(node);
}

} // namespace interfaces
