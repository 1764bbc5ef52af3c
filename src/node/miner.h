// The block assembler, the options that tell it how to build a template, and
// what miners do with templates: submit a solved block, and wait for a new tip
// or for a template worth switching to.
//
// The assembler builds a complete block on the active tip: a coinbase that
// pays the miner and the development fund, then mempool transactions taken
// chunk by chunk in the pool's mining order within the block's weight and
// signature-operation budgets. Only the Merkle root and the nonce are left to
// the miner.
//
// Block-creation options come from three places: the node's command line
// (read once at start-up and kept in the node context, unset fields left
// unset), a mining client's request (its unset fields taken from the node's
// options), and the built-in defaults for whatever is still unset. Every
// combination passes `CheckBlockOptions`, which enforces the consensus
// limits and names the first one broken.
//
// Thread-safety: the option and template records are plain values. An
// assembler belongs to one thread; `CreateNewBlock` takes cs_main and then the
// pool's lock itself. The waits sleep on the kernel notifications' tip mutex
// and release it before they take cs_main, so the two are never held in the
// other order; any thread may interrupt them.
#ifndef QUENTA_NODE_MINER_H
#define QUENTA_NODE_MINER_H

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/types.h>
#include <kernel/cs_main.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/feefrac.h>
#include <util/result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
class Chainstate;
class ChainstateManager;
namespace Consensus {
struct Params;
} // namespace Consensus

namespace node {

class KernelNotifications;

/** Defaults of "-blockmaxweight", "-blockreservedweight", "-blockmintxfee" (per 1000 vB) and "-printpriority". */
inline constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT{MAX_BLOCK_WEIGHT};
inline constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
inline constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};
/** The least weight kept free for the header, the transaction count and the coinbase. */
inline constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
/** Signature-operation cost kept free for the coinbase outputs unless a client asks otherwise. */
inline constexpr uint64_t DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS{400};

/** The coinbase fields the node chose, for miners that build their own coinbase. */
struct CoinbaseTemplate {
    /** The coinbase transaction's version. */
    uint32_t version{0};
    /** The sequence of the single input: not final, so that the lock time is enforced. */
    uint32_t sequence{0};
    /** The start of the input script: the push of the block height alone. */
    CScript input_script_prefix;
    /** The single 32-byte witness element of the input, when the coinbase carries witness data. */
    std::optional<uint256> input_witness;
    /** The miner's output: subsidy plus fees less the development fund's share. */
    CAmount spendable_value{0};
    /** Outputs that must end the coinbase (the witness commitment); the fund output is not among them. */
    std::vector<CTxOut> required_outputs;
    /** Height of the block minus one. */
    uint32_t lock_time{0};
};

/** A block template: the block without Merkle root and nonce, and what its transactions pay. */
struct CBlockTemplate {
    /** vtx[0] is the coinbase, then the selected transactions in selection order. */
    CBlock block;
    /** Base fee (without prioritisation) of each selected transaction, in block order; none for the coinbase. */
    std::vector<CAmount> tx_fees;
    /** Signature-operation cost of each selected transaction, in block order; none for the coinbase. */
    std::vector<int64_t> tx_sigops_costs;
    /** Per accepted chunk, in selection order: its fee and its virtual size. */
    std::vector<FeeFrac> chunk_feerates;
    CoinbaseTemplate coinbase;
};

class BlockAssembler
{
public:
    struct Options {
        /** Select mempool transactions; false gives a template with the coinbase only. */
        bool include_mempool{true};
        /** Lowest chunk fee rate taken. */
        std::optional<CFeeRate> block_min_fee_rate{};
        /** Log the fee rate and txid of every selected transaction. */
        std::optional<bool> log_selected_fees{};
        /** Weight kept free for the header, the transaction count and the coinbase: the block's weight starts here. */
        std::optional<uint64_t> block_reserved_weight{};
        /** The template's weight stays below this. */
        std::optional<uint64_t> block_max_weight{};
        /** Signature-operation cost kept free for the coinbase outputs: the block's sigop cost starts here. */
        uint64_t coinbase_output_max_additional_sigops{DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS};
        /** Script of the miner's coinbase output. */
        CScript coinbase_payout_script{CScript{} << OP_TRUE};
        /** Test the finished block for validity. */
        bool check_template_validity{true};
    };

    /**
     * Keeps `mempool` only when the options include it (null selects nothing). Throws
     * std::runtime_error naming the field when the options break a limit.
     */
    BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const Options& options);

    /**
     * A template on the current tip, built afresh on every call. Takes cs_main (recursively when
     * held), and the pool's lock inside it. Throws std::runtime_error "TestBlockValidity failed: ..."
     * when the options ask for the validity test and the block fails it.
     */
    std::unique_ptr<CBlockTemplate> CreateNewBlock();

    /** The weight and transaction count of the last template selected, for the mining information. */
    inline static std::optional<int64_t> m_last_template_weight GUARDED_BY(::cs_main);
    inline static std::optional<int64_t> m_last_template_tx_count GUARDED_BY(::cs_main);

private:
    void resetBlock();
    /** Takes chunks in the pool's mining order while they fit; the pool's chunk walk is running. */
    void addChunks() EXCLUSIVE_LOCKS_REQUIRED(m_mempool->cs_mempool);
    /** Whether a chunk of this weight and signature-operation cost keeps the block below both limits. */
    bool TestChunkBlockLimits(int64_t chunk_weight, int64_t chunk_sigops_cost) const;
    /** Whether every transaction of the chunk is final in the block. */
    bool TestChunkFinality(const CTxMemPool::EntryRefs& entries) const;
    void AddToBlock(const CTxMemPoolEntry& entry);
    /** Builds the coinbase for the collected fees into vtx[0] and fills the coinbase record. */
    void BuildCoinbase(const CBlockIndex& prev) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    std::unique_ptr<CBlockTemplate> m_template;

    // The block under construction.
    uint64_t m_block_weight{0};
    uint64_t m_block_tx_count{0};
    uint64_t m_block_sigops_cost{0};
    CAmount m_block_fees{0};

    // Context of the block: its height and the time lock-time finality is judged by.
    int nHeight{0};
    int64_t m_median_time_past{0};

    const CChainParams& m_chain_params;
    CTxMemPool* const m_mempool;
    Chainstate& m_chainstate;
    const Options m_options;
};

/**
 * The earliest header time for a block on `pindexPrev`: one second past its median time
 * past, and at the boundaries of a difficulty period (`difficulty_adjustment_interval`
 * blocks) no earlier than the time-warp rule allows.
 */
int64_t GetMinimumTime(const CBlockIndex* pindexPrev, int64_t difficulty_adjustment_interval);

/**
 * Moves the header's time up to the later of the node clock and the earliest allowed time,
 * and recomputes its bits on chains whose difficulty depends on the time. Returns new - old
 * (0 or negative when the time was left alone).
 */
int64_t UpdateBlockTime(CBlockHeader* pblock, const Consensus::Params& consensusParams, const CBlockIndex* pindexPrev);

/** How long a miner waits for a better template, and by how much the fees must rise. */
struct TemplateWaitOptions {
    /** Milliseconds. */
    double timeout{MAX_WAIT_MILLISECONDS};
    /** Base fees the new template must gain; MAX_MONEY or more turns the fee watch off. */
    CAmount min_fee_increase{MAX_MONEY};

    static constexpr double MAX_WAIT_MILLISECONDS{3'155'695'200'000.0};
};

/**
 * Submits a solved block. True when it was accepted as a new block; otherwise `reason` says
 * why ("duplicate", "inconclusive" or the reject reason) and, for a rejection, `debug` gives
 * the validation message. Runs block processing on the calling thread.
 */
bool SubmitBlock(ChainstateManager& chainman, const std::shared_ptr<const CBlock>& block, std::string& reason,
                 std::string& debug) LOCKS_EXCLUDED(::cs_main);

/**
 * Puts the miner's solution into a template's block: `coinbase` becomes vtx[0] (or the only
 * transaction of an empty block), the header gets the version, time and nonce, the Merkle root
 * is recomputed and the block's check flags are cleared so that validation runs afresh.
 */
void ApplySolutionToBlock(CBlock& block, CTransactionRef coinbase, uint32_t version, uint32_t timestamp, uint32_t nonce);

/**
 * Replaces the coinbase's witness commitment by one for the block's current transactions and
 * recomputes the Merkle root; for a caller that changed a template's transactions. Throws
 * std::out_of_range for a block without transactions.
 */
void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman) LOCKS_EXCLUDED(::cs_main);

/** The active tip, or none while the chain is empty. Takes cs_main. */
std::optional<interfaces::BlockRef> GetTipRef(ChainstateManager& chainman) LOCKS_EXCLUDED(::cs_main);

/**
 * Waits for a tip (however long that takes), then until the tip differs from `current_tip`
 * or `timeout` milliseconds passed; `timeout` is clamped in place to 0 .. 100 years. Returns
 * the tip at that moment, or none at shutdown or when interrupted (which clears `interrupt`).
 */
std::optional<interfaces::BlockRef> WaitForTipChange(ChainstateManager& chainman, KernelNotifications& notifications,
                                                     const uint256& current_tip, double& timeout, bool& interrupt)
    LOCKS_EXCLUDED(::cs_main);

/** Makes the wait that owns `interrupt` return at once. Any thread. */
void InterruptTemplateWait(KernelNotifications& notifications, bool& interrupt);

/**
 * While the best header leads the tip, waits for the tip to catch up: 3 to 20 seconds (one
 * per block of lead) after each tip change. Returns true once the tip caught up or a whole
 * cooldown passed without a new tip, false at shutdown or when interrupted (which clears
 * `interrupt`). Its clock is the mockable steady clock.
 */
bool WaitForHeaderCatchUp(ChainstateManager& chainman, KernelNotifications& notifications,
                          const interfaces::BlockRef& last_tip, bool& interrupt) LOCKS_EXCLUDED(::cs_main);

/**
 * Waits for a template better than `current`: one on a new tip; one whose base fees exceed
 * those of `current` by `options.min_fee_increase`, checked about once a second; or, on a
 * chain that allows them, one that may carry a minimum-difficulty block once the tip is
 * older than six block spacings. Null on timeout (node clock), shutdown or interrupt (which
 * clears `interrupt`). Exceptions of template creation pass through.
 */
std::unique_ptr<CBlockTemplate> WaitForBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications,
                                                      CTxMemPool* mempool, const CBlockTemplate& current,
                                                      const TemplateWaitOptions& options,
                                                      const BlockAssembler::Options& assemble_options, bool& interrupt)
    LOCKS_EXCLUDED(::cs_main);

/**
 * The options of "-blockmintxfee", "-printpriority", "-blockreservedweight"
 * and "-blockmaxweight", with options not given left unset. Fails with the
 * message for the user when the fee is not an amount or the weights break
 * `CheckBlockOptions` (messages naming the options).
 */
[[nodiscard]] util::Result<BlockAssembler::Options> BlockOptionsFromArgs(const ArgsManager& args);

/**
 * Fills the defaults into `options`, then checks the reserved weight
 * (MINIMUM_BLOCK_RESERVED_WEIGHT to MAX_BLOCK_WEIGHT), the maximum weight
 * (at most MAX_BLOCK_WEIGHT, at least the reserved weight) and the coinbase
 * sigop allowance (at most the block sigop limit). Reports the first rule
 * broken; the messages name the command-line options when `option_names`,
 * else the fields. Messages are not translated.
 */
[[nodiscard]] util::Result<void> CheckBlockOptions(BlockAssembler::Options& options, bool option_names);

/** The options with every unset optional field set to its default. */
BlockAssembler::Options ApplyBlockOptionDefaults(BlockAssembler::Options options);

/** The request with each unset optional field taken from the node's options (set or not there). */
BlockAssembler::Options MergeBlockOptions(BlockAssembler::Options request, const BlockAssembler::Options& node_options);

/** The checked options with their defaults, as the assembler keeps them; throws std::runtime_error with the field-named message. */
BlockAssembler::Options CheckedBlockOptions(const BlockAssembler::Options& options);

} // namespace node

#endif // QUENTA_NODE_MINER_H
