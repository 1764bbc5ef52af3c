// Whole-file reads and writes for tests that set up or inspect small files;
// a failure fails the calling test.
//
// Thread-safety: stateless; concurrent writers of one path race as files do.
#ifndef QUENTA_TEST_UTIL_TEXT_FILE_H
#define QUENTA_TEST_UTIL_TEXT_FILE_H

#include <gtest/gtest.h>

#include <util/fs.h>
#include <util/readwritefile.h>

#include <string>

namespace test {

/** Replaces the file with `text`. */
inline void WriteFile(const fs::path& path, const std::string& text)
{
    ASSERT_TRUE(WriteFileText(path, text)) << PathToString(path);
}

/** The file's bytes; empty, after a test failure, when it cannot be read. */
inline std::string ReadFile(const fs::path& path)
{
    const auto [ok, text]{ReadFileText(path)};
    EXPECT_TRUE(ok) << PathToString(path);
    return text;
}

} // namespace test

#endif // QUENTA_TEST_UTIL_TEXT_FILE_H
