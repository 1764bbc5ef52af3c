#include <test/util/files.h>

#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <fstream>

namespace test {

void WriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream file{path, std::ios::binary};
    file << text;
    ASSERT_TRUE(file.good()) << PathToString(path);
}

std::string ReadFile(const fs::path& path)
{
    const auto [ok, text]{ReadFileText(path)};
    EXPECT_TRUE(ok) << PathToString(path);
    return text;
}

} // namespace test
