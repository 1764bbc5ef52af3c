// RPC credentials, the Authorization check, the method whitelists and the
// authentication cookie.
#include <rpc/auth.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <rpc/auth_cookie.h>
#include <rpc/server.h>
#include <test/util/temp_dir.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// HMAC-SHA256 keyed with "salt" over "secret", in lower-case hex.
constexpr std::string_view SECRET_HASH{"98e5340f0f4f96d2b80c2a90da0d03cf46c35e9492918cc7af73d9a39efa5981"};

class RPCAuthTest : public ::testing::Test
{
protected:
    RPCAuthTest()
    {
        SelectBaseChainParams(ChainType::CHAIN_REGTEST);
        ResetRPCAuthenticationForTesting();
        ResetRPCServerStateForTesting();
        fs::create_directories(m_dir.path() / "regtest");
    }
    ~RPCAuthTest() override
    {
        ResetRPCAuthenticationForTesting();
        ResetRPCServerStateForTesting();
        g_option_registry.ResetRegistry();
        g_option_registry.ClearCachedPaths();
    }
    /** Sets the options as a command line (with the test's data directory) and runs the set-up. */
    bool Init(std::vector<std::string> words)
    {
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        words.insert(words.begin(), {"quentad", "-regtest", "-datadir=" + PathToString(m_dir.path())});
        std::vector<const char*> argv;
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        EXPECT_TRUE(g_option_registry.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        g_option_registry.ClearCachedPaths();
        return InitRPCAuthentication();
    }
    static bool Check(std::string_view user_password, std::string* user_out = nullptr)
    {
        std::string user;
        const bool ok{CheckRPCAuthorization("Basic " + EncodeBase64(user_password), user)};
        if (user_out) *user_out = user;
        return ok;
    }
    fs::path Cookie() const { return m_dir.path() / "regtest" / ".cookie"; }
    static std::string Read(const fs::path& path)
    {
        std::ifstream file{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{file}, {}};
    }

    test::TempDir m_dir;
};

TEST_F(RPCAuthTest, TimingSafeEqualComparesWholeStrings)
{
    EXPECT_TRUE(TimingSafeEqual("", ""));
    EXPECT_TRUE(TimingSafeEqual("alice", "alice"));
    EXPECT_FALSE(TimingSafeEqual("alice", ""));
    EXPECT_FALSE(TimingSafeEqual("", "alice"));
    EXPECT_FALSE(TimingSafeEqual("alicealice", "alice"));
    EXPECT_FALSE(TimingSafeEqual("alice", "alicf"));
    // Lengths that differ by 256 must not cancel out.
    const std::string padded{"alice" + std::string(256, 'x')};
    EXPECT_FALSE(TimingSafeEqual(std::string(261, 'a'), std::string(5, 'a')));
    EXPECT_FALSE(TimingSafeEqual("alice", padded));
}

TEST_F(RPCAuthTest, RpcauthFormsAndHeaderChecks)
{
    const std::string auth{"-rpcauth=alice:salt$" + std::string{SECRET_HASH}};
    ASSERT_TRUE(Init({"-norpccookiefile", auth, "-rpcauth=alice:salt2$0", "-rpcauth=:salt$" + std::string{SECRET_HASH}}));
    std::string user;
    EXPECT_TRUE(Check("alice:secret", &user));
    EXPECT_EQ(user, "alice");
    EXPECT_TRUE(Check(":secret", &user));
    EXPECT_EQ(user, "");
    EXPECT_FALSE(Check("alice:other", &user));
    EXPECT_EQ(user, "alice"); // the presented name stays after a failure
    EXPECT_FALSE(Check("alice\x01:secret"));
    EXPECT_FALSE(Check("alice" + std::string(1, 'x') + ":secret"));
    EXPECT_FALSE(Check("alice" + std::string(256, '\xee') + ":secret"));
    EXPECT_FALSE(Check("bob:secret"));

    struct Header {
        std::string value;
        bool ok;
    };
    const std::string good{EncodeBase64("alice:secret")};
    const Header headers[]{
        {"Basic " + good, true},
        {"Basic  \t" + good + " \r\n", true},
        {"basic " + good, false},
        {"BASIC " + good, false},
        {"Basic", false},
        {"Basic ", false},
        {"Basic\t" + good, false},
        {"Bearer " + good, false},
        {"Basic !!!", false},
        {"Basic " + EncodeBase64("alicesecret"), false},
        {"Basic " + EncodeBase64(""), false},
    };
    for (const Header& h : headers) {
        std::string presented;
        EXPECT_EQ(CheckRPCAuthorization(h.value, presented), h.ok) << h.value;
    }
}

TEST_F(RPCAuthTest, TwoCredentialsForOneUserAndColonsInPasswords)
{
    ASSERT_TRUE(Init({"-rpcpassword=x:y:z", "-rpcuser=carol", "-rpcauth=carol:salt$" + std::string{SECRET_HASH}}));
    EXPECT_TRUE(Check("carol:x:y:z"));
    EXPECT_TRUE(Check("carol:secret"));
    EXPECT_FALSE(Check("carol:x"));
    EXPECT_FALSE(fs::exists(Cookie())); // a password suppresses the cookie
}

TEST_F(RPCAuthTest, TwoRpcauthEntriesForOneUserEachLogIn)
{
    // HMAC-SHA-256 keyed with "pepper" over "other:pass".
    constexpr std::string_view OTHER_HASH{"2df6afb35128198974732b4baee7e26caa68c7e76d82a9e98e7be66d6403c75a"};
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcauth=dave:salt$" + std::string{SECRET_HASH},
                      "-rpcauth=dave:pepper$" + std::string{OTHER_HASH}}));
    std::string user;
    EXPECT_TRUE(Check("dave:secret", &user));
    EXPECT_EQ(user, "dave");
    EXPECT_TRUE(Check("dave:other:pass", &user));
    EXPECT_EQ(user, "dave");
    EXPECT_FALSE(Check("dave:other"));
    EXPECT_FALSE(Check("dave:pass"));
}

TEST_F(RPCAuthTest, InvalidOptionsStopStartUp)
{
    const std::string invalid[]{
        "-rpcauth=alice",
        "-rpcauth=alice:salt:extra$hash",
        "-rpcauth=alice:salt$hash$more",
        "-rpcauth=alice:salthash",
        "-rpccookieperms=Owner",
        "-rpccookieperms=0600",
    };
    for (const std::string& option : invalid) {
        ResetRPCAuthenticationForTesting();
        EXPECT_FALSE(Init({option})) << option;
    }
    ResetRPCAuthenticationForTesting();
    EXPECT_TRUE(Init({"-norpccookiefile", "-rpcauth=:salt$" + std::string{SECRET_HASH}}));
}

TEST_F(RPCAuthTest, UpperCaseHashNeverMatches)
{
    std::string upper{SECRET_HASH};
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcauth=alice:salt$" + upper}));
    EXPECT_FALSE(Check("alice:secret"));
}

TEST_F(RPCAuthTest, NoCredentialsRefuseEveryone)
{
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcuser=alice"}));
    EXPECT_FALSE(Check("alice:"));
    EXPECT_FALSE(Check(":"));
}

TEST_F(RPCAuthTest, WhitelistsIntersectAndDefault)
{
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelist=alice:getblockcount,getbestblockhash", "-rpcwhitelist=alice:getblockcount",
                      "-rpcwhitelist=bob:a, b", "-rpcwhitelist=bob", "-rpcwhitelist=carol:x", "-rpcwhitelist=carol:y", "-rpcwhitelist=dave"}));
    EXPECT_EQ(*FindRPCWhitelist("alice"), (std::set<std::string>{"getblockcount"}));
    EXPECT_EQ(*FindRPCWhitelist("bob"), (std::set<std::string>{"a", "", "b"}));
    EXPECT_TRUE(FindRPCWhitelist("carol")->empty());
    EXPECT_TRUE(FindRPCWhitelist("dave")->empty());
    EXPECT_EQ(FindRPCWhitelist("erin"), nullptr);
    EXPECT_TRUE(RPCWhitelistForAll());

    ResetRPCAuthenticationForTesting();
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelist=alice", "-rpcwhitelistdefault=0"}));
    EXPECT_FALSE(RPCWhitelistForAll());
    ResetRPCAuthenticationForTesting();
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelistdefault=1"}));
    EXPECT_TRUE(RPCWhitelistForAll());
    ResetRPCAuthenticationForTesting();
    ASSERT_TRUE(Init({"-norpccookiefile"}));
    EXPECT_FALSE(RPCWhitelistForAll());
}

TEST_F(RPCAuthTest, CookieIsWrittenOwnerOnlyAndDeletedOnceAtStop)
{
    const mode_t old_umask{umask(022)};
    ASSERT_TRUE(Init({"-rpcuser=ignored"}));
    umask(old_umask);
    const std::string cookie{Read(Cookie())};
    ASSERT_EQ(cookie.size(), 75U);
    EXPECT_TRUE(cookie.starts_with("__cookie__:"));
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef", 11), std::string::npos);
    EXPECT_EQ(fs::status(Cookie()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(CookieFilePath(/*temp=*/true)));
    EXPECT_EQ(CookieFilePath(), Cookie());
    EXPECT_TRUE(Check(cookie));
    EXPECT_FALSE(Check("ignored:" + cookie.substr(11)));

    std::string read;
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read, cookie);

    StopRPC();
    EXPECT_FALSE(fs::exists(Cookie()));
    // A second stop does not delete again: a cookie written meanwhile (by another run) stays.
    std::ofstream{Cookie()} << "other";
    StopRPC();
    EXPECT_TRUE(fs::exists(Cookie()));
}

TEST_F(RPCAuthTest, CookiePermissionWordsAndPaths)
{
    const mode_t old_umask{umask(022)};
    ASSERT_TRUE(Init({"-rpccookieperms=group"}));
    EXPECT_EQ(fs::status(Cookie()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ResetRPCAuthenticationForTesting();
    ASSERT_TRUE(Init({"-rpccookieperms=all", "-rpccookiefile=sub.cookie"}));
    EXPECT_EQ(fs::status(m_dir.path() / "regtest" / "sub.cookie").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    umask(old_umask);

    ResetRPCAuthenticationForTesting();
    const fs::path absolute{m_dir.path() / "abs.cookie"};
    ASSERT_TRUE(Init({"-rpccookiefile=" + PathToString(absolute)}));
    EXPECT_EQ(Read(absolute).size(), 75U);

    std::string read;
    ResetRPCAuthenticationForTesting();
    ASSERT_TRUE(Init({"-norpccookiefile"}));
    EXPECT_TRUE(CookieFilePath().empty());
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Disabled);
}

TEST_F(RPCAuthTest, FailedCookieLeavesNothingBehind)
{
    // The cookie path is a directory: the rename fails and the temporary file must go.
    fs::create_directories(Cookie() / "x");
    EXPECT_FALSE(Init({}));
    EXPECT_FALSE(fs::exists(CookieFilePath(/*temp=*/true)));
    // A symbolic link at the temporary path is never followed.
    ResetRPCAuthenticationForTesting();
    fs::remove_all(Cookie());
    const fs::path target{m_dir.path() / "target"};
    fs::create_symlink(target, CookieFilePath(/*temp=*/true));
    EXPECT_FALSE(Init({}));
    EXPECT_FALSE(fs::exists(target));
    fs::remove(CookieFilePath(/*temp=*/true));
    // A missing directory cannot be written to.
    ResetRPCAuthenticationForTesting();
    EXPECT_FALSE(Init({"-rpccookiefile=missing/dir/.cookie"}));
    std::string read;
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Failed);
}

} // namespace
