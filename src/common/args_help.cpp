// The outputs built from the registrations: the help text, the start-up option
// log and the single-command check of the command-line client.
#include <common/args.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/string.h>

#include <stdexcept>

namespace {

/** Help text layout: the screen is 79 columns wide. */
constexpr int SCREEN_WIDTH{79};
constexpr int OPTION_INDENT{2};
constexpr int TEXT_INDENT{7};
/** Entries listed under a command are indented one more step. */
constexpr int NESTED_OPTION_INDENT{7};
constexpr int NESTED_TEXT_INDENT{12};

/** The value shown in the log for options that carry secrets. */
constexpr std::string_view MASKED_VALUE{"****"};

std::optional<std::string_view> CategoryHeading(OptionsCategory category)
{
    switch (category) {
    case OptionsCategory::Options: return "Options:";
    case OptionsCategory::ConnectionOptions: return "Connection options:";
    case OptionsCategory::WalletOptions: return "Wallet options:";
    case OptionsCategory::WalletDebuggingTestingOptions: return "Wallet debugging/testing options:";
    case OptionsCategory::ZeroMqNotificationOptions: return "ZeroMQ notification options:";
    case OptionsCategory::DebuggingTestingOptions: return "Debugging/Testing options:";
    case OptionsCategory::ChainSelectionOptions: return "Chain selection options:";
    case OptionsCategory::NodeRelayOptions: return "Node relay options:";
    case OptionsCategory::BlockCreationOptions: return "Block creation options:";
    case OptionsCategory::RpcServerOptions: return "RPC server options:";
    case OptionsCategory::UiOptions: return "UI Options:";
    case OptionsCategory::Commands: return "Commands:";
    case OptionsCategory::RegisterCommands: return "Register Commands:";
    case OptionsCategory::CliCommands: return "CLI Commands:";
    case OptionsCategory::IpcOptions: return "IPC interprocess connection options:";
    case OptionsCategory::CommandOptions:
    case OptionsCategory::Hidden: break;
    }
    return std::nullopt;
}

} // namespace

std::string FormatHelpOption(std::string_view option, std::string_view param_text, std::string_view help, bool nested)
{
    const int option_indent{nested ? NESTED_OPTION_INDENT : OPTION_INDENT};
    const int text_indent{nested ? NESTED_TEXT_INDENT : TEXT_INDENT};
    const std::string wrapped{FormatParagraph(help, static_cast<size_t>(SCREEN_WIDTH - text_indent),
                                              static_cast<size_t>(text_indent))};
    return strprintf("%*s%s%s\n%*s%s\n\n", option_indent, "", option, param_text, text_indent, "", wrapped);
}

std::string FormatHelpGroup(std::string_view heading)
{
    return std::string{heading} + "\n\n";
}

std::string ArgsManager::BuildHelpText() const
{
    // Read before taking the lock: the getter takes it itself.
    const bool show_debug{GetOptionalBool("-help-debug").value_or(false)};

    std::string usage;
    LOCK(m_registry_mutex);
    const auto command_options{m_options_by_category.find(OptionsCategory::CommandOptions)};
    const auto listed{[&](const OptionInfo& info) { return show_debug || !(info.m_flag_bits & ArgsManager::DEBUG_HELP); }};

    for (const auto& [category, options] : m_options_by_category) {
        if (category >= OptionsCategory::Hidden) break;
        if (const auto heading{CategoryHeading(category)}) {
            if (category != OptionsCategory::WalletDebuggingTestingOptions || show_debug) usage += FormatHelpGroup(*heading);
        }
        // Command-only options appear under the commands that accept them.
        if (category == OptionsCategory::CommandOptions) continue;

        for (const auto& [name, info] : options) {
            if (!listed(info)) continue;
            usage += FormatHelpOption(name, info.m_param_text, info.m_help, /*nested=*/false);
            if (category != OptionsCategory::Commands || command_options == m_options_by_category.end()) continue;
            const auto accepted{m_command_option_sets.find(name)};
            if (accepted == m_command_option_sets.end() || accepted->second.empty()) continue;
            for (const auto& [option, option_info] : command_options->second) {
                if (!listed(option_info) || !accepted->second.contains(option)) continue;
                usage += FormatHelpOption(option, option_info.m_param_text, option_info.m_help, /*nested=*/true);
            }
        }
    }
    return usage;
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<common::SettingValue>>& args) const
{
    const std::string section_text{section.empty() ? "" : "[" + section + "] "};
    for (const auto& [name, values] : args) {
        const auto flags{FindOptionFlags_("-" + name)};
        // Values of names that no registration knows are not logged.
        if (!flags) continue;
        for (const common::SettingValue& value : values) {
            const std::string shown{(*flags & ArgsManager::MASKED_IN_LOG) ? std::string{MASKED_VALUE} : value.WriteText()};
            LogInfo("%s %s%s=%s", prefix, section_text, name, shown);
        }
    }
}

void ArgsManager::LogArgs() const
{
    LOCK(m_registry_mutex);
    for (const auto& [section, args] : m_sources.config_sections) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_sources.rw_settings) {
        // Settings keys may carry a section prefix or a negation ("main.rpcpassword",
        // "norpcpassword"); the secret flag belongs to the option beneath them.
        const auto flags{FindOptionFlags_("-" + SplitOptionKey(name).m_option_name)};
        const bool masked{flags && (*flags & ArgsManager::MASKED_IN_LOG)};
        LogInfo("Setting file arg: %s = %s", name, masked ? std::string{MASKED_VALUE} : value.WriteText());
    }
    logArgsPrefix("Command-line arg:", "", m_sources.command_line);
}

void ArgsManager::EnsureSingleCliCommand() const
{
    std::vector<std::string> given;
    {
        LOCK(m_registry_mutex);
        const auto commands{m_options_by_category.find(OptionsCategory::CliCommands)};
        if (commands == m_options_by_category.end()) return;
        for (const auto& [name, info] : commands->second) {
            if (!QuerySetting_(name).IsNull()) given.push_back(name);
        }
    }
    if (given.size() > 1) {
        throw std::runtime_error(strprintf("Only one of %s may be specified.", JoinStrings(given, ", ")));
    }
}
