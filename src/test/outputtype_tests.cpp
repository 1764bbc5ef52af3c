#include <outputtype.h>
#include <test/util/hex.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(OutputTypeTests, NamesAndParsing)
{
    const std::vector<std::pair<std::string, std::optional<OutputType>>> rows{
        {"legacy", OutputType::LEGACY},
        {"p2sh-segwit", OutputType::P2SH_SEGWIT},
        {"bech32", OutputType::BECH32},
        {"bech32m", OutputType::BECH32M},
        {"unknown", std::nullopt},
        {"Bech32", std::nullopt},
        {"LEGACY", std::nullopt},
        {"", std::nullopt},
        {"bech32 ", std::nullopt},
    };
    for (const auto& [name, type] : rows) {
        EXPECT_EQ(OutputTypeFromName(name), type) << name;
        if (type) {
            EXPECT_EQ(OutputTypeName(*type), name);
        }
    }
    EXPECT_EQ(OutputTypeName(OutputType::UNKNOWN), "unknown");
    EXPECT_EQ(OutputTypeNameList(), R"("legacy", "p2sh-segwit", "bech32", "bech32m")");
}

TEST(OutputTypeTests, TypeOfEachDestinationKind)
{
    const std::vector<unsigned char> h20(20, 1), h32(32, 2);
    const std::vector<std::pair<CTxDestination, std::optional<OutputType>>> rows{
        {CNoDestination{}, std::nullopt},
        {PubKeyDestination{CPubKey{test::Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")}}, std::nullopt},
        {PKHash{uint160{h20}}, OutputType::LEGACY},
        {ScriptHash{uint160{h20}}, OutputType::LEGACY},
        {WitnessV0ScriptHash{uint256{h32}}, OutputType::BECH32},
        {WitnessV0KeyHash{uint160{h20}}, OutputType::BECH32},
        {WitnessV1Taproot{XOnlyPubKey{h32}}, OutputType::BECH32M},
        {PayToAnchor{}, std::nullopt},
        {WitnessUnknown{1, {0x00, 0x00}}, OutputType::BECH32M},
        {WitnessUnknown{16, h20}, OutputType::BECH32M},
    };
    for (const auto& [dest, type] : rows) EXPECT_EQ(OutputTypeForDestination(dest), type) << dest.index();
}

} // namespace
