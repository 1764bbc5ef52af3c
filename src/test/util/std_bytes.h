// Test helpers that make std::byte buffers: from hex, from text, counting sequences and
// pseudo-random fills.
#ifndef QUENTA_TEST_UTIL_STD_BYTES_H
#define QUENTA_TEST_UTIL_STD_BYTES_H

#include <cstddef>
#include <random>
#include <string_view>
#include <vector>

namespace test {

/** The bytes of a hex text; a text ParseHexBytes refuses throws std::bad_optional_access. */
std::vector<std::byte> FromHex(std::string_view hex);

/** The characters of a text as bytes, without a terminator. */
std::vector<std::byte> FromText(std::string_view text);

/** `n` bytes counting up from `start`, wrapping at 256. */
std::vector<std::byte> Sequence(std::size_t n, unsigned start = 0);

/** `n` bytes drawn from `rng`. */
std::vector<std::byte> RandomBytes(std::mt19937& rng, std::size_t n);

} // namespace test

#endif // QUENTA_TEST_UTIL_STD_BYTES_H
