// Caps the size of the files this process may write, for the life of the
// object, so that a test can make a write or a reservation fail as it would on
// a full disk.
//
// Thread-safety: the limit and the signal disposition are process-wide; use
// on one thread only.
#ifndef QUENTA_TEST_UTIL_FILE_SIZE_LIMIT_H
#define QUENTA_TEST_UTIL_FILE_SIZE_LIMIT_H

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

namespace test {

class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Past the limit a write fails with EFBIG instead of raising the signal.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &m_old), 0);
        rlimit limit{m_old};
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit()
    {
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &m_old), 0);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_old_handler)(int){nullptr};
};

} // namespace test

#endif // QUENTA_TEST_UTIL_FILE_SIZE_LIMIT_H
