#include <test/util/files.h>

#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <cstdio>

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

void FlipByte(const fs::path& path, uint64_t position)
{
    std::FILE* file{std::fopen(PathToString(path).c_str(), "rb+")};
    ASSERT_NE(file, nullptr) << PathToString(path);
    ASSERT_EQ(std::fseek(file, static_cast<long>(position), SEEK_SET), 0);
    const int byte{std::fgetc(file)};
    EXPECT_NE(byte, EOF) << "no byte at " << position;
    ASSERT_EQ(std::fseek(file, static_cast<long>(position), SEEK_SET), 0);
    std::fputc(byte ^ 0x01, file);
    std::fclose(file);
}

} // namespace test
