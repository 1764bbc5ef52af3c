// The debug log: the one process-wide logger and the log statements.
//
// `BCLog::Logger` turns entries into text lines (time stamp, thread name,
// call site, category and level tag, escaped message) and writes them to the
// console, the debug log file and print callbacks. Entries that arrive before
// `StartLogging` wait in a bounded early buffer. An optional rate limiter keeps
// one call site from flooding the file (logging/rate_limiter.h).
//
// A log statement (LogInfo, LogWarning, LogError, LogDebug, LogTrace) formats
// its message, takes the time, mock time and thread name, and submits one
// entry to `GlobalLogger()`. A debug or trace statement first tests its
// category; when that says no, its values are not computed and nothing is
// allocated.
//
// Thread-safety: any thread may log at any time. One mutex is held for the
// whole of one line's way to every sink, so lines never interleave; print
// callbacks run under it and must not log. The category mask and the default
// level are atomics read without the lock. The output options are plain fields
// that are set only before logging starts.
#ifndef QUENTA_LOGGING_H
#define QUENTA_LOGGING_H

#include <logging/categories.h> // IWYU pragma: export
#include <logging/entry.h>      // IWYU pragma: export
#include <tinyformat.h>
#include <util/fs.h>
#include <util/log_hook.h>
#include <util/string.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <util/source_location.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace BCLog {

class LogRateLimiter;

/** Bytes of estimated memory that the early buffer may hold before it drops its oldest entries. */
inline constexpr size_t DEFAULT_EARLY_BYTE_LIMIT{1'000'000};
/** A debug log file larger than this is cut down at start-up (when shrinking is on)… */
inline constexpr uint64_t SHRINK_THRESHOLD_BYTES{11'000'000};
/** …to this many bytes of its tail. */
inline constexpr uint64_t SHRINK_KEEP_BYTES{10'000'000};

class Logger
{
public:
    using PrintCallback = std::function<void(const std::string&)>;
    using CallbackHandle = std::list<PrintCallback>::iterator;

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Output options, set by start-up before StartLogging and only read afterwards.
    bool m_to_console{false};
    bool m_to_file{false};
    bool m_show_time{true};
    bool m_show_micros{false};
    bool m_show_thread{false};
    bool m_show_source{false};
    bool m_always_show_tag{false};
    fs::path m_file_path;
    /** Set (for instance by a hang-up signal) to reopen the file before the next file write. */
    std::atomic<bool> m_reopen_requested{false};

    /** Opens the file (when m_to_file) and writes out the early buffer. False when the file
     *  cannot be opened; the logger then keeps buffering. */
    [[nodiscard]] bool StartLogging();
    /** Starts with no sink: buffered entries are discarded and later ones dropped. */
    void StartSilent();
    /** Back to the initial buffering state: file closed, callbacks and buffer cleared. */
    void ResetToBuffering();
    /** Cuts a debug log file of more than SHRINK_THRESHOLD_BYTES down to its last
     *  SHRINK_KEEP_BYTES. Called before StartLogging. */
    void ShrinkDebugFile();

    /** Adds a callback that receives every finished line (under the logger's mutex). */
    CallbackHandle PushBackCallback(PrintCallback callback);
    void DeleteCallback(CallbackHandle handle);

    /** Installs the rate limiter, or with null removes it (no line is then held back or marked). */
    void SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter);

    /** The one entry point for statements: drops the entry when no sink is on and the logger
     *  is not buffering, otherwise prints it. */
    void SubmitEntry(util::log::Entry entry);
    /** Buffers or writes the entry under the logger's mutex. */
    void PrintEntry(util::log::Entry entry);

    /** The whole line for an entry, newline included; reads only the output options. */
    std::string FormatLine(const util::log::Entry& entry) const;
    /** "2026-12-16T07:19:03Z " (with micro-seconds and a mock-time note when set); "" when time stamps are off. */
    std::string TimestampText(int64_t timestamp_ns, int64_t mock_time_s) const;
    /** "[net] ", "[net:trace] ", "[warning] " …; "" for plain info lines. */
    std::string CategoryLevelTag(LogFlags category, LogLevel level) const;
    /** Control bytes other than the newline (and 0x7F) as "\x%02x"; all else unchanged. */
    static std::string EscapeMessage(std::string_view text);

    /** The flags named by a text: "", "1" and "all" give ALL, a category name its flag, the
     *  deprecated "libevent" NONE (after one warning line); anything else no value. */
    static std::optional<LogFlags> GetLogCategory(std::string_view text);
    void EnableCategory(LogFlags flag);
    [[nodiscard]] bool EnableCategory(std::string_view text);
    void DisableCategory(LogFlags flag);
    [[nodiscard]] bool DisableCategory(std::string_view text);
    bool CategoryIsOn(LogFlags flag) const { return (m_enabled_categories.load(std::memory_order_relaxed) & flag) != 0; }
    bool NoCategoriesOn() const { return m_enabled_categories.load(std::memory_order_relaxed) == 0; }
    /** The raw mask of enabled categories. */
    uint64_t GetCategoryMask() const { return m_enabled_categories.load(std::memory_order_relaxed); }

    /** Whether a line of this category and level would be written. Lock-free unless a debug or
     *  trace line's category is enabled. */
    bool WillLog(LogFlags category, LogLevel level) const
    {
        if (level >= LogLevel::Info) return true;
        if ((m_enabled_categories.load(std::memory_order_relaxed) & category) == 0) return false;
        return WillLogAtThreshold(category, level);
    }

    /** Sets the global threshold to "info", "debug" or "trace"; false for anything else. */
    [[nodiscard]] bool SetDefaultLevel(std::string_view level);
    LogLevel DefaultLevel() const { return m_default_level.load(); }
    /** Sets the threshold of one category ("net", "info"). "all" (or "1", "") sets it for
     *  every category. False for an unknown category or a level outside trace…info. */
    [[nodiscard]] bool SetCategoryLevel(std::string_view category, std::string_view level);

    /** One row per category, alphabetical, with whether it is enabled. */
    std::vector<CategoryState> CategoryList() const;
    /** The category names joined by ", ". */
    std::string CategoryListText() const;
    /** "info, debug, trace": the levels a user may set. */
    static std::string LevelListText();

private:
    bool WillLogAtThreshold(LogFlags category, LogLevel level) const;
    /** Carries one entry to the sinks (or the early buffer); m_mutex held. */
    void LogPrint_(util::log::Entry entry);
    void BufferEntry(util::log::Entry entry);
    void WriteToFile(const std::string& line);
    void WriteToSinks(const std::string& line, bool to_file);
    bool IsActive();

    /** Guards the file, the early buffer and its counters, the callbacks, the per-category
     *  levels and the rate-limiter pointer. */
    mutable std::mutex m_mutex;
    FILE* m_fileout{nullptr};
    std::list<util::log::Entry> m_early_lines;
    bool m_buffering{true};
    size_t m_early_byte_limit{DEFAULT_EARLY_BYTE_LIMIT};
    size_t m_early_bytes{0};
    size_t m_early_lines_dropped{0};
    std::shared_ptr<LogRateLimiter> m_rate_limiter;
    std::unordered_map<LogFlags, LogLevel> m_category_levels;
    std::atomic<LogLevel> m_default_level{LogLevel::Debug};
    std::atomic<uint64_t> m_enabled_categories{0};
    std::list<PrintCallback> m_print_callbacks;
};

/** Estimated memory of one buffered entry, the list node included. */
size_t EntryMemoryEstimate(const util::log::Entry& entry);

namespace detail {
/** The bare function name ("TryLock", "operator()") in a compiler's full signature text. */
std::string_view ShortFunctionName(std::string_view signature);

/** The target of the utilities' log hook: info lines and above go out like info, warning and
 *  error statements; debug and trace lines carry the named category (ALL when the text names
 *  none) and need it to be enabled. */
void LogFromHook(util::LogLevel level, std::string_view category, const util::SourceLocation& loc, std::string_view text);

/** Formats the values (or the formatter's error text), snapshots time, mock time and thread
 *  name, and submits the entry to the global logger. */
void LogPrintArgs(const util::log::CallSite& site, LogFlags category, LogLevel level, bool rate_limited,
                  const char* fmt, const tinyformat::FormatArg* args, int count);
} // namespace detail

} // namespace BCLog

/** The process-wide logger, created on first use and never destroyed. Creating it also routes
 *  the low-level utilities' log hook (util/log_hook.h) into it. */
BCLog::Logger& GlobalLogger();

/** Whether log lines that describe a peer include its address (-logips). Set once at start-up. */
extern bool g_log_ip_addresses;

/** Whether the global logger writes debug lines of the category. */
inline bool LogCategoryEnabled(BCLog::LogFlags category)
{
    return GlobalLogger().WillLog(category, BCLog::LogLevel::Debug);
}

/** Whether the global logger writes trace lines of the category. */
inline bool LogCategoryTraceEnabled(BCLog::LogFlags category)
{
    return GlobalLogger().WillLog(category, BCLog::LogLevel::Trace);
}

/** One log statement: formats and submits one entry. Statements use the macros below. */
template <typename... Args>
void LogPrintFormatted(const util::log::CallSite& site, BCLog::LogFlags category, BCLog::LogLevel level,
                       bool rate_limited, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        BCLog::detail::LogPrintArgs(site, category, level, rate_limited, fmt.fmt, nullptr, 0);
    } else {
        const tinyformat::FormatArg list[]{tinyformat::FormatArg{args}...};
        BCLog::detail::LogPrintArgs(site, category, level, rate_limited, fmt.fmt, list, static_cast<int>(sizeof...(Args)));
    }
}

/** The call site of the statement where the macro stands. */
#define LOG_CALL_SITE_ \
    (util::log::CallSite{std::string_view{__func__, sizeof(__func__) - 1}, util::SourceLocation::current()})

/** A statement with an explicit category, level and rate-limit flag. Unconditional: callers at
 *  debug or trace level test the category first. */
#define LogPrintLevel_(category, level, rate_limited, ...) \
    LogPrintFormatted(LOG_CALL_SITE_, (category), (level), (rate_limited), __VA_ARGS__)

#define LogInfo(...) LogPrintLevel_(BCLog::ALL, BCLog::LogLevel::Info, true, __VA_ARGS__)
#define LogWarning(...) LogPrintLevel_(BCLog::ALL, BCLog::LogLevel::Warning, true, __VA_ARGS__)
#define LogError(...) LogPrintLevel_(BCLog::ALL, BCLog::LogLevel::Error, true, __VA_ARGS__)

// Debug and trace statements evaluate their values only when the category test says yes.
#define LogDebug(category, ...)                                                       \
    do {                                                                              \
        if (LogCategoryEnabled(category)) {                                           \
            LogPrintLevel_((category), BCLog::LogLevel::Debug, false, __VA_ARGS__); \
        }                                                                             \
    } while (0)

#define LogTrace(category, ...)                                                       \
    do {                                                                              \
        if (LogCategoryTraceEnabled(category)) {                                      \
            LogPrintLevel_((category), BCLog::LogLevel::Trace, false, __VA_ARGS__); \
        }                                                                             \
    } while (0)

#endif // QUENTA_LOGGING_H
