// Test helpers for the hash functions: the bytes of a text and feeding a message to a hasher in
// chunks of chosen sizes.
#ifndef QUENTA_TEST_UTIL_SPLIT_WRITES_H
#define QUENTA_TEST_UTIL_SPLIT_WRITES_H

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace test {

/** The bytes of a text, without a terminator. */
std::vector<unsigned char> Bytes(std::string_view text);

/**
 * Chunk-size patterns that cross the block boundaries of 64- and 128-byte block hashes and the
 * 136-byte rate of SHA3-256. A pattern repeats until the message is used up; 0 is an empty write.
 */
const std::vector<std::vector<size_t>>& SplitPatterns();

/** Calls `write(pointer, length)` over `msg` in chunks of the sizes in `pattern`, repeated. */
template <typename Write>
void WriteInChunks(std::span<const unsigned char> msg, const std::vector<size_t>& pattern, Write&& write)
{
    size_t pos{0};
    for (size_t i = 0; pos < msg.size(); i = (i + 1) % pattern.size()) {
        const size_t n{std::min(pattern[i], msg.size() - pos)};
        write(msg.data() + pos, n);
        pos += n;
    }
}

} // namespace test

#endif // QUENTA_TEST_UTIL_SPLIT_WRITES_H
