#include <chainparamsbase.h>

#include <common/args.h>
#include <util/check.h>

namespace {
std::unique_ptr<const BaseChainParams> globalChainBaseParams;
} // namespace

std::unique_ptr<const BaseChainParams> CreateBaseChainParams(ChainType chain)
{
    switch (chain) {
    case ChainType::CHAIN_MAIN: return std::make_unique<const BaseChainParams>(BaseChainParams{19332, ""});
    case ChainType::CHAIN_TEST: return std::make_unique<const BaseChainParams>(BaseChainParams{29332, "testnet"});
    case ChainType::CHAIN_SIGNET: return std::make_unique<const BaseChainParams>(BaseChainParams{38332, "signet"});
    case ChainType::CHAIN_REGTEST: return std::make_unique<const BaseChainParams>(BaseChainParams{39332, "regtest"});
    case ChainType::CHAIN_TESTNET4: return std::make_unique<const BaseChainParams>(BaseChainParams{49332, "testnet4"});
    }
    Assert(false);
    return nullptr;
}

void SelectBaseChainParams(ChainType chain)
{
    globalChainBaseParams = CreateBaseChainParams(chain);
    g_option_registry.SetSelectedNetwork(ChainTypeName(chain));
}

const BaseChainParams& CurrentBaseChainParams()
{
    Assert(globalChainBaseParams);
    return *globalChainBaseParams;
}

void RegisterChainSelectionOptions(ArgsManager& args)
{
    args.AddArg("-chain=<chain>", "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest",
                ArgsManager::ANY_VALUE, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-regtest", "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                            "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-testactivationheight=name@height.", "Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv). (test-only)",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-testnet", "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
                            "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                ArgsManager::ANY_VALUE, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.",
                ArgsManager::ANY_VALUE, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                "Use given start/end times and min_activation_height for specified version bits deployment (test-only)",
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-signet", "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                           "-signetchallenge parameter",
                ArgsManager::ANY_VALUE, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-signetchallenge", "Blocks must satisfy the given script to be considered valid (only for signet networks; "
                                    "defaults to the global default signet test network challenge)",
                ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::ChainSelectionOptions);
    args.AddArg("-signetseednode", "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
                                   "example.com:1234 (may be used multiple times to specify multiple seed nodes; "
                                   "defaults to the global default signet test network seed node(s))",
                ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::ChainSelectionOptions);
}
