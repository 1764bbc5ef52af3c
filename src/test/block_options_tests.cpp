#include <node/miner.h>

#include <common/args.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using node::BlockAssembler;

/** The options read from the words as a command line, or the error text. */
util::Result<BlockAssembler::Options> FromArgs(const std::vector<std::string>& words)
{
    ArgsManager args;
    for (const char* name : {"-blockmintxfee", "-printpriority", "-blockreservedweight", "-blockmaxweight"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    }
    std::vector<const char*> argv{"quentad"};
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return node::BlockOptionsFromArgs(args);
}

std::string Error(const std::vector<std::string>& words)
{
    const auto result{FromArgs(words)};
    return result ? "" : result.error().original;
}

TEST(BlockOptions, ConstructorDefaultsAndBuiltInDefaults)
{
    const auto options{FromArgs({})};
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->include_mempool);
    EXPECT_FALSE(options->block_min_fee_rate);
    EXPECT_FALSE(options->log_selected_fees);
    EXPECT_FALSE(options->block_reserved_weight);
    EXPECT_FALSE(options->block_max_weight);
    EXPECT_EQ(options->coinbase_output_max_additional_sigops, 400u);
    EXPECT_EQ(options->coinbase_payout_script, CScript{} << OP_TRUE);
    EXPECT_TRUE(options->check_template_validity);

    const BlockAssembler::Options filled{node::ApplyBlockOptionDefaults(*options)};
    EXPECT_EQ(filled.block_min_fee_rate, CFeeRate{1});
    EXPECT_EQ(filled.block_min_fee_rate->GetFee(1000), 1);
    EXPECT_EQ(filled.log_selected_fees, false);
    EXPECT_EQ(filled.block_reserved_weight, 8000u);
    EXPECT_EQ(filled.block_max_weight, 4'000'000u);
}

TEST(BlockOptions, CommandLineValues)
{
    const auto options{FromArgs({"-blockmintxfee=0.00001", "-printpriority", "-blockreservedweight=2000", "-blockmaxweight=4000000"})};
    ASSERT_TRUE(options);
    EXPECT_EQ(options->block_min_fee_rate->GetFeePerKvB(), 1000);
    EXPECT_EQ(options->log_selected_fees, true);
    EXPECT_EQ(options->block_reserved_weight, 2000u);
    EXPECT_EQ(options->block_max_weight, 4'000'000u);

    // A zero minimum: only a chunk with a negative fee is below it.
    const auto zero{FromArgs({"-blockmintxfee=0"})};
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->block_min_fee_rate->GetFeePerKvB(), 0);
    EXPECT_LT(CFeeRate(-1, 1000), *zero->block_min_fee_rate);

    // Only what was given is stored: the defaults are filled in later.
    const auto max_only{FromArgs({"-blockmaxweight=3000000"})};
    ASSERT_TRUE(max_only);
    EXPECT_EQ(max_only->block_max_weight, 3'000'000u);
    EXPECT_FALSE(max_only->block_reserved_weight);
}

TEST(BlockOptions, CommandLineErrorsNameTheOptions)
{
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"-blockmintxfee=abc"}, "Invalid amount for -blockmintxfee=<amount>: 'abc'"},
        {{"-blockreservedweight=1000"}, "-blockreservedweight (1000) is lower than minimum safety value of (2000)"},
        {{"-blockreservedweight=4000001"}, "-blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)"},
        {{"-blockmaxweight=5000000"}, "-blockmaxweight (5000000) exceeds consensus maximum block weight (4000000)"},
        {{"-blockmaxweight=4000"}, "-blockreservedweight (8000) exceeds -blockmaxweight (4000)"},
        {{"-blockreservedweight=9000", "-blockmaxweight=8999"}, "-blockreservedweight (9000) exceeds -blockmaxweight (8999)"},
        {{"-blockreservedweight=1000", "-blockmaxweight=5000000"}, "-blockreservedweight (1000) is lower than minimum safety value of (2000)"},
        {{"-blockreservedweight=5000", "-blockmaxweight=5000"}, ""},
        {{"-blockreservedweight=4000000"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.words), c.error) << c.words[0];
}

TEST(BlockOptions, CheckNamesFieldsAndFillsDefaults)
{
    BlockAssembler::Options options;
    options.block_reserved_weight = 1500;
    auto result{node::CheckBlockOptions(options, /*option_names=*/false)};
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().original, "block_reserved_weight (1500) is lower than minimum safety value of (2000)");
    EXPECT_EQ(result.error().translated, result.error().original);
    // The defaults were filled in before the check.
    EXPECT_EQ(options.block_max_weight, 4'000'000u);

    options = {};
    options.block_max_weight = 4000;
    result = node::CheckBlockOptions(options, /*option_names=*/false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().original, "block_reserved_weight (8000) exceeds block_max_weight (4000)");

    for (const bool option_names : {true, false}) {
        options = {};
        options.coinbase_output_max_additional_sigops = 80'000;
        EXPECT_TRUE(node::CheckBlockOptions(options, option_names));
        options.coinbase_output_max_additional_sigops = 80'001;
        result = node::CheckBlockOptions(options, option_names);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().original,
                  "coinbase_output_max_additional_sigops (80001) exceeds consensus maximum block sigops cost (80000)");
    }
}

TEST(BlockOptions, CheckedOptionsThrowWithTheFieldMessage)
{
    BlockAssembler::Options options;
    options.block_reserved_weight = 1500;
    try {
        (void)node::CheckedBlockOptions(options);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block_reserved_weight (1500) is lower than minimum safety value of (2000)");
    }

    options.block_reserved_weight.reset();
    const BlockAssembler::Options checked{node::CheckedBlockOptions(options)};
    EXPECT_EQ(checked.block_reserved_weight, 8000u);
    EXPECT_EQ(checked.block_max_weight, 4'000'000u);
    EXPECT_EQ(checked.log_selected_fees, false);
}

TEST(BlockOptions, RequestsTakeUnsetFieldsFromTheNode)
{
    const auto node_options{FromArgs({"-blockmaxweight=3000000", "-blockreservedweight=5000"})};
    ASSERT_TRUE(node_options);
    EXPECT_EQ(node_options->block_max_weight, 3'000'000u);
    EXPECT_EQ(node_options->block_reserved_weight, 5000u);

    BlockAssembler::Options request;
    request.block_reserved_weight = 10'000;
    request.include_mempool = false;
    request.coinbase_payout_script = CScript{} << OP_2;
    const BlockAssembler::Options merged{node::MergeBlockOptions(request, *node_options)};
    EXPECT_EQ(merged.block_max_weight, 3'000'000u);
    EXPECT_EQ(merged.block_reserved_weight, 10'000u);
    EXPECT_FALSE(merged.block_min_fee_rate); // unset on both sides
    EXPECT_FALSE(merged.include_mempool);
    EXPECT_EQ(merged.coinbase_payout_script, CScript{} << OP_2);

    const BlockAssembler::Options used{node::CheckedBlockOptions(merged)};
    EXPECT_EQ(used.block_max_weight, 3'000'000u);
    EXPECT_EQ(used.block_reserved_weight, 10'000u);
    EXPECT_EQ(used.block_min_fee_rate, CFeeRate{1});
    EXPECT_EQ(used.log_selected_fees, false);

    // A request that sets nothing builds with the node's maximum.
    EXPECT_EQ(node::MergeBlockOptions({}, *node_options).block_max_weight, 3'000'000u);
}

} // namespace
