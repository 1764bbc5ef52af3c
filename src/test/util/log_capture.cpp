#include <test/util/log_capture.h>

#include <gtest/gtest.h>

namespace test {
namespace {
void RestoreDefaults(BCLog::Logger& logger)
{
    logger.ResetToBuffering();
    logger.SetRateLimiter(nullptr);
    logger.DisableCategory(BCLog::ALL);
    (void)logger.SetDefaultLevel("debug");
    logger.m_to_console = false;
    logger.m_to_file = false;
    logger.m_show_time = true;
    logger.m_show_micros = false;
    logger.m_show_thread = false;
    logger.m_show_source = false;
    logger.m_always_show_tag = false;
    logger.m_file_path.clear();
}
} // namespace

LogCapture::LogCapture(const fs::path& file, bool start)
{
    BCLog::Logger& log{GlobalLogger()};
    RestoreDefaults(log);
    log.m_show_time = false;
    log.m_to_file = !file.empty();
    log.m_file_path = file;
    log.PushBackCallback([this](const std::string& line) {
        const std::lock_guard lock{m_mutex};
        m_lines.push_back(line);
    });
    if (start) {
        EXPECT_TRUE(log.StartLogging());
    }
}

LogCapture::~LogCapture()
{
    RestoreDefaults(GlobalLogger());
}

std::vector<std::string> LogCapture::Lines() const
{
    const std::lock_guard lock{m_mutex};
    return m_lines;
}

std::vector<std::string> LogCapture::LinesWith(std::string_view needle) const
{
    std::vector<std::string> out;
    for (std::string& line : Lines()) {
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
}

void LogCapture::Clear()
{
    const std::lock_guard lock{m_mutex};
    m_lines.clear();
}

} // namespace test
