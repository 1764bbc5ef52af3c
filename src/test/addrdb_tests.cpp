#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <test/util/addrman.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/node_dirs.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const NodeSeconds NOW{std::chrono::seconds{1'700'000'000}};

class AddrDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        m_dirs.args.AddArg("-checkaddrman=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
        m_dirs.args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
        m_dirs.Parse({"-checkaddrman=1", "-test=addrman"});
        m_peers = m_dirs.args.GetNetDataDir() / "peers.dat";
    }

    /** Names in the network data directory that look like temporary files. */
    std::vector<std::string> TempFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{m_dirs.args.GetNetDataDir()}) {
            const std::string name{PathToString(entry.path().filename())};
            if (name.starts_with("peers.") && name != "peers.dat" && name != "peers.dat.bak") names.push_back(name);
            if (name.starts_with("anchors.") && name != "anchors.dat") names.push_back(name);
        }
        return names;
    }

    /** A manager of a few addresses written as peers.dat. */
    void WriteSomePeers(size_t count)
    {
        AddrMan addrman{m_groups, true, 0};
        for (uint32_t i{0}; i < count; ++i) {
            ASSERT_TRUE(addrman.Add({test::MakeAddress(strprintf("%u.%u.1.1", 12 + i, i), 8333, NOW)}, CNetAddr{test::MakeService("250.1.1.1")}));
        }
        ASSERT_TRUE(WritePeersFile(m_dirs.args, addrman));
    }

    test::NodeDirs m_dirs;
    NetGroupManager m_groups{{}, {}};
    fs::path m_peers;
};

TEST_F(AddrDbTest, MissingFileIsCreatedBeforeReturn)
{
    test::LogCapture log;
    ASSERT_FALSE(fs::exists(m_peers));
    auto addrman{LoadAddrman(m_groups, m_dirs.args)};
    ASSERT_TRUE(addrman);
    EXPECT_EQ((*addrman)->Count(), 0u);
    EXPECT_TRUE(fs::exists(m_peers));
    EXPECT_EQ(log.LinesWith("Creating peers.dat because the file was not found (" + QuotedPath(m_peers) + ")").size(), 1u);
    EXPECT_TRUE(TempFiles().empty());

    // The file just written loads back.
    ASSERT_TRUE(LoadAddrman(m_groups, m_dirs.args));
    EXPECT_EQ(log.LinesWith("Loaded 0 addresses from peers.dat").size(), 1u);
}

TEST_F(AddrDbTest, WrittenFileLoadsWithTrailingBytes)
{
    WriteSomePeers(5);
    const std::string written{test::ReadFile(m_peers)};
    EXPECT_EQ(written.substr(0, 4), std::string(reinterpret_cast<const char*>(CurrentChainParams().MessageStart().data()), 4));
    test::WriteFile(m_peers, written + "trailing bytes are never read");
    test::LogCapture log;
    auto addrman{LoadAddrman(m_groups, m_dirs.args)};
    ASSERT_TRUE(addrman);
    EXPECT_EQ((*addrman)->Count(), 5u);
    EXPECT_EQ(log.LinesWith("Loaded 5 addresses from peers.dat").size(), 1u);
}

TEST_F(AddrDbTest, CorruptFilesStopLoadingAndStayUntouched)
{
    struct Case {
        std::string name;
        std::function<std::string(std::string)> damage;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"foreign magic", [](std::string f) { f[0] ^= 0x55; return f; }, "Invalid network magic number"},
        {"flipped checksum", [](std::string f) { f.back() ^= 0x01; return f; }, "Checksum mismatch, data corrupted"},
        {"truncated in the body", [](std::string f) { return f.substr(0, f.size() / 2); }, "AutoFile::read: end of file"},
        {"shorter than the magic", [](std::string f) { return f.substr(0, 2); }, "AutoFile::read: end of file"},
        {"corrupt body", [](std::string f) { f[5] = 0x1f; return f; }, "Corrupted addrman database: The compat value (31)"},
    };
    WriteSomePeers(3);
    const std::string good{test::ReadFile(m_peers)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad{c.damage(good)};
        test::WriteFile(m_peers, bad);
        const auto result{LoadAddrman(m_groups, m_dirs.args)};
        ASSERT_FALSE(result);
        const std::string message{result.error().original};
        EXPECT_TRUE(message.starts_with("Invalid or corrupt peers.dat (" + c.reason)) << message;
        EXPECT_NE(message.find("please report it to https://"), std::string::npos) << message;
        EXPECT_NE(message.find("you can move the file (" + QuotedPath(m_peers) + ") out of the way"), std::string::npos) << message;
        EXPECT_EQ(test::ReadFile(m_peers), bad);
    }
}

TEST_F(AddrDbTest, TooNewFormatIsBackedUp)
{
    WriteSomePeers(2);
    std::string newer{test::ReadFile(m_peers)};
    newer[4] = 9;    // format
    newer[5] = 0x25; // lowest compatible format 5 (the checksum is checked after the body fails)
    test::WriteFile(m_peers, newer);
    test::WriteFile(fs::path{m_peers} += ".bak", "an older backup");

    test::LogCapture log;
    auto addrman{LoadAddrman(m_groups, m_dirs.args)};
    ASSERT_TRUE(addrman);
    EXPECT_EQ((*addrman)->Count(), 0u);
    EXPECT_EQ(test::ReadFile(fs::path{m_peers} += ".bak"), newer);
    EXPECT_EQ(log.LinesWith("Creating new peers.dat because the file version was not compatible (" + QuotedPath(m_peers) +
                            "). Original backed up to peers.dat.bak").size(), 1u);
    ASSERT_TRUE(LoadAddrman(m_groups, m_dirs.args));
}

TEST_F(AddrDbTest, TemporaryFiles)
{
    EXPECT_EQ(TempDBFileName("peers", 1018), "peers.03fa");
    EXPECT_EQ(TempDBFileName("anchors", 0), "anchors.0000");
    EXPECT_EQ(TempDBFileName("peers", 0xffff), "peers.ffff");

    // A name already taken (here a link to a file of someone else's) is neither followed nor truncated.
    const fs::path dir{m_dirs.args.GetNetDataDir()};
    const fs::path victim{m_dirs.temp() / "victim"};
    test::WriteFile(victim, "keep me");
    const uint256 seed{std::vector<unsigned char>(32, 7)};
    FastRandomContext probe{seed};
    const fs::path planted{dir / TempDBFileName("peers", static_cast<uint16_t>(probe.NextBits(16)))};
    fs::create_symlink(victim, planted);
    FastRandomContext rng{seed};
    fs::path temp;
    FILE* file{CreateTempDBFile(dir, "peers", rng, temp)};
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_NE(temp, planted);
    EXPECT_TRUE(fs::is_regular_file(temp));
    EXPECT_EQ(test::ReadFile(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(AddrDbTest, FailedRenameKeepsTheOldFileAndNoTemporary)
{
    // A directory under the final name cannot be replaced by a file.
    fs::create_directories(m_peers);
    test::WriteFile(m_peers / "inside", "old");
    test::LogCapture log;
    AddrMan addrman{m_groups, true, 0};
    EXPECT_FALSE(WritePeersFile(m_dirs.args, addrman));
    EXPECT_EQ(log.LinesWith("SerializeFileDB: Rename-into-place failed").size(), 1u);
    EXPECT_EQ(test::ReadFile(m_peers / "inside"), "old");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(AddrDbTest, AnchorsServeOneStart)
{
    const fs::path anchors_path{m_dirs.args.GetNetDataDir() / "anchors.dat"};
    std::vector<CAddress> anchors{test::MakeAddress("12.1.1.1", 8333, NOW), test::MakeAddress("2a01::7", 18444, NOW)};
    anchors[0].nServices = NODE_NETWORK;
    {
        test::LogCapture log;
        DumpAnchors(anchors_path, anchors);
        EXPECT_EQ(log.LinesWith("DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat started").size(), 1u);
        EXPECT_EQ(log.LinesWith("DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat completed").size(), 1u);
    }
    EXPECT_TRUE(TempFiles().empty());
    const std::string written{test::ReadFile(anchors_path)};
    {
        test::LogCapture log;
        EXPECT_EQ(ReadAnchors(anchors_path), anchors);
        EXPECT_EQ(log.LinesWith("Loaded 2 addresses from \"anchors.dat\"").size(), 1u);
    }
    EXPECT_FALSE(fs::exists(anchors_path));
    EXPECT_TRUE(ReadAnchors(anchors_path).empty()); // absent

    for (const auto& damaged : {written.substr(0, written.size() - 1), "x" + written.substr(1), std::string{}}) {
        test::WriteFile(anchors_path, damaged);
        EXPECT_TRUE(ReadAnchors(anchors_path).empty());
        EXPECT_FALSE(fs::exists(anchors_path));
    }
}

} // namespace
