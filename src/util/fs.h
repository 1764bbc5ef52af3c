// File-system paths and the conversions between paths and text.
//
// `fs` is the standard file-system library under a short name; paths are the
// native byte strings, which on this platform are UTF-8 text as they stand.
// Thread-safe: stateless.
#ifndef QUENTA_UTIL_FS_H
#define QUENTA_UTIL_FS_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace fs {
using namespace std::filesystem;
} // namespace fs

/** The path as UTF-8 text, for messages and log lines. */
std::string PathToString(const fs::path& path);

/** The path named by UTF-8 text. Text holding a NUL byte throws fs::filesystem_error: the
 *  operating system would silently cut the name there and open a different file. */
fs::path PathFromUtf8String(std::string_view text);

/** `base / path`, or the base itself for an empty path. The base must be absolute (assertion).
 *  An absolute `path` replaces the base, and ".." elements are kept: callers that join a name
 *  from outside under a fixed directory must check that it is relative and has no "..". */
fs::path AbsPathJoin(const fs::path& base, const fs::path& path);

/** The path's text in double quotes for messages, each '"' or '&' inside preceded by '&'. */
std::string QuotedPath(const fs::path& path);

/** Opens a file like fopen ("r", "w", "a", "rb", "wb" …); null on failure. The descriptor
 *  is close-on-exec, so commands the node starts do not inherit its files. */
FILE* OpenCFile(const fs::path& path, const char* mode);

namespace fsbridge {
/** A file-open function in OpenCFile's shape; tests put failing or recording opens in its place. */
using FopenFn = std::function<FILE*(const fs::path&, const char*)>;
} // namespace fsbridge

#endif // QUENTA_UTIL_FS_H
