#include <init/logging.h>

#include <clientversion.h>
#include <common/args.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <tinyformat.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace init {
namespace {
constexpr char DEFAULT_DEBUGLOGFILE[]{"debug.log"};
constexpr bool DEFAULT_LOGIPS{false};
constexpr bool DEFAULT_LOGTIMESTAMPS{true};
constexpr bool DEFAULT_LOGTHREADNAMES{false};
constexpr bool DEFAULT_LOGSOURCELOCATIONS{false};
constexpr bool DEFAULT_LOGTIMEMICROS{false};
constexpr bool DEFAULT_LOGLEVELALWAYS{false};
constexpr bool DEFAULT_LOGRATELIMIT{true};
constexpr bool DEFAULT_DAEMON{false};
} // namespace

void RegisterLoggingOptions(ArgsManager& args)
{
    const BCLog::Logger& logger{GlobalLogger()};
    args.AddArg("-debuglogfile=<file>",
                strprintf("Specify location of debug log file (default: %s). Relative paths will be prefixed by a net-specific "
                          "datadir location. Pass -nodebuglogfile to disable writing the log to a file.",
                          DEFAULT_DEBUGLOGFILE),
                ArgsManager::ANY_VALUE, OptionsCategory::Options);
    args.AddArg("-debug=<category>",
                "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> is not "
                "supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or \"none\", any other "
                "categories are ignored. Other valid values for <category> are: " +
                    logger.CategoryListText() + ". This option can be specified multiple times to output multiple categories.",
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-debugexclude=<category>",
                "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output debug and "
                "trace logging for all categories except the specified category. This option can be specified multiple times "
                "to exclude multiple categories. This takes priority over \"-debug\"",
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-logips", strprintf("Include IP addresses in log output (default: %u)", DEFAULT_LOGIPS),
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-loglevel=<level>|<category>:<level>",
                strprintf("Set the global or per-category severity level for logging categories enabled with the -debug "
                          "configuration option or the logging RPC. Possible values are %s (default=%s). The following levels "
                          "are always logged: error, warning, info. If <category>:<level> is supplied, the setting will override "
                          "the global one and may be specified multiple times to set multiple category-specific levels. "
                          "<category> can be: %s.",
                          BCLog::Logger::LevelListText(), BCLog::LogLevelName(BCLog::LogLevel::Debug), logger.CategoryListText()),
                ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED | ArgsManager::DEBUG_HELP,
                OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-logtimestamps", strprintf("Prepend debug output with timestamp (default: %u)", DEFAULT_LOGTIMESTAMPS),
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-logthreadnames",
                strprintf("Prepend debug output with name of the originating thread (default: %u)", DEFAULT_LOGTHREADNAMES),
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-logsourcelocations",
                strprintf("Prepend debug output with name of the originating source location (source file, line number and "
                          "function name) (default: %u)",
                          DEFAULT_LOGSOURCELOCATIONS),
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-logtimemicros", strprintf("Add microsecond precision to debug timestamps (default: %u)", DEFAULT_LOGTIMEMICROS),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-loglevelalways", strprintf("Always prepend a category and level (default: %u)", DEFAULT_LOGLEVELALWAYS),
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-logratelimit",
                strprintf("Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: %u)",
                          DEFAULT_LOGRATELIMIT),
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-printtoconsole",
                "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set -nodebuglogfile)",
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)",
                ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
}

void ApplyLoggingOptions(const ArgsManager& args)
{
    BCLog::Logger& logger{GlobalLogger()};
    logger.m_to_file = !args.IsOptionNegated("-debuglogfile");
    logger.m_file_path = AbsPathForOption(args, args.GetPathOption("-debuglogfile", DEFAULT_DEBUGLOGFILE));
    logger.m_to_console = args.GetBoolOption("-printtoconsole", !args.GetBoolOption("-daemon", DEFAULT_DAEMON));
    logger.m_show_time = args.GetBoolOption("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_show_micros = args.GetBoolOption("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_show_thread = args.GetBoolOption("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_show_source = args.GetBoolOption("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_always_show_tag = args.GetBoolOption("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    g_log_ip_addresses = args.GetBoolOption("-logips", DEFAULT_LOGIPS);
}

void LogPackageVersion()
{
    LogInfo("Varnel Core version %s\n", FormatFullVersion() + " (release build)");
}

util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    BCLog::Logger& logger{GlobalLogger()};
    const std::vector<std::string> values{args.GetOptionValues("-debug")};
    // Values up to the last "0" or "none" are switched off, unchecked.
    const auto last_off{std::find_if(values.rbegin(), values.rend(), [](const std::string& v) { return v == "0" || v == "none"; })};
    for (auto it{last_off.base()}; it != values.end(); ++it) {
        if (!logger.EnableCategory(*it)) {
            return util::Error{tfm::FormatTranslated("Unsupported logging category %s=%s.", "-debug", *it)};
        }
    }
    for (const std::string& value : args.GetOptionValues("-debugexclude")) {
        if (!logger.DisableCategory(value)) {
            return util::Error{tfm::FormatTranslated("Unsupported logging category %s=%s.", "-debugexclude", value)};
        }
    }
    LogInfo("Log output may contain privacy-sensitive information. Be cautious when sharing logs.\n");
    return {};
}

util::Result<void> SetLoggingLevels(const ArgsManager& args)
{
    BCLog::Logger& logger{GlobalLogger()};
    for (const std::string& value : args.GetOptionValues("-loglevel")) {
        // A ":" among the first three characters cannot end a category name: such a value is a global level.
        if (value.size() <= 3 || value.find(':', 3) == std::string::npos) {
            if (!logger.SetDefaultLevel(value)) {
                return util::Error{tfm::FormatTranslated("Unsupported global logging level %s=%s. Valid values: %s.", "-loglevel",
                                                         value, BCLog::Logger::LevelListText())};
            }
            continue;
        }
        const std::vector<std::string> parts{SplitString(value, ':')};
        if (parts.size() != 2 || !logger.SetCategoryLevel(parts[0], parts[1])) {
            return util::Error{tfm::FormatTranslated(
                "Unsupported category-specific logging level %1$s=%2$s. Expected %1$s=<category>:<loglevel>. Valid categories: "
                "%3$s. Valid loglevels: %4$s.",
                "-loglevel", value, logger.CategoryListText(), BCLog::Logger::LevelListText())};
        }
    }
    return {};
}

bool StartLogging(const ArgsManager& args)
{
    BCLog::Logger& logger{GlobalLogger()};
    if (logger.m_to_file && args.GetBoolOption("-shrinkdebugfile", logger.NoCategoriesOn())) {
        logger.ShrinkDebugFile();
    }
    if (!logger.StartLogging()) {
        return ReportInitError(Untranslated(strprintf("Could not open debug log file %s", PathToString(logger.m_file_path))));
    }
    if (!logger.m_show_time) {
        LogInfo("Startup time: %s\n", FormatISO8601DateTime(GetTimeSeconds()));
    }
    LogInfo("Default data directory %s\n", PathToString(DefaultDataDirectory()));
    LogInfo("Using data directory %s\n", PathToString(args.GetNetDataDir()));
    const fs::path config_file{args.GetConfigFilePath()};
    std::error_code error;
    if (args.IsOptionNegated("-conf")) {
        LogInfo("Config file: <disabled>\n");
    } else if (fs::is_directory(config_file, error)) {
        LogWarning("Config file: %s (is directory, not file)\n", PathToString(config_file));
    } else if (fs::exists(config_file, error)) {
        LogInfo("Config file: %s\n", PathToString(config_file));
    } else if (args.IsOptionSet("-conf")) {
        ReportInitWarning(tfm::FormatTranslated("The specified config file %s does not exist", PathToString(config_file)));
    } else {
        LogInfo("Config file: %s (not found, skipping)\n", PathToString(config_file));
    }
    args.LogArgs();
    return true;
}

} // namespace init

void InitLogging(const ArgsManager& args)
{
    init::ApplyLoggingOptions(args);
    init::LogPackageVersion();
}
