// Log categories and levels.
//
// A category says which part of the system a debug line comes from; the user
// switches categories on and off. A level says how important a line is:
// info, warning and error lines are always written, debug and trace lines only
// for enabled categories whose threshold they reach. The state that selects
// lines (the enabled mask and thresholds) lives in BCLog::Logger.
// Thread-safety: the name tables are built once, on first use (which happens
// during static initialisation), and never change; every function here may be
// called from any thread.
#ifndef QUENTA_LOGGING_CATEGORIES_H
#define QUENTA_LOGGING_CATEGORIES_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace BCLog {

/** A set of categories: one bit per category. */
enum LogFlags : uint64_t {
    NONE = 0,
    NET = (uint64_t{1} << 0),
    TOR = (uint64_t{1} << 1),
    MEMPOOL = (uint64_t{1} << 2),
    HTTP = (uint64_t{1} << 3),
    BENCH = (uint64_t{1} << 4),
    ZMQ = (uint64_t{1} << 5),
    WALLETDB = (uint64_t{1} << 6),
    RPC = (uint64_t{1} << 7),
    ESTIMATEFEE = (uint64_t{1} << 8),
    ADDRMAN = (uint64_t{1} << 9),
    SELECTCOINS = (uint64_t{1} << 10),
    REINDEX = (uint64_t{1} << 11),
    CMPCTBLOCK = (uint64_t{1} << 12),
    RAND = (uint64_t{1} << 13),
    PRUNE = (uint64_t{1} << 14),
    PROXY = (uint64_t{1} << 15),
    MEMPOOLREJ = (uint64_t{1} << 16),
    COINDB = (uint64_t{1} << 17),
    QT = (uint64_t{1} << 18),
    LEVELDB = (uint64_t{1} << 19),
    VALIDATION = (uint64_t{1} << 20),
    I2P = (uint64_t{1} << 21),
    IPC = (uint64_t{1} << 22),
    // Bit 23 is unassigned.
    BLOCKSTORAGE = (uint64_t{1} << 24),
    TXRECONCILIATION = (uint64_t{1} << 25),
    SCAN = (uint64_t{1} << 26),
    TXPACKAGES = (uint64_t{1} << 27),
    KERNEL = (uint64_t{1} << 28),
    PRIVATEBROADCAST = (uint64_t{1} << 29),
    MINING = (uint64_t{1} << 30),
    ALL = ~uint64_t{0},
};

/** Importance of a line, from least to most important. */
enum class LogLevel : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

/** One row of Logger::CategoryList. */
struct CategoryState {
    std::string category;
    bool active;
};

/** "trace" … "error"; any other value is an assertion failure. */
std::string LogLevelName(LogLevel level);

/** The level whose name equals the text exactly (lower case, no blanks). */
std::optional<LogLevel> ParseLogLevel(std::string_view text);

/** Category names to flags, in byte-wise (alphabetical) order of the names; the 30 named categories only. */
const std::map<std::string, LogFlags, std::less<>>& LogCategoriesByName();

/** Category flags to names: the same 30 pairs. */
const std::unordered_map<LogFlags, std::string>& LogCategoriesByFlag();

} // namespace BCLog

#endif // QUENTA_LOGGING_CATEGORIES_H
