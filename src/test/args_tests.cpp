#include <common/args.h>

#include <chainparamsbase.h>
#include <test/util/command_line.h>
#include <test/util/args_test_access.h>
#include <test/util/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using common::SettingValue;
using testing::ElementsAre;
using testing::HasSubstr;

/** A registry with a few options of each kind. */
struct TestRegistry {
    TestRegistry()
    {
        args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-req", "", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, OptionsCategory::Options);
        args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::Options);
        args.AddArg("-port=<port>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::ConnectionOptions);
        args.AddArg("-addnode=<ip>", "", ArgsManager::ANY_VALUE, OptionsCategory::ConnectionOptions);
        args.AddArg("-includeconf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-rpcpassword=<pw>", "", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG, OptionsCategory::RpcServerOptions);
        args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    }

    common::SettingsStore& Sources() { return ArgsManagerTestAccess::Sources(args); }
    /** Adds configuration lines "name=value" for the option in a section ("" is the default section). */
    void Config(const std::string& section, const std::string& name, const std::vector<SettingValue>& values)
    {
        auto& list{Sources().config_sections[section][name]};
        list.insert(list.end(), values.begin(), values.end());
    }

    ArgsManager args;
};

class ArgsTest : public testing::Test, protected TestRegistry
{
};

// Registration.

TEST_F(ArgsTest, RegistrationSplitsNameAndParameterText)
{
    EXPECT_EQ(args.FindOptionFlags("-datadir"), ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION);
    EXPECT_EQ(args.FindOptionFlags("-datadir=<dir>"), std::nullopt);
    EXPECT_EQ(args.FindOptionFlags("datadir"), std::nullopt);
    EXPECT_EQ(args.FindOptionFlags("-unknown"), std::nullopt);

    // A hidden alias of a registered name is accepted, and either may come first.
    args.AddHiddenOptions({"-foo"});
    args.AddArg("-bar", "", ArgsManager::ANY_VALUE, OptionsCategory::Hidden);
    args.AddArg("-bar", "help", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::WalletOptions);
    // The first category in ascending order gives the flags.
    EXPECT_EQ(args.FindOptionFlags("-bar"), ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP);

    args.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.FindOptionFlags("-unknown"), ArgsManager::ANY_VALUE);
    args.SetUnknownOptionFlags(std::nullopt);
    EXPECT_EQ(args.FindOptionFlags("-unknown"), std::nullopt);

    args.AddCommand("send", "Send");
    EXPECT_EQ(args.FindOptionFlags("send"), ArgsManager::COMMAND);
}

TEST_F(ArgsTest, ResetRegistryKeepsCommandWordsAndNetwork)
{
    EXPECT_EQ(test::ParseWords(args, {"-foo=1", "word"}), "");
    args.SetSelectedNetwork("main");
    Config("", "port", {"1"});
    ArgsManagerTestAccess::SectionRecords(args).push_back({"x", "quenta.conf", 1});

    args.ResetRegistry();
    EXPECT_EQ(args.FindOptionFlags("-foo"), std::nullopt);
    EXPECT_FALSE(args.IsOptionSet("-foo"));
    EXPECT_FALSE(args.IsOptionSet("-port"));
    EXPECT_TRUE(args.ListUnknownSections().empty());
    ASSERT_TRUE(args.GetCommandRequest());
    EXPECT_EQ(args.GetCommandRequest()->m_arguments, std::vector<std::string>{"word"});
    // Registrations may start over without tripping the duplicate checks.
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::Options);
    Config("", "foo", {"1"});
    EXPECT_TRUE(args.IsOptionSet("-foo")); // still main, so the default section is read
}

TEST_F(ArgsTest, ConfigFilePathIsRecordedOnce)
{
    args.RecordConfigFilePath("/data/quenta.conf");
    EXPECT_EQ(args.GetConfigFilePath(), fs::path{"/data/quenta.conf"});
}

using ArgsDeathTest = ArgsTest;

TEST_F(ArgsDeathTest, RegistrationMistakesStopTheProgram)
{
    EXPECT_DEATH(args.AddArg("-cmd", "", ArgsManager::COMMAND, OptionsCategory::Options),
                 "Assertion `\\(flags & ArgsManager::COMMAND\\) == 0' failed");
    EXPECT_DEATH(args.AddArg("-foo=<x>", "", ArgsManager::ANY_VALUE, OptionsCategory::WalletOptions),
                 "Assertion `!arg_map\\.second\\.contains\\(arg_name\\)' failed");
    EXPECT_DEATH(args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::Options),
                 "Assertion `!arg_map\\.second\\.contains\\(arg_name\\)' failed");
    args.AddHiddenOptions({"-h"});
    EXPECT_DEATH(args.AddHiddenOptions({"-h"}), "Assertion `ret\\.second' failed");

    EXPECT_DEATH(args.AddCommand("a=b", ""), "Assertion `cmd\\.find\\('='\\) == std::string::npos' failed");
    EXPECT_DEATH(args.AddCommand("-a", ""), "Assertion `cmd\\.at\\(0\\) != '-'' failed");
    args.AddCommand("send", "");
    EXPECT_DEATH(args.AddCommand("send", ""), "Assertion `ret\\.second' failed");
    EXPECT_DEATH(args.AddCommand("other", "", {"-foo"}), "Assertion `command_has_all_options_defined' failed");
    EXPECT_THROW(args.AddCommand("", ""), std::out_of_range);

    EXPECT_DEATH(args.GetConfigFilePath(), "Assertion `m_config_path' failed");
    args.RecordConfigFilePath("/data/quenta.conf");
    EXPECT_DEATH(args.RecordConfigFilePath("/data/other.conf"), "Assertion `!m_config_path' failed");
}

// Command line.

TEST_F(ArgsTest, CommandLineTable)
{
    struct Case {
        std::vector<std::string> words;
        std::string error;
        /** Option name and the compact JSON of its effective value afterwards. */
        std::vector<std::pair<std::string, std::string>> values;
    };
    const std::vector<Case> cases{
        {{"-FOO=Bar"}, "", {{"-foo", "\"Bar\""}}},
        {{"/foo=1"}, "", {{"-foo", "\"1\""}}},
        {{"--foo=1"}, "", {{"-foo", "\"1\""}}},
        {{"-foo"}, "", {{"-foo", "\"\""}}},
        {{"-foo=a=b"}, "", {{"-foo", "\"a=b\""}}},
        {{"-req="}, "", {{"-req", "\"\""}}},
        {{"-req"}, "Can not set -req with no value. Please specify value with -req=value.", {{"-req", "null"}}},
        {{"-noreq"}, "", {{"-req", "false"}}},
        {{"-nofoo"}, "", {{"-foo", "false"}}},
        {{"-nofoo=1"}, "", {{"-foo", "false"}}},
        {{"-nofoo=0"}, "", {{"-foo", "true"}}},
        {{"-nofoo=abc"}, "", {{"-foo", "true"}}},
        {{"-nofoo="}, "", {{"-foo", "false"}}},
        {{"-nodatadir"}, "Negating of -datadir is meaningless and therefore forbidden", {}},
        {{"-nodatadir=0"}, "Negating of -datadir is meaningless and therefore forbidden", {}},
        {{"-main.port=1"}, "Invalid parameter -main.port=1", {{"-port", "null"}}},
        {{"-unknown=1"}, "Invalid parameter -unknown=1", {}},
        {{"-=x"}, "Invalid parameter -=x", {}},
        {{"-foo=1", "-bogus", "-foo=2"}, "Invalid parameter -bogus", {{"-foo", "\"1\""}}},
        {{"-foo=1", "-", "-bogus", "-foo=2"}, "", {{"-foo", "\"1\""}}},
        {{"-foo=1", "word", "-bogus", "-foo=2"}, "", {{"-foo", "\"1\""}}},
        {{"-foo=1", "", "-foo=2"}, "", {{"-foo", "\"1\""}}},
        {{"-includeconf=extra.conf"}, "-includeconf cannot be used from commandline; -includeconf=\"extra.conf\"", {}},
        {{"-includeconf=a\\b\"c"}, "-includeconf cannot be used from commandline; -includeconf=\"a\\\\b\\\"c\"", {}},
        {{"-noincludeconf"}, "", {{"-includeconf", "false"}}},
        {{"-includeconf=a", "-noincludeconf"}, "", {{"-includeconf", "false"}}},
        {{"-noincludeconf", "-includeconf=a"}, "-includeconf cannot be used from commandline; -includeconf=\"a\"", {}},
        {{"-includeconf=a", "-includeconf=b", "-noincludeconf", "-includeconf=c", "-includeconf=d"},
         "-includeconf cannot be used from commandline; -includeconf=\"c\"", {}},
        {{"-addnode=a", "-addnode=b"}, "", {{"-addnode", "\"b\""}}},
    };
    const test::LogCapture quiet; // the double negatives warn
    for (const Case& c : cases) {
        TestRegistry fresh;
        EXPECT_EQ(test::ParseWords(fresh.args, c.words), c.error) << testing::PrintToString(c.words);
        for (const auto& [name, expected] : c.values) {
            EXPECT_EQ(fresh.args.QuerySetting(name).WriteText(), expected) << testing::PrintToString(c.words) << " " << name;
        }
    }
}

TEST_F(ArgsTest, RepeatedOptionsKeepEveryValueInOrder)
{
    EXPECT_EQ(test::ParseWords(args, {"-addnode=a", "-addnode=b", "-noaddnode", "-addnode=c", "-addnode=d"}), "");
    EXPECT_EQ(args.GetOptionValues("-addnode"), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(test::ParseWords(args, {"-addnode=a", "-addnode=b"}), "");
    EXPECT_EQ(args.GetOptionValues("-addnode"), (std::vector<std::string>{"a", "b"}));
    // A second parse replaces the command-line values.
    EXPECT_EQ(test::ParseWords(args, {"-foo"}), "");
    EXPECT_TRUE(args.GetOptionValues("-addnode").empty());
}

TEST_F(ArgsTest, DoubleNegativeLogsAWarningWithSecretsMasked)
{
    const test::LogCapture capture;
    EXPECT_EQ(test::ParseWords(args, {"-nofoo=0", "-nofoo=", "-nofoo=1", "-norpcpassword=hunter2"}), "");
    EXPECT_THAT(capture.Lines(), ElementsAre("[warning] Parsed potentially confusing double-negative -foo=0\n",
                                             "[warning] Parsed potentially confusing double-negative -rpcpassword=****\n"));
}

TEST_F(ArgsTest, CommandWordsWithoutRegisteredCommands)
{
    EXPECT_EQ(args.GetCommandRequest(), std::nullopt);
    EXPECT_EQ(test::ParseWords(args, {"-foo", "Run", "-X", "A=b"}), "");
    const auto request{args.GetCommandRequest()};
    ASSERT_TRUE(request);
    EXPECT_EQ(request->m_name, "");
    EXPECT_EQ(request->m_arguments, (std::vector<std::string>{"run", "-X", "A=b"}));

    // Words are appended across parses; a word starting with "=" ends the options too.
    EXPECT_EQ(test::ParseWords(args, {"=x", "y"}), "");
    EXPECT_EQ(args.GetCommandRequest()->m_arguments, (std::vector<std::string>{"run", "-X", "A=b", "", "y"}));
}

TEST_F(ArgsTest, RegisteredCommands)
{
    args.AddArg("-amount=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::CommandOptions);
    args.AddArg("-fee=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::CommandOptions);
    args.AddCommand("send", "Send", {"-amount"});
    args.AddCommand("info", "Info");

    EXPECT_EQ(test::ParseWords(args, {"-foo", "bogus", "x"}), "Invalid command 'bogus'");
    EXPECT_EQ(args.GetCommandRequest(), std::nullopt);
    EXPECT_EQ(test::ParseWords(args, {"-foo", ""}), "Invalid command ''");
    EXPECT_EQ(test::ParseWords(args, {"-foo", "Send=1", "a", "B"}), "");
    const auto request{args.GetCommandRequest()};
    ASSERT_TRUE(request);
    EXPECT_EQ(request->m_name, "send");
    EXPECT_EQ(request->m_arguments, (std::vector<std::string>{"a", "B"}));

    // Only the first word is checked: once there is a command, later parses append unchecked.
    EXPECT_EQ(test::ParseWords(args, {"anything"}), "");
    EXPECT_EQ(args.GetCommandRequest()->m_arguments, (std::vector<std::string>{"a", "B", "anything"}));

    // Command-only options must be accepted by the command.
    EXPECT_EQ(test::ParseWords(args, {"-amount=1", "-fee=2"}), "");
    std::vector<std::string> errors;
    EXPECT_FALSE(args.ValidateCommandOptions("info", &errors));
    EXPECT_THAT(errors, ElementsAre("The -amount option cannot be used with the 'info' command.",
                                    "The -fee option cannot be used with the 'info' command."));
    errors.clear();
    EXPECT_FALSE(args.ValidateCommandOptions("send", &errors));
    EXPECT_THAT(errors, ElementsAre("The -fee option cannot be used with the 'send' command."));
    EXPECT_FALSE(args.ValidateCommandOptions("send", nullptr));

    EXPECT_EQ(test::ParseWords(args, {"-amount=1", "-nofee"}), "");
    errors.clear();
    EXPECT_FALSE(args.ValidateCommandOptions("send", &errors)); // a negation is a set value
    EXPECT_EQ(test::ParseWords(args, {"-amount=1"}), "");
    EXPECT_TRUE(args.ValidateCommandOptions("send", &errors));
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(ArgsTest, ValidateCommandOptionsWithoutCommandOptions)
{
    EXPECT_EQ(test::ParseWords(args, {"-foo"}), "");
    EXPECT_TRUE(args.ValidateCommandOptions("anything", nullptr));
}

TEST(SaveErrorsTests, AppendsOrLogs)
{
    std::vector<std::string> out{"earlier"};
    SaveErrors({"a", "b"}, &out);
    EXPECT_THAT(out, ElementsAre("earlier", "a", "b"));

    const test::LogCapture capture;
    SaveErrors({"c", "100%s"}, nullptr);
    EXPECT_THAT(capture.Lines(), ElementsAre("[warning] c\n", "[warning] 100%s\n"));
}

TEST(SplitOptionKeyTests, Table)
{
    struct Case {
        std::string key;
        std::string name;
        std::string section;
        bool negated;
    };
    const std::vector<Case> cases{
        {"foo", "foo", "", false},
        {"nofoo", "foo", "", true},
        {"no", "", "", true},
        {"n", "n", "", false},
        {"nono", "no", "", true},
        {"test.port", "port", "test", false},
        {"test.noport", "port", "test", true},
        {"a.b.c", "b.c", "a", false},
        {".x", "x", "", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        const KeyInfo key{SplitOptionKey(c.key)};
        EXPECT_EQ(key.m_option_name, c.name) << c.key;
        EXPECT_EQ(key.m_section_name, c.section) << c.key;
        EXPECT_EQ(key.m_is_negated, c.negated) << c.key;
    }
}

// Getters.

TEST(SettingConversionTests, Table)
{
    SettingValue array{UniValue::VARR};
    array.Append(SettingValue{"a"});
    SettingValue number;
    ASSERT_TRUE(number.AssignNumText("1.50"));

    EXPECT_EQ(SettingValueToString(SettingValue{}), std::nullopt);
    EXPECT_EQ(SettingValueToString(SettingValue{true}), "1");
    EXPECT_EQ(SettingValueToString(SettingValue{false}), "0");
    EXPECT_EQ(SettingValueToString(number), "1.50");
    EXPECT_EQ(SettingValueToString(SettingValue{"x"}), "x");
    EXPECT_THROW(SettingValueToString(array), UniValue::type_error);
    EXPECT_THROW(SettingValueToString(SettingValue{UniValue::VOBJ}), UniValue::type_error);
    EXPECT_EQ(SettingValueToStringOr(SettingValue{}, "def"), "def");

    EXPECT_EQ(SettingValueToBool(SettingValue{}), std::nullopt);
    EXPECT_EQ(SettingValueToBool(SettingValue{true}), true);
    EXPECT_EQ(SettingValueToBool(SettingValue{false}), false);
    EXPECT_EQ(SettingValueToBool(SettingValue{"5"}), true);
    EXPECT_THROW(SettingValueToBool(SettingValue{1}), UniValue::type_error);
    EXPECT_THROW(SettingValueToBool(array), UniValue::type_error);
    EXPECT_EQ(SettingValueToBoolOr(SettingValue{}, true), true);
    EXPECT_EQ(SettingValueToBoolOr(SettingValue{"0"}, true), false);

    struct TextCase {
        std::string text;
        bool expected;
    };
    const std::vector<TextCase> texts{
        {"", true}, {"1", true}, {"5", true}, {" 7 ", true}, {"2x", true}, {"-1", true}, {"99999999999", true},
        {"0", false}, {"abc", false}, {"00", false}, {" ", false}, {"x2", false}, {"+-1", false}, {"true", false},
    };
    for (const TextCase& c : texts) EXPECT_EQ(TextAsBool(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(ArgsTest, NegatedOptionIsSetAndFalse)
{
    EXPECT_EQ(test::ParseWords(args, {"-nofoo"}), "");
    EXPECT_TRUE(args.IsOptionSet("-foo"));
    EXPECT_TRUE(args.IsOptionNegated("-foo"));
    EXPECT_FALSE(args.GetBoolOption("-foo", true));
    EXPECT_EQ(args.GetOptionalString("-foo"), "0");
    EXPECT_EQ(args.GetIntOption("-foo", 7), 0);
    EXPECT_EQ(args.GetOptionValues("-foo"), std::vector<std::string>{});

    EXPECT_FALSE(args.IsOptionSet("-req"));
    EXPECT_FALSE(args.IsOptionNegated("-req"));
    EXPECT_EQ(args.GetStringOption("-req", "def"), "def");
    EXPECT_EQ(args.GetIntOption("-req", int64_t{-7}), -7);
    EXPECT_EQ(args.GetOptionalInt<uint16_t>("-req"), std::nullopt);
    EXPECT_EQ(args.GetOptionalBool("-req"), std::nullopt);
}

TEST_F(ArgsTest, TextValuesConvertLeniently)
{
    struct Case {
        std::string value;
        std::optional<bool> as_bool;
        int32_t as_int32;
        int64_t as_int64;
        uint8_t as_uint8;
        int8_t as_int8;
        uint64_t as_uint64;
    };
    const std::vector<Case> cases{
        {"", true, 0, 0, 0, 0, 0},
        {"abc", false, 0, 0, 0, 0, 0},
        {"12abc", true, 12, 12, 12, 12, 12},
        {"99999999999", true, std::numeric_limits<int32_t>::max(), 99999999999, 255, 127, 99999999999},
        {"-99999999999", true, std::numeric_limits<int32_t>::min(), -99999999999, 0, -128, 0},
        {"300", true, 300, 300, 255, 127, 300},
        {"-5", true, -5, -5, 0, -5, 0},
        {" +42 ", true, 42, 42, 42, 42, 42},
        {"18446744073709551616", true, std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max(), 255, 127,
         std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::ParseWords(args, {"-foo=" + c.value}), "");
        EXPECT_EQ(args.GetOptionalString("-foo"), c.value);
        EXPECT_EQ(args.GetOptionalBool("-foo"), c.as_bool) << c.value;
        EXPECT_EQ(args.GetOptionalInt<int32_t>("-foo"), c.as_int32) << c.value;
        EXPECT_EQ(args.GetOptionalInt<int64_t>("-foo"), c.as_int64) << c.value;
        EXPECT_EQ(args.GetOptionalInt<uint8_t>("-foo"), c.as_uint8) << c.value;
        EXPECT_EQ(args.GetIntOption("-foo", int8_t{1}), c.as_int8) << c.value;
        EXPECT_EQ(args.GetIntOption("-foo", uint64_t{1}), c.as_uint64) << c.value;
    }
}

TEST_F(ArgsTest, SettingsFileValuesKeepTheirJsonKind)
{
    auto& rw{Sources().rw_settings};
    rw["foo"] = SettingValue{300};
    EXPECT_EQ(args.GetOptionalString("-foo"), "300");
    EXPECT_THROW(args.GetOptionalBool("-foo"), UniValue::type_error);
    EXPECT_EQ(args.GetOptionalInt<int16_t>("-foo"), 300);
    EXPECT_EQ(args.GetOptionalInt<uint16_t>("-foo"), 300);
    try {
        (void)args.GetOptionalInt<int8_t>("-foo");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON integer out of range");
    }
    EXPECT_THROW((void)args.GetIntOption("-foo", uint8_t{0}), std::runtime_error);

    rw["foo"] = SettingValue{-1};
    EXPECT_THROW((void)args.GetOptionalInt<uint64_t>("-foo"), std::runtime_error);
    EXPECT_EQ(args.GetOptionalInt<int64_t>("-foo"), -1);
    EXPECT_THROW(args.GetOptionValues("-foo"), UniValue::type_error);

    rw["foo"] = SettingValue{true};
    EXPECT_EQ(args.GetOptionalInt<uint8_t>("-foo"), 1);
    EXPECT_EQ(args.GetOptionValues("-foo"), std::vector<std::string>{"1"});

    SettingValue array{UniValue::VARR};
    array.Append(SettingValue{"a"});
    array.Append(SettingValue{false});
    rw["addnode"] = array;
    EXPECT_EQ(args.GetOptionValues("-addnode"), (std::vector<std::string>{"a", "0"}));
    EXPECT_THROW(args.GetOptionalString("-addnode"), UniValue::type_error);
}

TEST_F(ArgsTest, SoftAndForcedValues)
{
    EXPECT_TRUE(args.SoftSetBoolOption("-foo", false));
    EXPECT_EQ(args.QuerySetting("-foo").WriteText(), "\"0\""); // the text, not a JSON bool
    EXPECT_FALSE(args.GetBoolOption("-foo", true));
    EXPECT_FALSE(args.SoftSetOption("-foo", "1"));
    EXPECT_EQ(args.GetOptionalString("-foo"), "0");
    args.ForceSetOption("-foo", "2");
    EXPECT_EQ(args.GetOptionalString("-foo"), "2");

    // A forced value outranks the command line; a negation blocks a soft set.
    EXPECT_EQ(test::ParseWords(args, {"-foo=cl", "-noaddnode"}), "");
    EXPECT_EQ(args.GetOptionalString("-foo"), "2");
    EXPECT_FALSE(args.SoftSetOption("-addnode", "x"));
    EXPECT_TRUE(args.SoftSetBoolOption("-req", true));
    EXPECT_EQ(args.GetOptionalString("-req"), "1");

    // Persistent values ignore what the program forced and the command line said.
    EXPECT_TRUE(args.GetPersistentValue("foo").IsNull());
    Sources().rw_settings["foo"] = SettingValue{"rw"};
    EXPECT_EQ(args.GetPersistentValue("foo").GetText(), "rw");
    Config("", "addnode", {"conf"});
    EXPECT_EQ(args.GetPersistentValue("addnode").GetText(), "conf");
}

TEST_F(ArgsTest, HelpRequested)
{
    args.RegisterHelpOptions();
    args.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    EXPECT_EQ(args.FindOptionFlags("-h"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(test::ParseWords(args, {"-foo"}), "");
    EXPECT_FALSE(args.IsHelpRequested());
    for (const std::string word : {"-?", "-h", "-help", "-help-debug", "-nohelp", "--help=0", "/?"}) {
        EXPECT_EQ(test::ParseWords(args, {word}), "");
        EXPECT_TRUE(args.IsHelpRequested()) << word;
    }
}

TEST_F(ArgsTest, PerNetworkOptionsIgnoreTheDefaultSectionOffMain)
{
    Config("", "port", {"1"});
    Config("", "foo", {"2"});
    for (const std::string network : {"", "test", "regtest"}) {
        args.SetSelectedNetwork(network);
        EXPECT_FALSE(args.IsOptionSet("-port")) << network;
        EXPECT_FALSE(args.UsesDefaultSection("-port"));
        EXPECT_TRUE(args.UsesDefaultSection("-foo"));
        EXPECT_EQ(args.GetOptionalString("-foo"), "2");
    }
    args.SetSelectedNetwork("main");
    EXPECT_TRUE(args.UsesDefaultSection("-port"));
    EXPECT_EQ(args.GetOptionalString("-port"), "1");

    // The network's own section is read; the default-section list values are skipped too.
    args.SetSelectedNetwork("test");
    Config("test", "port", {"3"});
    EXPECT_EQ(args.GetOptionalString("-port"), "3");
    EXPECT_EQ(args.GetOptionValues("-port"), std::vector<std::string>{"3"});

    // A negation in the default section reaches every network.
    Sources().config_sections.clear();
    Config("", "port", {"1", SettingValue{false}});
    for (const std::string network : {"", "test", "main"}) {
        args.SetSelectedNetwork(network);
        EXPECT_TRUE(args.IsOptionNegated("-port")) << network;
    }
}

// Network selection.

TEST_F(ArgsTest, ChainSelectionTable)
{
    struct Case {
        std::vector<std::string> words;
        /** Default-section and [test]-section lines of the configuration file. */
        std::vector<std::pair<std::string, std::string>> default_lines;
        std::vector<std::pair<std::string, std::string>> test_lines;
        /** The chain name, or the error text. */
        std::string expected;
        bool known{true};
    };
    const std::string combination{"Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."};
    const std::vector<Case> cases{
        {{}, {}, {}, "main"},
        {{"-testnet"}, {}, {}, "test"},
        {{"-testnet4"}, {}, {}, "testnet4"},
        {{"-signet"}, {}, {}, "signet"},
        {{"-regtest"}, {}, {}, "regtest"},
        {{"-chain=regtest"}, {}, {}, "regtest"},
        {{"-chain=main"}, {}, {}, "main"},
        {{"-regtest", "-testnet"}, {}, {}, combination},
        {{"-regtest=0", "-testnet"}, {}, {}, "test"},
        {{"-chain=main", "-signet"}, {}, {}, combination},
        {{"-chain=regtest", "-regtest"}, {}, {}, combination},
        {{"-regtest", "-noregtest"}, {}, {}, "main"},
        {{"-signet=abc"}, {}, {}, "main"},
        {{"-chain=REGTEST"}, {}, {}, "REGTEST", false},
        {{"-nochain"}, {}, {}, "0", false},
        {{}, {}, {{"testnet", "1"}}, "main"},
        {{}, {{"testnet", "1"}}, {}, "test"},
        {{"-notestnet"}, {{"testnet", "1"}}, {}, "test"},
        {{"-testnet=0"}, {{"testnet", "1"}}, {}, "main"},
        {{}, {{"testnet", "1"}, {"testnet", "0"}}, {}, "main"},
        {{"-regtest"}, {{"signet", "1"}}, {}, combination},
        {{}, {{"chain", "signet"}}, {}, "signet"},
    };
    for (const Case& c : cases) {
        TestRegistry fresh;
        RegisterChainSelectionOptions(fresh.args);
        EXPECT_EQ(test::ParseWords(fresh.args, c.words), "");
        for (const auto& [name, value] : c.default_lines) fresh.Config("", name, {value});
        for (const auto& [name, value] : c.test_lines) fresh.Config("test", name, {value});
        const std::string what{testing::PrintToString(c.words)};
        if (c.expected == combination) {
            EXPECT_THAT([&] { fresh.args.GetChainName(); }, testing::ThrowsMessage<std::runtime_error>(combination)) << what;
            EXPECT_THROW(fresh.args.GetSelectedChainType(), std::runtime_error) << what;
            continue;
        }
        EXPECT_EQ(fresh.args.GetChainName(), c.expected) << what;
        if (c.known) {
            EXPECT_EQ(ChainTypeName(fresh.args.GetSelectedChainType()), c.expected) << what;
            EXPECT_EQ(std::get<ChainType>(fresh.args.ResolveChainSelection()), fresh.args.GetSelectedChainType());
        } else {
            EXPECT_THAT([&] { fresh.args.GetSelectedChainType(); },
                        testing::ThrowsMessage<std::runtime_error>("Unknown chain " + c.expected + "."))
                << what;
            EXPECT_EQ(std::get<std::string>(fresh.args.ResolveChainSelection()), c.expected);
        }
    }
}

TEST_F(ArgsTest, ChainSwitchOfAnotherJsonKindIsATypeError)
{
    RegisterChainSelectionOptions(args);
    Sources().rw_settings["regtest"] = SettingValue{1};
    EXPECT_THROW(args.GetChainName(), UniValue::type_error);
    Sources().rw_settings["regtest"] = SettingValue{true};
    EXPECT_EQ(args.GetChainName(), "regtest");
}

TEST_F(ArgsTest, HasTestOptionComparesExactly)
{
    EXPECT_FALSE(args.HasTestOption("addrman"));
    EXPECT_EQ(test::ParseWords(args, {"-test=addrman", "-test=bip94"}), "");
    EXPECT_TRUE(args.HasTestOption("bip94"));
    EXPECT_TRUE(args.HasTestOption("addrman"));
    EXPECT_FALSE(args.HasTestOption("Addrman"));
    EXPECT_FALSE(args.HasTestOption("addrman "));
    EXPECT_FALSE(args.HasTestOption(""));

    ASSERT_EQ(g_test_option_descriptions.size(), 3u);
    EXPECT_TRUE(g_test_option_descriptions[0].starts_with("addrman ("));
    EXPECT_TRUE(g_test_option_descriptions[1].starts_with("reindex_after_failure_noninteractive_yes ("));
    EXPECT_EQ(g_test_option_descriptions[2], "bip94 (enforce BIP94 consensus rules)");
}

TEST_F(ArgsTest, UnknownSectionsKeepTheirOrder)
{
    auto& records{ArgsManagerTestAccess::SectionRecords(args)};
    records = {{"main", "quenta.conf", 1}, {"test", "quenta.conf", 4}, {"testnet", "quenta.conf", 7},
               {"regtest", "extra.conf", 2}, {"Main", "extra.conf", 5}, {"signet", "extra.conf", 9},
               {"testnet4", "extra.conf", 11}, {"", "extra.conf", 12}};
    const auto unknown{args.ListUnknownSections()};
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_EQ(unknown[0].m_section, "testnet");
    EXPECT_EQ(unknown[0].m_source_name, "quenta.conf");
    EXPECT_EQ(unknown[0].m_line_number, 7);
    EXPECT_EQ(unknown[1].m_section, "Main");
    EXPECT_EQ(unknown[1].m_line_number, 5);
    EXPECT_EQ(unknown[2].m_section, "");
}

TEST_F(ArgsTest, DefaultSectionOnlyOptions)
{
    args.AddArg("-bind=<addr>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::ConnectionOptions);
    args.AddArg("-rpcport=<port>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::RpcServerOptions);
    Config("", "port", {"1"});
    Config("", "bind", {"1"});
    Config("test", "bind", {"2"});
    Config("", "rpcport", {SettingValue{false}});
    Config("", "foo", {"1"}); // not per-network

    args.SetSelectedNetwork("test");
    EXPECT_EQ(args.ListDefaultSectionOnlyOptions(), std::set<std::string>{"-port"});
    args.SetSelectedNetwork("regtest");
    EXPECT_EQ(args.ListDefaultSectionOnlyOptions(), (std::set<std::string>{"-bind", "-port"}));
    EXPECT_EQ(test::ParseWords(args, {"-port=5"}), "");
    EXPECT_EQ(args.ListDefaultSectionOnlyOptions(), std::set<std::string>{"-bind"});
    for (const std::string network : {"main", ""}) {
        args.SetSelectedNetwork(network);
        EXPECT_TRUE(args.ListDefaultSectionOnlyOptions().empty()) << network;
    }
}

// Help text.

/** A registry covering every listing rule of the help text. */
class HelpTextTest : public testing::Test
{
protected:
    HelpTextTest()
    {
        args.RegisterHelpOptions();
        args.AddArg("-datadir=<dir>", "Specify data directory", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-conf=<file>", "Specify path to read-only configuration file. Relative paths will be prefixed by datadir location.",
                    ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-walletrbf", "Send transactions with full-RBF opt-in enabled", ArgsManager::ANY_VALUE,
                    OptionsCategory::WalletDebuggingTestingOptions);
        args.AddArg("-dblogsize=<n>", "Wallet log size", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP,
                    OptionsCategory::WalletDebuggingTestingOptions);
        args.AddArg("-help-debug", "Print help including debugging options", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP,
                    OptionsCategory::DebuggingTestingOptions);
        args.AddArg("-amount=<n>", "Amount to send; a long help text under a command is wrapped at sixty-seven columns",
                    ArgsManager::ANY_VALUE, OptionsCategory::CommandOptions);
        args.AddArg("-secret", "Debug-only command option", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP,
                    OptionsCategory::CommandOptions);
        args.AddArg("-unused", "Accepted by no command", ArgsManager::ANY_VALUE, OptionsCategory::CommandOptions);
        args.AddCommand("send", "Send coins", {"-amount", "-secret"});
        args.AddCommand("info", "Show info");
        args.AddArg("-getinfo", "Get general information", ArgsManager::ANY_VALUE, OptionsCategory::CliCommands);
        args.AddHiddenOptions({"-hiddenopt"});
    }

    ArgsManager args;
};

TEST_F(HelpTextTest, WithoutHelpDebug)
{
    const std::string golden{
        "Options:\n"
        "\n"
        "  -conf=<file>\n"
        "       Specify path to read-only configuration file. Relative paths will be\n"
        "       prefixed by datadir location.\n"
        "\n"
        "  -datadir=<dir>\n"
        "       Specify data directory\n"
        "\n"
        "  -help\n"
        "       Print this help message and exit (also -h or -?)\n"
        "\n"
        "  -walletrbf\n"
        "       Send transactions with full-RBF opt-in enabled\n"
        "\n"
        "Debugging/Testing options:\n"
        "\n"
        "Commands:\n"
        "\n"
        "  info\n"
        "       Show info\n"
        "\n"
        "  send\n"
        "       Send coins\n"
        "\n"
        "       -amount=<n>\n"
        "            Amount to send; a long help text under a command is wrapped at\n"
        "            sixty-seven columns\n"
        "\n"
        "CLI Commands:\n"
        "\n"
        "  -getinfo\n"
        "       Get general information\n"
        "\n"};
    EXPECT_EQ(args.BuildHelpText(), golden);

    // -help-debug=0 keeps the debug entries hidden.
    std::string error;
    const char* argv[]{"quentad", "-help-debug=0"};
    ASSERT_TRUE(args.ParseCommandLine(2, argv, error));
    EXPECT_EQ(args.BuildHelpText(), golden);
}

TEST_F(HelpTextTest, WithHelpDebug)
{
    std::string error;
    const char* argv[]{"quentad", "-help-debug"};
    ASSERT_TRUE(args.ParseCommandLine(2, argv, error));
    const std::string golden{
        "Options:\n"
        "\n"
        "  -conf=<file>\n"
        "       Specify path to read-only configuration file. Relative paths will be\n"
        "       prefixed by datadir location.\n"
        "\n"
        "  -datadir=<dir>\n"
        "       Specify data directory\n"
        "\n"
        "  -help\n"
        "       Print this help message and exit (also -h or -?)\n"
        "\n"
        "Wallet debugging/testing options:\n"
        "\n"
        "  -dblogsize=<n>\n"
        "       Wallet log size\n"
        "\n"
        "  -walletrbf\n"
        "       Send transactions with full-RBF opt-in enabled\n"
        "\n"
        "Debugging/Testing options:\n"
        "\n"
        "  -help-debug\n"
        "       Print help including debugging options\n"
        "\n"
        "Commands:\n"
        "\n"
        "  info\n"
        "       Show info\n"
        "\n"
        "  send\n"
        "       Send coins\n"
        "\n"
        "       -amount=<n>\n"
        "            Amount to send; a long help text under a command is wrapped at\n"
        "            sixty-seven columns\n"
        "\n"
        "       -secret\n"
        "            Debug-only command option\n"
        "\n"
        "CLI Commands:\n"
        "\n"
        "  -getinfo\n"
        "       Get general information\n"
        "\n"};
    EXPECT_EQ(args.BuildHelpText(), golden);
}

TEST(HelpFormatTests, EntryLayout)
{
    EXPECT_EQ(FormatHelpGroup("Options:"), "Options:\n\n");
    EXPECT_EQ(FormatHelpOption("-a", "=<n>", "Help", false), "  -a=<n>\n       Help\n\n");
    EXPECT_EQ(FormatHelpOption("-a", "", "Help", true), "       -a\n            Help\n\n");
    // A line of exactly the wrap width stays whole; one more character wraps.
    const std::string line72(72, 'x');
    EXPECT_EQ(FormatHelpOption("-a", "", line72, false), "  -a\n       " + line72 + "\n\n");
    const std::string words{std::string(70, 'x') + " yy"};
    EXPECT_EQ(FormatHelpOption("-a", "", words, false), "  -a\n       " + std::string(70, 'x') + "\n       yy\n\n");
    EXPECT_EQ(FormatHelpOption("-a", "", std::string(64, 'x') + " yy", true),
              "       -a\n            " + std::string(64, 'x') + " yy\n\n");
    EXPECT_EQ(FormatHelpOption("-a", "", std::string(65, 'x') + " yy", true),
              "       -a\n            " + std::string(65, 'x') + "\n            yy\n\n");
}

TEST(HelpFormatTests, ChainSelectionOptionsInTheDebugListing)
{
    ArgsManager args;
    RegisterChainSelectionOptions(args);
    std::string error;
    const char* argv[]{"quentad", "-testactivationheight=segwit@5"};
    ASSERT_TRUE(args.ParseCommandLine(2, argv, error)) << error;
    EXPECT_EQ(args.GetOptionValues("-testactivationheight"), std::vector<std::string>{"segwit@5"});
    EXPECT_THAT(args.BuildHelpText(), testing::Not(HasSubstr("-testactivationheight")));

    args.AddArg("-help-debug", "Show debug help", ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
    const char* debug_argv[]{"quentad", "-help-debug"};
    ASSERT_TRUE(args.ParseCommandLine(2, debug_argv, error)) << error;
    const std::string help{args.BuildHelpText()};
    EXPECT_THAT(help, HasSubstr("Debugging/Testing options:\n\n"
                                "  -help-debug\n"
                                "       Show debug help\n\n"
                                "  -testactivationheight=name@height.\n"
                                "       Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv).\n"
                                "       (test-only)\n\n"
                                "Chain selection options:\n\n"
                                "  -chain=<chain>\n"));
}

// Option log.

TEST_F(ArgsTest, LogArgsWritesEachSourceWithSecretsMasked)
{
    Config("", "foo", {"a", SettingValue{false}});
    Config("", "rpcpassword", {"s3cret"});
    Config("", "unregistered", {"z"});
    Config("test", "port", {"1"});
    Config("main", "rpcpassword", {SettingValue{false}});
    auto& rw{Sources().rw_settings};
    rw["foo"] = SettingValue{5};
    rw["main.rpcpassword"] = SettingValue{"abc"};
    rw["norpcpassword"] = SettingValue{"def"};
    rw["unregistered"] = SettingValue{"v"};
    EXPECT_EQ(test::ParseWords(args, {"-foo=x\\y", "-norpcpassword", "-rpcpassword=pw", "-addnode=n"}), "");
    args.ForceSetOption("-foo", "forced");

    {
        const test::LogCapture capture;
        args.LogArgs();
        EXPECT_THAT(capture.Lines(), ElementsAre("Config file arg: foo=\"a\"\n",
                                                 "Config file arg: foo=false\n",
                                                 "Config file arg: rpcpassword=****\n",
                                                 "Config file arg: [main] rpcpassword=****\n",
                                                 "Config file arg: [test] port=\"1\"\n",
                                                 "Setting file arg: foo = 5\n",
                                                 "Setting file arg: main.rpcpassword = ****\n",
                                                 "Setting file arg: norpcpassword = ****\n",
                                                 "Setting file arg: unregistered = \"v\"\n",
                                                 "Command-line arg: addnode=\"n\"\n",
                                                 "Command-line arg: foo=\"x\\\\y\"\n",
                                                 "Command-line arg: rpcpassword=****\n",
                                                 "Command-line arg: rpcpassword=****\n"));
    }

    // Names no registration knows are logged once unknown options are accepted.
    args.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
    const test::LogCapture capture;
    args.LogArgs();
    EXPECT_THAT(capture.Lines(), testing::Contains("Config file arg: unregistered=\"z\"\n"));
}

TEST(EnsureSingleCliCommandTests, AtMostOneCommandOption)
{
    ArgsManager args;
    EXPECT_NO_THROW(args.EnsureSingleCliCommand());
    for (const std::string name : {"-getinfo", "-netinfo", "-addrinfo"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::CliCommands);
    }
    const auto parse{[&](std::vector<const char*> argv) {
        argv.insert(argv.begin(), "quenta-cli");
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }};
    parse({"-netinfo"});
    EXPECT_NO_THROW(args.EnsureSingleCliCommand());
    parse({"-netinfo", "-getinfo"});
    EXPECT_THAT([&] { args.EnsureSingleCliCommand(); },
                testing::ThrowsMessage<std::runtime_error>("Only one of -getinfo, -netinfo may be specified."));
    parse({"-nogetinfo", "-netinfo", "-addrinfo=1"});
    EXPECT_THAT([&] { args.EnsureSingleCliCommand(); },
                testing::ThrowsMessage<std::runtime_error>("Only one of -addrinfo, -getinfo, -netinfo may be specified."));
}

} // namespace
