// The option readers on arbitrary input: configuration file text, command
// lines, settings file values, and the deployment options of the test
// networks. Each either reports an error or stores values that every lookup
// of the right kind then reads without throwing; none crashes.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings.h>
#include <json/univalue.h>
#include <test/fuzz/fuzz.h>
#include <test/util/args_test_access.h>
#include <util/check.h>
#include <util/string.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

/** Options of every shape the readers treat apart: plain, value required, negation refused. */
const char* const OPTION_NAMES[]{"-plain", "-value", "-nonegation", "-listen", "-prune"};

void Register(ArgsManager& args)
{
    args.AddArg("-plain=<x>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    args.AddArg("-value=<x>", "", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, OptionsCategory::Options);
    args.AddArg("-nonegation=<x>", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::Options);
    args.AddArg("-listen", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    args.AddArg("-prune=<n>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::Options);
    args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    RegisterChainSelectionOptions(args);
}

/** Every lookup of every option; values from the command line and configuration files are texts and bools, which all take. */
void LookUpEverything(const ArgsManager& args)
{
    for (const char* name : OPTION_NAMES) {
        (void)args.GetOptionalString(name);
        (void)args.GetOptionalBool(name);
        (void)args.GetOptionalInt<int64_t>(name);
        (void)args.GetIntOption<uint8_t>(name, 7);
        (void)args.GetOptionValues(name);
        (void)args.IsOptionNegated(name);
    }
}

/** The input cut at zero bytes. */
std::vector<std::string> Words(fuzz::FuzzBufferType buffer)
{
    return SplitString(fuzz::AsText(buffer), '\0');
}

} // namespace

FUZZ_TARGET(config_file, .seeds = {"plain=1\n[regtest]\nprune=5\n# note\nnolisten=1\n", "value\n", "[main]\nnonegation=0\nnononegation=1\n",
                                   "includeconf=x\n  plain = spaced  \n[test\n"})
{
    ArgsManager args;
    Register(args);
    args.SetSelectedNetwork("regtest");
    std::istringstream stream{std::string{fuzz::AsText(buffer)}};
    std::string error;
    if (!args.ReadConfigStream(stream, "fuzz.conf", error, /*tolerate_unknown=*/true)) Assert(!error.empty());
    LookUpEverything(args);
    (void)args.ListUnknownSections();
    (void)args.ListDefaultSectionOnlyOptions();
}

FUZZ_TARGET(command_line, .seeds = {std::string("-plain=1\0-noprune\0-value=\0-regtest", 33), std::string("-value\0help\0-plain", 18),
                                    std::string("--listen=0\0-nononegation\0cmd\0-x", 31)})
{
    ArgsManager args;
    Register(args);
    const std::vector<std::string> words{Words(buffer)};
    std::vector<const char*> argv{"quentad"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
        Assert(!error.empty());
        return;
    }
    LookUpEverything(args);
    (void)args.GetCommandRequest();
    try {
        (void)args.ResolveChainSelection();
    } catch (const std::runtime_error&) {
    }
}

FUZZ_TARGET(settings_value, .seeds = {"{\"prune\": 550, \"listen\": true, \"plain\": [\"a\", false]}", "{\"prune\": {}}", "{\"prune\": 1.5}",
                                      "{\"value\": -9223372036854775809, \"plain\": [[1]]}"})
{
    UniValue file;
    if (!file.Parse(fuzz::AsText(buffer)) || !file.IsObject()) return;
    ArgsManager args;
    Register(args);
    auto& rw_settings{ArgsManagerTestAccess::Sources(args).rw_settings};
    for (const common::SettingValue& value : file.Values()) {
        rw_settings.clear();
        rw_settings["plain"] = value;
        // A lookup either reads the value or throws a runtime error (the JSON kind or range).
        const auto reads{[&](const auto& lookup) {
            try {
                lookup();
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        }};
        const bool as_text{reads([&] { (void)args.GetOptionalString("-plain"); })};
        const bool as_bool{reads([&] { (void)args.GetOptionalBool("-plain"); })};
        const bool as_int{reads([&] { (void)args.GetOptionalInt<int64_t>("-plain"); }) ||
                          reads([&] { (void)args.GetOptionalInt<uint64_t>("-plain"); })};
        const bool as_list{reads([&] { (void)args.GetOptionValues("-plain"); })};
        (void)reads([&] { (void)args.GetIntOption<int8_t>("-plain", 0); });
        // The settings file's check lets through exactly what some lookup reads in full.
        if (IsReadableSettingValue(value)) {
            Assert(value.IsArray() ? as_list : as_text && (value.IsNum() ? as_int : as_bool));
        } else {
            Assert(!as_list && !as_int && !as_bool);
        }
    }
}

FUZZ_TARGET(deployment_options, .seeds = {"tsegwit@0\nvtestdummy:0:999:5", "tbip34@-1", "vtestdummy:1:2:3:4", "tcsv@2147483646\nvtaproot:x:1"})
{
    ArgsManager args;
    Register(args);
    // Each line is one value: 't' for -testactivationheight, else -vbparams.
    std::vector<std::string> words;
    for (const std::string& line : SplitString(fuzz::AsText(buffer), '\n')) {
        if (line.empty()) continue;
        words.push_back((line[0] == 't' ? "-testactivationheight=" : "-vbparams=") + line.substr(1));
    }
    std::vector<const char*> argv{"quentad"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return;
    CChainParams::RegressionTestOptions options;
    try {
        ReadRegressionTestOptions(args, options);
    } catch (const std::runtime_error&) {
        return;
    }
    for (const auto& [deployment, height] : options.height_overrides) Assert(height >= 0 && height < std::numeric_limits<int32_t>::max());
    (void)CChainParams::MakeRegTest(options);
}
