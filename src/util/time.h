// Clocks of the node and UTC time texts.
//
// The node clock is the wall clock unless a mock time is set (tests and the
// setmocktime RPC); the mockable steady clock can be mocked separately. The
// plain steady clock is never mocked and serves elapsed-time measurements.
// Thread-safe: the mock values are single atomic words; every function may be
// called from any thread.
#ifndef QUENTA_UTIL_TIME_H
#define QUENTA_UTIL_TIME_H

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/time.h>

/** The node's wall clock: nanoseconds since the Unix epoch, replaced by the mock time when one is set. */
struct NodeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<NodeClock>;
    static constexpr bool is_steady{false};

    /** Same as NodeClockNow(). */
    static time_point now();
};

/** A node-clock time in whole seconds. */
using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

/** Sets the process-wide mock time in seconds since the epoch; 0 returns to the real clock.
 *  A negative value is a programming error (assertion) and changes nothing. */
void SetMockTime(int64_t mock_time_in_seconds);

/** The mock time in seconds, 0 when the clock is not mocked. */
int64_t CurrentMockTime();

/** The node clock's current time; always after the epoch (asserted). */
NodeClock::time_point NodeClockNow();

/** NodeClockNow() in whole seconds since the epoch. */
int64_t GetTimeSeconds();

/** The monotonic clock, never mocked. */
std::chrono::steady_clock::time_point SteadyClockNow();

/** The monotonic clock, or the mock steady time when one is set. */
std::chrono::steady_clock::time_point MockableSteadyClockNow();

/** Makes MockableSteadyClockNow() return this time (milliseconds, not negative) until cleared. */
void SetMockSteadyTime(std::chrono::milliseconds mock_time_in);

/** Returns MockableSteadyClockNow() to the real monotonic clock. */
void ClearMockSteadyTime();

/** Monotonic time elapsed since the process started. */
std::chrono::nanoseconds GetUptime();

/** Sleeps the calling thread; returns at once for a count of 0 or less. A signal does not shorten the sleep. */
void PauseThreadMicros(int64_t micros);

/** Milliseconds as a timeval, both fields truncated toward zero. */
timeval MillisecondsToTimeval(int64_t millis);

/** "YYYY-MM-DDThh:mm:ssZ" in UTC (proleptic Gregorian calendar) for any 64-bit second count. */
std::string FormatISO8601DateTime(int64_t secs);

/** "YYYY-MM-DD" in UTC. */
std::string FormatIsoDate(int64_t secs);

/** "Www, DD Mmm YYYY hh:mm:ss GMT" as in HTTP headers. */
std::string FormatRFC1123DateTime(int64_t secs);

#endif // QUENTA_UTIL_TIME_H
