#include <util/readwritefile.h>

#include <test/util/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <sys/stat.h>

using namespace std::string_literals;

namespace {

mode_t ModeOf(const fs::path& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/** Sets the process's umask for the life of the object. */
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : m_old{umask(mask)} {}
    ~ScopedUmask() { umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_old;
};

TEST(ReadWriteFileTests, ReadFileTextReadsUpToTheLimit)
{
    const test::TempDir dir;
    const fs::path file{dir.path() / "f"};
    std::string content;
    for (int i{0}; i < 300; ++i) content += static_cast<char>(i); // NUL and high bytes included
    const size_t unlimited{std::numeric_limits<size_t>::max()};
    const struct {
        size_t file_size;
        size_t max;
        size_t expected_size;
    } cases[]{
        {0, unlimited, 0}, {1, unlimited, 1}, {127, unlimited, 127}, {128, unlimited, 128}, {129, unlimited, 129},
        {300, unlimited, 300}, {300, 32, 32}, {300, 128, 128}, {300, 129, 129}, {300, 300, 300}, {300, 301, 300},
        {31, 32, 31}, {300, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFileText(file, content.substr(0, c.file_size)));
        const auto [ok, data]{ReadFileText(file, c.max)};
        EXPECT_TRUE(ok) << c.file_size << "/" << c.max;
        EXPECT_EQ(data, content.substr(0, c.expected_size)) << c.file_size << "/" << c.max;
        EXPECT_EQ(BoundedFileSize(file, c.max), c.expected_size) << c.file_size << "/" << c.max;
    }
}

TEST(ReadWriteFileTests, ReadFailuresGiveNothing)
{
    const test::TempDir dir;
    EXPECT_EQ(ReadFileText(dir.path() / "missing"), std::make_pair(false, ""s));
    // A directory opens but cannot be read.
    EXPECT_EQ(ReadFileText(dir.path()), std::make_pair(false, ""s));
    EXPECT_EQ(BoundedFileSize(dir.path() / "missing", 100), 0u);
}

TEST(ReadWriteFileTests, WriteFileTextReplacesTheFile)
{
    const test::TempDir dir;
    const fs::path file{dir.path() / "f"};
    ASSERT_TRUE(WriteFileText(file, "a much longer first text"));
    EXPECT_TRUE(WriteFileText(file, "k\0y"s));
    EXPECT_EQ(ReadFileText(file).second, "k\0y"s);
    EXPECT_FALSE(WriteFileText(dir.path() / "missing" / "f", "x"));
    EXPECT_FALSE(WriteFileText("/dev/full", "x"));
}

TEST(ReadWriteFileTests, SecretFileIsNeverReadableByOthers)
{
    const test::TempDir dir;
    const ScopedUmask mask{0}; // even without a restrictive umask
    const fs::path file{dir.path() / "onion_v3_private_key"};
    ASSERT_TRUE(WriteFileText(file, "old"));
    ASSERT_EQ(ModeOf(file), 0666u);

    EXPECT_TRUE(WriteSecretFile(file, "ED25519-V3:secret"));
    EXPECT_EQ(ReadFileText(file).second, "ED25519-V3:secret");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "onion_v3_private_key.tmp"));

    EXPECT_TRUE(WriteSecretFile(file, "cookie", fs::perms{0640}));
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(ReadFileText(file).second, "cookie");
}

TEST(ReadWriteFileTests, SecretFileIgnoresPlantedTemporaryFiles)
{
    const test::TempDir dir;
    const fs::path file{dir.path() / ".cookie"};
    const fs::path tmp{dir.path() / ".cookie.tmp"};
    const fs::path target{dir.path() / "elsewhere"};
    ASSERT_TRUE(WriteFileText(target, "untouched"));
    fs::create_symlink(target, tmp);

    EXPECT_TRUE(WriteSecretFile(file, "secret"));
    EXPECT_EQ(ReadFileText(target).second, "untouched");
    EXPECT_EQ(ReadFileText(file).second, "secret");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(tmp));

    EXPECT_FALSE(WriteSecretFile(dir.path() / "missing" / "key", "secret"));
}

} // namespace
