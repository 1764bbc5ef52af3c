#include <util/exception.h>

#include <util/log_hook.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include <cxxabi.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

namespace {
constexpr std::string_view BANNER{"\n\n************************\n"};

std::string TypeName(const std::exception& e)
{
    const char* mangled{typeid(e).name()};
    int status{0};
    const std::unique_ptr<char, decltype(&std::free)> demangled{abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free};
    return status == 0 && demangled ? std::string{demangled.get()} : std::string{mangled};
}

std::string ProgramPath()
{
    char path[PATH_MAX];
    const ssize_t len{readlink("/proc/self/exe", path, sizeof(path))};
    if (len > 0 && static_cast<size_t>(len) < sizeof(path)) return std::string(path, static_cast<size_t>(len));
    return program_invocation_name;
}

std::string FormatExceptionReport(const std::exception* e, std::string_view context)
{
    std::string text;
    if (e) {
        text.append("EXCEPTION: ").append(TypeName(*e)).append("       \n");
        text.append(e->what()).append("       \n");
    } else {
        text.append("UNKNOWN EXCEPTION       \n");
    }
    text.append(ProgramPath()).append(" in ").append(context).append("       \n");
    return text;
}
} // namespace

void PrintExceptionContinue(const std::exception* e, std::string_view context)
{
    const std::string report{std::string{BANNER} + FormatExceptionReport(e, context)};
    util::LogViaHook(util::LogLevel::Warning, "", report);
    const std::string printed{report + "\n"};
    std::fwrite(printed.data(), 1, printed.size(), stderr);
    std::fflush(stderr);
}
