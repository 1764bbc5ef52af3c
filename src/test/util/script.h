// Test helper: a script from the hex text of its bytes.
#ifndef QUENTA_TEST_UTIL_SCRIPT_H
#define QUENTA_TEST_UTIL_SCRIPT_H

#include <script/script.h>
#include <test/util/hex.h>

#include <string_view>
#include <vector>

namespace test {

/** The script whose bytes the hex text gives; a text test::Hex refuses fails the calling test. */
inline CScript ScriptFromHex(std::string_view hex)
{
    const std::vector<unsigned char> bytes{Hex(hex)};
    return CScript(bytes.begin(), bytes.end());
}

} // namespace test

#endif // QUENTA_TEST_UTIL_SCRIPT_H
