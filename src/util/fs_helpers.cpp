#include <util/fs_helpers.h>

#include <util/log_hook.h>
#include <util/syserror.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/** Owns one file descriptor and closes it on destruction. */
class UniqueFd
{
public:
    explicit UniqueFd(int fd) : m_fd{fd} {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0) close(m_fd);
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

constexpr uint64_t MIN_FREE_DISK_SPACE{52'428'800}; // 50 MiB

constexpr uint64_t MAX_FILE_OFFSET{static_cast<uint64_t>(std::numeric_limits<off_t>::max())};

std::mutex g_dir_locks_mutex;
// Held locks by the lock file's identity, so that different spellings of one
// path count as the same lock. flock locks belong to the open file, so opening
// the file again and closing that descriptor leaves a held lock in place.
std::map<std::pair<dev_t, ino_t>, UniqueFd> g_dir_locks;

std::optional<fs::path> HomeDirectory()
{
    if (const char* home{std::getenv("HOME")}; home != nullptr && *home != '\0') return fs::path{home};
    long size_hint{sysconf(_SC_GETPW_R_SIZE_MAX)};
    std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 1024);
    passwd pwd{};
    passwd* result{nullptr};
    int err;
    while ((err = getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (err != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
    return fs::path{result->pw_dir};
}

} // namespace

bool FileCommit(FILE* file)
{
    if (std::fflush(file) != 0) {
        const int err{errno};
        util::LogViaHook(util::LogLevel::Error, "", "fflush failed: " + SysErrorText(err));
        return false;
    }
    // Only the data and the metadata needed to read it back are forced, as
    // with a full sync but without updating times on the disk.
    if (fdatasync(fileno(file)) != 0) {
        const int err{errno};
        util::LogViaHook(util::LogLevel::Error, "", "fsync failed: " + SysErrorText(err));
        return false;
    }
    return true;
}

FILE* CreateNewCFile(const fs::path& path)
{
    const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (fd < 0) return nullptr;
    FILE* file{fdopen(fd, "wb")};
    if (file == nullptr) {
        const int err{errno};
        close(fd);
        unlink(path.c_str());
        errno = err;
    }
    return file;
}

void CommitDirectory(const fs::path& dirname)
{
    const UniqueFd fd{open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.valid()) fsync(fd.get());
}

bool TruncateCFile(FILE* file, uint64_t length)
{
    if (length > MAX_FILE_OFFSET) return false;
    if (std::fflush(file) != 0) return false;
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool ExtendCFile(FILE* file, uint64_t offset, uint64_t length)
{
    if (offset > MAX_FILE_OFFSET || length > MAX_FILE_OFFSET - offset) return false;
    if (std::fflush(file) != 0) return false;
    const int fd{fileno(file)};
    if (length > 0) {
        const int err{posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length))};
        if (err == 0) return true;
        if (err != EINVAL && err != EOPNOTSUPP) return false;
    }
    // The file system cannot reserve space: move the end out instead, but
    // never over existing data.
    struct stat st{};
    if (fstat(fd, &st) != 0) return false;
    const off_t end{static_cast<off_t>(offset + length)};
    if (st.st_size >= end) return true;
    return ftruncate(fd, end) == 0;
}

bool RenameOver(const fs::path& src, const fs::path& dest)
{
    if (std::rename(src.c_str(), dest.c_str()) != 0) return false;
    CommitDirectory(dest.has_parent_path() ? dest.parent_path() : fs::path{"."});
    return true;
}

bool TryCreateDirectories(const fs::path& path)
{
    return fs::create_directories(path);
}

bool HasDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    const uint64_t available{fs::space(dir).available};
    // Written without `additional_bytes + MIN_FREE_DISK_SPACE`, which wraps
    // around for huge requests and would then report space that is not there.
    return additional_bytes < available && available - additional_bytes >= MIN_FREE_DISK_SPACE;
}

bool IsDirectoryWritable(const fs::path& dir)
{
    uint64_t nonce{0};
    if (getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) nonce = static_cast<uint64_t>(getpid());
    const fs::path probe{dir / (".tmp_" + std::to_string(nonce))};
    const UniqueFd fd{open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd.valid()) return false;
    unlink(probe.c_str());
    return true;
}

fs::path GetSpecialFolderPath(SpecialFolder, bool create)
{
    const std::optional<fs::path> home{HomeDirectory()};
    std::error_code ec;
    if (home && create) fs::create_directories(*home, ec);
    if (!home || ec) {
        util::LogViaHook(util::LogLevel::Info, "", "Unable to determine home directory");
        return {};
    }
    return *home;
}

std::string PermissionsToText(fs::perms perms)
{
    static constexpr std::array<std::pair<fs::perms, char>, 9> BITS{{
        {fs::perms::owner_read, 'r'}, {fs::perms::owner_write, 'w'}, {fs::perms::owner_exec, 'x'},
        {fs::perms::group_read, 'r'}, {fs::perms::group_write, 'w'}, {fs::perms::group_exec, 'x'},
        {fs::perms::others_read, 'r'}, {fs::perms::others_write, 'w'}, {fs::perms::others_exec, 'x'},
    }};
    std::string text;
    for (const auto& [bit, letter] : BITS) {
        text += (perms & bit) != fs::perms::none ? letter : '-';
    }
    return text;
}

std::optional<fs::perms> ParsePermissionWord(std::string_view word)
{
    constexpr fs::perms owner{fs::perms::owner_read | fs::perms::owner_write};
    if (word == "owner") return owner;
    if (word == "group") return owner | fs::perms::group_read;
    if (word == "all") return owner | fs::perms::group_read | fs::perms::others_read;
    return std::nullopt;
}

namespace util {

LockResult LockDirectory(const fs::path& directory, const std::string& lockfile_name, bool probe_only)
{
    const std::lock_guard lock{g_dir_locks_mutex};
    const fs::path lockfile{directory / lockfile_name};
    UniqueFd fd{open(lockfile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (!fd.valid()) return LockResult::ErrorWrite;
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) return LockResult::ErrorWrite;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (g_dir_locks.contains(id)) return LockResult::Success;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err{errno};
        LogViaHook(LogLevel::Info, "", "Error while attempting to lock directory " + PathToString(directory) + ": " + SysErrorText(err));
        return LockResult::ErrorLock;
    }
    // A probe's descriptor closes on return, which releases its lock.
    if (!probe_only) g_dir_locks.emplace(id, std::move(fd));
    return LockResult::Success;
}

void ReleaseDirectoryLocks()
{
    const std::lock_guard lock{g_dir_locks_mutex};
    g_dir_locks.clear();
}

} // namespace util
