#include <util/chaintype.h>

#include <util/check.h>

std::string ChainTypeName(ChainType chain)
{
    switch (chain) {
    case ChainType::CHAIN_MAIN: return "main";
    case ChainType::CHAIN_TEST: return "test";
    case ChainType::CHAIN_SIGNET: return "signet";
    case ChainType::CHAIN_REGTEST: return "regtest";
    case ChainType::CHAIN_TESTNET4: return "testnet4";
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "false");
}

std::optional<ChainType> ChainTypeFromName(std::string_view name)
{
    if (name == "main") return ChainType::CHAIN_MAIN;
    if (name == "test") return ChainType::CHAIN_TEST;
    if (name == "signet") return ChainType::CHAIN_SIGNET;
    if (name == "regtest") return ChainType::CHAIN_REGTEST;
    if (name == "testnet4") return ChainType::CHAIN_TESTNET4;
    return std::nullopt;
}
