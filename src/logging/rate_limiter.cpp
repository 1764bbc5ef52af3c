#include <logging/rate_limiter.h>

#include <crypto/siphash.h>
#include <logging.h>

#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace BCLog {

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(const ScheduleEveryFn& schedule_every, uint64_t byte_budget,
                                                       std::chrono::seconds window)
{
    std::shared_ptr<LogRateLimiter> limiter{new LogRateLimiter{byte_budget, window}};
    // A weak reference, so that the scheduler does not keep a released limiter alive.
    std::weak_ptr<LogRateLimiter> weak{limiter};
    schedule_every([weak] {
        if (const std::shared_ptr<LogRateLimiter> alive{weak.lock()}) alive->Reset();
    },
                   std::chrono::duration_cast<std::chrono::milliseconds>(window));
    return limiter;
}

LogRateLimiter::LogRateLimiter(uint64_t byte_budget, std::chrono::seconds window)
    : m_byte_budget{byte_budget}, m_window{window}
{
}

bool LogRateLimiter::SiteBudget::Take(uint64_t bytes)
{
    if (bytes > available_bytes) {
        dropped_bytes += bytes;
        available_bytes = 0;
        return false;
    }
    available_bytes -= bytes;
    return true;
}

size_t LogRateLimiter::CallSiteHash::operator()(const util::log::CallSite& site) const
{
    const char* const file{site.location.file_name()};
    CSipHasher hasher{0, 0};
    hasher.Write(uint64_t{site.location.line()});
    hasher.Write(std::span{reinterpret_cast<const unsigned char*>(file), std::strlen(file)});
    return static_cast<size_t>(hasher.Finalize());
}

bool LogRateLimiter::CallSiteEqual::operator()(const util::log::CallSite& a, const util::log::CallSite& b) const
{
    return a.location.line() == b.location.line() &&
           std::string_view{a.location.file_name()} == std::string_view{b.location.file_name()};
}

LogRateLimiter::Outcome LogRateLimiter::Charge(const util::log::CallSite& site, std::string_view line)
{
    const std::lock_guard lock{m_mutex};
    SiteBudget& budget{m_sites.try_emplace(site, SiteBudget{.available_bytes = m_byte_budget}).first->second};
    Outcome outcome{budget.dropped_bytes > 0 ? Outcome::Suppressed : Outcome::Allowed};
    if (!budget.Take(line.size()) && outcome == Outcome::Allowed) {
        outcome = Outcome::JustSuppressed;
        m_suppressing = true;
    }
    return outcome;
}

void LogRateLimiter::Reset()
{
    SiteMap sites;
    {
        const std::lock_guard lock{m_mutex};
        sites = std::exchange(m_sites, SiteMap{});
        m_suppressing = false;
    }
    // Logged without the limiter's mutex: logging takes the logger's.
    for (const auto& [site, budget] : sites) {
        if (budget.dropped_bytes == 0) continue;
        LogPrintLevel_(ALL, LogLevel::Warning, false,
                       "Restarting logging from %s:%d (%s): %d bytes were dropped during the last %ss.",
                       std::string_view{site.location.file_name()}, site.location.line(), site.function,
                       budget.dropped_bytes, int64_t{m_window.count()});
    }
}

} // namespace BCLog
