#include <test/util/hex.h>

#include <util/strencodings.h>

#include <gtest/gtest.h>

namespace test {

std::vector<unsigned char> Hex(std::string_view hex)
{
    const auto bytes{ParseHexBytes(hex)};
    EXPECT_TRUE(bytes.has_value()) << hex;
    return bytes.value_or(std::vector<unsigned char>{});
}

} // namespace test
