#include <common/config.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/string.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

/** The characters trimmed from both ends of lines, names and values. */
constexpr std::string_view CONFIG_WHITESPACE{" \t\r\n"};

/** The error for a -datadir that names no directory. */
std::string MissingDataDirError(const ArgsManager& args)
{
    return strprintf("specified data directory \"%s\" does not exist.", args.GetStringOption("-datadir", ""));
}

/** Whether a bad line begins with the name of a secret option, e.g. "rpcpassword hunter2". */
bool StartsWithSecretName(std::string_view text, const IsSecretOption& is_secret)
{
    if (!is_secret) return false;
    while (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::string_view first_word{text.substr(0, text.find_first_of(" \t="))};
    return is_secret(SplitOptionKey(first_word).m_option_name);
}

} // namespace

bool ParseConfigLines(std::istream& stream, const std::string& source, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::vector<ConfigSectionRecord>& sections, const IsSecretOption& is_secret)
{
    // Headings of one stream never carry over into another.
    std::string prefix;
    std::string line;
    for (int32_t line_number{1}; std::getline(stream, line); ++line_number) {
        // A "#" starts a comment even inside a value: values have no quoting.
        bool had_comment{false};
        if (const size_t hash{line.find('#')}; hash != std::string::npos) {
            line.erase(hash);
            had_comment = true;
        }
        const std::string text{TrimString(line, CONFIG_WHITESPACE)};
        if (text.empty()) continue;

        if (text.front() == '[' && text.back() == ']') {
            std::string section{text.substr(1, text.size() - 2)};
            prefix = section + '.';
            sections.push_back({std::move(section), source, line_number});
        } else if (text.front() == '-') {
            error = StartsWithSecretName(text, is_secret)
                        ? strprintf("parse error on line %i, options in configuration file must be specified without leading -",
                                    line_number)
                        : strprintf("parse error on line %i: %s, options in configuration file must be specified without leading -",
                                    line_number, text);
            return false;
        } else if (const size_t eq{text.find('=')}; eq != std::string::npos) {
            std::string name{prefix + TrimString(std::string_view{text}.substr(0, eq), CONFIG_WHITESPACE)};
            std::string value{TrimString(std::string_view{text}.substr(eq + 1), CONFIG_WHITESPACE)};
            if (had_comment && name.find("rpcpassword") != std::string::npos) {
                error = strprintf("parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided",
                                  line_number);
                return false;
            }
            // A "." in the key itself (not only in the heading's prefix) names a section too.
            if (const size_t dot{name.rfind('.')}; dot != std::string::npos && dot >= prefix.size()) {
                sections.push_back({name.substr(0, dot), source, line_number});
            }
            options.emplace_back(std::move(name), std::move(value));
        } else if (StartsWithSecretName(text, is_secret)) {
            error = strprintf("parse error on line %i", line_number);
            return false;
        } else {
            error = strprintf("parse error on line %i: %s", line_number, text);
            if (text.size() >= 2 && text.starts_with("no")) {
                error += strprintf(", if you intended to specify a negated option, use %s=1 instead", text);
            }
            return false;
        }
    }
    return true;
}

bool IsConfSupported(const KeyInfo& key, std::string& error)
{
    if (key.m_option_name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files";
        return false;
    }
    if (key.m_option_name == "reindex") {
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. Consider "
                   "removing or commenting out this option for better performance, unless there is currently a "
                   "condition which makes rebuilding the indexes necessary");
    }
    return true;
}

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& source, std::string& error,
                                   bool tolerate_unknown)
{
    LOCK(m_registry_mutex);
    std::vector<std::pair<std::string, std::string>> options;
    const auto is_secret{[this](std::string_view name) EXCLUSIVE_LOCKS_REQUIRED(m_registry_mutex) {
        const std::optional<uint32_t> flags{FindOptionFlags_("-" + std::string{name})};
        return flags && (*flags & MASKED_IN_LOG);
    }};
    if (!ParseConfigLines(stream, source, error, options, m_section_records, is_secret)) return false;
    for (const auto& [full_name, text] : options) {
        const KeyInfo key{SplitOptionKey(full_name)};
        const std::optional<uint32_t> flags{FindOptionFlags_("-" + key.m_option_name)};
        // Checked before registration, so a tolerated unknown name cannot smuggle in conf.
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            std::optional<common::SettingValue> value{InterpretValue(key, text, *flags, error)};
            if (!value) return false;
            m_sources.config_sections[key.m_section_name][key.m_option_name].push_back(std::move(*value));
        } else if (tolerate_unknown) {
            LogWarning("Ignoring unknown configuration value %s", full_name);
        } else {
            error = strprintf("Invalid configuration value %s", full_name);
            return false;
        }
    }
    return true;
}

bool ArgsManager::ReadConfigText(const std::string& text)
{
    {
        LOCK(m_registry_mutex);
        m_sources.config_sections.clear();
        m_section_records.clear();
    }
    std::istringstream stream{text};
    std::string error;
    return ReadConfigStream(stream, /*source=*/"", error, /*tolerate_unknown=*/false);
}

size_t ArgsManager::CollectSectionIncludes(const std::string& section, size_t skip, std::vector<std::string>& includes) const
{
    LOCK(m_registry_mutex);
    const auto section_it{m_sources.config_sections.find(section)};
    if (section_it == m_sources.config_sections.end()) return 0;
    const auto values_it{section_it->second.find("includeconf")};
    if (values_it == section_it->second.end()) return 0;
    const std::vector<common::SettingValue>& values{values_it->second};
    // Values up to the last negation are switched off; a negation given the value 0 is a
    // true flag, not a name, and throws UniValue::type_error here.
    const size_t first{std::max(skip, common::SettingsSpan{values}.negated_count())};
    for (size_t i{first}; i < values.size(); ++i) includes.push_back(values[i].AsString());
    return values.size();
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool tolerate_unknown)
{
    bool datadir_missing{false};
    {
        LOCK(m_registry_mutex);
        m_sources.config_sections.clear();
        m_section_records.clear();
        // A relative -conf, and the default name, are taken inside the base data directory as
        // it stands before any file is read.
        const fs::path conf{GetPathOption_("-conf", QUENTA_CONF_FILENAME)};
        if (conf.empty() || conf.is_absolute()) {
            m_config_path = conf;
        } else if (const fs::path base{ResolveDataDir_(/*net_specific=*/false)}; base.is_absolute()) {
            m_config_path = AbsPathJoin(base, conf);
        } else {
            m_config_path.reset();
            datadir_missing = true;
        }
    }
    if (datadir_missing) {
        error = MissingDataDirError(*this);
        return false;
    }

    const fs::path conf_path{GetConfigFilePath()};
    std::ifstream file;
    if (!conf_path.empty()) {
        if (fs::is_directory(conf_path)) {
            error = strprintf("Config file \"%s\" is a directory.", PathToString(conf_path));
            return false;
        }
        file.open(conf_path);
        if (!file.is_open() && IsOptionSet("-conf")) {
            error = strprintf("specified config file \"%s\" could not be opened.", PathToString(conf_path));
            return false;
        }
    }

    // With -noconf the reader runs over an empty stream; a missing default file is skipped.
    std::istringstream no_file;
    std::istream* stream{nullptr};
    if (conf_path.empty()) {
        stream = &no_file;
    } else if (file.is_open()) {
        stream = &file;
    }
    if (stream != nullptr) {
        if (!ReadConfigStream(*stream, PathToString(conf_path), error, tolerate_unknown)) return false;

        bool includes_off;
        {
            // The command-line parser refuses an active -includeconf, so an entry here is a negation.
            LOCK(m_registry_mutex);
            includes_off = m_sources.command_line.contains("includeconf");
        }
        if (!includes_off) {
            // The network may have been chosen inside the main file.
            const std::string chain_name{GetChainName()};
            std::vector<std::string> includes;
            const size_t chain_includes{CollectSectionIncludes(chain_name, 0, includes)};
            const size_t default_includes{CollectSectionIncludes("", 0, includes)};

            for (const std::string& include : includes) {
                const fs::path include_path{PathFromUtf8String(include)};
                // A relative name needs the base data directory, which the main file may have
                // pointed at nothing when no one asked for the directory before.
                if (!include_path.is_absolute() && !GetBaseDataDir().is_absolute()) {
                    error = MissingDataDirError(*this);
                    return false;
                }
                const fs::path path{AbsPathForOption(*this, include_path, /*net_specific=*/false)};
                if (fs::is_directory(path)) {
                    error = strprintf("Included config file \"%s\" is a directory.", PathToString(path));
                    return false;
                }
                std::ifstream include_file{path};
                if (!include_file.is_open()) {
                    error = "Failed to include configuration file " + include;
                    return false;
                }
                if (!ReadConfigStream(include_file, include, error, tolerate_unknown)) return false;
                LogInfo("Included configuration file %s\n", include);
            }

            // Includes one level down are never read; say so for each of them.
            includes.clear();
            CollectSectionIncludes(chain_name, chain_includes, includes);
            CollectSectionIncludes("", default_includes, includes);
            if (const std::string chain_name_now{GetChainName()}; chain_name_now != chain_name) {
                CollectSectionIncludes(chain_name_now, 0, includes);
            }
            for (const std::string& ignored : includes) {
                tfm::format(std::cerr, "warning: -includeconf cannot be used from included files; ignoring -includeconf=%s\n", ignored);
            }
        }
    }

    // The files may have set datadir=.
    ClearCachedPaths();
    if (!CheckDataDirOption(*this)) {
        error = MissingDataDirError(*this);
        return false;
    }
    return true;
}
