// Test helper: the bytes a hex text stands for.
#ifndef QUENTA_TEST_UTIL_HEX_H
#define QUENTA_TEST_UTIL_HEX_H

#include <string_view>
#include <vector>

namespace test {

/** The bytes of a hex text as ParseHexBytes reads it; a text it refuses fails the calling test and gives none. */
std::vector<unsigned char> Hex(std::string_view hex);

} // namespace test

#endif // QUENTA_TEST_UTIL_HEX_H
