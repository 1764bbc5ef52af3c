// The option registry: every option a program understands, and every value it received.
//
// A program registers its options (name, parameter text, help, flag bits, help
// category) and commands, parses its command line, later reads its configuration
// and settings files, and selects a network. From then on all code reads option
// values through the typed getters here; the values of the five sources are
// merged by the rules of common/settings.h. Option names carry their leading
// dash when registered and looked up ("-datadir"); the stored sources keep them
// without it.
//
// Thread-safety: every public member function takes m_registry_mutex for its
// whole duration and may be called from any thread. The mutex is not recursive;
// members whose name ends in an underscore expect the caller to hold it.
// Registration happens during single-threaded start-up.
#ifndef QUENTA_COMMON_ARGS_H
#define QUENTA_COMMON_ARGS_H

#include <common/settings.h>
#include <sync.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/** The help categories of options; the numbers order the help listing. */
enum class OptionsCategory : int32_t {
    Options = 0,
    ConnectionOptions = 1,
    WalletOptions = 2,
    WalletDebuggingTestingOptions = 3,
    ZeroMqNotificationOptions = 4,
    DebuggingTestingOptions = 5,
    ChainSelectionOptions = 6,
    NodeRelayOptions = 7,
    BlockCreationOptions = 8,
    RpcServerOptions = 9,
    UiOptions = 10,
    Commands = 11,
    RegisterCommands = 12,
    CliCommands = 13,
    IpcOptions = 14,
    /** Options valid only with the commands that name them; listed under those commands. */
    CommandOptions = 15,
    /** Never shown in help; may repeat a name registered elsewhere. */
    Hidden = 16,
};

/** The configuration file's name, looked for in the base data directory unless -conf names another. */
inline constexpr char QUENTA_CONF_FILENAME[]{"quenta.conf"};
/** The settings file's name, in the network data directory unless -settings names another. */
inline constexpr char QUENTA_SETTINGS_FILENAME[]{"settings.json"};

/** One section met in a configuration file: a heading, or an option key holding a ".". */
struct ConfigSectionRecord {
    /** The text between the brackets. */
    std::string m_section;
    /** The file name handed to the configuration reader. */
    std::string m_source_name;
    /** 1-based line of the heading or option. */
    int32_t m_line_number{0};
};

/** An option key split into its parts; shared by the command-line parser and the configuration reader. */
struct KeyInfo {
    /** The name without dash, section prefix or the "no" of a negation. */
    std::string m_option_name;
    /** The text before the first "."; empty when there is none. */
    std::string m_section_name;
    /** True when the name after the section prefix began with "no". */
    bool m_is_negated{false};
};

/** Splits a key given without its leading dash: "section.noname" → {name, section, negated}. */
KeyInfo SplitOptionKey(std::string_view key);

/**
 * The setting value of one occurrence of an option under its flag bits: a negation gives false
 * (true, with a warning, for a double negative such as -nofoo=0), a value gives its text, no value
 * gives the empty text. Nothing, with `error` set, when the flags forbid the form.
 */
std::optional<common::SettingValue> InterpretValue(const KeyInfo& key, const std::optional<std::string>& value,
                                                   uint32_t flags, std::string& error);

/** A setting as text: "1"/"0" for a bool, the stored text of a number or string; an array or object
 *  throws UniValue::type_error. */
std::optional<std::string> SettingValueToString(const common::SettingValue& value);
std::string SettingValueToStringOr(const common::SettingValue& value, const std::string& def);

/** A setting as bool: a bool itself, a string through TextAsBool; any other kind throws UniValue::type_error. */
std::optional<bool> SettingValueToBool(const common::SettingValue& value);
bool SettingValueToBoolOr(const common::SettingValue& value, bool def);

/** True for the empty text, else whether the lenient integer value of the text is not 0 ("abc" is false, "2x" true). */
bool TextAsBool(std::string_view text);

/**
 * Whether some lookup can read the value: null, a bool, a text, an integer number, or a list of
 * bools and texts. Objects, fractions and nested lists only come from a damaged or hand-edited file.
 */
bool IsReadableSettingValue(const common::SettingValue& value);

/** "Found invalid value %s for setting %s in settings file %s": the value as JSON, the key, the file. */
std::string InvalidSettingMessage(std::string_view key, const common::SettingValue& value, const fs::path& settings_file);

/** Appends the errors to `output`, or, without one, logs each as a warning. */
void SaveErrors(std::vector<std::string> errors, std::vector<std::string>* output);

/** One help entry: the indented name and parameter text, then the help wrapped under it. */
std::string FormatHelpOption(std::string_view option, std::string_view param_text, std::string_view help, bool nested);

/** A help heading followed by a blank line. */
std::string FormatHelpGroup(std::string_view heading);

/** The values -test accepts, each "name (meaning)". */
extern const std::vector<std::string> g_test_option_descriptions;

/** The integer types the option getters serve; each reads and range-checks in its own type. */
template <typename T>
concept SettingInteger = std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
                         std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
                         std::same_as<T, int64_t> || std::same_as<T, uint64_t>;

class ArgsManager
{
public:
    /** Flag bits of a registration. */
    enum Flags : uint32_t {
        /** Set on nearly every ordinary option; nothing tests it. */
        ANY_VALUE = 0x001,
        /** The negated form is refused. */
        NO_NEGATION = 0x020,
        /** The option without a value is refused. */
        VALUE_REQUIRED = 0x040,
        /** Listed in the help only with -help-debug. */
        DEBUG_HELP = 0x100,
        /** Ignores the configuration default section unless the network is main. */
        PER_NETWORK = 0x200,
        /** Values are logged as "****". */
        MASKED_IN_LOG = 0x400,
        /** A command; set only by AddCommand. */
        COMMAND = 0x800,
    };

    struct OptionInfo {
        /** The registered name from its first "=" on, e.g. "=<dir>"; empty when it has none. */
        std::string m_param_text;
        std::string m_help;
        uint32_t m_flag_bits{0};
    };

    struct CommandRequest {
        std::string m_name;
        std::vector<std::string> m_arguments;
    };

    /** The network chosen by the options, or the -chain text when it names no known network. */
    using ChainSelection = std::variant<ChainType, std::string>;

    ArgsManager() = default;
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // Housekeeping.

    /** Empties the registrations, the setting sources and the section records; keeps command words, network and paths. */
    void ResetRegistry() EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Forgets the cached data directories so that they are recomputed on next use. */
    void ClearCachedPaths() EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The network whose configuration section lookups read. */
    void SetSelectedNetwork(const std::string& network) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Flags assumed for names that no registration knows; nothing (the default) refuses them. */
    void SetUnknownOptionFlags(std::optional<uint32_t> flags) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The configuration file the reader chose; an assertion failure when none was recorded. */
    fs::path GetConfigFilePath() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Records the configuration file; an assertion failure when one was recorded already. */
    void RecordConfigFilePath(const fs::path& path) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Registration. Mistakes are programming errors and stop the program through an assertion.

    /** Registers "-name=<param>" with its help, flags and category. */
    void AddArg(const std::string& name, const std::string& help, uint32_t flags, OptionsCategory category)
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Registers each name without help in the hidden category. */
    void AddHiddenOptions(const std::vector<std::string>& names) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Registers -help and its hidden aliases -h and -?. */
    void RegisterHelpOptions() EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Registers a command word and the command-only options (registered before) that it accepts. */
    void AddCommand(const std::string& cmd, const std::string& help, const std::set<std::string>& options = {})
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The flags of a registered option (with dash) or command (bare word), else the unknown-option flags. */
    std::optional<uint32_t> FindOptionFlags(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Lookup. Names carry their dash; nothing is cached.

    /** The effective value; null when unset. */
    common::SettingValue QuerySetting(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Every active value from all sources, in source order. */
    std::vector<common::SettingValue> QuerySettingList(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Whether lookups of the option read the configuration default section. */
    bool UsesDefaultSection(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** True when the option has an effective value; a negation counts. */
    bool IsOptionSet(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** True when the effective value is a negation. */
    bool IsOptionNegated(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    std::optional<std::string> GetOptionalString(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    std::string GetStringOption(const std::string& name, const std::string& def) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    std::optional<bool> GetOptionalBool(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    bool GetBoolOption(const std::string& name, bool def) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /**
     * The value as T: a bool gives 1 or 0, a text is parsed leniently and saturates at T's limits,
     * a JSON number must fit T exactly (std::runtime_error "JSON integer out of range" otherwise).
     */
    template <SettingInteger T>
    std::optional<T> GetOptionalInt(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    template <SettingInteger T>
    T GetIntOption(const std::string& name, T def) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Every value as text, bools as "1"/"0"; other kinds throw UniValue::type_error. */
    std::vector<std::string> GetOptionValues(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The effective value from the settings file and configuration only; `name` is given without dash. */
    common::SettingValue GetPersistentValue(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** True when any of -?, -h, -help, -help-debug is set. */
    bool IsHelpRequested() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Values set by the program.

    /** Forces the value unless the option already has one; returns whether it was set. */
    bool SoftSetOption(const std::string& name, const std::string& value) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** SoftSetOption with the text "1" or "0". */
    bool SoftSetBoolOption(const std::string& name, bool value) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Forces the value, replacing any earlier forced value. */
    void ForceSetOption(const std::string& name, const std::string& value) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Command line.

    /**
     * Replaces the command-line values with those of argv[1..argc). The first word that is not an
     * option and everything after it become the command words. False, with one message in `error`,
     * at the first bad argument; the values before it are kept.
     */
    [[nodiscard]] bool ParseCommandLine(int argc, const char* const argv[], std::string& error)
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The command and its arguments; nothing when the command line had no command word. */
    std::optional<CommandRequest> GetCommandRequest() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** False, appending one message per offending option, when a command-only option is set that `command` does not accept. */
    bool ValidateCommandOptions(const std::string& command, std::vector<std::string>* errors) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Network selection.

    /** The network from -chain and -regtest, -signet, -testnet, -testnet4; std::runtime_error when more than one is given. */
    ChainSelection ResolveChainSelection() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The selected network's name, or the unrecognised -chain text. */
    std::string GetChainName() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The selected network; std::runtime_error "Unknown chain %s." for an unrecognised -chain text. */
    ChainType GetSelectedChainType() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Whether `name` is exactly one of the -test values. */
    bool HasTestOption(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The configuration section headings that name no network, in the order met. */
    std::vector<ConfigSectionRecord> ListUnknownSections() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Per-network options that, off main, are given only in the configuration default section (so ignored). */
    std::set<std::string> ListDefaultSectionOnlyOptions() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Configuration files.

    /**
     * Parses the whole stream, then stores its options one by one under their sections, after
     * those of earlier streams. False, with `error` set, at the first bad line (nothing of this
     * stream is stored) or the first refused option (the options before it stay stored). An
     * unregistered name is skipped with a warning when `tolerate_unknown`, else refused.
     * `source` names the stream in the section records.
     */
    [[nodiscard]] bool ReadConfigStream(std::istream& stream, const std::string& source, std::string& error,
                                        bool tolerate_unknown) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Replaces every configuration value and section record by those of the text; unknown names are refused. */
    [[nodiscard]] bool ReadConfigText(const std::string& text) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /**
     * Replaces every configuration value by those of the configuration file (-conf, by default
     * quenta.conf in the base data directory) and the files it includes, then forgets the cached
     * directories, which the files may have moved, and checks -datadir again.
     */
    [[nodiscard]] bool ReadConfigFiles(std::string& error, bool tolerate_unknown) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // Paths. Each directory is computed on first use and kept until ClearCachedPaths.

    /**
     * The option's value as a path in lexical normal form without a trailing separator; `def`
     * when the option is unset or empty, the empty path when it is negated.
     */
    fs::path GetPathOption(const std::string& name, const fs::path& def = {}) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The absolute base data directory (-datadir or the default); empty when -datadir names no directory. */
    fs::path GetBaseDataDir() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** The base data directory plus the selected network's subdirectory; needs a selected network. */
    fs::path GetNetDataDir() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /**
     * The blocks directory (-blocksdir or the base data directory, plus the network subdirectory,
     * plus "blocks"), created on first use; empty when -blocksdir names no directory.
     * Throws fs::filesystem_error when it cannot be created.
     */
    fs::path GetBlocksDirPath() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

    // The settings file, which the program writes itself.

    /**
     * False when -nosettings disables the file. Otherwise true, storing the file's path in
     * `filepath` when given: -settings (by default settings.json) in the network data directory,
     * with ".bak" for the backup copy and then ".tmp" for the temporary file of a write.
     */
    bool GetSettingsFilePath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Replaces the settings-file values by the file's; true also when the file is disabled or missing.
     *  On failure the values are empty and the errors go to `errors` or, without it, to the log. */
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /**
     * Stores the settings-file values durably in the file (or its backup copy); a failed write
     * leaves the previous file as it was. Throws std::logic_error when the file is disabled.
     */
    bool WriteSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /**
     * Runs `fn` on the setting sources under the registry lock and returns its result, so that
     * a read-modify-write of a setting is one step. `fn` must not call back into this object.
     */
    template <typename Fn>
    decltype(auto) LockSettings(Fn&& fn) EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex)
    {
        LOCK(m_registry_mutex);
        return fn(m_sources);
    }

    // Help and logging.

    /** The help text for -help; debug-only options and the debug headings appear with -help-debug. */
    std::string BuildHelpText() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Logs every configuration, settings-file and command-line value, masking flagged options. */
    void LogArgs() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    /** Throws std::runtime_error when more than one option of the CLI command category is given. */
    void EnsureSingleCliCommand() const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);

private:
    /** Lets tests fill the setting sources and section records directly. */
    friend class ArgsManagerTestAccess;

    std::optional<uint32_t> FindOptionFlags_(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex);
    /**
     * `convert(value)`, the value being one of option `name`; a value it cannot take throws
     * std::runtime_error naming the setting and the settings file.
     */
    template <typename Convert>
    auto ConvertSetting(const std::string& name, const common::SettingValue& value, Convert convert) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    fs::path GetPathOption_(const std::string& name, const fs::path& def = {}) const EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex);
    /** The base or (with `net_specific`) network data directory, computed and cached on first use. */
    fs::path ResolveDataDir_(bool net_specific) const EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex);
    /**
     * Appends to `includes` the active "includeconf" values of the configuration section from
     * position `skip` on; returns how many values the section holds.
     */
    size_t CollectSectionIncludes(const std::string& section, size_t skip, std::vector<std::string>& includes) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    bool UsesDefaultSection_(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex);
    common::SettingValue QuerySetting_(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex);
    /** Reads one of the network switches the way network selection does. */
    bool ReadChainSwitch(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(!m_registry_mutex);
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<common::SettingValue>>& args) const
        EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex);

    mutable Mutex m_registry_mutex;
    common::SettingsStore m_sources GUARDED_BY(m_registry_mutex);
    std::vector<std::string> m_command_words GUARDED_BY(m_registry_mutex);
    std::string m_selected_network GUARDED_BY(m_registry_mutex);
    std::set<std::string> m_per_network_options GUARDED_BY(m_registry_mutex);
    std::map<OptionsCategory, std::map<std::string, OptionInfo>> m_options_by_category GUARDED_BY(m_registry_mutex);
    std::optional<uint32_t> m_unknown_option_flags GUARDED_BY(m_registry_mutex);
    std::map<std::string, std::set<std::string>> m_command_option_sets GUARDED_BY(m_registry_mutex);
    bool m_any_command_allowed GUARDED_BY(m_registry_mutex){true};
    std::vector<ConfigSectionRecord> m_section_records GUARDED_BY(m_registry_mutex);
    std::optional<fs::path> m_config_path GUARDED_BY(m_registry_mutex);
    /** The settings file that `rw_settings` was read from; empty while nothing was read from one. */
    std::optional<fs::path> m_settings_file GUARDED_BY(m_registry_mutex);
    // Computed paths; empty until first asked for. Filled by the const getters.
    mutable fs::path m_blocks_dir_cache GUARDED_BY(m_registry_mutex);
    mutable fs::path m_base_datadir_cache GUARDED_BY(m_registry_mutex);
    mutable fs::path m_net_datadir_cache GUARDED_BY(m_registry_mutex);
};

/** The platform's default data directory: ".quenta" in the user's home directory. */
fs::path DefaultDataDirectory();

/** True when -datadir is unset or empty, or names an existing directory. */
bool CheckDataDirOption(const ArgsManager& args);

/**
 * A file option's path made absolute: an absolute or empty path as it is, a relative one placed
 * in the network data directory (`net_specific`) or the base data directory.
 */
fs::path AbsPathForOption(const ArgsManager& args, const fs::path& path, bool net_specific = true);

/** The process-wide registry, constructed during static initialisation. */
extern ArgsManager g_option_registry;

#endif // QUENTA_COMMON_ARGS_H
