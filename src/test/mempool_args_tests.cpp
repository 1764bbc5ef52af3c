#include <node/mempool_args.h>

#include <common/args.h>
#include <kernel/chainparams.h>
#include <util/chaintype.h>
#include <kernel/mempool_options.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

/** Applies the words, parsed as a command line, to `opts`; the error text, or "" on success. */
std::string Apply(const std::vector<std::string>& words, kernel::MemPoolOptions& opts, ChainType chain = ChainType::CHAIN_REGTEST)
{
    ArgsManager args;
    for (const char* name : {"-checkmempool", "-maxmempool", "-mempoolexpiry", "-incrementalrelayfee", "-minrelaytxfee",
                             "-dustrelayfee", "-permitbaremultisig", "-datacarrier", "-datacarriersize", "-acceptnonstdtxn",
                             "-persistmempoolv1", "-limitclustercount", "-limitclustersize", "-limitancestorcount",
                             "-limitdescendantcount"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    }
    std::vector<const char*> argv{"quentad"};
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;

    const std::unique_ptr<const CChainParams> params{chain == ChainType::CHAIN_MAIN ? CChainParams::MakeMainNet({})
                                                                                    : CChainParams::MakeRegTest({})};
    const util::Result<void> result{node::ApplyArgsManOptions(args, *params, opts)};
    return result ? "" : result.error().original;
}

TEST(MempoolArgs, NoOptionsKeepTheDefaults)
{
    const test::LogCapture log;
    kernel::MemPoolOptions opts;
    ASSERT_EQ(Apply({}, opts), "");
    EXPECT_EQ(opts.check_interval, 0);
    EXPECT_EQ(opts.size_limit_bytes, 300'000'000);
    EXPECT_EQ(opts.mempool_expiry, std::chrono::hours{336});
    EXPECT_EQ(opts.incremental_relay_fee.GetFeePerKvB(), 100);
    EXPECT_EQ(opts.min_relay_tx_fee.GetFeePerKvB(), 100);
    EXPECT_EQ(opts.dust_relay_fee.GetFeePerKvB(), 3000);
    EXPECT_EQ(opts.max_datacarrier_size, 100'000u);
    EXPECT_TRUE(opts.permit_bare_multisig);
    EXPECT_TRUE(opts.standard_only);
    EXPECT_FALSE(opts.persist_mempool_v1);
    EXPECT_EQ(opts.cluster_limits.max_cluster_count, 64u);
    EXPECT_EQ(opts.cluster_limits.max_cluster_vbytes, 101'000);
    EXPECT_EQ(opts.cluster_limits.max_ancestor_count, 25);
    EXPECT_EQ(opts.cluster_limits.max_descendant_count, 25);
    EXPECT_EQ(opts.signals, nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(MempoolArgs, IncrementalRelayFeeAloneRaisesTheMinimum)
{
    const test::LogCapture log;
    kernel::MemPoolOptions opts;
    ASSERT_EQ(Apply({"-incrementalrelayfee=0.00002"}, opts), "");
    EXPECT_EQ(opts.incremental_relay_fee.GetFeePerKvB(), 2000);
    EXPECT_EQ(opts.min_relay_tx_fee.GetFeePerKvB(), 2000);
    const std::vector<std::string> lines{log.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Increasing minrelaytxfee to 0.00002000 QTA/kvB to match incrementalrelayfee"), std::string::npos)
        << lines[0];
}

TEST(MempoolArgs, RelayFeeCombinationsWithoutLogLine)
{
    struct Case {
        std::vector<std::string> words;
        CAmount incremental;
        CAmount minimum;
    };
    const std::vector<Case> cases{
        {{"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.00001"}, 2000, 1000},
        {{"-incrementalrelayfee=0.000001"}, 100, 100},
        {{"-minrelaytxfee=0.00005"}, 100, 5000},
        {{"-incrementalrelayfee=0.00000050"}, 50, 100},
    };
    for (const auto& c : cases) {
        const test::LogCapture log;
        kernel::MemPoolOptions opts;
        ASSERT_EQ(Apply(c.words, opts), "") << c.words[0];
        EXPECT_EQ(opts.incremental_relay_fee.GetFeePerKvB(), c.incremental) << c.words[0];
        EXPECT_EQ(opts.min_relay_tx_fee.GetFeePerKvB(), c.minimum) << c.words[0];
        EXPECT_TRUE(log.Lines().empty()) << c.words[0];
    }
}

/** One command line: the error it gives, or how the record looks after it. */
struct OptionCase {
    std::vector<std::string> words;
    std::string error; //!< empty: success, then `check` runs
    std::function<void(const kernel::MemPoolOptions&)> check{};
};

TEST(MempoolArgs, OptionTable)
{
    using Opts = kernel::MemPoolOptions;
    const std::vector<OptionCase> cases{
        {{"-minrelaytxfee=abc"}, "Invalid amount for -minrelaytxfee=<amount>: 'abc'"},
        {{"-incrementalrelayfee=-1"}, "Invalid amount for -incrementalrelayfee=<amount>: '-1'"},
        {{"-dustrelayfee=1.2.3"}, "Invalid amount for -dustrelayfee=<amount>: '1.2.3'"},
        {{"-dustrelayfee=0.0001"}, "", [](const Opts& o) { EXPECT_EQ(o.dust_relay_fee.GetFeePerKvB(), 10'000); }},
        {{"-acceptnonstdtxn=1"}, "", [](const Opts& o) { EXPECT_FALSE(o.standard_only); }},
        {{"-permitbaremultisig=0", "-persistmempoolv1=1"}, "", [](const Opts& o) {
             EXPECT_FALSE(o.permit_bare_multisig);
             EXPECT_TRUE(o.persist_mempool_v1);
         }},
        {{"-datacarriersize=50"}, "", [](const Opts& o) { EXPECT_EQ(o.max_datacarrier_size, 50u); }},
        {{"-datacarrier=0", "-datacarriersize=50"}, "", [](const Opts& o) { EXPECT_FALSE(o.max_datacarrier_size); }},
        {{"-datacarriersize=4294967295"}, "", [](const Opts& o) { EXPECT_EQ(o.max_datacarrier_size, 4294967295u); }},
        {{"-datacarriersize=4294967296"}, "-datacarriersize=4294967296 is out of range: it must be between 0 and 4294967295"},
        {{"-datacarriersize=-1"}, "-datacarriersize=-1 is out of range: it must be between 0 and 4294967295"},
        {{"-maxmempool=1", "-mempoolexpiry=1"}, "", [](const Opts& o) {
             EXPECT_EQ(o.size_limit_bytes, 1'000'000);
             EXPECT_EQ(o.mempool_expiry, std::chrono::seconds{3600});
         }},
        // The pool's own size check reports a negative size.
        {{"-maxmempool=-1"}, "", [](const Opts& o) { EXPECT_EQ(o.size_limit_bytes, -1'000'000); }},
        {{"-maxmempool=9223372036854"}, "", [](const Opts& o) { EXPECT_EQ(o.size_limit_bytes, 9'223'372'036'854'000'000); }},
        {{"-maxmempool=9223372036855"}, "-maxmempool=9223372036855 is out of range: it must be between -9223372036854 and 9223372036854"},
        {{"-mempoolexpiry=0"}, "", [](const Opts& o) { EXPECT_EQ(o.mempool_expiry, std::chrono::seconds{0}); }},
        {{"-mempoolexpiry=-1"}, "-mempoolexpiry=-1 is out of range: it must be between 0 and 2562047788015215"},
        {{"-mempoolexpiry=2562047788015216"}, "-mempoolexpiry=2562047788015216 is out of range: it must be between 0 and 2562047788015215"},
        {{"-checkmempool=1000"}, "", [](const Opts& o) { EXPECT_EQ(o.check_interval, 1000); }},
        {{"-checkmempool=-5"}, "", [](const Opts& o) { EXPECT_EQ(o.check_interval, -5); }},
        {{"-checkmempool=2147483648"}, "-checkmempool=2147483648 is out of range: it must be between -2147483648 and 2147483647"},
        {{"-limitclustercount=64"}, "", [](const Opts& o) { EXPECT_EQ(o.cluster_limits.max_cluster_count, 64u); }},
        {{"-limitclustercount=0"}, "", [](const Opts& o) { EXPECT_EQ(o.cluster_limits.max_cluster_count, 0u); }},
        {{"-limitclustercount=65"}, "limitclustercount must be less than or equal to 64"},
        {{"-limitclustercount=-1"}, "limitclustercount must be less than or equal to 64"},
        // 2^32 + 64 and 2^32 + 1 would pass as 64 and 1 if they were cut to 32 bits first.
        {{"-limitclustercount=4294967360"}, "limitclustercount must be less than or equal to 64"},
        {{"-limitclustercount=4294967297"}, "limitclustercount must be less than or equal to 64"},
        {{"-limitclustersize=50"}, "", [](const Opts& o) { EXPECT_EQ(o.cluster_limits.max_cluster_vbytes, 50'000); }},
        {{"-limitclustersize=0"}, "-limitclustersize=0 is out of range: it must be between 1 and 230584300921369"},
        {{"-limitclustersize=-1"}, "-limitclustersize=-1 is out of range: it must be between 1 and 230584300921369"},
        {{"-limitclustersize=230584300921370"}, "-limitclustersize=230584300921370 is out of range: it must be between 1 and 230584300921369"},
        {{"-limitancestorcount=5", "-limitdescendantcount=7"}, "", [](const Opts& o) {
             EXPECT_EQ(o.cluster_limits.max_ancestor_count, 5);
             EXPECT_EQ(o.cluster_limits.max_descendant_count, 7);
         }},
    };
    for (const auto& c : cases) {
        kernel::MemPoolOptions opts;
        EXPECT_EQ(Apply(c.words, opts), c.error) << c.words[0];
        if (c.error.empty()) c.check(opts);
    }
}

TEST(MempoolArgs, NonStandardTransactionsOnlyOffMainChain)
{
    kernel::MemPoolOptions opts;
    EXPECT_EQ(Apply({"-acceptnonstdtxn=1"}, opts, ChainType::CHAIN_MAIN), "acceptnonstdtxn is not currently supported for main chain");
    EXPECT_EQ(Apply({"-acceptnonstdtxn=0"}, opts, ChainType::CHAIN_MAIN), "");
    EXPECT_TRUE(opts.standard_only);
    EXPECT_EQ(Apply({"-acceptnonstdtxn=1"}, opts, ChainType::CHAIN_REGTEST), "");
    EXPECT_FALSE(opts.standard_only);
}

TEST(MempoolArgs, OptionsNotGivenKeepTheRecordsValues)
{
    kernel::MemPoolOptions opts;
    opts.check_interval = 1;
    opts.persist_mempool_v1 = true;
    opts.cluster_limits.max_cluster_count = 10;
    opts.size_limit_bytes = 5;
    ASSERT_EQ(Apply({}, opts), "");
    EXPECT_EQ(opts.check_interval, 1);
    EXPECT_TRUE(opts.persist_mempool_v1);
    EXPECT_EQ(opts.cluster_limits.max_cluster_count, 10u);
    EXPECT_EQ(opts.size_limit_bytes, 5);
}

} // namespace
