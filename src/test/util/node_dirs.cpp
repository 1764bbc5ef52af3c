#include <test/util/node_dirs.h>

#include <chainparamsbase.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

namespace test {

NodeDirs::NodeDirs()
{
    RegisterChainSelectionOptions(args);
    for (const char* name : {"-datadir=<dir>", "-blocksdir=<dir>", "-pid=<file>", "-conf=<file>", "-includeconf=<file>"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    }
    fs::create_directories(datadir());
}

void NodeDirs::Parse(const std::vector<std::string>& words)
{
    const std::string datadir_word{"-datadir=" + PathToString(datadir())};
    std::vector<const char*> argv{"quentad", datadir_word.c_str()};
    for (const auto& word : words) argv.push_back(word.c_str());
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    ASSERT_TRUE(args.ReadConfigFiles(error, /*tolerate_unknown=*/false)) << error;
    SelectBaseChainParams(ChainType::CHAIN_REGTEST);
    args.SetSelectedNetwork(ChainTypeName(ChainType::CHAIN_REGTEST));
    args.ClearCachedPaths();
    fs::create_directories(args.GetNetDataDir());
}

} // namespace test
