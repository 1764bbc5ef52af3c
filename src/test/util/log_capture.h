// Collects the lines that the process-wide logger writes while a test runs.
//
// The capture starts the global logger with a print callback as its sink (and
// a file, when given one) and plain lines (no time stamp or other prefix, unless the test turns one
// on through logger()). On destruction it returns the logger to its initial
// buffering state with its default options and no category enabled.
// Thread-safety: lines may be logged from any thread; read them with Lines().
#ifndef QUENTA_TEST_UTIL_LOG_CAPTURE_H
#define QUENTA_TEST_UTIL_LOG_CAPTURE_H

#include <logging.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test {

class LogCapture
{
public:
    /** With a file path, the logger also writes to that file. With `start` false the logger stays
     *  buffering until the code under test starts it; its options are then the code's to set. */
    explicit LogCapture(const fs::path& file = {}, bool start = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /** The global logger, for options and categories. */
    BCLog::Logger& logger() { return GlobalLogger(); }

    /** Every line so far, each with its newline. */
    std::vector<std::string> Lines() const;
    /** The lines so far that contain `needle`. */
    std::vector<std::string> LinesWith(std::string_view needle) const;
    /** Forgets the lines so far. */
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_LOG_CAPTURE_H
