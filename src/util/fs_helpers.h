// Operations on open files, directories, disk space, directory locks and
// permission bits, with the durability and safety rules of this platform.
//
// Thread-safe: every function may be called from any thread. The directory
// locks are process-wide and guarded by one mutex.
#ifndef QUENTA_UTIL_FS_HELPERS_H
#define QUENTA_UTIL_FS_HELPERS_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

/** Writes the stream's buffer and then forces the data to the disk. On failure logs
 *  "fflush failed: …" or "fsync failed: …" at error level and returns false. */
[[nodiscard]] bool FileCommit(FILE* file);

/** Creates `path` as a new file and opens it for binary writing; null with errno set when it
 *  cannot be created. An existing file or link of that name (errno EEXIST) is neither truncated
 *  nor followed. */
FILE* CreateNewCFile(const fs::path& path);

/** Forces a directory's entries (new, renamed or removed files) to the disk; failures are ignored. */
void CommitDirectory(const fs::path& dirname);

/** Cuts or extends the file to exactly `length` bytes; true on success. */
[[nodiscard]] bool TruncateCFile(FILE* file, uint64_t length);

/** Reserves disk space so that the file reaches at least `offset + length` bytes, without
 *  writing data and never shortening it. Best effort: callers may ignore the result. */
bool ExtendCFile(FILE* file, uint64_t offset, uint64_t length);

/** Renames `src` to `dest`, atomically replacing an existing `dest`, and makes the new
 *  entry durable. False on any failure; never throws. */
[[nodiscard]] bool RenameOver(const fs::path& src, const fs::path& dest);

/** Creates the directory and its missing parents. True when the directory was created,
 *  false when it already existed as a directory; any other failure throws fs::filesystem_error. */
bool TryCreateDirectories(const fs::path& path);

/** True when the file system holding `dir` keeps at least 50 MiB free beyond `additional_bytes`.
 *  Throws fs::filesystem_error when the file system cannot be queried. */
[[nodiscard]] bool HasDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);

/** True when a new file can be created in `dir`; the probe file is removed again. The probe
 *  is created exclusively and never through a symbolic link. */
[[nodiscard]] bool IsDirectoryWritable(const fs::path& dir);

/** The per-user folders the node keeps its data under. */
enum class SpecialFolder {
    RoamingAppData,
    LocalAppData,
};

/** The user's folder of that kind (on this platform both are the home directory), created when
 *  missing if asked. When it cannot be determined or created, logs and returns an empty path. */
fs::path GetSpecialFolderPath(SpecialFolder folder, bool create = true);

/** The nine low permission bits as "rwxrwxrwx", with "-" for each clear bit. */
std::string PermissionsToText(fs::perms perms);

/** "owner" → 0600, "group" → 0640, "all" → 0644; nothing for any other text. */
std::optional<fs::perms> ParsePermissionWord(std::string_view word);

namespace util {

enum class LockResult {
    Success,
    ErrorWrite, //!< the lock file could not be opened or created
    ErrorLock,  //!< another process holds the lock
};

/** Takes an exclusive lock on the file `lockfile_name` in `directory`, keeping it until the
 *  process exits, or only testing that it could be taken when `probe_only` is set. A lock this
 *  process already holds gives Success; probing never drops a held lock. */
[[nodiscard]] LockResult LockDirectory(const fs::path& directory, const std::string& lockfile_name, bool probe_only = false);

/** Drops every lock LockDirectory holds. For tests. */
void ReleaseDirectoryLocks();

} // namespace util

#endif // QUENTA_UTIL_FS_HELPERS_H
