#include <node/miner.h>

#include <block_checks.h>
#include <common/args.h>
#include <common/messages.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace node {

util::Result<BlockAssembler::Options> BlockOptionsFromArgs(const ArgsManager& args)
{
    BlockAssembler::Options options;
    if (const std::optional<std::string> text{args.GetOptionalString("-blockmintxfee")}) {
        const std::optional<CAmount> fee_per_kvb{ParseAmountText(*text)};
        if (!fee_per_kvb) return util::Error{InvalidAmountMessage("blockmintxfee", *text)};
        options.block_min_fee_rate = CFeeRate{*fee_per_kvb};
    }
    if (const std::optional<bool> log_fees{args.GetOptionalBool("-printpriority")}) options.log_selected_fees = *log_fees;
    options.block_reserved_weight = args.GetOptionalInt<uint64_t>("-blockreservedweight");
    options.block_max_weight = args.GetOptionalInt<uint64_t>("-blockmaxweight");

    // Checked with the defaults filled in, but stored without them: a mining request may still set them.
    BlockAssembler::Options checked{options};
    if (auto result{CheckBlockOptions(checked, /*option_names=*/true)}; !result) return util::Error{result.error()};
    return options;
}

util::Result<void> CheckBlockOptions(BlockAssembler::Options& options, bool option_names)
{
    options = ApplyBlockOptionDefaults(std::move(options));
    const uint64_t reserved{*options.block_reserved_weight};
    const uint64_t max{*options.block_max_weight};
    const char* const reserved_name{option_names ? "-blockreservedweight" : "block_reserved_weight"};
    const char* const max_name{option_names ? "-blockmaxweight" : "block_max_weight"};

    const auto fail{[](std::string message) { return util::Error{Untranslated(std::move(message))}; }};
    if (reserved < MINIMUM_BLOCK_RESERVED_WEIGHT) {
        return fail(strprintf("%s (%d) is lower than minimum safety value of (%d)", reserved_name, reserved, MINIMUM_BLOCK_RESERVED_WEIGHT));
    }
    if (reserved > MAX_BLOCK_WEIGHT) {
        return fail(strprintf("%s (%d) exceeds consensus maximum block weight (%d)", reserved_name, reserved, MAX_BLOCK_WEIGHT));
    }
    if (max > MAX_BLOCK_WEIGHT) {
        return fail(strprintf("%s (%d) exceeds consensus maximum block weight (%d)", max_name, max, MAX_BLOCK_WEIGHT));
    }
    if (max < reserved) {
        return fail(strprintf("%s (%d) exceeds %s (%d)", reserved_name, reserved, max_name, max));
    }
    if (options.coinbase_output_max_additional_sigops > static_cast<uint64_t>(BLOCK_SIGOP_COST_LIMIT)) {
        return fail(strprintf("%s (%zu) exceeds consensus maximum block sigops cost (%d)", "coinbase_output_max_additional_sigops",
                              options.coinbase_output_max_additional_sigops, BLOCK_SIGOP_COST_LIMIT));
    }
    return {};
}

BlockAssembler::Options ApplyBlockOptionDefaults(BlockAssembler::Options options)
{
    if (!options.block_min_fee_rate) options.block_min_fee_rate = CFeeRate{DEFAULT_BLOCK_MIN_TX_FEE};
    if (!options.log_selected_fees) options.log_selected_fees = DEFAULT_PRINT_MODIFIED_FEE;
    if (!options.block_reserved_weight) options.block_reserved_weight = DEFAULT_BLOCK_RESERVED_WEIGHT;
    if (!options.block_max_weight) options.block_max_weight = DEFAULT_BLOCK_MAX_WEIGHT;
    return options;
}

BlockAssembler::Options MergeBlockOptions(BlockAssembler::Options request, const BlockAssembler::Options& node_options)
{
    if (!request.block_min_fee_rate) request.block_min_fee_rate = node_options.block_min_fee_rate;
    if (!request.log_selected_fees) request.log_selected_fees = node_options.log_selected_fees;
    if (!request.block_reserved_weight) request.block_reserved_weight = node_options.block_reserved_weight;
    if (!request.block_max_weight) request.block_max_weight = node_options.block_max_weight;
    return request;
}

BlockAssembler::Options CheckedBlockOptions(const BlockAssembler::Options& options)
{
    BlockAssembler::Options checked{options};
    if (auto result{CheckBlockOptions(checked, /*option_names=*/false)}; !result) {
        throw std::runtime_error(result.error().original);
    }
    return checked;
}

} // namespace node
