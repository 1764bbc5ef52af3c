#include <logging/categories.h>

#include <util/check.h>

#include <array>
#include <utility>

namespace BCLog {
namespace {
constexpr std::array<std::pair<const char*, LogFlags>, 30> CATEGORY_PAIRS{{
    {"net", NET},
    {"tor", TOR},
    {"mempool", MEMPOOL},
    {"http", HTTP},
    {"bench", BENCH},
    {"zmq", ZMQ},
    {"walletdb", WALLETDB},
    {"rpc", RPC},
    {"estimatefee", ESTIMATEFEE},
    {"addrman", ADDRMAN},
    {"selectcoins", SELECTCOINS},
    {"reindex", REINDEX},
    {"cmpctblock", CMPCTBLOCK},
    {"rand", RAND},
    {"prune", PRUNE},
    {"proxy", PROXY},
    {"mempoolrej", MEMPOOLREJ},
    {"coindb", COINDB},
    {"qt", QT},
    {"leveldb", LEVELDB},
    {"validation", VALIDATION},
    {"i2p", I2P},
    {"ipc", IPC},
    {"blockstorage", BLOCKSTORAGE},
    {"txreconciliation", TXRECONCILIATION},
    {"scan", SCAN},
    {"txpackages", TXPACKAGES},
    {"kernel", KERNEL},
    {"privatebroadcast", PRIVATEBROADCAST},
    {"mining", MINING},
}};

// Built during static initialisation so that no thread ever races to build them.
[[maybe_unused]] const bool g_tables_built{(LogCategoriesByFlag(), true)};
} // namespace

const std::map<std::string, LogFlags, std::less<>>& LogCategoriesByName()
{
    static const std::map<std::string, LogFlags, std::less<>> by_name{CATEGORY_PAIRS.begin(), CATEGORY_PAIRS.end()};
    return by_name;
}

const std::unordered_map<LogFlags, std::string>& LogCategoriesByFlag()
{
    static const std::unordered_map<LogFlags, std::string> by_flag{[] {
        std::unordered_map<LogFlags, std::string> map;
        for (const auto& [name, flag] : LogCategoriesByName()) {
            // Two names for one bit would make the tags ambiguous.
            const bool inserted{map.emplace(flag, name).second};
            Assert(inserted);
        }
        return map;
    }()};
    return by_flag;
}

std::string LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    }
    Assert(false);
    return {};
}

std::optional<LogLevel> ParseLogLevel(std::string_view text)
{
    for (const LogLevel level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) {
        if (text == LogLevelName(level)) return level;
    }
    return std::nullopt;
}

} // namespace BCLog
