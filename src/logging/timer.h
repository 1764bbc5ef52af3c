// A scope timer that logs when an activity starts and when it ends, with the
// time it took in milliseconds or seconds (the TimeType parameter).
//
// Under the category ALL its lines are info lines; under any other category
// they are debug lines of that category, written only while it is enabled.
// Thread-safety: a timer belongs to one thread; its lines go through ordinary
// log statements.
#ifndef QUENTA_LOGGING_TIMER_H
#define QUENTA_LOGGING_TIMER_H

#include <logging.h>
#include <tinyformat.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace BCLog {

/** TimeType is std::chrono::milliseconds or std::chrono::seconds; Clock is replaceable for tests. */
template <typename TimeType, typename Clock = std::chrono::steady_clock>
class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> || std::is_same_v<TimeType, std::chrono::seconds>);

public:
    /** Logs "<activity> started" and starts the clock. */
    Timer(std::string origin, std::string activity, LogFlags category = ALL, bool report_activity = true)
        : m_origin{std::move(origin)}, m_activity{std::move(activity)}, m_category{category}, m_report_activity{report_activity}
    {
        Log(strprintf("%s started", m_activity));
        m_started_at = Clock::now();
    }

    /** Logs "<activity> completed" (or "completed") with the elapsed time. */
    ~Timer()
    {
        if (m_report_activity) {
            Log(strprintf("%s completed", m_activity));
        } else {
            Log("completed");
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /** Logs "<origin>: <message>", with the time elapsed since the start once it has started. */
    void Log(const std::string& message)
    {
        // A debug timer of a disabled category writes nothing: skip the clock and the formatting too.
        if (m_category != ALL && !LogCategoryEnabled(m_category)) return;
        std::string text;
        if (m_started_at) {
            const auto elapsed{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *m_started_at)};
            const double nanos{static_cast<double>(elapsed.count())};
            if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
                text = strprintf("%s: %s (%.2fms)", m_origin, message, nanos / 1'000'000.0);
            } else {
                text = strprintf("%s: %s (%.2fs)", m_origin, message, nanos / 1'000'000'000.0);
            }
        } else {
            text = strprintf("%s: %s", m_origin, message);
        }
        if (m_category == ALL) {
            LogPrintLevel_(ALL, LogLevel::Info, true, "%s\n", text);
        } else {
            LogPrintLevel_(m_category, LogLevel::Debug, false, "%s\n", text);
        }
    }

private:
    std::optional<typename Clock::time_point> m_started_at;
    const std::string m_origin;
    const std::string m_activity;
    const LogFlags m_category;
    const bool m_report_activity;
};

} // namespace BCLog

#endif // QUENTA_LOGGING_TIMER_H
