// Block templates and block submission for miners: the node's tip and its
// changes, new templates on the tip, checks and submission of solved blocks.
//
// A template is built only once the node has a tip. Each template object owns
// its template; `submitSolution` puts the miner's solution into that block,
// every other operation only copies. A template waiting for a better one
// (`waitNext`) hands out a new, independent object.
//
// Thread-safety: any thread may call any operation, and several waits may run
// at once. The waits sleep on the node's tip lock and release it before they
// take cs_main. `interrupt` and `interruptWait` may be called from any thread;
// an interrupt made while no wait runs makes the next wait of that object
// return at once.
#ifndef QUENTA_INTERFACES_MINING_H
#define QUENTA_INTERFACES_MINING_H

#include <consensus/amount.h>
#include <interfaces/types.h>
#include <node/miner.h>
#include <node/types.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** One block template and what a miner does with it. */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual CBlockHeader getBlockHeader() = 0;
    /** The template block; its transactions are shared, not copied. */
    virtual CBlock getBlock() = 0;
    /** The base fee of each transaction after the coinbase. */
    virtual std::vector<CAmount> getTxFees() = 0;
    /** The signature-operation cost of each transaction after the coinbase. */
    virtual std::vector<int64_t> getTxSigops() = 0;
    /** The coinbase fields the node chose, for a miner that builds its own coinbase. */
    virtual node::CoinbaseTemplate getCoinbaseTx() = 0;
    /** The hashes that lead from the coinbase's hash to the Merkle root, lowest level first. */
    virtual std::vector<uint256> getCoinbaseMerklePath() = 0;
    /**
     * Puts the solution into the template block (the coinbase first, the header's version, time
     * and nonce, a new Merkle root) and submits it. True when the block was accepted as new;
     * otherwise `reason` and `debug` say why. A null coinbase gives false and changes nothing.
     */
    virtual bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase,
                                std::string& reason, std::string& debug) = 0;
    /** Serves clients of the retired form of submitSolution: always throws std::runtime_error telling them to update. */
    virtual bool submitSolutionOld7(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) = 0;
    /**
     * Waits for a better template: one on a new tip, or one whose fees beat this one's by
     * `options.min_fee_increase`. Null on timeout, shutdown or interruptWait.
     */
    virtual std::unique_ptr<BlockTemplate> waitNext(node::TemplateWaitOptions options = {}) = 0;
    /** Makes a running or the next waitNext of this template return null. */
    virtual void interruptWait() = 0;
};

/** The node as a miner sees it. */
class Mining
{
public:
    virtual ~Mining() = default;

    /** True for every chain but the main network. */
    virtual bool isTestChain() = 0;
    virtual bool isInitialBlockDownload() = 0;
    /** The active tip; none while the chain is empty. */
    virtual std::optional<BlockRef> getTip() = 0;
    /**
     * Waits for a tip, then until it differs from `current_tip` or `timeout` milliseconds passed
     * (a negative timeout acts as 0, one above 100 years as 100 years). The tip at that moment;
     * none at shutdown or after `interrupt`.
     */
    virtual std::optional<BlockRef> waitTipChanged(uint256 current_tip, double timeout = node::TemplateWaitOptions::MAX_WAIT_MILLISECONDS) = 0;
    /**
     * A template on the tip, after waiting for the node's first tip. Unset optional fields of
     * `options` take the node's block options. With `cooldown`, first waits for initial block
     * download to end and for the tip to catch up with headers ahead of it. Null at shutdown or
     * after `interrupt`; the assembler's errors ("TestBlockValidity failed: ...") are thrown.
     */
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockAssembler::Options& options = {}, bool cooldown = true) = 0;
    /** Makes a running or the next wait of this object (waitTipChanged, createNewBlock) return none. */
    virtual void interrupt() = 0;
    /** Tests `block` on the tip without storing it; false with the reject reason and debug message when it is invalid. */
    virtual bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason, std::string& debug) = 0;
    /** Submits a solved block: true when it was accepted as new, else `reason` and `debug` say why. */
    virtual bool submitBlock(const CBlock& block, std::string& reason, std::string& debug) = 0;
    /** The mempool's transaction for each id, null for an unknown one; an empty list without a mempool. */
    virtual std::vector<CTransactionRef> getTransactionsByTxID(const std::vector<Txid>& txids) = 0;
    virtual std::vector<CTransactionRef> getTransactionsByWitnessID(const std::vector<Wtxid>& wtxids) = 0;
    /** The context the object was made over. */
    virtual node::NodeContext* context() = 0;
};

/**
 * A mining interface over `node`, which must outlive it. With `wait_loaded`, first waits until
 * the chainstate has loaded; null when the node shuts down before.
 */
std::unique_ptr<Mining> MakeMining(node::NodeContext& node, bool wait_loaded = true);

} // namespace interfaces

#endif // QUENTA_INTERFACES_MINING_H
