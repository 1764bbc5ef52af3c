#include <common/args.h>

#include <json/setting_int.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <stdexcept>
#include <utility>

ArgsManager g_option_registry;

const std::vector<std::string> g_test_option_descriptions{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes')",
    "bip94 (enforce BIP94 consensus rules)",
};

namespace {

/** The stored key of an option name: the name without its one leading dash. */
std::string OptionKeyFromName(const std::string& name)
{
    return name.starts_with('-') ? name.substr(1) : name;
}

} // namespace

KeyInfo SplitOptionKey(std::string_view key)
{
    KeyInfo result;
    if (const size_t dot{key.find('.')}; dot != std::string_view::npos) {
        result.m_section_name = key.substr(0, dot);
        key.remove_prefix(dot + 1);
    }
    if (key.size() >= 2 && key.starts_with("no")) {
        key.remove_prefix(2);
        result.m_is_negated = true;
    }
    result.m_option_name = key;
    return result;
}

std::optional<common::SettingValue> InterpretValue(const KeyInfo& key, const std::optional<std::string>& value,
                                                   uint32_t flags, std::string& error)
{
    if (key.m_is_negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = strprintf("Negating of -%s is meaningless and therefore forbidden", key.m_option_name);
            return std::nullopt;
        }
        if (value && !value->empty() && ParseIntegral<int32_t>(*value) == 0) {
            // -nofoo=0 means foo. The value of a secret option stays out of the log.
            const std::string shown{(flags & ArgsManager::MASKED_IN_LOG) ? "****" : *value};
            LogWarning("Parsed potentially confusing double-negative -%s=%s", key.m_option_name, shown);
            return common::SettingValue{true};
        }
        return common::SettingValue{false};
    }
    if (value) return common::SettingValue{*value};
    if (flags & ArgsManager::VALUE_REQUIRED) {
        error = strprintf("Can not set -%s with no value. Please specify value with -%s=value.",
                          key.m_option_name, key.m_option_name);
        return std::nullopt;
    }
    return common::SettingValue{""};
}

std::optional<std::string> SettingValueToString(const common::SettingValue& value)
{
    switch (value.GetType()) {
    case UniValue::VNULL: return std::nullopt;
    case UniValue::VBOOL: return value.IsTrue() ? "1" : "0";
    case UniValue::VNUM:
    case UniValue::VSTR: return value.GetText();
    case UniValue::VOBJ:
    case UniValue::VARR: break;
    }
    value.RequireType(UniValue::VSTR);
    return std::nullopt; // not reached: RequireType threw
}

std::string SettingValueToStringOr(const common::SettingValue& value, const std::string& def)
{
    return SettingValueToString(value).value_or(def);
}

std::optional<bool> SettingValueToBool(const common::SettingValue& value)
{
    switch (value.GetType()) {
    case UniValue::VNULL: return std::nullopt;
    case UniValue::VBOOL: return value.IsTrue();
    case UniValue::VSTR: return TextAsBool(value.GetText());
    case UniValue::VNUM:
    case UniValue::VOBJ:
    case UniValue::VARR: break;
    }
    value.RequireType(UniValue::VBOOL);
    return std::nullopt; // not reached: RequireType threw
}

bool SettingValueToBoolOr(const common::SettingValue& value, bool def)
{
    return SettingValueToBool(value).value_or(def);
}

bool TextAsBool(std::string_view text)
{
    return text.empty() || ParseIntegral<int32_t>(text) != 0;
}

void SaveErrors(std::vector<std::string> errors, std::vector<std::string>* output)
{
    for (auto& error : errors) {
        if (output) {
            output->push_back(std::move(error));
        } else {
            LogWarning("%s", error);
        }
    }
}

// Housekeeping.

void ArgsManager::ResetRegistry()
{
    LOCK(m_registry_mutex);
    m_sources = {};
    m_settings_file.reset();
    m_options_by_category.clear();
    m_command_option_sets.clear();
    m_per_network_options.clear();
    m_section_records.clear();
}

void ArgsManager::ClearCachedPaths()
{
    LOCK(m_registry_mutex);
    m_blocks_dir_cache.clear();
    m_base_datadir_cache.clear();
    m_net_datadir_cache.clear();
}

void ArgsManager::SetSelectedNetwork(const std::string& network)
{
    LOCK(m_registry_mutex);
    m_selected_network = network;
}

void ArgsManager::SetUnknownOptionFlags(std::optional<uint32_t> flags)
{
    LOCK(m_registry_mutex);
    m_unknown_option_flags = flags;
}

fs::path ArgsManager::GetConfigFilePath() const
{
    LOCK(m_registry_mutex);
    return *Assert(m_config_path);
}

void ArgsManager::RecordConfigFilePath(const fs::path& path)
{
    LOCK(m_registry_mutex);
    Assert(!m_config_path);
    m_config_path = path;
}

// Registration.

void ArgsManager::AddArg(const std::string& name, const std::string& help, uint32_t flags, OptionsCategory category)
{
    Assert((flags & ArgsManager::COMMAND) == 0);

    const size_t eq_index{name.find('=')};
    const std::string arg_name{name.substr(0, eq_index)};
    const std::string param_text{eq_index == std::string::npos ? "" : name.substr(eq_index)};

    LOCK(m_registry_mutex);
    // A name belongs to one category; the hidden category may repeat a name of any other.
    if (category != OptionsCategory::Hidden) {
        for (const auto& arg_map : m_options_by_category) {
            if (arg_map.first == OptionsCategory::Hidden) continue;
            Assert(!arg_map.second.contains(arg_name));
        }
    }
    const auto ret{m_options_by_category[category].emplace(arg_name, OptionInfo{param_text, help, flags})};
    Assert(ret.second);
    if (flags & ArgsManager::PER_NETWORK) m_per_network_options.insert(arg_name);
}

void ArgsManager::AddHiddenOptions(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Hidden);
    }
}

void ArgsManager::RegisterHelpOptions()
{
    AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    AddHiddenOptions({"-h", "-?"});
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help, const std::set<std::string>& options)
{
    Assert(cmd.find('=') == std::string::npos);
    Assert(cmd.at(0) != '-');

    LOCK(m_registry_mutex);
    m_any_command_allowed = false;
    const auto ret{m_options_by_category[OptionsCategory::Commands].emplace(cmd, OptionInfo{"", help, ArgsManager::COMMAND})};
    if (!options.empty()) {
        const auto& command_options{m_options_by_category[OptionsCategory::CommandOptions]};
        bool command_has_all_options_defined{true};
        for (const std::string& option : options) {
            command_has_all_options_defined = command_has_all_options_defined && command_options.contains(option);
        }
        Assert(command_has_all_options_defined);
        m_command_option_sets.emplace(cmd, options);
    }
    Assert(ret.second);
}

std::optional<uint32_t> ArgsManager::FindOptionFlags(const std::string& name) const
{
    LOCK(m_registry_mutex);
    return FindOptionFlags_(name);
}

std::optional<uint32_t> ArgsManager::FindOptionFlags_(const std::string& name) const
{
    for (const auto& [category, options] : m_options_by_category) {
        if (const auto it{options.find(name)}; it != options.end()) return it->second.m_flag_bits;
    }
    return m_unknown_option_flags;
}

// Lookup.

bool ArgsManager::UsesDefaultSection_(const std::string& name) const
{
    return m_selected_network == ChainTypeName(ChainType::CHAIN_MAIN) || !m_per_network_options.contains(name);
}

bool ArgsManager::UsesDefaultSection(const std::string& name) const
{
    LOCK(m_registry_mutex);
    return UsesDefaultSection_(name);
}

common::SettingValue ArgsManager::QuerySetting_(const std::string& name) const
{
    return common::ResolveSetting(m_sources, m_selected_network, OptionKeyFromName(name),
                                  /*skip_default_section=*/!UsesDefaultSection_(name),
                                  /*persistent_only=*/false, /*chain_type_only=*/false);
}

common::SettingValue ArgsManager::QuerySetting(const std::string& name) const
{
    LOCK(m_registry_mutex);
    return QuerySetting_(name);
}

common::SettingValue ArgsManager::GetPersistentSetting(const std::string& name) const
{
    LOCK(m_registry_mutex);
    return common::ResolveSetting(m_sources, m_selected_network, OptionKeyFromName(name),
                                  /*skip_default_section=*/!UsesDefaultSection_(name),
                                  /*persistent_only=*/true, /*chain_type_only=*/false);
}

std::vector<common::SettingValue> ArgsManager::QuerySettingList(const std::string& name) const
{
    LOCK(m_registry_mutex);
    return common::ResolveSettingList(m_sources, m_selected_network, OptionKeyFromName(name),
                                      /*skip_default_section=*/!UsesDefaultSection_(name));
}

common::SettingValue ArgsManager::GetPersistentValue(const std::string& name) const
{
    LOCK(m_registry_mutex);
    return common::ResolveSetting(m_sources, m_selected_network, name,
                                  /*skip_default_section=*/!UsesDefaultSection_("-" + name),
                                  /*persistent_only=*/true, /*chain_type_only=*/false);
}

bool ArgsManager::IsOptionSet(const std::string& name) const { return !QuerySetting(name).IsNull(); }

bool ArgsManager::IsOptionNegated(const std::string& name) const { return common::IsNegation(QuerySetting(name)); }

template <typename Convert>
auto ArgsManager::ConvertSetting(const std::string& name, const common::SettingValue& value, Convert convert) const
{
    try {
        return convert(value);
    } catch (const std::exception& e) {
        // The command line and the configuration file give only texts and bools, which every
        // conversion takes: a value that fails came from the settings file.
        const std::optional<fs::path> settings_file{WITH_LOCK(m_registry_mutex, return m_settings_file)};
        if (!settings_file) throw;
        throw std::runtime_error(InvalidSettingMessage(name.substr(1), value, *settings_file) + ": " + e.what());
    }
}

std::optional<std::string> ArgsManager::GetOptionalString(const std::string& name) const
{
    return ConvertSetting(name, QuerySetting(name), SettingValueToString);
}

std::string ArgsManager::GetStringOption(const std::string& name, const std::string& def) const
{
    return GetOptionalString(name).value_or(def);
}

std::optional<bool> ArgsManager::GetOptionalBool(const std::string& name) const
{
    return ConvertSetting(name, QuerySetting(name), SettingValueToBool);
}

bool ArgsManager::GetBoolOption(const std::string& name, bool def) const
{
    return GetOptionalBool(name).value_or(def);
}

template <SettingInteger T>
std::optional<T> ArgsManager::GetOptionalInt(const std::string& name) const
{
    return ConvertSetting(name, QuerySetting(name), [](const common::SettingValue& value) { return SettingValueToInt<T>(value); });
}

template <SettingInteger T>
T ArgsManager::GetIntOption(const std::string& name, T def) const
{
    return GetOptionalInt<T>(name).value_or(def);
}

#define INSTANTIATE_INT_GETTERS(T)                                                          \
    template std::optional<T> ArgsManager::GetOptionalInt<T>(const std::string&) const; \
    template T ArgsManager::GetIntOption<T>(const std::string&, T) const;

INSTANTIATE_INT_GETTERS(int8_t)
INSTANTIATE_INT_GETTERS(uint8_t)
INSTANTIATE_INT_GETTERS(int16_t)
INSTANTIATE_INT_GETTERS(uint16_t)
INSTANTIATE_INT_GETTERS(int32_t)
INSTANTIATE_INT_GETTERS(uint32_t)
INSTANTIATE_INT_GETTERS(int64_t)
INSTANTIATE_INT_GETTERS(uint64_t)

std::vector<std::string> ArgsManager::GetOptionValues(const std::string& name) const
{
    std::vector<std::string> result;
    for (const common::SettingValue& value : QuerySettingList(name)) {
        result.push_back(ConvertSetting(name, value, [](const common::SettingValue& v) {
            return v.IsBool() ? std::string{v.IsTrue() ? "1" : "0"} : v.AsString();
        }));
    }
    return result;
}

bool ArgsManager::IsHelpRequested() const
{
    return IsOptionSet("-?") || IsOptionSet("-h") || IsOptionSet("-help") || IsOptionSet("-help-debug");
}

// Values set by the program.

bool ArgsManager::SoftSetOption(const std::string& name, const std::string& value)
{
    LOCK(m_registry_mutex);
    if (!QuerySetting_(name).IsNull()) return false;
    m_sources.forced[OptionKeyFromName(name)] = common::SettingValue{value};
    return true;
}

bool ArgsManager::SoftSetBoolOption(const std::string& name, bool value)
{
    return SoftSetOption(name, value ? "1" : "0");
}

void ArgsManager::ForceSetOption(const std::string& name, const std::string& value)
{
    LOCK(m_registry_mutex);
    m_sources.forced[OptionKeyFromName(name)] = common::SettingValue{value};
}

// Command line.

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    LOCK(m_registry_mutex);
    m_sources.command_line.clear();

    for (int i{1}; i < argc; ++i) {
        const std::string raw{argv[i]};
        // A lone dash ends the options; the transaction editor reads standard input after it.
        if (raw == "-") break;

        std::string key{raw};
        std::optional<std::string> value;
        if (const size_t eq{key.find('=')}; eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }
        key = ToLowerCopy(key);
        if (key.starts_with('/')) key[0] = '-';

        if (!key.starts_with('-')) {
            // The first word that is not an option: the command and its arguments.
            if (!m_any_command_allowed && m_command_words.empty()) {
                const auto flags{FindOptionFlags_(key)};
                if (!flags || !(*flags & ArgsManager::COMMAND)) {
                    error = strprintf("Invalid command '%s'", raw);
                    return false;
                }
            }
            m_command_words.push_back(key);
            while (++i < argc) m_command_words.emplace_back(argv[i]);
            break;
        }

        // "--foo" means "-foo".
        if (key.size() > 1 && key[1] == '-') key.erase(0, 1);
        key.erase(0, 1);

        const KeyInfo info{SplitOptionKey(key)};
        const auto flags{FindOptionFlags_("-" + info.m_option_name)};
        // Network sections exist only in configuration files.
        if (!flags || !info.m_section_name.empty()) {
            error = strprintf("Invalid parameter %s", raw);
            return false;
        }
        auto setting{InterpretValue(info, value, *flags, error)};
        if (!setting) return false;
        m_sources.command_line[info.m_option_name].push_back(std::move(*setting));
    }

    // Included files are a configuration-file feature.
    if (const auto it{m_sources.command_line.find("includeconf")}; it != m_sources.command_line.end()) {
        const common::SettingsSpan values{it->second};
        if (!values.inactive()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.active_begin()->WriteText();
            return false;
        }
    }
    return true;
}

std::optional<ArgsManager::CommandRequest> ArgsManager::GetCommandRequest() const
{
    LOCK(m_registry_mutex);
    if (m_command_words.empty()) return std::nullopt;
    CommandRequest request;
    auto first{m_command_words.begin()};
    if (!m_any_command_allowed) request.m_name = *first++;
    request.m_arguments.assign(first, m_command_words.end());
    return request;
}

bool ArgsManager::ValidateCommandOptions(const std::string& command, std::vector<std::string>* errors) const
{
    LOCK(m_registry_mutex);
    const auto command_options{m_options_by_category.find(OptionsCategory::CommandOptions)};
    if (command_options == m_options_by_category.end()) return true;

    const auto allowed{m_command_option_sets.find(command)};
    bool ok{true};
    for (const auto& [option, info] : command_options->second) {
        if (QuerySetting_(option).IsNull()) continue;
        if (allowed != m_command_option_sets.end() && allowed->second.contains(option)) continue;
        if (errors) errors->push_back(strprintf("The %s option cannot be used with the '%s' command.", option, command));
        ok = false;
    }
    return ok;
}

// Network selection.

bool ArgsManager::ReadChainSwitch(const std::string& name) const
{
    common::SettingValue value;
    {
        LOCK(m_registry_mutex);
        // Only the default section counts, its last value wins, and a negated source is passed over.
        value = common::ResolveSetting(m_sources, /*section=*/"", OptionKeyFromName(name),
                                       /*skip_default_section=*/false, /*persistent_only=*/false,
                                       /*chain_type_only=*/true);
    }
    return SettingValueToBoolOr(value, false);
}

ArgsManager::ChainSelection ArgsManager::ResolveChainSelection() const
{
    const bool regtest{ReadChainSwitch("-regtest")};
    const bool signet{ReadChainSwitch("-signet")};
    const bool testnet{ReadChainSwitch("-testnet")};
    const bool testnet4{ReadChainSwitch("-testnet4")};
    const std::optional<std::string> chain{GetOptionalString("-chain")};

    if (int{chain.has_value()} + regtest + signet + testnet + testnet4 > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain) {
        if (const auto known{ChainTypeFromName(*chain)}) return *known;
        return *chain;
    }
    if (regtest) return ChainType::CHAIN_REGTEST;
    if (signet) return ChainType::CHAIN_SIGNET;
    if (testnet) return ChainType::CHAIN_TEST;
    if (testnet4) return ChainType::CHAIN_TESTNET4;
    return ChainType::CHAIN_MAIN;
}

std::string ArgsManager::GetChainName() const
{
    const ChainSelection selection{ResolveChainSelection()};
    if (const auto* chain{std::get_if<ChainType>(&selection)}) return ChainTypeName(*chain);
    return std::get<std::string>(selection);
}

ChainType ArgsManager::GetSelectedChainType() const
{
    const ChainSelection selection{ResolveChainSelection()};
    if (const auto* chain{std::get_if<ChainType>(&selection)}) return *chain;
    throw std::runtime_error(strprintf("Unknown chain %s.", std::get<std::string>(selection)));
}

bool ArgsManager::HasTestOption(const std::string& name) const
{
    for (const std::string& value : GetOptionValues("-test")) {
        if (value == name) return true;
    }
    return false;
}

std::vector<ConfigSectionRecord> ArgsManager::ListUnknownSections() const
{
    std::vector<ConfigSectionRecord> unknown;
    LOCK(m_registry_mutex);
    for (const ConfigSectionRecord& record : m_section_records) {
        if (!ChainTypeFromName(record.m_section)) unknown.push_back(record);
    }
    return unknown;
}

std::set<std::string> ArgsManager::ListDefaultSectionOnlyOptions() const
{
    std::set<std::string> options;
    LOCK(m_registry_mutex);
    if (m_selected_network.empty() || m_selected_network == ChainTypeName(ChainType::CHAIN_MAIN)) return options;
    for (const std::string& name : m_per_network_options) {
        if (common::IsDefaultSectionOnly(m_sources, m_selected_network, OptionKeyFromName(name))) {
            options.insert(name);
        }
    }
    return options;
}
