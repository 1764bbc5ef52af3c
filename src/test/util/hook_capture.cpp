#include <test/util/hook_capture.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace test {
namespace {
std::mutex g_mutex;
std::vector<LoggedLine> g_lines;

void Capture(util::LogLevel level, std::string_view category, const util::SourceLocation& loc, std::string_view text)
{
    const std::lock_guard lock{g_mutex};
    g_lines.push_back({level, std::string{category}, std::string{text}, loc.function_name()});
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

std::vector<std::string> HookCapture::Texts() const
{
    std::vector<std::string> texts;
    for (LoggedLine& line : Lines()) texts.push_back(std::move(line.text));
    return texts;
}

bool HookCapture::Contains(const std::string& text) const
{
    const auto lines{Lines()};
    return std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& l) { return l.text == text; });
}

} // namespace test
