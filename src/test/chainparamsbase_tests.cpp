#include <chainparamsbase.h>

#include <common/args.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ChainParamsBaseTests, FiveNetworks)
{
    struct Row {
        ChainType chain;
        uint16_t rpc_port;
        std::string data_subdir;
    };
    const std::vector<Row> rows{
        {ChainType::CHAIN_MAIN, 19332, ""},
        {ChainType::CHAIN_TEST, 29332, "testnet"},
        {ChainType::CHAIN_SIGNET, 38332, "signet"},
        {ChainType::CHAIN_REGTEST, 39332, "regtest"},
        {ChainType::CHAIN_TESTNET4, 49332, "testnet4"},
    };
    for (const Row& row : rows) {
        const auto params{CreateBaseChainParams(row.chain)};
        ASSERT_TRUE(params);
        EXPECT_EQ(params->rpc_port, row.rpc_port) << ChainTypeName(row.chain);
        EXPECT_EQ(params->data_subdir, row.data_subdir) << ChainTypeName(row.chain);
    }
}

TEST(ChainParamsBaseDeathTest, ReadBeforeSelectionStops)
{
    // A fresh process, so that no earlier test has selected a network yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CurrentBaseChainParams(), "Assertion `globalChainBaseParams' failed");
    EXPECT_DEATH(CreateBaseChainParams(static_cast<ChainType>(5)), "Assertion `false' failed");
}

TEST(ChainParamsBaseTests, SelectionReplacesRecordAndTellsTheRegistry)
{
    // The network name reaches the registry: a per-network option reads the default section only on main.
    g_option_registry.AddArg("-pertest", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::Hidden);

    SelectBaseChainParams(ChainType::CHAIN_REGTEST);
    EXPECT_EQ(CurrentBaseChainParams().rpc_port, 39332);
    EXPECT_EQ(CurrentBaseChainParams().data_subdir, "regtest");
    EXPECT_FALSE(g_option_registry.UsesDefaultSection("-pertest"));

    SelectBaseChainParams(ChainType::CHAIN_MAIN);
    EXPECT_EQ(CurrentBaseChainParams().rpc_port, 19332);
    EXPECT_EQ(CurrentBaseChainParams().data_subdir, "");
    EXPECT_TRUE(g_option_registry.UsesDefaultSection("-pertest"));

    g_option_registry.ResetRegistry();
}

TEST(ChainParamsBaseTests, ChainSelectionOptions)
{
    ArgsManager args;
    RegisterChainSelectionOptions(args);
    struct Row {
        std::string name;
        uint32_t flags;
    };
    const std::vector<Row> rows{
        {"-chain", ArgsManager::ANY_VALUE},
        {"-regtest", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-testactivationheight", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-testnet", ArgsManager::ANY_VALUE},
        {"-testnet4", ArgsManager::ANY_VALUE},
        {"-vbparams", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-signet", ArgsManager::ANY_VALUE},
        {"-signetchallenge", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION},
        {"-signetseednode", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION},
    };
    for (const Row& row : rows) EXPECT_EQ(args.FindOptionFlags(row.name), row.flags) << row.name;

    std::string error;
    const char* argv[]{"quentad", "-nosignetchallenge"};
    EXPECT_FALSE(args.ParseCommandLine(2, argv, error));
    EXPECT_EQ(error, "Negating of -signetchallenge is meaningless and therefore forbidden");
}

} // namespace
