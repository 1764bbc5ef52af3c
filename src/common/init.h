// Start-up configuration: from a parsed command line to a ready configuration.
//
// InitConfig checks the data directory, reads the configuration files, selects
// the network, creates the data directories, refuses a configuration file that
// would silently be ignored, and reads and rewrites the settings file. Node
// programs call it once, after parsing the command line, and end start-up when
// it returns an error.
//
// Thread-safety: start-up only, on the thread that runs start-up; the option
// registry does its own locking. The callback runs on that thread and may block.
#ifndef QUENTA_COMMON_INIT_H
#define QUENTA_COMMON_INIT_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorKind : int32_t {
    /** Any failure not listed below. */
    GENERAL = 0,
    /** The settings file could not be written. */
    SETTINGS_WRITE = 1,
    /** The settings file could not be read and the callback chose to abort. */
    USER_ABORT = 2,
};

struct ConfigError {
    ConfigErrorKind status{ConfigErrorKind::GENERAL};
    bilingual_str message;
    /** Extra lines from the settings-file reader or writer; empty for other failures. */
    std::vector<std::string> details;
};

/** Asked what to do with an unreadable settings file: true ends start-up, false goes on. */
using SettingsAbortFn = std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

/**
 * Turns the parsed command line into a ready configuration; nothing on success. Without a
 * callback an unreadable settings file ends start-up; with one that answers "go on", the
 * unreadable file is kept beside the new one under the name "<settings file>.corrupt".
 */
[[nodiscard]] std::optional<ConfigError> InitConfig(ArgsManager& args, const SettingsAbortFn& settings_abort_fn = nullptr);

} // namespace common

#endif // QUENTA_COMMON_INIT_H
