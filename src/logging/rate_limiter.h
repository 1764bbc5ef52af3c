// The log rate limiter: a byte budget per call site and time window.
//
// Unconditional lines (info, warning, error) are written whatever the user's
// category settings are, so a statement that repeats without pause could fill
// the disk. Once a call site has charged more than its budget within the
// current window, its further lines skip the debug log file (the console and
// callbacks still get them) until the window ends; at the end of the window
// one warning per such call site reports how many bytes the file missed.
//
// Thread-safety: Charge may run on any logging thread, inside the logger's
// mutex; Reset runs on the scheduler's thread and logs only after releasing
// the limiter's own mutex. So the two mutexes are always taken in the order
// logger, then limiter.
#ifndef QUENTA_LOGGING_RATE_LIMITER_H
#define QUENTA_LOGGING_RATE_LIMITER_H

#include <logging/entry.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace BCLog {

/** The node's budget: 1 MiB per call site… */
inline constexpr uint64_t RATELIMIT_MAX_BYTES{1024 * 1024};
/** …per hour. */
inline constexpr std::chrono::seconds RATELIMIT_WINDOW{3600};

class LogRateLimiter
{
public:
    /** Runs a task every period (the first run one period from now). */
    using ScheduleEveryFn = std::function<void(std::function<void()> task, std::chrono::milliseconds period)>;

    enum class Outcome {
        Allowed = 0,        //!< within the budget
        JustSuppressed = 1, //!< the line that went over the budget: still written, the last one
        Suppressed = 2,     //!< the site is over its budget: the line skips the file
    };

    /** A limiter whose window restarts every `window`, through a task registered with
     *  `schedule_every` that keeps only a weak reference to it. An empty function throws
     *  std::bad_function_call. */
    static std::shared_ptr<LogRateLimiter> Create(const ScheduleEveryFn& schedule_every, uint64_t byte_budget,
                                                  std::chrono::seconds window);

    /** Charges the line's whole length to the call site. */
    [[nodiscard]] Outcome Charge(const util::log::CallSite& site, std::string_view line);

    /** Starts a new window: forgets every budget and logs, per call site that dropped bytes,
     *  how many. */
    void Reset();

    /** True from the first suppression in a window until the next Reset. */
    bool SuppressionActive() const { return m_suppressing.load(); }

    const uint64_t m_byte_budget;
    const std::chrono::seconds m_window;

private:
    LogRateLimiter(uint64_t byte_budget, std::chrono::seconds window);

    struct SiteBudget {
        uint64_t available_bytes;
        uint64_t dropped_bytes{0};
        /** Takes the bytes from the budget; once they do not fit, the budget is spent for good. */
        bool Take(uint64_t bytes);
    };

    /** Call sites are the same when their file names and lines are. */
    struct CallSiteHash {
        size_t operator()(const util::log::CallSite& site) const;
    };
    struct CallSiteEqual {
        bool operator()(const util::log::CallSite& a, const util::log::CallSite& b) const;
    };
    using SiteMap = std::unordered_map<util::log::CallSite, SiteBudget, CallSiteHash, CallSiteEqual>;

    /** Guards m_sites. */
    std::mutex m_mutex;
    SiteMap m_sites;
    std::atomic<bool> m_suppressing{false};
};

} // namespace BCLog

#endif // QUENTA_LOGGING_RATE_LIMITER_H
