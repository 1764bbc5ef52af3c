#include <common/args.h>

#include <chainparamsbase.h>
#include <test/util/temp_dir.h>
#include <test/util/working_dir.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

/** A registry with the path options, parsed from the given words. */
class DataDirTest : public testing::Test
{
protected:
    DataDirTest()
    {
        RegisterChainSelectionOptions(args);
        args.AddArg("-blocksdir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-settings=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        // The default data directory lives in the home directory.
        EXPECT_EQ(setenv("HOME", PathToString(home).c_str(), 1), 0);
        Select(ChainType::CHAIN_MAIN);
    }

    void Parse(const std::vector<std::string>& words)
    {
        std::vector<const char*> argv{"quentad"};
        for (const auto& word : words) argv.push_back(word.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        args.ClearCachedPaths();
    }

    void Select(ChainType chain)
    {
        SelectBaseChainParams(chain);
        args.SetSelectedNetwork(ChainTypeName(chain));
        args.ClearCachedPaths();
    }

    test::TempDir temp;
    // Relative options are read against the temporary directory.
    test::ScopedWorkingDirectory cwd{temp.path()};
    const fs::path home{temp.path() / "home"};
    ArgsManager args;
};

TEST_F(DataDirTest, PathOptionTable)
{
    const std::vector<std::pair<std::string, fs::path>> cases{
        {"-settings=some/dir/", "some/dir"},
        {"-settings=some/dir", "some/dir"},
        {"-settings=a/./b/../c", "a/c"},
        {"-settings=a//b", "a/b"},
        {"-settings=./", "."},
        {"-settings=/abs/dir/", "/abs/dir"},
        {"-settings=/", "/"},
        {"-settings=", "default.json"},
        {"-settings", "default.json"},
        {"-nosettings", ""},
        {"-nosettings=0", "1"},
    };
    for (const auto& [word, expected] : cases) {
        Parse({word});
        EXPECT_EQ(args.GetPathOption("-settings", "default.json"), expected) << word;
    }
    Parse({});
    EXPECT_EQ(args.GetPathOption("-settings", "default.json"), fs::path{"default.json"});
    EXPECT_EQ(args.GetPathOption("-settings"), fs::path{});
}

TEST_F(DataDirTest, DefaultDataDirectoryIsInTheHomeDirectory)
{
    EXPECT_EQ(DefaultDataDirectory(), home / ".quenta");
    // Asking creates the home directory, not the data directory.
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_FALSE(fs::exists(home / ".quenta"));

    Parse({});
    EXPECT_EQ(args.GetBaseDataDir(), home / ".quenta");
    EXPECT_TRUE(CheckDataDirOption(args));
    Select(ChainType::CHAIN_TESTNET4);
    EXPECT_EQ(args.GetNetDataDir(), home / ".quenta" / "testnet4");
}

TEST_F(DataDirTest, NetworkDirectories)
{
    const fs::path datadir{temp.path() / "data"};
    fs::create_directories(datadir);
    Parse({"-datadir=" + PathToString(datadir)});
    const std::vector<std::pair<ChainType, fs::path>> cases{
        {ChainType::CHAIN_MAIN, datadir},
        {ChainType::CHAIN_TEST, datadir / "testnet"},
        {ChainType::CHAIN_SIGNET, datadir / "signet"},
        {ChainType::CHAIN_REGTEST, datadir / "regtest"},
        {ChainType::CHAIN_TESTNET4, datadir / "testnet4"},
    };
    for (const auto& [chain, expected] : cases) {
        Select(chain);
        EXPECT_EQ(args.GetBaseDataDir(), datadir);
        EXPECT_EQ(args.GetNetDataDir(), expected) << ChainTypeName(chain);
    }
    // Nothing is created here.
    EXPECT_FALSE(fs::exists(datadir / "regtest"));
}

TEST_F(DataDirTest, RelativeDatadirIsFixedAtTheFirstQuery)
{
    fs::create_directories(temp.path() / "a" / "data");
    Parse({"-datadir=a/./data/"});
    EXPECT_EQ(args.GetBaseDataDir(), temp.path() / "a" / "data");
    const test::ScopedWorkingDirectory inner{temp.path() / "a"};
    EXPECT_EQ(args.GetBaseDataDir(), temp.path() / "a" / "data");
    args.ClearCachedPaths();
    EXPECT_EQ(args.GetBaseDataDir(), fs::path{}); // a/data inside a does not exist
}

TEST_F(DataDirTest, DatadirThatIsNoDirectoryIsNeverCached)
{
    const fs::path target{temp.path() / "target"};
    std::ofstream{target} << "file";
    Parse({"-datadir=" + PathToString(target)});
    EXPECT_FALSE(CheckDataDirOption(args));
    EXPECT_EQ(args.GetBaseDataDir(), fs::path{});
    Select(ChainType::CHAIN_REGTEST);
    EXPECT_EQ(args.GetNetDataDir(), fs::path{});
    EXPECT_EQ(args.GetBlocksDirPath(), fs::path{});

    fs::remove(target);
    fs::create_directories(target);
    EXPECT_TRUE(CheckDataDirOption(args));
    EXPECT_EQ(args.GetBaseDataDir(), target);
    EXPECT_EQ(args.GetNetDataDir(), target / "regtest");

    Parse({"-datadir="});
    EXPECT_TRUE(CheckDataDirOption(args));
}

TEST_F(DataDirTest, BlocksDirectory)
{
    const fs::path datadir{temp.path() / "data"};
    fs::create_directories(datadir);
    fs::create_directories(temp.path() / "blocks_base");
    Select(ChainType::CHAIN_REGTEST);

    Parse({"-datadir=" + PathToString(datadir)});
    EXPECT_EQ(args.GetBlocksDirPath(), datadir / "regtest" / "blocks");
    EXPECT_TRUE(fs::is_directory(datadir / "regtest" / "blocks"));

    // Relative to the working directory, not to the data directory; it replaces the base directory.
    Parse({"-datadir=" + PathToString(datadir), "-blocksdir=blocks_base/"});
    EXPECT_EQ(args.GetBlocksDirPath(), temp.path() / "blocks_base" / "regtest" / "blocks");
    EXPECT_TRUE(fs::is_directory(temp.path() / "blocks_base" / "regtest" / "blocks"));
    // Kept until the caches are cleared.
    fs::remove_all(temp.path() / "blocks_base");
    EXPECT_EQ(args.GetBlocksDirPath(), temp.path() / "blocks_base" / "regtest" / "blocks");
    args.ClearCachedPaths();
    EXPECT_EQ(args.GetBlocksDirPath(), fs::path{});

    Parse({"-datadir=" + PathToString(datadir), "-noblocksdir"});
    EXPECT_EQ(args.GetBlocksDirPath(), fs::path{});

    Select(ChainType::CHAIN_MAIN);
    Parse({"-datadir=" + PathToString(datadir), "-blocksdir="});
    // An empty value is set but names no directory.
    EXPECT_EQ(args.GetBlocksDirPath(), fs::path{});
    Parse({"-datadir=" + PathToString(datadir)});
    EXPECT_EQ(args.GetBlocksDirPath(), datadir / "blocks");
}

} // namespace
