#include <util/fs.h>

#include <test/util/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fcntl.h>

using namespace std::string_literals;

namespace {

TEST(PathTests, TextConversionRoundTrips)
{
    for (const std::string text : {"", "blocks", "/a/b c/d.dat", "wallets/\xc3\xa9t\xc3\xa9", "a//b/"}) {
        const fs::path path{PathFromUtf8String(text)};
        EXPECT_EQ(PathToString(path), text);
    }
}

TEST(PathTests, NulInTextIsRefused)
{
    // The C interfaces would stop at the NUL and open "wallet" instead.
    EXPECT_THROW(PathFromUtf8String("wallet\0.dat"s), fs::filesystem_error);
    EXPECT_THROW(PathFromUtf8String("\0"s), fs::filesystem_error);
}

TEST(PathTests, AbsPathJoin)
{
    const struct {
        const char* base;
        const char* path;
        const char* joined;
    } cases[]{
        {"/data", "", "/data"},
        {"/data", "wallet", "/data/wallet"},
        {"/data/", "wallet", "/data/wallet"},
        {"/data", "a/b", "/data/a/b"},
        {"/data", "/etc/x", "/etc/x"}, // an absolute path replaces the base
        {"/data", "../x", "/data/../x"}, // not normalised: callers check outside names
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathToString(AbsPathJoin(c.base, c.path)), c.joined) << c.base << " + " << c.path;
    }
}

TEST(PathDeathTest, AbsPathJoinNeedsAbsoluteBase)
{
    EXPECT_DEATH(AbsPathJoin("data", "x"), "Assertion `base.is_absolute\\(\\)' failed\\.");
}

TEST(PathTests, QuotedPathEscapesQuoteAndAmpersand)
{
    const struct {
        const char* path;
        const char* quoted;
    } cases[]{
        {"", "\"\""},
        {"/data/peers.dat", "\"/data/peers.dat\""},
        {"a\"b", "\"a&\"b\""},
        {"a&b", "\"a&&b\""},
        {"&\"&", "\"&&&\"&&\""},
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuotedPath(c.path), c.quoted) << c.path;
    }
}

TEST(OpenCFileTests, DescriptorsAreCloseOnExec)
{
    const test::TempDir dir;
    const fs::path file{dir.path() / "f"};
    for (const char* mode : {"w", "a", "r", "wb", "rb", "r+"}) {
        FILE* f{OpenCFile(file, mode)};
        ASSERT_NE(f, nullptr) << mode;
        const int flags{fcntl(fileno(f), F_GETFD)};
        EXPECT_NE(flags & FD_CLOEXEC, 0) << mode;
        std::fclose(f);
    }
}

TEST(OpenCFileTests, ModesKeepTheirMeaning)
{
    const test::TempDir dir;
    const fs::path file{dir.path() / "f"};
    EXPECT_EQ(OpenCFile(file, "r"), nullptr);
    EXPECT_EQ(OpenCFile(dir.path() / "missing" / "f", "w"), nullptr);

    const fsbridge::FopenFn open{OpenCFile};
    for (const auto& [mode, text] : {std::pair{"w", "ab"}, std::pair{"a", "cd"}}) {
        FILE* f{open(file, mode)};
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    FILE* f{OpenCFile(file, "rb")};
    ASSERT_NE(f, nullptr);
    char buf[8]{};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 4u);
    EXPECT_EQ(std::string_view(buf, 4), "abcd");
    std::fclose(f);
}

} // namespace
