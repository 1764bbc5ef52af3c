#include <node/caches.h>

#include <common/args.h>
#include <node/ui_signals.h>
#include <util/signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MIB{1 << 20};
constexpr uint64_t GIB{1 << 30};

/** A registry with the options cache sizing reads, parsed from the given words. */
class CacheSizingTest : public testing::Test
{
protected:
    CacheSizingTest()
    {
        for (const char* name : {"-dbcache=<n>", "-txindex", "-txospenderindex"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        }
    }

    void Parse(const std::vector<std::string>& words)
    {
        std::vector<const char*> argv{"quentad"};
        for (const auto& word : words) argv.push_back(word.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

    ArgsManager args;
};

TEST_F(CacheSizingTest, BudgetTable)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<uint64_t> memory;
        uint64_t budget;
    };
    const std::vector<Case> cases{
        {{}, 8 * GIB, 1024 * MIB},
        {{}, 4 * GIB, 1024 * MIB},
        {{}, 4 * GIB - 1, 450 * MIB},
        {{}, 2 * GIB, 450 * MIB},
        {{}, std::nullopt, 450 * MIB},
        {{"-dbcache=0"}, 8 * GIB, 4 * MIB},
        {{"-dbcache=-5"}, 8 * GIB, 4 * MIB},
        {{"-dbcache=1"}, 8 * GIB, 4 * MIB},
        {{"-dbcache=3"}, 8 * GIB, 4 * MIB},
        {{"-dbcache=5"}, 8 * GIB, 5 * MIB},
        {{"-dbcache=450"}, std::nullopt, 450 * MIB},
        {{"-dbcache=17592186044415"}, 8 * GIB, 17592186044415 * MIB},
        {{"-dbcache=17592186044416"}, 8 * GIB, std::numeric_limits<uint64_t>::max()},
        {{"-dbcache=9223372036854775807"}, 8 * GIB, std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases) {
        Parse(c.words);
        EXPECT_EQ(node::DbCacheBytes(args, c.memory), c.budget) << testing::PrintToString(c.words);
    }
}

TEST_F(CacheSizingTest, DivisionTable)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<uint64_t> memory;
        uint64_t filter_indexes;
        node::CacheBudget expected;
    };
    const std::vector<Case> cases{
        {{}, 8 * GIB, 0, {0, 0, 0, 2 * MIB, 8 * MIB, 1014 * MIB}},
        {{}, 2 * GIB, 0, {0, 0, 0, 2 * MIB, 8 * MIB, 440 * MIB}},
        {{}, std::nullopt, 0, {0, 0, 0, 2 * MIB, 8 * MIB, 440 * MIB}},
        {{"-dbcache=450", "-txindex"}, 8 * GIB, 0, {45 * MIB, 0, 0, 2 * MIB, 8 * MIB, 395 * MIB}},
        // 5 % of 450 MiB is 22.5 MiB, shared by the two filter indexes.
        {{"-dbcache=450"}, 8 * GIB, 2, {0, 11'796'480, 0, 2 * MIB, 8 * MIB, 450 * MIB - 2 * 11'796'480 - 10 * MIB}},
        // An odd share leaves its remainder in the coins cache.
        {{"-dbcache=450"}, 8 * GIB, 3, {0, 7'864'320, 0, 2 * MIB, 8 * MIB, 450 * MIB - 3 * 7'864'320 - 10 * MIB}},
        {{"-dbcache=450", "-txospenderindex"}, 8 * GIB, 0, {0, 0, 23'592'960, 2 * MIB, 8 * MIB, 450 * MIB - 23'592'960 - 10 * MIB}},
        {{"-dbcache=30000", "-txindex", "-txospenderindex"}, 8 * GIB, 0, {GIB, 0, GIB, 2 * MIB, 8 * MIB, 30000 * MIB - 2 * GIB - 10 * MIB}},
        // All filter indexes together stay within 1 GiB.
        {{"-dbcache=30000"}, 8 * GIB, 4, {0, GIB / 4, 0, 2 * MIB, 8 * MIB, 30000 * MIB - GIB - 10 * MIB}},
        {{"-dbcache=0"}, 8 * GIB, 0, {0, 0, 0, 524'288, 1'835'008, 1'835'008}},
        {{"-dbcache=-5"}, 8 * GIB, 0, {0, 0, 0, 524'288, 1'835'008, 1'835'008}},
        {{"-dbcache=3"}, 8 * GIB, 0, {0, 0, 0, 524'288, 1'835'008, 1'835'008}},
        {{"-dbcache=16"}, 8 * GIB, 0, {0, 0, 0, 2 * MIB, 7 * MIB, 7 * MIB}},
        // A saturated budget: the shares are taken without overflowing.
        {{"-dbcache=17592186044416", "-txindex", "-txospenderindex"}, 8 * GIB, 2,
         {GIB, GIB / 2, GIB, 2 * MIB, 8 * MIB, std::numeric_limits<uint64_t>::max() - 3 * GIB - 10 * MIB}},
    };
    for (const Case& c : cases) {
        Parse(c.words);
        const node::CacheBudget sizes{node::ComputeCacheSizes(args, c.filter_indexes, c.memory)};
        const std::string label{testing::PrintToString(c.words) + " filters " + std::to_string(c.filter_indexes)};
        EXPECT_EQ(sizes.tx_index, c.expected.tx_index) << label;
        EXPECT_EQ(sizes.filter_index, c.expected.filter_index) << label;
        EXPECT_EQ(sizes.tx_spender_index, c.expected.tx_spender_index) << label;
        EXPECT_EQ(sizes.block_index_db, c.expected.block_index_db) << label;
        EXPECT_EQ(sizes.coins_db, c.expected.coins_db) << label;
        EXPECT_EQ(sizes.coins_cache, c.expected.coins_cache) << label;
    }
}

TEST_F(CacheSizingTest, OversizeWarningTable)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<uint64_t> memory;
        std::string warning; // empty: none
    };
    const std::vector<Case> cases{
        {{"-dbcache=5000"}, 8 * GIB, "A 5000 MiB dbcache may be too large for a system memory of only 8192 MiB."},
        {{"-dbcache=4608"}, 8 * GIB, ""},
        {{"-dbcache=4609"}, 8 * GIB, "A 4609 MiB dbcache may be too large for a system memory of only 8192 MiB."},
        {{"-dbcache=451"}, 2 * GIB, "A 451 MiB dbcache may be too large for a system memory of only 2048 MiB."},
        {{"-dbcache=450"}, 2 * GIB, ""},
        // Below the reserve the limit is the 450 MiB floor.
        {{"-dbcache=451"}, GIB, "A 451 MiB dbcache may be too large for a system memory of only 1024 MiB."},
        {{}, 8 * GIB, ""},
        {{"-dbcache=100000"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        Parse(c.words);
        std::vector<std::pair<std::string, uint32_t>> shown;
        qtasignals::connection connection{g_ui_signals.ThreadSafeMessageBox.connect(
            [&shown](const bilingual_str& message, uint32_t style) { shown.emplace_back(message.original, style); })};
        node::WarnOversizedDbCache(args, c.memory);
        connection.disconnect();
        const std::vector<std::pair<std::string, uint32_t>> expected{
            c.warning.empty() ? std::vector<std::pair<std::string, uint32_t>>{} : std::vector{std::pair{c.warning, uint32_t{NodeUiSignals::MSG_WARNING}}}};
        EXPECT_EQ(shown, expected) << testing::PrintToString(c.words);
    }
}

} // namespace
