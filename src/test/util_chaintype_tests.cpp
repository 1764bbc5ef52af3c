#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(UtilChainTypeTests, NamesRoundTrip)
{
    const std::vector<std::pair<ChainType, std::string>> chains{
        {ChainType::CHAIN_MAIN, "main"},
        {ChainType::CHAIN_TEST, "test"},
        {ChainType::CHAIN_SIGNET, "signet"},
        {ChainType::CHAIN_REGTEST, "regtest"},
        {ChainType::CHAIN_TESTNET4, "testnet4"},
    };
    for (const auto& [chain, name] : chains) {
        EXPECT_EQ(ChainTypeName(chain), name);
        EXPECT_EQ(ChainTypeFromName(name), chain);
    }
    EXPECT_EQ(static_cast<int>(ChainType::CHAIN_TESTNET4), 4);
    for (const char* other : {"Main", "MAIN", "mainnet", "testnet", "", "regtest "}) {
        EXPECT_EQ(ChainTypeFromName(other), std::nullopt) << other;
    }
}

TEST(UtilChainTypeDeathTest, UnknownValueAborts)
{
    EXPECT_DEATH(ChainTypeName(static_cast<ChainType>(5)), "Assertion `false' failed");
}

} // namespace
