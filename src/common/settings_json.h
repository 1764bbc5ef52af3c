// Files holding one JSON object of named values: the format of the settings
// file, also used by other stores that keep a small JSON file.
//
// The writer puts a notice member first, telling people not to edit the file
// while the node runs; the reader drops it again. Writes go to the given path
// in place: callers that replace a file write a temporary one and rename it.
//
// Thread-safety: stateless; concurrent writers of one path must synchronise.
#ifndef QUENTA_COMMON_SETTINGS_JSON_H
#define QUENTA_COMMON_SETTINGS_JSON_H

#include <json/univalue.h>
#include <util/fs.h>

#include <map>
#include <string>
#include <vector>

namespace common {

/** The key of the notice member, first in every file written. */
inline constexpr char SETTINGS_WARNING_KEY[]{"_warning_"};

/**
 * Reads the file's members into `values` (without the notice member). A missing file reads as
 * empty. False, with one message in `errors` and `values` empty, when the file cannot be opened
 * or read, is not JSON, is not an object or repeats a key. Both out arguments are cleared first.
 */
[[nodiscard]] bool ReadSettingsJson(const fs::path& path, std::map<std::string, UniValue>& values,
                                    std::vector<std::string>& errors);

/**
 * Writes the notice member and then `values` in map order as pretty JSON, and forces the
 * data to disk before closing. False, with one message appended to `errors`, on failure.
 */
[[nodiscard]] bool WriteSettingsJson(const fs::path& path, const std::map<std::string, UniValue>& values,
                                     std::vector<std::string>& errors);

} // namespace common

#endif // QUENTA_COMMON_SETTINGS_JSON_H
