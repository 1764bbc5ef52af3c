#include <common/init.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <sys/stat.h>

namespace common {
namespace {

/**
 * Creates the directory and its missing parents, each readable by its owner only: wallets,
 * logs and settings live below it. Throws fs::filesystem_error on failure.
 */
void CreateOwnerOnlyDirectories(const fs::path& dir)
{
    std::vector<fs::path> missing;
    for (fs::path level{dir}; !level.empty() && !fs::exists(level); level = level.parent_path()) {
        missing.push_back(level);
        if (level == level.parent_path()) break;
    }
    for (auto it{missing.rbegin()}; it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), S_IRWXU) != 0 && !(errno == EEXIST && fs::is_directory(*it))) {
            throw fs::filesystem_error("Unable to create directory", *it, std::error_code{errno, std::generic_category()});
        }
    }
}

/** Creates the data directory with its wallets directory, unless it exists already. */
void CreateDataDirectory(const fs::path& dir)
{
    if (!fs::exists(dir)) CreateOwnerOnlyDirectories(dir / "wallets");
}

/** Selects the network's parameters for the whole process, and the network's sections for `args`. */
void SelectNetwork(ArgsManager& args, ChainType chain)
{
    SelectChainParams(chain);
    args.SetSelectedNetwork(ChainTypeName(chain));
}

/**
 * Moves an unreadable settings file aside before the write-back replaces it, so that the
 * user's settings are never lost without a trace. Nothing on success.
 */
std::optional<ConfigError> KeepUnreadableSettingsFile(const ArgsManager& args)
{
    fs::path path;
    if (!args.GetSettingsFilePath(&path)) return std::nullopt;
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    fs::path kept{path};
    kept += ".corrupt";
    if (!RenameOver(path, kept)) {
        return ConfigError{ConfigErrorKind::SETTINGS_WRITE, _("Settings file could not be written"),
                           {strprintf("Unable to keep the unreadable settings file %s as %s", PathToString(path), PathToString(kept))}};
    }
    LogWarning("The unreadable settings file was kept as %s; settings start from their defaults", PathToString(kept));
    return std::nullopt;
}

/** Refuses a configuration file in the data directory that another configuration file shadows. */
std::optional<ConfigError> CheckIgnoredConfigFile(const ArgsManager& args, const fs::path& start_datadir,
                                                  const fs::path& start_config_path)
{
    const fs::path base_datadir{args.GetBaseDataDir()};
    const fs::path candidate{base_datadir / QUENTA_CONF_FILENAME};
    if (!fs::exists(candidate)) return std::nullopt;

    const std::string quoted_name{QuotedPath(QUENTA_CONF_FILENAME)};
    if (start_config_path.empty()) {
        LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.",
                QuotedPath(base_datadir), quoted_name);
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::equivalent(start_config_path, candidate, ec)) return std::nullopt;

    const std::string conf_arg{args.GetStringOption("-conf", "")};
    const std::string source{conf_arg.empty() ? strprintf("data directory %s", QuotedPath(start_datadir))
                                              : strprintf("command line argument %s", QuotedPath("-conf=" + conf_arg))};
    std::string text{strprintf(
        "Data directory %1$s contains a %2$s file which is ignored, because a different configuration file %3$s "
        "from %4$s is being used instead. Possible ways to address this would be to:\n"
        "- Delete or rename the %2$s file in data directory %1$s.\n"
        "- Change datadir= or conf= options to specify one configuration file, not two, and use includeconf= to "
        "include any other configuration files.",
        QuotedPath(base_datadir), quoted_name, QuotedPath(start_config_path), source)};
    if (args.GetBoolOption("-allowignoredconf", false)) {
        LogWarning("%s", text);
        return std::nullopt;
    }
    text += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
    return ConfigError{ConfigErrorKind::GENERAL, Untranslated(text), {}};
}

/** Reads the settings file and writes it straight back. */
std::optional<ConfigError> ReadAndRewriteSettingsFile(ArgsManager& args, const SettingsAbortFn& settings_abort_fn)
{
    std::vector<std::string> details;
    if (!args.ReadSettingsFile(&details)) {
        const bilingual_str message{_("Settings file could not be read")};
        if (!settings_abort_fn) return ConfigError{ConfigErrorKind::GENERAL, message, details};
        if (settings_abort_fn(message, details)) return ConfigError{ConfigErrorKind::USER_ABORT, message, details};
        details.clear();
        if (auto error{KeepUnreadableSettingsFile(args)}) return error;
    }
    if (!args.WriteSettingsFile(&details)) {
        return ConfigError{ConfigErrorKind::SETTINGS_WRITE, _("Settings file could not be written"), details};
    }
    return std::nullopt;
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, const SettingsAbortFn& settings_abort_fn)
{
    try {
        if (!CheckDataDirOption(args)) {
            return ConfigError{ConfigErrorKind::GENERAL,
                               tfm::FormatTranslated("Specified data directory \"%s\" does not exist.", args.GetStringOption("-datadir", "")),
                               {}};
        }
        const fs::path start_datadir{args.GetBaseDataDir()};
        // Without a home directory the default would be relative to the working directory.
        if (!start_datadir.is_absolute()) {
            return ConfigError{ConfigErrorKind::GENERAL, _("Unable to determine the default data directory; use -datadir to choose one."), {}};
        }
        std::string error;
        if (!args.ReadConfigFiles(error, /*tolerate_unknown=*/true)) {
            return ConfigError{ConfigErrorKind::GENERAL, tfm::FormatTranslated("Error reading configuration file: %s", error), {}};
        }
        // Resolved by the reader against the data directory as it stood before any file was read.
        const fs::path start_config_path{args.GetConfigFilePath()};

        SelectNetwork(args, args.GetSelectedChainType());

        CreateDataDirectory(args.GetBaseDataDir());
        CreateDataDirectory(args.GetNetDataDir());

        if (auto ignored{CheckIgnoredConfigFile(args, start_datadir, start_config_path)}) return ignored;

        if (args.GetSettingsFilePath()) {
            if (auto settings_error{ReadAndRewriteSettingsFile(args, settings_abort_fn)}) return settings_error;
        }
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorKind::GENERAL, Untranslated(e.what()), {}};
    }
    return std::nullopt;
}

} // namespace common
