#include <test/util/keys.h>

#include <hash.h>
#include <test/util/hex.h>

#include <string>
#include <vector>

namespace test {

uint256 U256(std::string_view hex)
{
    const std::vector<unsigned char> bytes{Hex(hex)};
    return bytes.size() == 32 ? uint256{bytes} : uint256{};
}

CKey TestKey(unsigned int n, bool compressed)
{
    CKey key;
    key.Assign(Hash(std::to_string(n)), compressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

} // namespace test
