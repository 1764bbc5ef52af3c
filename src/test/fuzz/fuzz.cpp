#include <test/fuzz/fuzz.h>

#include <util/check.h>

#include <utility>

namespace fuzz {
namespace {

// Built on first use: targets in other files register during static initialization.
std::map<std::string, Target, std::less<>>& Registry()
{
    static std::map<std::string, Target, std::less<>> registry;
    return registry;
}

} // namespace

const std::map<std::string, Target, std::less<>>& Targets() { return Registry(); }

bool RegisterTarget(std::string_view name, TargetFunction function, TargetOptions options)
{
    const bool inserted{Registry().emplace(std::string{name}, Target{function, std::move(options)}).second};
    Assert(inserted);
    return true;
}

} // namespace fuzz
