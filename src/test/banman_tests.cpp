#include <banman.h>

#include <init/option_defaults.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/temp_dir.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using test::NumericAddr;
using test::ReadFile;
using test::WriteFile;

namespace {

constexpr int64_t NOW{1'700'000'000};
constexpr int64_t DEFAULT_BAN{DEFAULT_MISBEHAVING_BANTIME};

class BanManTest : public ::testing::Test
{
protected:
    BanManTest()
    {
        SetMockTime(NOW);
        log.logger().EnableCategory(BCLog::NET);
        m_hub.BannedListChanged.connect([this] {
            ++m_signals;
            if (m_on_signal) m_on_signal();
        });
    }
    ~BanManTest() override { SetMockTime(0); }

    fs::path Base() const { return m_dir.path() / "banlist"; }
    fs::path Json() const { return m_dir.path() / "banlist.json"; }
    std::unique_ptr<BanMan> Make() { return std::make_unique<BanMan>(Base(), &m_hub, DEFAULT_BAN); }

    static banmap_t Bans(BanMan& banman)
    {
        banmap_t bans;
        banman.GetBanned(bans);
        return bans;
    }

    test::TempDir m_dir;
    test::LogCapture log;
    NodeUiSignals m_hub;
    int m_signals{0};
    std::function<void()> m_on_signal;
};

TEST_F(BanManTest, BanDurationFromOffsetAndFlag)
{
    struct Case {
        int64_t offset;
        bool absolute;
        int64_t until;
        bool banned;
    };
    const std::vector<Case> cases{
        {0, false, NOW + DEFAULT_BAN, true},
        {-5, true, NOW + DEFAULT_BAN, true},
        {3600, false, NOW + 3600, true},
        // Absolute 3600 is an hour after the epoch: already over.
        {3600, true, 3600, false},
        {NOW + 10, true, NOW + 10, true},
    };
    for (const Case& c : cases) {
        auto banman{Make()};
        const CNetAddr address{NumericAddr("1.2.3.4")};
        banman->Ban(address, c.offset, c.absolute);
        EXPECT_EQ(banman->IsBanned(address), c.banned) << c.offset << " " << c.absolute;
        const CBanRecord record{NOW, c.until};
        const banmap_t expected{{CSubNet{address}, record}};
        // Reading the list sweeps the expired ban away.
        EXPECT_EQ(Bans(*banman), c.banned ? expected : banmap_t{}) << c.offset << " " << c.absolute;
        banman->ClearAllBans();
    }
}

TEST_F(BanManTest, OnlyALaterEndReplacesABan)
{
    auto banman{Make()};
    const CSubNet net{ParseSubNet("10.0.0.0/8")};
    banman->Ban(net, 1000);
    EXPECT_EQ(m_signals, 1);

    SetMockTime(NOW + 100);
    banman->Ban(net, 900); // ends at the same second
    banman->Ban(net, 10);
    EXPECT_EQ(m_signals, 1);
    EXPECT_EQ(Bans(*banman).at(net), (CBanRecord{NOW, NOW + 1000}));

    banman->Ban(net, 901);
    EXPECT_EQ(m_signals, 2);
    EXPECT_EQ(Bans(*banman).at(net), (CBanRecord{NOW + 100, NOW + 1001}));
}

TEST_F(BanManTest, UnbanRemovesExactlyThatSubnet)
{
    auto banman{Make()};
    const CNetAddr single{NumericAddr("10.0.0.1")};
    banman->Ban(ParseSubNet("10.0.0.0/8"));
    banman->Ban(single);
    ASSERT_EQ(m_signals, 2);

    EXPECT_TRUE(banman->Unban(single));
    EXPECT_EQ(m_signals, 3);
    EXPECT_TRUE(banman->IsBanned(single));
    EXPECT_TRUE(banman->IsBanned(ParseSubNet("10.0.0.0/8")));
    EXPECT_FALSE(banman->IsBanned(CSubNet{single}));
    EXPECT_FALSE(banman->IsBanned(NumericAddr("11.0.0.1")));

    EXPECT_FALSE(banman->Unban(single));
    EXPECT_FALSE(banman->Unban(ParseSubNet("10.0.0.0/16")));
    EXPECT_EQ(m_signals, 3);
    EXPECT_EQ(Bans(*banman).size(), 1u);
}

TEST_F(BanManTest, BanEndsAtItsSecondAndIsSweptTheNext)
{
    auto banman{Make()};
    const CNetAddr address{NumericAddr("2001:db8::1")};
    banman->Ban(address, 60);
    const int signals{m_signals};

    SetMockTime(NOW + 60);
    EXPECT_FALSE(banman->IsBanned(address));
    EXPECT_FALSE(banman->IsBanned(CSubNet{address}));
    EXPECT_EQ(Bans(*banman).size(), 1u);
    EXPECT_EQ(m_signals, signals);

    SetMockTime(NOW + 61);
    EXPECT_TRUE(Bans(*banman).empty());
    EXPECT_EQ(m_signals, signals + 1);
    EXPECT_FALSE(log.LinesWith("Removed banned node address/subnet: 2001:db8::1/128").empty());
}

TEST_F(BanManTest, SignalIsEmittedWithoutTheBanLock)
{
    auto banman{Make()};
    const CNetAddr address{NumericAddr("1.2.3.4")};
    // The receiver calls back into the ban manager, as a list view refreshing itself does.
    bool banned_seen{false};
    m_on_signal = [&] { banned_seen = banman->IsBanned(address); };
    banman->Ban(address, 10);
    EXPECT_TRUE(banned_seen);
    EXPECT_TRUE(banman->Unban(address));
    EXPECT_FALSE(banned_seen);
    banman->Ban(address, 10);
    banman->ClearAllBans();
    EXPECT_FALSE(banned_seen);

    // Also when a sweep removed the ban, from both a read and a dump.
    for (const bool by_dump : {false, true}) {
        banman->Ban(address, 10);
        banned_seen = true;
        const int signals{m_signals};
        SetMockTime(NOW + 100 + by_dump);
        if (by_dump) {
            banman->DumpBanlist();
        } else {
            (void)Bans(*banman);
        }
        EXPECT_EQ(m_signals, signals + 1) << by_dump;
        EXPECT_FALSE(banned_seen) << by_dump;
        SetMockTime(NOW);
    }
}

TEST_F(BanManTest, DiscouragementIsSeparateFromBans)
{
    auto banman{Make()};
    const CNetAddr address{NumericAddr("5.6.7.8")};
    EXPECT_FALSE(banman->IsAddressDiscouraged(address));
    // The port is not part of the mark.
    banman->MarkDiscouraged(CService{address, 1234});
    EXPECT_TRUE(banman->IsAddressDiscouraged(CService{address, 8333}));
    EXPECT_FALSE(banman->IsAddressDiscouraged(NumericAddr("5.6.7.9")));
    EXPECT_FALSE(banman->IsBanned(address));

    banman->Ban(address);
    EXPECT_TRUE(banman->Unban(address));
    banman->ClearAllBans();
    EXPECT_TRUE(banman->IsAddressDiscouraged(address));

    // Marks are not persisted.
    banman.reset();
    EXPECT_FALSE(Make()->IsAddressDiscouraged(address));
}

TEST_F(BanManTest, BansSurviveARestart)
{
    {
        auto banman{Make()};
        banman->Ban(NumericAddr("1.2.3.4"), 100);
        banman->Ban(ParseSubNet("10.0.0.0/8"), 200);
        banman->Ban(ParseSubNet("2001:db8::/32"), NOW + 300, true);
        banman->Ban(NumericAddr("9.9.9.9"), 50);
        EXPECT_TRUE(banman->Unban(NumericAddr("9.9.9.9")));
    }
    SetMockTime(NOW + 150);
    auto banman{Make()};
    const banmap_t expected{
        {ParseSubNet("10.0.0.0/8"), CBanRecord{NOW, NOW + 200}},
        {ParseSubNet("2001:db8::/32"), CBanRecord{NOW, NOW + 300}},
    };
    EXPECT_EQ(Bans(*banman), expected);
    EXPECT_TRUE(banman->IsBanned(NumericAddr("10.20.30.40")));
    // The sweep at loading removed the expired ban and wrote the file again.
    EXPECT_EQ(ReadFile(Json()).find("1.2.3.4"), std::string::npos);

    banman->ClearAllBans();
    banman.reset();
    EXPECT_TRUE(Bans(*Make()).empty());
}

TEST_F(BanManTest, FileFormat)
{
    {
        auto banman{Make()};
        EXPECT_EQ(ReadFile(Json()),
                  "{\n    \"_warning_\": \"This file is automatically generated and updated by Varnel Core. Please do not "
                  "edit this file while the node is running, as any changes might be ignored or overwritten.\",\n"
                  "    \"banned_nets\": []\n}\n");
        banman->Ban(ParseSubNet("10.0.0.0/8"), 200);
        banman->Ban(NumericAddr("1.2.3.4"), 100);
    }
    const std::string text{ReadFile(Json())};
    const size_t first{text.find("\"address\": \"1.2.3.4/32\"")};
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, text.find("\"address\": \"10.0.0.0/8\""));
    EXPECT_NE(text.find("{\n            \"version\": 1,\n            \"ban_created\": 1700000000,\n"
                        "            \"banned_until\": 1700000100,\n            \"address\": \"1.2.3.4/32\"\n        }"),
              std::string::npos)
        << text;
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator{m_dir.path()}, fs::directory_iterator{}), 1);
}

TEST_F(BanManTest, LoadingAWrittenFileDropsBadEntriesOneByOne)
{
    WriteFile(Json(), R"({"banned_nets": [
        {"version": 1, "ban_created": 1, "banned_until": 1800000000, "address": "1.2.3.4"},
        {"version": 1, "ban_created": 1, "banned_until": 1600000000, "address": "5.5.5.5"},
        {"version": 2, "ban_created": 1, "banned_until": 1800000000, "address": "6.6.6.6"},
        {"version": 1, "ban_created": 1, "banned_until": 1800000000, "address": "not a subnet"},
        {"version": 1, "ban_created": 2, "banned_until": 1800000001, "address": "10.0.0.0/255.0.0.0", "extra": 1},
        {"version": 1, "ban_created": 3, "banned_until": 1800000002, "address": "10.0.0.0/8"}
    ]})");
    auto banman{Make()};
    const banmap_t expected{
        {ParseSubNet("1.2.3.4"), CBanRecord{1, 1'800'000'000}},
        {ParseSubNet("10.0.0.0/8"), CBanRecord{3, 1'800'000'002}},
    };
    EXPECT_EQ(Bans(*banman), expected);
    EXPECT_TRUE(banman->IsBanned(NumericAddr("1.2.3.4")));
    EXPECT_FALSE(banman->IsBanned(NumericAddr("6.6.6.6")));
    EXPECT_EQ(log.LinesWith("Dropping entry with unknown version (2) from ban list").size(), 1u);
    EXPECT_EQ(log.LinesWith("Dropping entry with unparseable address or subnet (not a subnet) from ban list").size(), 1u);
    EXPECT_EQ(log.LinesWith("Removed banned node address/subnet: 5.5.5.5/32").size(), 1u);
    EXPECT_EQ(log.LinesWith("Loaded 2 banned node addresses/subnets").size(), 1u);
    EXPECT_FALSE(fs::exists(m_dir.path() / "banlist.json.bak"));
}

TEST_F(BanManTest, UnusableFileIsKeptAsideAndTheListRecreated)
{
    struct Case {
        const char* name;
        std::string text;
        const char* log_text;
    };
    const std::vector<Case> cases{
        // A valid record before the bad one does not survive on its own.
        {"no banned_until", R"({"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 1800000000, "address": "9.9.9.9"},
                                                {"version": 1, "ban_created": 1, "address": "1.2.3.4"}]})",
         "Cannot parse banlist"},
        {"no banned_nets", R"({"other": []})", "Cannot parse banlist"},
        {"time as text", R"({"banned_nets": [{"version": 1, "ban_created": "1", "banned_until": 2, "address": "1.2.3.4"}]})",
         "Cannot parse banlist"},
        {"truncated", R"({"banned_nets": [{"version": 1, "ban_cr)", "Cannot load banlist"},
        {"not an object", "[]", "Cannot load banlist"},
    };
    for (const Case& c : cases) {
        log.Clear();
        WriteFile(Json(), c.text);
        auto banman{Make()};
        EXPECT_TRUE(Bans(*banman).empty()) << c.name;
        EXPECT_EQ(log.LinesWith(c.log_text).size(), 1u) << c.name;
        EXPECT_EQ(log.LinesWith("Recreating the banlist database").size(), 1u) << c.name;
        EXPECT_EQ(ReadFile(m_dir.path() / "banlist.json.bak"), c.text) << c.name;
        EXPECT_NE(ReadFile(Json()).find("\"banned_nets\": []"), std::string::npos) << c.name;
    }
}

TEST_F(BanManTest, LegacyFileIsOnlyReported)
{
    WriteFile(m_dir.path() / "banlist.dat", "old");
    {
        auto banman{Make()};
        EXPECT_EQ(log.LinesWith("banlist.dat ignored because it can only be read by Varnel Core version 22.x. Remove \"" +
                                PathToString(m_dir.path() / "banlist.dat") + "\" to silence this warning.")
                      .size(),
                  1u);
        // Only the legacy file present: nothing to read, a fresh list written without a backup.
        EXPECT_FALSE(fs::exists(m_dir.path() / "banlist.json.bak"));
        banman->Ban(NumericAddr("1.2.3.4"));
    }
    EXPECT_EQ(ReadFile(m_dir.path() / "banlist.dat"), "old");
    EXPECT_EQ(Bans(*Make()).size(), 1u);
}

TEST_F(BanManTest, DumpWritesOnlyChangesAndRetriesAFailedWrite)
{
    auto banman{Make()};
    ASSERT_TRUE(fs::remove(Json()));
    log.Clear();
    banman->DumpBanlist();
    EXPECT_FALSE(fs::exists(Json()));
    EXPECT_TRUE(log.LinesWith("Flushed").empty());

    // A directory where the file should be: every write fails until it goes.
    fs::create_directory(Json());
    banman->Ban(NumericAddr("1.2.3.4"));
    EXPECT_EQ(log.LinesWith("Flushed 1 banned node addresses/subnets to disk").size(), 1u);
    fs::remove(Json());
    banman->DumpBanlist();
    ASSERT_TRUE(fs::is_regular_file(Json()));
    EXPECT_NE(ReadFile(Json()).find("1.2.3.4/32"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator{m_dir.path()}, fs::directory_iterator{}), 1);
}

TEST(BanMapJson, RoundTripAndErrors)
{
    const banmap_t bans{
        {ParseSubNet("1.2.3.4"), CBanRecord{5, 6}},
        {ParseSubNet("2001:db8::/32"), CBanRecord{-1, INT64_MAX}},
        {ParseSubNet("10.0.0.0/255.255.0.0"), CBanRecord{7, 8}},
    };
    const UniValue json{BanMapAsJson(bans)};
    ASSERT_EQ(json.Size(), 3u);
    EXPECT_EQ(json.Values()[0].Keys(), (std::vector<std::string>{"version", "ban_created", "banned_until", "address"}));
    EXPECT_EQ(json.Values()[1].MemberAt("address").AsString(), "10.0.0.0/16");
    banmap_t read;
    BanMapFromJson(json, read);
    EXPECT_EQ(BanMapAsJson(read).WriteText(), json.WriteText());
    EXPECT_EQ(read, bans);

    UniValue not_array{"text"};
    EXPECT_THROW(BanMapFromJson(not_array, read), std::runtime_error);
    UniValue version_out_of_range;
    ASSERT_TRUE(version_out_of_range.Parse(R"([{"version": 4294967297, "address": "1.2.3.4"}])"));
    EXPECT_THROW(BanMapFromJson(version_out_of_range, read), std::runtime_error);
}

} // namespace
