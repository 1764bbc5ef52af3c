#include <chainparams.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/log_capture.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Registers what the option readers look at, as the programs do. */
void RegisterOptions(ArgsManager& args)
{
    RegisterChainSelectionOptions(args);
    args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DebuggingTestingOptions);
}

/** Parses the words as the command line of a node. */
void ParseWords(ArgsManager& args, std::vector<std::string> words)
{
    words.insert(words.begin(), "quentad");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
}

class ChainParamsOptionsTest : public testing::Test
{
protected:
    ChainParamsOptionsTest() { RegisterOptions(args); }

    void Parse(const std::vector<std::string>& words) { ParseWords(args, words); }

    /** The message the deployment reader throws, or "" when it accepts. */
    std::string DeploymentError(const std::vector<std::string>& words)
    {
        Parse(words);
        CChainParams::DeploymentOptions options;
        try {
            HandleDeploymentArgs(args, options);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    ArgsManager args;
};

TEST_F(ChainParamsOptionsTest, TestActivationHeightErrors)
{
    const std::string height_error{"Invalid height value (%s) for -testactivationheight=name@height."};
    struct Row {
        std::string value;
        std::string error;
    };
    const Row rows[]{
        {"segwit", "Invalid format (segwit) for -testactivationheight=name@height."},
        {"", "Invalid format () for -testactivationheight=name@height."},
        {"segwit@-1", "Invalid height value (segwit@-1) for -testactivationheight=name@height."},
        {"segwit@2147483647", "Invalid height value (segwit@2147483647) for -testactivationheight=name@height."},
        {"segwit@+5", "Invalid height value (segwit@+5) for -testactivationheight=name@height."},
        {"segwit@ 5", "Invalid height value (segwit@ 5) for -testactivationheight=name@height."},
        {"segwit@", "Invalid height value (segwit@) for -testactivationheight=name@height."},
        {"segwit@5x", "Invalid height value (segwit@5x) for -testactivationheight=name@height."},
        {"segwit@99999999999", "Invalid height value (segwit@99999999999) for -testactivationheight=name@height."},
        // The height is checked before the name.
        {"foo@x", "Invalid height value (foo@x) for -testactivationheight=name@height."},
        {"foo@5", "Invalid name (foo@5) for -testactivationheight=name@height."},
        {"SEGWIT@5", "Invalid name (SEGWIT@5) for -testactivationheight=name@height."},
        {"bip65@5", "Invalid name (bip65@5) for -testactivationheight=name@height."},
        {"bip34@10@20", "Invalid height value (bip34@10@20) for -testactivationheight=name@height."},
        {"csv@0", ""},
        {"csv@2147483646", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DeploymentError({"-testactivationheight=" + row.value}), row.error) << row.value;
    }
}

TEST_F(ChainParamsOptionsTest, TestActivationHeightFillsOverrides)
{
    Parse({"-testactivationheight=csv@7", "-testactivationheight=cltv@3", "-testactivationheight=csv@9",
           "-testactivationheight=dersig@0", "-testactivationheight=bip34@2", "-testactivationheight=segwit@11"});
    CChainParams::DeploymentOptions options;
    HandleDeploymentArgs(args, options);
    // A later value for the same name replaces the earlier one.
    EXPECT_EQ(options.height_overrides.size(), 5U);
    EXPECT_EQ(options.height_overrides.at(Consensus::BURIED_CSV), 9);
    EXPECT_EQ(options.height_overrides.at(Consensus::BURIED_BIP65), 3);
    EXPECT_EQ(options.height_overrides.at(Consensus::BURIED_BIP66), 0);
    EXPECT_EQ(options.height_overrides.at(Consensus::BURIED_BIP34), 2);
    EXPECT_EQ(options.height_overrides.at(Consensus::BURIED_SEGWIT), 11);
    EXPECT_TRUE(options.version_bits_overrides.empty());
}

TEST_F(ChainParamsOptionsTest, VersionBitsErrors)
{
    const std::string malformed{"Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]"};
    struct Row {
        std::string value;
        std::string error;
    };
    const Row rows[]{
        {"testdummy:0", malformed},
        {"testdummy:0:1:2:3", malformed},
        {"testdummy", malformed},
        {"testdummy:x:1", "Invalid nStartTime (x)"},
        {"testdummy::1", "Invalid nStartTime ()"},
        {"testdummy:+1:1", "Invalid nStartTime (+1)"},
        {"testdummy:0:y", "Invalid nTimeout (y)"},
        {"testdummy:0:9223372036854775808", "Invalid nTimeout (9223372036854775808)"},
        {"testdummy:0:1:", "Invalid min_activation_height ()"},
        {"testdummy:0:1:z", "Invalid min_activation_height (z)"},
        // The name is checked last.
        {"foo:0:1", "Invalid deployment (foo)"},
        {"foo:x:1", "Invalid nStartTime (x)"},
        {"TestDummy:0:1", "Invalid deployment (TestDummy)"},
        {"testdummy:0:1", ""},
        {"testdummy:-1:-1", ""},
        {"testdummy:0:1:100", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DeploymentError({"-vbparams=" + row.value}), row.error) << row.value;
    }
}

TEST_F(ChainParamsOptionsTest, VersionBitsFillOverridesAndLog)
{
    test::LogCapture capture;
    Parse({"-vbparams=testdummy:5:6:7", "-vbparams=testdummy:-1:-1"});
    CChainParams::DeploymentOptions options;
    HandleDeploymentArgs(args, options);
    ASSERT_EQ(options.version_bits_overrides.size(), 1U);
    const auto& window{options.version_bits_overrides.at(Consensus::VB_TESTDUMMY)};
    EXPECT_EQ(window.start_time, -1);
    EXPECT_EQ(window.timeout, -1);
    EXPECT_EQ(window.min_activation_height, 0);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "Setting version bits activation parameters for testdummy to start=5, timeout=6, min_activation_height=7\n",
                                   "Setting version bits activation parameters for testdummy to start=-1, timeout=-1, min_activation_height=0\n",
                               }));
}

TEST_F(ChainParamsOptionsTest, VersionBitsHeightBeyond32BitsSaturates)
{
    CChainParams::DeploymentOptions options;
    Parse({"-vbparams=testdummy:0:1:4294967296"});
    HandleDeploymentArgs(args, options);
    EXPECT_EQ(options.version_bits_overrides.at(Consensus::VB_TESTDUMMY).min_activation_height, 2147483647);
    Parse({"-vbparams=testdummy:0:1:-4294967296"});
    HandleDeploymentArgs(args, options);
    EXPECT_EQ(options.version_bits_overrides.at(Consensus::VB_TESTDUMMY).min_activation_height, -2147483647 - 1);
}

TEST_F(ChainParamsOptionsTest, RegressionTestOptions)
{
    {
        CChainParams::RegressionTestOptions options;
        ReadRegressionTestOptions(args, options);
        EXPECT_FALSE(options.fastprune);
        EXPECT_FALSE(options.bip94);
    }
    {
        Parse({"-fastprune", "-test=bip94"});
        CChainParams::RegressionTestOptions options;
        ReadRegressionTestOptions(args, options);
        EXPECT_TRUE(options.fastprune);
        EXPECT_TRUE(options.bip94);
    }
    {
        Parse({"-nofastprune", "-test=addrman"});
        CChainParams::RegressionTestOptions options;
        options.fastprune = true;
        ReadRegressionTestOptions(args, options);
        EXPECT_FALSE(options.fastprune);
        EXPECT_FALSE(options.bip94);
    }
    {
        // The deployment options are read too, with their errors.
        Parse({"-fastprune", "-vbparams=foo:0:1"});
        CChainParams::RegressionTestOptions options;
        EXPECT_THROW(ReadRegressionTestOptions(args, options), std::runtime_error);
    }
}

TEST_F(ChainParamsOptionsTest, SigNetOptions)
{
    struct Row {
        std::vector<std::string> words;
        std::optional<std::vector<uint8_t>> challenge;
        std::string error;
    };
    const Row rows[]{
        {{}, std::nullopt, ""},
        {{"-signetchallenge=51"}, std::vector<uint8_t>{0x51}, ""},
        {{"-signetchallenge=00 14"}, std::vector<uint8_t>{0x00, 0x14}, ""},
        {{"-signetchallenge="}, std::vector<uint8_t>{}, ""},
        {{"-signetchallenge"}, std::vector<uint8_t>{}, ""},
        {{"-signetchallenge=0"}, std::nullopt, "-signetchallenge must be hex, not '0'."},
        {{"-signetchallenge=zz"}, std::nullopt, "-signetchallenge must be hex, not 'zz'."},
        {{"-signetchallenge=51", "-signetchallenge=52"}, std::nullopt, "-signetchallenge cannot be multiple values."},
    };
    for (const Row& row : rows) {
        Parse(row.words);
        CChainParams::SigNetOptions options;
        std::string error;
        try {
            ReadSigNetOptions(args, options);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error);
        if (row.error.empty()) {
            EXPECT_EQ(options.challenge_bytes, row.challenge);
        }
    }

    Parse({"-signetseednode=b.example:1234", "-signetseednode=a.example"});
    CChainParams::SigNetOptions options;
    ReadSigNetOptions(args, options);
    EXPECT_EQ(options.seed_hosts, (std::vector<std::string>{"b.example:1234", "a.example"}));
    Parse({});
    CChainParams::SigNetOptions none;
    ReadSigNetOptions(args, none);
    EXPECT_FALSE(none.seed_hosts);
}

TEST_F(ChainParamsOptionsTest, MakeChainParamsAppliesOptionsOnEveryNetwork)
{
    Parse({"-vbparams=testdummy:0:999999999", "-testactivationheight=segwit@100"});
    const auto main{MakeChainParams(args, ChainType::CHAIN_MAIN)};
    const auto& dummy{main->GetConsensus().deployments[Consensus::VB_TESTDUMMY]};
    EXPECT_EQ(dummy.start_time, 0);
    EXPECT_EQ(dummy.timeout, 999999999);
    EXPECT_EQ(dummy.min_activation_height, 0);
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(dummy.period, 2016U);
    EXPECT_EQ(dummy.threshold, 1815U);
    EXPECT_EQ(main->GetConsensus().nSegwitHeight, 100);
    EXPECT_EQ(main->GetConsensus().nBip34Height, 1);
    EXPECT_EQ(main->GetConsensus().nCsvHeight, 1);

    for (const ChainType chain : {ChainType::CHAIN_MAIN, ChainType::CHAIN_TEST, ChainType::CHAIN_TESTNET4,
                                  ChainType::CHAIN_SIGNET, ChainType::CHAIN_REGTEST}) {
        const auto params{MakeChainParams(args, chain)};
        EXPECT_EQ(params->GetChainType(), chain);
        EXPECT_EQ(params->GetConsensus().nSegwitHeight, 100) << ChainTypeName(chain);
        EXPECT_EQ(params->GetConsensus().deployments[Consensus::VB_TESTDUMMY].timeout, 999999999);
    }
}

TEST_F(ChainParamsOptionsTest, MakeChainParamsReadsEachNetworksOwnOptions)
{
    Parse({"-signetchallenge=51", "-fastprune"});
    EXPECT_EQ(MakeChainParams(args, ChainType::CHAIN_SIGNET)->GetConsensus().signet_challenge, std::vector<uint8_t>{0x51});
    EXPECT_EQ(MakeChainParams(args, ChainType::CHAIN_REGTEST)->PruneAfterHeight(), 100U);
    // The signet challenge only concerns signet.
    EXPECT_FALSE(MakeChainParams(args, ChainType::CHAIN_TEST)->GetConsensus().fSignetBlocks);

    Parse({"-signetchallenge=51", "-signetchallenge=52"});
    EXPECT_THROW((void)MakeChainParams(args, ChainType::CHAIN_SIGNET), std::runtime_error);
    EXPECT_NO_THROW((void)MakeChainParams(args, ChainType::CHAIN_MAIN));
}

/** Uses the process-wide registry; restores it to empty afterwards. */
class SelectChainParamsTest : public testing::Test
{
protected:
    SelectChainParamsTest()
    {
        g_option_registry.ResetRegistry();
        RegisterOptions(g_option_registry);
    }
    ~SelectChainParamsTest() override { g_option_registry.ResetRegistry(); }

    void Parse(const std::vector<std::string>& words) { ParseWords(g_option_registry, words); }
};

TEST_F(SelectChainParamsTest, SelectionAndFailedSelection)
{
    Parse({"-testactivationheight=csv@5"});
    SelectChainParams(ChainType::CHAIN_REGTEST);
    EXPECT_EQ(CurrentChainParams().GetChainType(), ChainType::CHAIN_REGTEST);
    EXPECT_EQ(CurrentChainParams().GetConsensus().nCsvHeight, 5);
    EXPECT_EQ(CurrentBaseChainParams().data_subdir, "regtest");

    // Invalid options: the base parameters switch, the previous record stays.
    Parse({"-vbparams=foo:0:1"});
    EXPECT_THROW(SelectChainParams(ChainType::CHAIN_TESTNET4), std::runtime_error);
    EXPECT_EQ(CurrentChainParams().GetChainType(), ChainType::CHAIN_REGTEST);
    EXPECT_EQ(CurrentBaseChainParams().data_subdir, "testnet4");

    Parse({});
    SelectChainParams(ChainType::CHAIN_MAIN);
    EXPECT_EQ(CurrentChainParams().GetChainType(), ChainType::CHAIN_MAIN);
    EXPECT_EQ(CurrentChainParams().GetConsensus().nCsvHeight, 1);
}

TEST(ChainParamsDeathTest, ReadingBeforeSelectionIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)CurrentChainParams(), "globalChainParams");
}

TEST(ChainParamsDeathTest, UnknownChainTypeIsAProgrammingError)
{
    ArgsManager args;
    EXPECT_DEATH((void)MakeChainParams(args, static_cast<ChainType>(5)), "false");
}

} // namespace
