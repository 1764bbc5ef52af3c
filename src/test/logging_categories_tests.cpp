// Categories, levels and the test that decides whether a line is written.
#include <logging.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

struct CategoryRow {
    std::string name;
    int bit;
    uint64_t value;
    BCLog::LogFlags flag;
};

const std::vector<CategoryRow> CATEGORY_TABLE{
    {"net", 0, 0x1, BCLog::NET},
    {"tor", 1, 0x2, BCLog::TOR},
    {"mempool", 2, 0x4, BCLog::MEMPOOL},
    {"http", 3, 0x8, BCLog::HTTP},
    {"bench", 4, 0x10, BCLog::BENCH},
    {"zmq", 5, 0x20, BCLog::ZMQ},
    {"walletdb", 6, 0x40, BCLog::WALLETDB},
    {"rpc", 7, 0x80, BCLog::RPC},
    {"estimatefee", 8, 0x100, BCLog::ESTIMATEFEE},
    {"addrman", 9, 0x200, BCLog::ADDRMAN},
    {"selectcoins", 10, 0x400, BCLog::SELECTCOINS},
    {"reindex", 11, 0x800, BCLog::REINDEX},
    {"cmpctblock", 12, 0x1000, BCLog::CMPCTBLOCK},
    {"rand", 13, 0x2000, BCLog::RAND},
    {"prune", 14, 0x4000, BCLog::PRUNE},
    {"proxy", 15, 0x8000, BCLog::PROXY},
    {"mempoolrej", 16, 0x10000, BCLog::MEMPOOLREJ},
    {"coindb", 17, 0x20000, BCLog::COINDB},
    {"qt", 18, 0x40000, BCLog::QT},
    {"leveldb", 19, 0x80000, BCLog::LEVELDB},
    {"validation", 20, 0x100000, BCLog::VALIDATION},
    {"i2p", 21, 0x200000, BCLog::I2P},
    {"ipc", 22, 0x400000, BCLog::IPC},
    {"blockstorage", 24, 0x1000000, BCLog::BLOCKSTORAGE},
    {"txreconciliation", 25, 0x2000000, BCLog::TXRECONCILIATION},
    {"scan", 26, 0x4000000, BCLog::SCAN},
    {"txpackages", 27, 0x8000000, BCLog::TXPACKAGES},
    {"kernel", 28, 0x10000000, BCLog::KERNEL},
    {"privatebroadcast", 29, 0x20000000, BCLog::PRIVATEBROADCAST},
    {"mining", 30, 0x40000000, BCLog::MINING},
};

TEST(LoggingCategoriesTests, CategoryTable)
{
    ASSERT_EQ(CATEGORY_TABLE.size(), 30U);
    BCLog::Logger logger;
    logger.m_show_time = false;
    for (const CategoryRow& row : CATEGORY_TABLE) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<uint64_t>(row.flag), row.value);
        EXPECT_EQ(uint64_t{1} << row.bit, row.value);
        EXPECT_EQ(BCLog::Logger::GetLogCategory(row.name), row.flag);
        const auto by_flag{BCLog::LogCategoriesByFlag().find(row.flag)};
        ASSERT_NE(by_flag, BCLog::LogCategoriesByFlag().end());
        EXPECT_EQ(by_flag->second, row.name);
        EXPECT_EQ(logger.CategoryLevelTag(row.flag, BCLog::LogLevel::Debug), "[" + row.name + "] ");
    }
    EXPECT_EQ(BCLog::LogCategoriesByName().size(), 30U);
    EXPECT_EQ(BCLog::LogCategoriesByFlag().size(), 30U);
    // Bit 23, bits 31 to 63 and the two special values carry no name.
    for (const uint64_t unnamed : {uint64_t{1} << 23, uint64_t{1} << 31, uint64_t{1} << 63, uint64_t{0}, ~uint64_t{0}}) {
        EXPECT_FALSE(BCLog::LogCategoriesByFlag().contains(static_cast<BCLog::LogFlags>(unnamed))) << unnamed;
    }
    for (const char* special : {"all", "1", "none", "0", "libevent", ""}) {
        EXPECT_FALSE(BCLog::LogCategoriesByName().contains(special)) << special;
    }
}

TEST(LoggingCategoriesTests, LevelTable)
{
    const std::vector<std::pair<BCLog::LogLevel, std::string>> levels{
        {BCLog::LogLevel::Trace, "trace"},
        {BCLog::LogLevel::Debug, "debug"},
        {BCLog::LogLevel::Info, "info"},
        {BCLog::LogLevel::Warning, "warning"},
        {BCLog::LogLevel::Error, "error"},
    };
    for (size_t i{0}; i < levels.size(); ++i) {
        const auto& [level, name]{levels[i]};
        EXPECT_EQ(static_cast<int32_t>(level), static_cast<int32_t>(i));
        EXPECT_EQ(BCLog::LogLevelName(level), name);
        EXPECT_EQ(BCLog::ParseLogLevel(name), level);
    }
    for (const char* bad : {"", "Info", "INFO", " info", "info ", "warn", "all", "none"}) {
        EXPECT_EQ(BCLog::ParseLogLevel(bad), std::nullopt) << '"' << bad << '"';
    }
    EXPECT_EQ(BCLog::Logger::LevelListText(), "info, debug, trace");
}

TEST(LoggingCategoriesTests, GetLogCategory)
{
    test::LogCapture capture;
    const std::vector<std::pair<std::string, std::optional<BCLog::LogFlags>>> cases{
        {"", BCLog::ALL},
        {"1", BCLog::ALL},
        {"all", BCLog::ALL},
        {"net", BCLog::NET},
        {"mining", BCLog::MINING},
        {"ALL", std::nullopt},
        {"Net", std::nullopt},
        {"none", std::nullopt},
        {"0", std::nullopt},
        {" net", std::nullopt},
        {"libevent2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(BCLog::Logger::GetLogCategory(text), expected) << '"' << text << '"';
    }
    EXPECT_TRUE(capture.Lines().empty());

    // The deprecated name is a valid name for no category, and says so once per use.
    EXPECT_EQ(BCLog::Logger::GetLogCategory("libevent"), BCLog::NONE);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                   "[warning] The logging category `libevent` is deprecated, does nothing, and will be removed in a future version\n"});
}

TEST(LoggingCategoriesTests, EnableAndDisable)
{
    test::LogCapture capture;
    BCLog::Logger logger;
    EXPECT_TRUE(logger.NoCategoriesOn());

    EXPECT_TRUE(logger.EnableCategory("net"));
    logger.EnableCategory(BCLog::TOR);
    EXPECT_EQ(logger.GetCategoryMask(), BCLog::NET | BCLog::TOR);
    EXPECT_TRUE(logger.CategoryIsOn(BCLog::NET));
    EXPECT_FALSE(logger.CategoryIsOn(BCLog::HTTP));
    EXPECT_FALSE(logger.NoCategoriesOn());

    EXPECT_FALSE(logger.EnableCategory("Net"));
    EXPECT_FALSE(logger.DisableCategory("none"));
    EXPECT_EQ(logger.GetCategoryMask(), BCLog::NET | BCLog::TOR);

    EXPECT_TRUE(logger.DisableCategory("net"));
    EXPECT_EQ(logger.GetCategoryMask(), uint64_t{BCLog::TOR});

    // "libevent" is accepted, changes nothing and warns on every call.
    EXPECT_TRUE(logger.EnableCategory("libevent"));
    EXPECT_TRUE(logger.DisableCategory("libevent"));
    EXPECT_EQ(logger.GetCategoryMask(), uint64_t{BCLog::TOR});
    EXPECT_EQ(capture.Lines().size(), 2U);

    // The empty text names every category.
    EXPECT_TRUE(logger.EnableCategory(""));
    EXPECT_EQ(logger.GetCategoryMask(), ~uint64_t{0});
    EXPECT_TRUE(logger.DisableCategory("all"));
    EXPECT_TRUE(logger.NoCategoriesOn());
}

TEST(LoggingCategoriesTests, SetDefaultLevel)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"trace", true}, {"debug", true}, {"info", true}, {"warning", false},
        {"error", false}, {"TRACE", false}, {"Info", false}, {"", false}, {"all", false},
    };
    for (const auto& [text, accepted] : cases) {
        BCLog::Logger logger;
        EXPECT_EQ(logger.SetDefaultLevel(text), accepted) << text;
        if (accepted) {
            EXPECT_EQ(logger.DefaultLevel(), BCLog::ParseLogLevel(text));
        } else {
            EXPECT_EQ(logger.DefaultLevel(), BCLog::LogLevel::Debug);
        }
    }
}

TEST(LoggingCategoriesTests, SetCategoryLevel)
{
    test::LogCapture capture;
    BCLog::Logger logger;
    logger.EnableCategory(BCLog::ALL);

    EXPECT_FALSE(logger.SetCategoryLevel("Net", "trace"));
    EXPECT_FALSE(logger.SetCategoryLevel("net", "warning"));
    EXPECT_FALSE(logger.SetCategoryLevel("net", "error"));
    EXPECT_FALSE(logger.SetCategoryLevel("net", "Trace"));
    EXPECT_FALSE(logger.WillLog(BCLog::NET, BCLog::LogLevel::Trace));

    // The deprecated name is accepted and sets no threshold.
    EXPECT_TRUE(logger.SetCategoryLevel("libevent", "trace"));
    for (const auto& [name, flag] : BCLog::LogCategoriesByName()) {
        EXPECT_FALSE(logger.WillLog(flag, BCLog::LogLevel::Trace)) << name;
        EXPECT_TRUE(logger.WillLog(flag, BCLog::LogLevel::Debug)) << name;
    }

    EXPECT_TRUE(logger.SetCategoryLevel("net", "trace"));
    EXPECT_TRUE(logger.WillLog(BCLog::NET, BCLog::LogLevel::Trace));
    EXPECT_FALSE(logger.WillLog(BCLog::TOR, BCLog::LogLevel::Trace));

    // "all" stores a threshold under the ALL value only: the named categories keep theirs.
    EXPECT_TRUE(logger.SetCategoryLevel("all", "info"));
    EXPECT_FALSE(logger.WillLog(BCLog::ALL, BCLog::LogLevel::Debug));
    EXPECT_TRUE(logger.WillLog(BCLog::TOR, BCLog::LogLevel::Debug));
    EXPECT_TRUE(logger.WillLog(BCLog::NET, BCLog::LogLevel::Trace));
}

TEST(LoggingCategoriesTests, CategoryList)
{
    BCLog::Logger logger;
    logger.EnableCategory(BCLog::NET);
    logger.EnableCategory(BCLog::ZMQ);
    const std::vector<BCLog::CategoryState> list{logger.CategoryList()};
    ASSERT_EQ(list.size(), 30U);
    EXPECT_EQ(list.front().category, "addrman");
    EXPECT_EQ(list.back().category, "zmq");
    for (size_t i{1}; i < list.size(); ++i) EXPECT_LT(list[i - 1].category, list[i].category);
    for (const BCLog::CategoryState& row : list) {
        EXPECT_EQ(row.active, row.category == "net" || row.category == "zmq") << row.category;
    }
    EXPECT_EQ(logger.CategoryListText(),
              "addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, ipc, kernel, leveldb, "
              "mempool, mempoolrej, mining, net, privatebroadcast, proxy, prune, qt, rand, reindex, rpc, scan, "
              "selectcoins, tor, txpackages, txreconciliation, validation, walletdb, zmq");
}

struct WillLogCase {
    std::string name;
    uint64_t enabled;
    std::string default_level;
    std::vector<std::pair<std::string, std::string>> category_levels;
    BCLog::LogFlags category;
    BCLog::LogLevel level;
    bool expected;
};

TEST(LoggingCategoriesTests, WillLogMatrix)
{
    using enum BCLog::LogLevel;
    const std::vector<WillLogCase> cases{
        {"info is always written", 0, "debug", {}, BCLog::NET, Info, true},
        {"warning is always written", 0, "info", {}, BCLog::ALL, Warning, true},
        {"error ignores even a lower threshold", 0, "info", {{"net", "info"}}, BCLog::NET, Error, true},
        {"info of NONE is written", 0, "debug", {}, BCLog::NONE, Info, true},
        {"debug of a disabled category", 0, "debug", {}, BCLog::NET, Debug, false},
        {"trace of a disabled category", 0, "trace", {}, BCLog::NET, Trace, false},
        {"debug of NONE is never written", ~uint64_t{0}, "trace", {}, BCLog::NONE, Debug, false},
        {"debug of another enabled category", BCLog::TOR, "debug", {}, BCLog::NET, Debug, false},
        {"debug of an enabled category", BCLog::NET, "debug", {}, BCLog::NET, Debug, true},
        {"trace under the default debug", BCLog::NET, "debug", {}, BCLog::NET, Trace, false},
        {"trace under the default trace", BCLog::NET, "trace", {}, BCLog::NET, Trace, true},
        {"debug under the default info", BCLog::NET, "info", {}, BCLog::NET, Debug, false},
        {"category threshold info hides debug", BCLog::NET, "debug", {{"net", "info"}}, BCLog::NET, Debug, false},
        {"category threshold trace shows trace", BCLog::NET | BCLog::TOR, "debug", {{"net", "trace"}}, BCLog::NET, Trace, true},
        {"other categories keep the default", BCLog::NET | BCLog::TOR, "debug", {{"net", "trace"}}, BCLog::TOR, Trace, false},
        {"category threshold beats a higher default", BCLog::NET, "info", {{"net", "debug"}}, BCLog::NET, Debug, true},
        {"category threshold only for its own category", BCLog::TOR, "debug", {{"net", "trace"}}, BCLog::NET, Trace, false},
    };
    for (const WillLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        BCLog::Logger logger;
        logger.EnableCategory(static_cast<BCLog::LogFlags>(c.enabled));
        ASSERT_TRUE(logger.SetDefaultLevel(c.default_level));
        for (const auto& [category, level] : c.category_levels) ASSERT_TRUE(logger.SetCategoryLevel(category, level));
        EXPECT_EQ(logger.WillLog(c.category, c.level), c.expected);
    }
}

TEST(LoggingCategoriesTests, NoCategoryEnabledWritesOnlyUnconditionalLines)
{
    BCLog::Logger logger;
    for (const auto& [name, flag] : BCLog::LogCategoriesByName()) {
        EXPECT_TRUE(logger.WillLog(flag, BCLog::LogLevel::Info)) << name;
        EXPECT_FALSE(logger.WillLog(flag, BCLog::LogLevel::Debug)) << name;
    }
}

} // namespace
