#include <arith_uint256.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/notifications_interface.h>
#include <node/chainstatemanager_args.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Opts = kernel::ChainstateManagerOpts;

/** The options after applying the command line `words`, on a machine with 8 hardware threads. */
class ChainstateManagerArgsTest : public testing::Test
{
protected:
    util::Result<void> Apply(const std::vector<std::string>& words, Opts& opts)
    {
        ArgsManager args;
        for (const char* name : {"-checkblockindex", "-minimumchainwork", "-assumevalid", "-maxtipage", "-forcecompactdb",
                                 "-dbbatchsize", "-dbcrashratio", "-par", "-prevoutfetchthreads", "-maxsigcachesize"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        }
        std::vector<const char*> argv{"quentad"};
        for (const auto& word : words) argv.push_back(word.c_str());
        std::string error;
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        return node::ApplyArgsManOptions(args, opts, /*hardware_threads=*/8);
    }

    Opts Defaults() { return Opts{.chain_params = *m_params, .kernel_notifications = m_notifications}; }

    const std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    kernel::Notifications m_notifications;
};

TEST_F(ChainstateManagerArgsTest, Defaults)
{
    Opts opts{Defaults()};
    ASSERT_TRUE(Apply({}, opts));
    EXPECT_FALSE(opts.check_block_index);
    EXPECT_FALSE(opts.minimum_chain_work);
    EXPECT_FALSE(opts.assumed_valid_block);
    EXPECT_EQ(opts.tip_age_limit, std::chrono::seconds{2'592'000});
    EXPECT_FALSE(opts.coins_db_options.force_compaction);
    EXPECT_EQ(opts.coins_view_options.batch_write_bytes, 33'554'432u);
    EXPECT_EQ(opts.coins_view_options.simulate_crash_ratio, 0);
    EXPECT_EQ(opts.signals, nullptr);
    EXPECT_EQ(opts.script_check_threads, 7);
    EXPECT_EQ(opts.prevout_fetch_threads, 8);
    EXPECT_EQ(opts.script_cache_bytes, 16'777'216u);
    EXPECT_EQ(opts.sig_cache_bytes, 16'777'216u);
}

TEST_F(ChainstateManagerArgsTest, Table)
{
    const std::string hex64(64, 'f');
    struct Row {
        std::vector<std::string> words;
        std::string error; //!< empty: accepted
        std::function<void(const Opts&)> check;
    };
    const std::vector<Row> rows{
        {{"-checkblockindex"}, "", [](const Opts& o) { EXPECT_EQ(o.check_block_index, 1); }},
        {{"-checkblockindex=0"}, "", [](const Opts& o) { EXPECT_EQ(o.check_block_index, 0); }},
        {{"-checkblockindex=1000"}, "", [](const Opts& o) { EXPECT_EQ(o.check_block_index, 1000); }},
        {{"-checkblockindex=-1"}, "-checkblockindex must be between 0 and 2147483647 (got -1).", {}},
        {{"-checkblockindex=4294967297"}, "-checkblockindex must be between 0 and 2147483647 (got 4294967297).", {}},
        {{"-minimumchainwork=0x" + hex64}, "", [](const Opts& o) { EXPECT_EQ(o.minimum_chain_work, ~arith_uint256{}); }},
        {{"-minimumchainwork=1000"}, "", [](const Opts& o) { EXPECT_EQ(o.minimum_chain_work, arith_uint256{0x1000}); }},
        {{"-minimumchainwork=" + hex64 + "0"}, "Invalid minimum work specified (" + hex64 + "0), must be up to 64 hex digits", {}},
        {{"-minimumchainwork=12g"}, "Invalid minimum work specified (12g), must be up to 64 hex digits", {}},
        {{"-assumevalid=0"}, "", [](const Opts& o) { EXPECT_EQ(o.assumed_valid_block, uint256{}); }},
        {{"-assumevalid=0x1"}, "", [](const Opts& o) { EXPECT_EQ(o.assumed_valid_block, ArithToUint256(arith_uint256{1})); }},
        {{"-assumevalid=xyz"}, "Invalid assumevalid block hash specified (xyz), must be up to 64 hex digits (or 0 to disable)", {}},
        {{"-maxtipage=100"}, "", [](const Opts& o) { EXPECT_EQ(o.tip_age_limit, std::chrono::seconds{100}); }},
        {{"-maxtipage=0"}, "", [](const Opts& o) { EXPECT_EQ(o.tip_age_limit, std::chrono::seconds{0}); }},
        {{"-maxtipage=-1"}, "-maxtipage must be non-negative (got -1).", {}},
        {{"-forcecompactdb", "-dbbatchsize=1000", "-dbcrashratio=3"}, "", [](const Opts& o) {
             EXPECT_TRUE(o.coins_db_options.force_compaction);
             EXPECT_EQ(o.coins_view_options.batch_write_bytes, 1000u);
             EXPECT_EQ(o.coins_view_options.simulate_crash_ratio, 3);
         }},
        // The thread that connects a block is one of the script checkers.
        {{"-par=0"}, "", [](const Opts& o) { EXPECT_EQ(o.script_check_threads, 7); }},
        {{"-par=1"}, "", [](const Opts& o) { EXPECT_EQ(o.script_check_threads, 0); }},
        {{"-par=-2"}, "", [](const Opts& o) { EXPECT_EQ(o.script_check_threads, 5); }},
        {{"-par=100"}, "", [](const Opts& o) { EXPECT_EQ(o.script_check_threads, 99); }},
        {{"-par=1024"}, "", [](const Opts& o) { EXPECT_EQ(o.script_check_threads, 1023); }},
        {{"-par=-1024"}, "", [](const Opts& o) { EXPECT_EQ(o.script_check_threads, -1017); }},
        {{"-par=1025"}, "-par must be between -1024 and 1024 (got 1025).", {}},
        {{"-par=-1025"}, "-par must be between -1024 and 1024 (got -1025).", {}},
        {{"-par=4294967297"}, "-par must be between -1024 and 1024 (got 4294967297).", {}},
        {{"-prevoutfetchthreads=-1"}, "-prevoutfetchthreads must be non-negative (got -1). Use 0 to disable parallel input fetching.", {}},
        {{"-prevoutfetchthreads=40"}, "", [](const Opts& o) { EXPECT_EQ(o.prevout_fetch_threads, 16); }},
        {{"-prevoutfetchthreads=16"}, "", [](const Opts& o) { EXPECT_EQ(o.prevout_fetch_threads, 16); }},
        {{"-prevoutfetchthreads=0"}, "", [](const Opts& o) { EXPECT_EQ(o.prevout_fetch_threads, 0); }},
        {{"-maxsigcachesize=32"}, "", [](const Opts& o) {
             EXPECT_EQ(o.script_cache_bytes, 16'777'216u);
             EXPECT_EQ(o.sig_cache_bytes, 16'777'216u);
         }},
        {{"-maxsigcachesize=-5"}, "", [](const Opts& o) {
             EXPECT_EQ(o.script_cache_bytes, 0u);
             EXPECT_EQ(o.sig_cache_bytes, 0u);
         }},
        {{"-maxsigcachesize=16384"}, "", [](const Opts& o) { EXPECT_EQ(o.sig_cache_bytes, 8'589'934'592u); }},
        {{"-maxsigcachesize=16385"}, "-maxsigcachesize must be at most 16384 MiB (got 16385).", {}},
        {{"-maxsigcachesize=9223372036854775807"}, "-maxsigcachesize must be at most 16384 MiB (got 9223372036854775807).", {}},
    };
    for (const Row& row : rows) {
        Opts opts{Defaults()};
        const util::Result<void> result{Apply(row.words, opts)};
        if (row.error.empty()) {
            ASSERT_TRUE(result) << row.words[0] << ": " << result.error().original;
            row.check(opts);
        } else {
            ASSERT_FALSE(result) << row.words[0];
            EXPECT_EQ(result.error().original, row.error);
        }
    }
}

TEST_F(ChainstateManagerArgsTest, FirstErrorKeepsEarlierFields)
{
    Opts opts{Defaults()};
    const util::Result<void> result{Apply({"-checkblockindex=3", "-maxtipage=60", "-prevoutfetchthreads=-2", "-maxsigcachesize=2"}, opts)};
    ASSERT_FALSE(result);
    EXPECT_EQ(opts.check_block_index, 3);
    EXPECT_EQ(opts.tip_age_limit, std::chrono::seconds{60});
    // Everything after the failing option stays as it was.
    EXPECT_EQ(opts.sig_cache_bytes, 16'777'216u);
}

} // namespace
