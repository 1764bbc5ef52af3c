#include <util/thread.h>

#include <util/exception.h>
#include <util/log_hook.h>
#include <util/threadnames.h>

#include <exception>
#include <string>

void util::TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    RenameThread(thread_name);
    const std::string name{thread_name};
    try {
        LogViaHook(LogLevel::Info, "", name + " thread start");
        thread_func();
        LogViaHook(LogLevel::Info, "", name + " thread exit");
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, thread_name);
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, thread_name);
        throw;
    }
}
