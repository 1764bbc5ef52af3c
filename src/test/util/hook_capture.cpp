#include <test/util/hook_capture.h>

#include <algorithm>
#include <mutex>

namespace test {
namespace {
std::mutex g_mutex;
std::vector<LoggedLine> g_lines;

void Capture(util::LogLevel level, std::string_view category, const util::SourceLocation&, std::string_view text)
{
    const std::lock_guard lock{g_mutex};
    g_lines.push_back({level, std::string{category}, std::string{text}});
}
} // namespace

HookCapture::HookCapture()
{
    {
        const std::lock_guard lock{g_mutex};
        g_lines.clear();
    }
    util::SetLogHook(Capture);
}

HookCapture::~HookCapture()
{
    util::SetLogHook(nullptr);
}

std::vector<LoggedLine> HookCapture::Lines() const
{
    const std::lock_guard lock{g_mutex};
    return g_lines;
}

bool HookCapture::Contains(const std::string& text) const
{
    const auto lines{Lines()};
    return std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& l) { return l.text == text; });
}

} // namespace test
