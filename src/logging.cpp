#include <logging.h>

#include <logging/rate_limiter.h>
#include <memusage.h>
#include <util/check.h>
#include <util/log_hook.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

int64_t NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/** An entry stamped with the current time, mock time and thread name, in that order. */
util::log::Entry MakeEntry(const util::log::CallSite& site, BCLog::LogFlags category, BCLog::LogLevel level,
                           bool rate_limited, std::string message)
{
    const int64_t timestamp{NowNanoseconds()};
    const int64_t mock_time{CurrentMockTime()};
    return util::log::Entry{
        .category = category,
        .level = level,
        .rate_limited = rate_limited,
        .timestamp = timestamp,
        .mock_time = mock_time,
        .thread_name = GetThreadName(),
        .source = site,
        .message = std::move(message),
    };
}

void AppendEscaped(std::string& out, std::string_view text)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    for (const char c : text) {
        const auto byte{static_cast<unsigned char>(c)};
        if ((byte >= 0x20 || byte == '\n') && byte != 0x7f) {
            out.push_back(c);
        } else {
            out.append("\\x");
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xf]);
        }
    }
}

BCLog::LogLevel FromHookLevel(util::LogLevel level)
{
    switch (level) {
    case util::LogLevel::Trace: return BCLog::LogLevel::Trace;
    case util::LogLevel::Debug: return BCLog::LogLevel::Debug;
    case util::LogLevel::Info: return BCLog::LogLevel::Info;
    case util::LogLevel::Warning: return BCLog::LogLevel::Warning;
    case util::LogLevel::Error: return BCLog::LogLevel::Error;
    }
    return BCLog::LogLevel::Error;
}

void WriteToStream(FILE* stream, const std::string& line)
{
    // A failed write loses this line only; there is nowhere to report it.
    (void)std::fwrite(line.data(), 1, line.size(), stream);
}

} // namespace

namespace BCLog {

// The bare name ("TryLock", "operator()") in a full function signature as the
// compiler records it ("bool fsbridge::FileLock::TryLock()"). Best effort: it
// is only shown in the call-site prefix of lines that came through the hook.
std::string_view detail::ShortFunctionName(std::string_view signature)
{
    size_t open{std::string_view::npos};
    int depth{0};
    for (size_t i{0}; i < signature.size(); ++i) {
        const char c{signature[i]};
        if (c == '<') ++depth;
        if (c == '>' && depth > 0) --depth;
        if (c == '(' && depth == 0) {
            // "operator()(…)": the first parentheses belong to the name.
            if (signature.substr(0, i).ends_with("operator") && signature.substr(i).starts_with("()(")) {
                open = i + 2;
            } else {
                open = i;
            }
            break;
        }
    }
    std::string_view name{signature.substr(0, open)};
    const size_t last_space{name.rfind(' ')};
    if (last_space != std::string_view::npos && !name.ends_with("operator()")) name.remove_prefix(last_space + 1);
    const size_t last_scope{name.rfind("::")};
    if (last_scope != std::string_view::npos) name.remove_prefix(last_scope + 2);
    return name;
}

size_t EntryMemoryEstimate(const util::log::Entry& entry)
{
    return 160 + memusage::DynamicUsage(entry.thread_name) + memusage::DynamicUsage(entry.message);
}

Logger::~Logger()
{
    if (m_fileout != nullptr) std::fclose(m_fileout);
}

// ---- Categories and levels -------------------------------------------------

std::optional<LogFlags> Logger::GetLogCategory(std::string_view text)
{
    if (text.empty() || text == "1" || text == "all") return ALL;
    const auto& by_name{LogCategoriesByName()};
    if (const auto it{by_name.find(text)}; it != by_name.end()) return it->second;
    if (text == "libevent") {
        LogWarning("The logging category `%s` is deprecated, does nothing, and will be removed in a future version", text);
        return NONE;
    }
    return std::nullopt;
}

void Logger::EnableCategory(LogFlags flag)
{
    m_enabled_categories.fetch_or(flag);
}

bool Logger::EnableCategory(std::string_view text)
{
    const std::optional<LogFlags> flag{GetLogCategory(text)};
    if (!flag) return false;
    EnableCategory(*flag);
    return true;
}

void Logger::DisableCategory(LogFlags flag)
{
    m_enabled_categories.fetch_and(~static_cast<uint64_t>(flag));
}

bool Logger::DisableCategory(std::string_view text)
{
    const std::optional<LogFlags> flag{GetLogCategory(text)};
    if (!flag) return false;
    DisableCategory(*flag);
    return true;
}

bool Logger::WillLogAtThreshold(LogFlags category, LogLevel level) const
{
    LogLevel threshold{m_default_level.load()};
    {
        const std::lock_guard lock{m_mutex};
        if (const auto it{m_category_levels.find(category)}; it != m_category_levels.end()) threshold = it->second;
    }
    return level >= threshold;
}

bool Logger::SetDefaultLevel(std::string_view level)
{
    const std::optional<LogLevel> parsed{ParseLogLevel(level)};
    if (!parsed || *parsed > LogLevel::Info) return false;
    m_default_level.exchange(*parsed);
    return true;
}

bool Logger::SetCategoryLevel(std::string_view category, std::string_view level)
{
    const std::optional<LogFlags> flag{GetLogCategory(category)};
    if (!flag) return false;
    const std::optional<LogLevel> parsed{ParseLogLevel(level)};
    if (!parsed || *parsed > LogLevel::Info) return false;
    if (*flag == NONE) return true; // the deprecated name: valid, but names no category
    const std::lock_guard lock{m_mutex};
    // "all" is kept under the ALL value itself: it governs only statements made with
    // the ALL category, not each named category.
    m_category_levels[*flag] = *parsed;
    return true;
}

std::vector<CategoryState> Logger::CategoryList() const
{
    std::vector<CategoryState> list;
    for (const auto& [name, flag] : LogCategoriesByName()) list.push_back(CategoryState{name, CategoryIsOn(flag)});
    return list;
}

std::string Logger::CategoryListText() const
{
    std::vector<std::string> names;
    for (const auto& [name, flag] : LogCategoriesByName()) names.push_back(name);
    return JoinStrings(names, ", ");
}

std::string Logger::LevelListText()
{
    return JoinStrings(std::vector{LogLevelName(LogLevel::Info), LogLevelName(LogLevel::Debug), LogLevelName(LogLevel::Trace)}, ", ");
}

// ---- Start, buffer, shrink ---------------------------------------------------

bool Logger::StartLogging()
{
    const std::lock_guard lock{m_mutex};
    Assert(m_buffering);
    Assert(m_fileout == nullptr);
    if (m_to_file) {
        Assert(!m_file_path.empty());
        m_fileout = OpenCFile(m_file_path, "a");
        if (m_fileout == nullptr) return false;
        std::setbuf(m_fileout, nullptr);
        WriteToStream(m_fileout, "\n\n\n\n\n");
    }
    m_buffering = false;

    if (m_early_lines_dropped > 0) {
        // Written before the buffered lines it speaks of.
        LogPrint_(MakeEntry(util::log::CallSite{"StartLogging", util::SourceLocation::current()}, ALL, LogLevel::Info, false,
                            strprintf("Early logging buffer overflowed, %d log lines discarded.", m_early_lines_dropped)));
    }
    while (!m_early_lines.empty()) {
        // Buffered entries bypass the rate limiter.
        const std::string line{FormatLine(m_early_lines.front())};
        m_early_lines.pop_front();
        if (m_to_file) WriteToStream(m_fileout, line);
        if (m_to_console) WriteToStream(stdout, line);
        for (const auto& callback : m_print_callbacks) callback(line);
    }
    m_early_bytes = 0;
    if (m_to_console) std::fflush(stdout);
    return true;
}

void Logger::StartSilent()
{
    {
        const std::lock_guard lock{m_mutex};
        Assert(m_buffering);
        Assert(m_print_callbacks.empty());
    }
    m_to_file = false;
    m_to_console = false;
    const bool started{StartLogging()};
    Assert(started);
}

void Logger::ResetToBuffering()
{
    const std::lock_guard lock{m_mutex};
    m_buffering = true;
    if (m_fileout != nullptr) {
        std::fclose(m_fileout);
        m_fileout = nullptr;
    }
    m_print_callbacks.clear();
    m_early_byte_limit = DEFAULT_EARLY_BYTE_LIMIT;
    m_early_bytes = 0;
    m_early_lines_dropped = 0;
    m_early_lines.clear();
}

void Logger::BufferEntry(util::log::Entry entry)
{
    m_early_bytes += EntryMemoryEstimate(entry);
    m_early_lines.push_back(std::move(entry));
    while (m_early_bytes > m_early_byte_limit) {
        if (m_early_lines.empty()) {
            m_early_bytes = 0;
            break;
        }
        m_early_bytes -= EntryMemoryEstimate(m_early_lines.front());
        m_early_lines.pop_front();
        ++m_early_lines_dropped;
    }
}

void Logger::ShrinkDebugFile()
{
    const std::lock_guard lock{m_mutex};
    Assert(!m_file_path.empty());
    FILE* file{OpenCFile(m_file_path, "r")};
    std::error_code error;
    uintmax_t size{fs::file_size(m_file_path, error)};
    if (error) size = 0; // a special file, for instance: leave it alone

    if (file == nullptr || size <= SHRINK_THRESHOLD_BYTES) {
        if (file != nullptr) std::fclose(file);
        return;
    }
    std::vector<char> tail(SHRINK_KEEP_BYTES, 0);
    if (std::fseek(file, -static_cast<long>(SHRINK_KEEP_BYTES), SEEK_END) != 0) {
        LogPrint_(MakeEntry(util::log::CallSite{"ShrinkDebugFile", util::SourceLocation::current()}, ALL, LogLevel::Warning, true,
                            "Failed to shrink debug log file: fseek(...) failed"));
        std::fclose(file);
        return;
    }
    const size_t read{std::fread(tail.data(), 1, tail.size(), file)};
    std::fclose(file);
    file = OpenCFile(m_file_path, "w");
    if (file != nullptr) {
        (void)std::fwrite(tail.data(), 1, read, file);
        std::fclose(file);
    }
}

Logger::CallbackHandle Logger::PushBackCallback(PrintCallback callback)
{
    const std::lock_guard lock{m_mutex};
    m_print_callbacks.push_back(std::move(callback));
    return std::prev(m_print_callbacks.end());
}

void Logger::DeleteCallback(CallbackHandle handle)
{
    const std::lock_guard lock{m_mutex};
    m_print_callbacks.erase(handle);
}

void Logger::SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter)
{
    const std::lock_guard lock{m_mutex};
    m_rate_limiter = std::move(limiter);
}

// ---- From entry to sinks ------------------------------------------------------

bool Logger::IsActive()
{
    const std::lock_guard lock{m_mutex};
    return m_buffering || m_to_console || m_to_file || !m_print_callbacks.empty();
}

void Logger::SubmitEntry(util::log::Entry entry)
{
    if (!IsActive()) return;
    PrintEntry(std::move(entry));
}

void Logger::PrintEntry(util::log::Entry entry)
{
    const std::lock_guard lock{m_mutex};
    LogPrint_(std::move(entry));
}

void Logger::LogPrint_(util::log::Entry entry)
{
    if (m_buffering) {
        BufferEntry(std::move(entry));
        return;
    }
    std::string line{FormatLine(entry)};
    bool suppressed{false};
    if (entry.rate_limited && m_rate_limiter) {
        // The whole line counts, prefix and newline included.
        switch (m_rate_limiter->Charge(entry.source, line)) {
        case LogRateLimiter::Outcome::Allowed:
            break;
        case LogRateLimiter::Outcome::JustSuppressed:
            // The warning reaches every sink first; the line that caused it still goes to the file.
            LogPrint_(MakeEntry(util::log::CallSite{"LogPrint_", util::SourceLocation::current()}, ALL, LogLevel::Warning, false,
                                strprintf("Excessive logging detected from %s:%d (%s): >%d bytes logged during the last time "
                                          "window of %is. Suppressing logging to disk from this source location until time "
                                          "window resets. Console logging unaffected. Last log entry.",
                                          std::string_view{entry.source.location.file_name()}, entry.source.location.line(),
                                          entry.source.function, m_rate_limiter->m_byte_budget,
                                          int64_t{m_rate_limiter->m_window.count()})));
            break;
        case LogRateLimiter::Outcome::Suppressed:
            suppressed = true;
            break;
        }
    }
    // While any call site is held back, every line says so.
    if (m_rate_limiter && m_rate_limiter->SuppressionActive()) line.insert(0, "[*] ");
    WriteToSinks(line, /*to_file=*/m_to_file && !suppressed);
}

void Logger::WriteToSinks(const std::string& line, bool to_file)
{
    if (m_to_console) {
        WriteToStream(stdout, line);
        std::fflush(stdout);
    }
    for (const auto& callback : m_print_callbacks) callback(line);
    if (to_file) WriteToFile(line);
}

void Logger::WriteToFile(const std::string& line)
{
    Assert(m_fileout != nullptr);
    if (m_reopen_requested.exchange(false)) {
        // On failure the old file stays in use.
        if (FILE* reopened{OpenCFile(m_file_path, "a")}) {
            std::setbuf(reopened, nullptr);
            std::fclose(m_fileout);
            m_fileout = reopened;
        }
    }
    WriteToStream(m_fileout, line);
}

// ---- Line assembly -------------------------------------------------------------

std::string Logger::FormatLine(const util::log::Entry& entry) const
{
    std::string line{TimestampText(entry.timestamp, entry.mock_time)};
    if (m_show_thread) {
        line.append("[").append(entry.thread_name.empty() ? "unknown" : entry.thread_name).append("] ");
    }
    if (m_show_source) {
        std::string_view file{entry.source.location.file_name()};
        if (file.size() > 1 && file.starts_with("./")) file.remove_prefix(2);
        line.append("[").append(file).append(":").append(FormatValueToString(entry.source.location.line()));
        line.append("] [").append(entry.source.function).append("] ");
    }
    line.append(CategoryLevelTag(entry.category, entry.level));
    AppendEscaped(line, entry.message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

std::string Logger::TimestampText(int64_t timestamp_ns, int64_t mock_time_s) const
{
    if (!m_show_time) return {};
    const int64_t seconds{timestamp_ns / 1'000'000'000};
    std::string text{FormatISO8601DateTime(seconds)};
    if (m_show_micros && !text.empty()) {
        text.pop_back();
        text.append(strprintf(".%06dZ", (timestamp_ns - seconds * 1'000'000'000) / 1000));
    }
    if (mock_time_s > 0) text.append(" (mocktime: ").append(FormatISO8601DateTime(mock_time_s)).append(")");
    text.push_back(' ');
    return text;
}

std::string Logger::CategoryLevelTag(LogFlags category, LogLevel level) const
{
    const bool unconditional{category == NONE || category == ALL};
    if (unconditional && !m_always_show_tag) {
        if (level == LogLevel::Info) return {};
        return "[" + LogLevelName(level) + "] ";
    }
    std::string tag{"["};
    if (unconditional) {
        tag.append("all");
    } else {
        const auto& by_flag{LogCategoriesByFlag()};
        const auto it{by_flag.find(category)};
        Assert(it != by_flag.end());
        tag.append(it->second);
    }
    if (m_always_show_tag || level != LogLevel::Debug) tag.append(":").append(LogLevelName(level));
    tag.append("] ");
    return tag;
}

std::string Logger::EscapeMessage(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

// ---- Statements -------------------------------------------------------------------

void detail::LogPrintArgs(const util::log::CallSite& site, LogFlags category, LogLevel level, bool rate_limited,
                          const char* fmt, const tinyformat::FormatArg* args, int count)
{
    std::string message;
    {
        std::ostringstream stream;
        try {
            tinyformat::FormatArgs(stream, fmt, args, count);
            message = std::move(stream).str();
        } catch (const tinyformat::format_error& e) {
            // A bad format never fails the caller: log what went wrong and the raw format.
            message = std::string{"Error \""}.append(e.what()).append("\" while formatting log message: ").append(fmt);
        }
    }
    GlobalLogger().SubmitEntry(MakeEntry(site, category, level, rate_limited, std::move(message)));
}

void detail::LogFromHook(util::LogLevel hook_level, std::string_view category_text, const util::SourceLocation& loc, std::string_view text)
{
    const LogLevel level{FromHookLevel(hook_level)};
    LogFlags category{ALL};
    if (level < LogLevel::Info) {
        const auto& by_name{LogCategoriesByName()};
        if (const auto it{by_name.find(category_text)}; it != by_name.end()) category = it->second;
    }
    Logger& logger{GlobalLogger()};
    if (!logger.WillLog(category, level)) return;
    const util::log::CallSite site{detail::ShortFunctionName(loc.function_name()), loc};
    logger.SubmitEntry(MakeEntry(site, category, level, level >= LogLevel::Info, std::string{text}));
}

} // namespace BCLog

bool g_log_ip_addresses{false};

BCLog::Logger& GlobalLogger()
{
    // Never destroyed, so that statements made during shutdown still reach the sinks.
    static BCLog::Logger* const logger{[] {
        auto* created{new BCLog::Logger{}};
        util::SetLogHook(&BCLog::detail::LogFromHook);
        return created;
    }()};
    return *logger;
}
