// A fresh directory for one test, removed with everything in it afterwards.
#ifndef QUENTA_TEST_UTIL_TEMP_DIR_H
#define QUENTA_TEST_UTIL_TEMP_DIR_H

#include <filesystem>

namespace test {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /** The directory's absolute path. */
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_TEMP_DIR_H
