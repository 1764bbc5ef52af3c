#include <test/util/files.h>

#include <util/readwritefile.h>

#include <gtest/gtest.h>

namespace test {

void WriteFile(const fs::path& path, const std::string& text)
{
    ASSERT_TRUE(WriteFileText(path, text)) << PathToString(path);
}

std::string ReadFile(const fs::path& path)
{
    const auto [ok, text]{ReadFileText(path)};
    EXPECT_TRUE(ok) << PathToString(path);
    return text;
}

} // namespace test
