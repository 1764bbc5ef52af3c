// The block assembler and the options that tell it how to build a template.
//
// Block-creation options come from three places: the node's command line
// (read once at start-up and kept in the node context, unset fields left
// unset), a mining client's request (its unset fields taken from the node's
// options), and the built-in defaults for whatever is still unset. Every
// combination passes `CheckBlockOptions`, which enforces the consensus
// limits and names the first one broken.
//
// Thread-safety: the option records are plain values, copied freely.
#ifndef QUENTA_NODE_MINER_H
#define QUENTA_NODE_MINER_H

#include <consensus/consensus.h>
#include <policy/feerate.h>
#include <script/script.h>
#include <util/result.h>

#include <cstdint>
#include <optional>

class ArgsManager;

namespace node {

/** Defaults of "-blockmaxweight", "-blockreservedweight", "-blockmintxfee" (per 1000 vB) and "-printpriority". */
inline constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT{MAX_BLOCK_WEIGHT};
inline constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
inline constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};
/** The least weight kept free for the header, the transaction count and the coinbase. */
inline constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
/** Signature-operation cost kept free for the coinbase outputs unless a client asks otherwise. */
inline constexpr uint64_t DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS{400};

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
};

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
