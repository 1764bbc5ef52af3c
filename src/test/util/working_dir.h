// Changes the process's working directory for the life of the object, then
// changes it back, so that a test that removes its temporary directory leaves
// no later test without one.
//
// Thread-safety: the working directory is process-wide; use on one thread only.
#ifndef QUENTA_TEST_UTIL_WORKING_DIR_H
#define QUENTA_TEST_UTIL_WORKING_DIR_H

#include <filesystem>

namespace test {

class ScopedWorkingDirectory
{
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& dir) : m_previous{std::filesystem::current_path()}
    {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDirectory()
    {
        std::error_code ec;
        std::filesystem::current_path(m_previous, ec);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    const std::filesystem::path m_previous;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_WORKING_DIR_H
