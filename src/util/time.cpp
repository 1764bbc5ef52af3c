#include <util/time.h>

#include <util/check.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>

using namespace std::chrono_literals;

namespace {
std::atomic<int64_t> g_mock_time_seconds{0};

// Milliseconds of the mocked steady clock; the sentinel means "not mocked".
constexpr int64_t STEADY_NOT_MOCKED{std::numeric_limits<int64_t>::min()};
std::atomic<int64_t> g_mock_steady_millis{STEADY_NOT_MOCKED};

const std::chrono::steady_clock::time_point g_process_start{std::chrono::steady_clock::now()};

struct CivilTime {
    int64_t year;
    unsigned month;   // 1..12
    unsigned day;     // 1..31
    unsigned weekday; // 0 = Sunday
    int hour;
    int minute;
    int second;
};

// Splits seconds since the epoch into UTC calendar fields without gmtime, so
// that every 64-bit value works and no global state is touched.
CivilTime ToCivil(int64_t secs)
{
    int64_t days{secs / 86400};
    int64_t rem{secs % 86400};
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    CivilTime t{};
    t.hour = static_cast<int>(rem / 3600);
    t.minute = static_cast<int>(rem / 60 % 60);
    t.second = static_cast<int>(rem % 60);
    t.weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday

    // Days-from-civil in reverse, with 400-year eras that start on 0000-03-01.
    const int64_t z{days + 719468};
    const int64_t era{(z >= 0 ? z : z - 146096) / 146097};
    const int64_t doe{z - era * 146097};
    const int64_t yoe{(doe - doe / 1460 + doe / 36524 - doe / 146096) / 365};
    const int64_t doy{doe - (365 * yoe + yoe / 4 - yoe / 100)};
    const int64_t mp{(5 * doy + 2) / 153};
    t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    return t;
}

// Decimal text at least `width` characters wide, zero-padded after any sign, like printf's "%0*i".
std::string ZeroPadded(int64_t value, size_t width)
{
    const bool negative{value < 0};
    // Negate in unsigned arithmetic so that INT64_MIN has a magnitude too.
    const uint64_t magnitude{negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)};
    std::string digits{std::to_string(magnitude)};
    const size_t digits_width{negative && width > 0 ? width - 1 : width};
    if (digits.size() < digits_width) digits.insert(0, digits_width - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

std::string DateText(const CivilTime& t)
{
    return ZeroPadded(t.year, 4) + "-" + ZeroPadded(t.month, 2) + "-" + ZeroPadded(t.day, 2);
}

std::string ClockText(const CivilTime& t)
{
    return ZeroPadded(t.hour, 2) + ":" + ZeroPadded(t.minute, 2) + ":" + ZeroPadded(t.second, 2);
}
} // namespace

NodeClock::time_point NodeClock::now()
{
    const int64_t mocked{g_mock_time_seconds.load(std::memory_order_relaxed)};
    const std::chrono::nanoseconds ret{mocked != 0 ? std::chrono::nanoseconds{std::chrono::seconds{mocked}}
                                                   : std::chrono::system_clock::now().time_since_epoch()};
    Assert(ret > 0s);
    return time_point{ret};
}

void SetMockTime(int64_t mock_time_in_seconds)
{
    const std::chrono::seconds mock_time_in{mock_time_in_seconds};
    Assert(mock_time_in >= 0s);
    g_mock_time_seconds.store(mock_time_in.count(), std::memory_order_relaxed);
}

int64_t CurrentMockTime()
{
    return g_mock_time_seconds.load(std::memory_order_relaxed);
}

NodeClock::time_point NodeClockNow()
{
    return NodeClock::now();
}

int64_t GetTimeSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClockNow().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SteadyClockNow()
{
    return std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point MockableSteadyClockNow()
{
    const int64_t mocked{g_mock_steady_millis.load(std::memory_order_relaxed)};
    if (mocked == STEADY_NOT_MOCKED) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point{std::chrono::milliseconds{mocked}};
}

void SetMockSteadyTime(std::chrono::milliseconds mock_time_in)
{
    Assert(mock_time_in >= 0ms);
    g_mock_steady_millis.store(mock_time_in.count(), std::memory_order_relaxed);
}

void ClearMockSteadyTime()
{
    g_mock_steady_millis.store(STEADY_NOT_MOCKED, std::memory_order_relaxed);
}

std::chrono::nanoseconds GetUptime()
{
    return std::chrono::steady_clock::now() - g_process_start;
}

void PauseThreadMicros(int64_t micros)
{
    if (micros <= 0) return;
    timespec remaining{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000 * 1000)};
    // nanosleep reports what is left when a signal cuts it short; sleep on for that.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

timeval MillisecondsToTimeval(int64_t millis)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(millis / 1000);
    tv.tv_usec = static_cast<suseconds_t>(millis % 1000 * 1000);
    return tv;
}

std::string FormatISO8601DateTime(int64_t secs)
{
    const CivilTime t{ToCivil(secs)};
    return DateText(t) + "T" + ClockText(t) + "Z";
}

std::string FormatIsoDate(int64_t secs)
{
    return DateText(ToCivil(secs));
}

std::string FormatRFC1123DateTime(int64_t secs)
{
    static constexpr std::string_view WEEKDAYS[]{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view MONTHS[]{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilTime t{ToCivil(secs)};
    std::string out{WEEKDAYS[t.weekday]};
    out.append(", ").append(ZeroPadded(t.day, 2)).append(" ").append(MONTHS[t.month - 1]);
    out.append(" ").append(ZeroPadded(t.year, 4)).append(" ").append(ClockText(t)).append(" GMT");
    return out;
}
