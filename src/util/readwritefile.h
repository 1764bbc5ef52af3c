// Reading and writing small files whole.
//
// Thread-safe: stateless; concurrent writers of one path race as files do.
#ifndef QUENTA_UTIL_READWRITEFILE_H
#define QUENTA_UTIL_READWRITEFILE_H

#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

/** Reads the file's first `maxsize` bytes (all of it by default). Returns (true, bytes), or
 *  (false, "") when the file cannot be opened or a read fails. */
std::pair<bool, std::string> ReadFileText(const fs::path& filename, size_t maxsize = std::numeric_limits<size_t>::max());

/** Replaces the file with `data`; true only when every byte was written and the file closed cleanly. */
[[nodiscard]] bool WriteFileText(const fs::path& filename, const std::string& data);

/** Replaces the file with `data` so that no other user can read it at any time: a temporary
 *  file beside it is created with owner-only permissions (never through a symbolic link),
 *  written, forced to disk, given `perms` and renamed over the target. True on success. */
[[nodiscard]] bool WriteSecretFile(const fs::path& filename, const std::string& data,
                                   fs::perms perms = fs::perms::owner_read | fs::perms::owner_write);

/** The file's size capped at `max`, counted by reading; 0 when it cannot be opened. */
uint64_t BoundedFileSize(const fs::path& filename, uint64_t max);

#endif // QUENTA_UTIL_READWRITEFILE_H
