// Test helpers that write and read a whole file as text, and damage one byte of a file.
#ifndef QUENTA_TEST_UTIL_FILES_H
#define QUENTA_TEST_UTIL_FILES_H

#include <util/fs.h>

#include <cstdint>
#include <string>

namespace test {

/** Creates or replaces the file with exactly this text; fails the calling test when it cannot. */
void WriteFile(const fs::path& path, const std::string& text);

/** The whole text of a file; fails the calling test when it cannot be read. */
std::string ReadFile(const fs::path& path);

/** Flips the lowest bit of the byte at `position` of an existing file; fails the calling test when it cannot. */
void FlipByte(const fs::path& path, uint64_t position);

} // namespace test

#endif // QUENTA_TEST_UTIL_FILES_H
