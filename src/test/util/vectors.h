// Access to the published test vectors that live beside the project.
#ifndef QUENTA_TEST_UTIL_VECTORS_H
#define QUENTA_TEST_UTIL_VECTORS_H

#include <filesystem>
#include <string>
#include <string_view>

namespace test {

/** Path of a vector file by its file name, e.g. "bip340_schnorr.csv". */
std::filesystem::path VectorPath(std::string_view file_name);

/** Whole contents of a vector file; fails the calling test when it cannot be read. */
std::string ReadVectorFile(std::string_view file_name);

} // namespace test

#endif // QUENTA_TEST_UTIL_VECTORS_H
