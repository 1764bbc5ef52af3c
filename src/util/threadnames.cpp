#include <util/threadnames.h>

#include <algorithm>
#include <array>

#include <pthread.h>

namespace {
// Zero-initialised, so a thread that was never named reads as "".
thread_local std::array<char, MAX_THREAD_NAME_LENGTH + 1> g_thread_name{};

// Linux keeps 15 bytes of a thread's name plus the terminating NUL.
constexpr size_t OS_THREAD_NAME_LENGTH{15};
} // namespace

void SetThreadName(std::string_view name)
{
    const size_t len{std::min(name.size(), MAX_THREAD_NAME_LENGTH)};
    std::copy_n(name.data(), len, g_thread_name.begin());
    g_thread_name[len] = '\0';
}

void RenameThread(std::string_view name)
{
    SetThreadName(name);
    const std::string os_name{name.substr(0, OS_THREAD_NAME_LENGTH)};
    // Failing to set the OS name only affects debugging tools; the internal name is set.
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string GetThreadName()
{
    return std::string{g_thread_name.data()};
}
