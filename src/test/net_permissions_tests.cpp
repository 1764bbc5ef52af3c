// The -whitebind and -whitelist parsers with their exact error texts, the
// flag names, and the permissions a whitelist entry ends up granting.
#include <net_permissions.h>
#include <netbase.h>
#include <test/util/net.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Flags = NetPermissionFlags;

TEST(NetPermissionsTest, WhitelistParser)
{
    struct Case {
        std::string text;
        bool ok;
        uint32_t flags;
        PeerDirection direction;
        std::string range_or_error;
    };
    const std::vector<Case> cases{
        {"1.2.3.4", true, 0x80000000, PeerDirection::In, "1.2.3.4/32"},
        {"@1.2.3.4", true, 0x0, PeerDirection::In, "1.2.3.4/32"},
        {"noban,mempool@1.2.3.4", true, 0x70, PeerDirection::In, "1.2.3.4/32"},
        {"forcerelay@1.2.3.0/24", true, 0xC, PeerDirection::In, "1.2.3.0/24"},
        {"bloom,bloomfilter,relay,download,addr@::1", true, 0x2 | 0x8 | 0x40 | 0x80, PeerDirection::In, "::1/128"},
        {"all@1.2.3.4", true, 0xFE, PeerDirection::In, "1.2.3.4/32"},
        {"noban,in,out@1.2.3.4", true, 0x50, PeerDirection::Both, "1.2.3.4/32"},
        {"noban,out@1.2.3.4", true, 0x50, PeerDirection::Out, "1.2.3.4/32"},
        {"noban,,@1.2.3.4", true, 0x50, PeerDirection::In, "1.2.3.4/32"},
        {"in,out@1.2.3.4", false, 0, PeerDirection::None, "Only direction was set, no permissions: 'in,out@1.2.3.4'"},
        {"NoBan@1.2.3.4", false, 0, PeerDirection::None, "Invalid P2P permission: 'NoBan'"},
        {" noban@1.2.3.4", false, 0, PeerDirection::None, "Invalid P2P permission: ' noban'"},
        {"1.2.3.4/40", false, 0, PeerDirection::None, "Invalid netmask specified in -whitelist: '1.2.3.4/40'"},
        {"noban@1.2.3.4@5", false, 0, PeerDirection::None, "Invalid netmask specified in -whitelist: '1.2.3.4@5'"},
    };
    for (const Case& c : cases) {
        WhitelistEntry entry;
        PeerDirection direction{PeerDirection::None};
        bilingual_str error{Untranslated("unchanged")};
        ASSERT_EQ(WhitelistEntry::Parse(c.text, entry, direction, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(uint32_t(entry.m_permissions), c.flags) << c.text;
            EXPECT_EQ(direction, c.direction) << c.text;
            EXPECT_EQ(entry.m_range.ToString(), c.range_or_error) << c.text;
            EXPECT_EQ(error.original, "") << c.text;
        } else {
            EXPECT_EQ(error.original, c.range_or_error);
            EXPECT_EQ(direction, PeerDirection::None) << "direction written on failure: " << c.text;
        }
    }
}

TEST(NetPermissionsTest, WhitebindParser)
{
    struct Case {
        std::string text;
        bool ok;
        uint32_t flags;
        std::string endpoint_or_error;
    };
    const std::vector<Case> cases{
        {"1.2.3.4:32", true, 0x80000000, "1.2.3.4:32"},
        {"all@1.2.3.4:32", true, 0xFE, "1.2.3.4:32"},
        {"noban,in@[::1]:8333", true, 0x50, "[::1]:8333"},
        {"out@1.2.3.4:32", false, 0, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"noban@127.0.0.1", false, 0, "Need to specify a port with -whitebind: '127.0.0.1'"},
        {"noban@localhost:32", false, 0, "Cannot resolve -whitebind address: 'localhost:32'"},
        {"bloom,junk@1.2.3.4:32", false, 0, "Invalid P2P permission: 'junk'"},
    };
    for (const Case& c : cases) {
        WhitebindEntry entry;
        bilingual_str error;
        ASSERT_EQ(WhitebindEntry::Parse(c.text, entry, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(uint32_t(entry.m_permissions), c.flags) << c.text;
            EXPECT_EQ(entry.m_bind_addr.ToAddrPortString(), c.endpoint_or_error) << c.text;
        } else {
            EXPECT_EQ(error.original, c.endpoint_or_error);
        }
    }
}

TEST(NetPermissionsTest, NamesAndComposedFlags)
{
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> cases{
        {0x0, {}},
        {0x70, {"noban", "mempool", "download"}},
        {0x0C, {"forcerelay", "relay"}},
        {0x50, {"noban", "download"}},
        {0x78, {"noban", "relay", "mempool", "download"}},
        {0x40, {"download"}},
        {0x04, {}},
        {0xFE, {"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}},
        {0x80000001, {}},
    };
    for (const auto& [flags, names] : cases) EXPECT_EQ(NetPermissionsToStrings(Flags(flags)), names) << flags;

    EXPECT_FALSE(NetPermissionsHas(Flags(0x40), Flags::NoBan));
    EXPECT_TRUE(NetPermissionsHas(Flags(0x50), Flags::Download));
    Flags flags{Flags::NoBan};
    NetPermissionsClear(flags, Flags::Download);
    EXPECT_EQ(uint32_t(flags), 0x10u);
    EXPECT_EQ(PermissionHelpTexts.size(), 7u);
}

} // namespace
