// One log record on its way from a log statement to the logger's sinks.
//
// An entry owns its two strings and is moved, never copied: the statement
// builds it, the logger buffers it or turns it into a line and drops it.
// Thread-safety: plain values; an entry belongs to one thread at a time.
#ifndef QUENTA_LOGGING_ENTRY_H
#define QUENTA_LOGGING_ENTRY_H

#include <logging/categories.h>

#include <cstdint>
#include <util/source_location.h>
#include <string>
#include <string_view>

namespace util::log {

/** Where a log statement stands. Both texts have static storage duration. */
struct CallSite {
    /** The bare name of the enclosing function ("ProcessMessage", "operator()"). */
    std::string_view function;
    /** The statement's position; only the file name and the line are used. */
    util::SourceLocation location;
};

struct Entry {
    /** One category flag for debug and trace lines, ALL for unconditional ones; NONE is allowed. */
    BCLog::LogFlags category{BCLog::NONE};
    BCLog::LogLevel level{BCLog::LogLevel::Info};
    /** Whether the rate limiter may hold the line back from the file. */
    bool rate_limited{false};
    /** System-clock time of the statement, nanoseconds since the Unix epoch. */
    int64_t timestamp{0};
    /** The mock time in whole seconds when the statement ran; 0 when not mocked. */
    int64_t mock_time{0};
    /** Name of the thread that made the statement; empty for an unnamed thread. */
    std::string thread_name;
    CallSite source;
    /** The formatted message, without prefix. */
    std::string message;
};

} // namespace util::log

#endif // QUENTA_LOGGING_ENTRY_H
