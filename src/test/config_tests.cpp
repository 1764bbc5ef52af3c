#include <common/config.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/args_test_access.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using common::SettingValue;
using testing::ElementsAre;
using Pairs = std::vector<std::pair<std::string, std::string>>;

/** The stored values as JSON texts, for comparisons. */
std::vector<std::string> Texts(const std::vector<SettingValue>& values)
{
    std::vector<std::string> texts;
    for (const SettingValue& value : values) texts.push_back(value.WriteText());
    return texts;
}

// The line grammar.

/** What the line parser gives for one text. */
struct Parsed {
    bool ok;
    std::string error;
    Pairs pairs;
    std::vector<ConfigSectionRecord> sections;
};

Parsed ParseText(const std::string& text, const std::string& source, const IsSecretOption& is_secret = {})
{
    std::istringstream stream{text};
    Parsed parsed;
    parsed.ok = ParseConfigLines(stream, source, parsed.error, parsed.pairs, parsed.sections, is_secret);
    return parsed;
}

struct GrammarCase {
    std::string name;
    std::string text;
    /** Empty when the text parses. */
    std::string error;
    Pairs pairs;
};

TEST(ConfigGrammarTests, Table)
{
    const std::vector<GrammarCase> cases{
        {"comments, blank lines and lines of spaces", "# only a comment\n\n   \t \n#x=1\n", "", {}},
        {"value after the first equals sign", "a=b=c", "", {{"a", "b=c"}}},
        {"empty value", "a=", "", {{"a", ""}}},
        {"empty name", "=x", "", {{"", "x"}}},
        {"name and value trimmed, inner text kept", "  value \t=  with  inner \"q\" \\ \t", "",
         {{"value", "with  inner \"q\" \\"}}},
        {"comment after a value", "rpcuser=alice # the operator", "", {{"rpcuser", "alice"}}},
        {"comment inside a value", "addnode=a#b", "", {{"addnode", "a"}}},
        {"commented-out password", "# rpcpassword=secret#1", "", {}},
        {"CRLF endings", "a=1\r\nb=2\r\n\r\n", "", {{"a", "1"}, {"b", "2"}}},
        {"last line without a newline", "a=1\nb=2", "", {{"a", "1"}, {"b", "2"}}},
        {"heading prefixes later names", "x=0\n[test]\nrpcport=1\nmain.rpcport=2", "",
         {{"x", "0"}, {"test.rpcport", "1"}, {"test.main.rpcport", "2"}}},
        {"heading with blanks keeps them", "[ test ]\na=1", "", {{" test .a", "1"}}},
        {"empty heading", "[]\na=1", "", {{".a", "1"}}},
        {"bracketed name with a value is an option", "[a]=1", "", {{"[a]", "1"}}},
        {"indented leading dash", "a=1\n\n  -listen=1", "parse error on line 3: -listen=1, options in configuration file must be specified without leading -", {{"a", "1"}}},
        {"negation without value", "nolisten",
         "parse error on line 1: nolisten, if you intended to specify a negated option, use nolisten=1 instead", {}},
        {"negation hint with CRLF", "a=1\r\nnolisten \r\n",
         "parse error on line 2: nolisten, if you intended to specify a negated option, use nolisten=1 instead", {{"a", "1"}}},
        {"one letter, no hint", "n", "parse error on line 1: n", {}},
        {"\"no\" alone gets the hint", "no", "parse error on line 1: no, if you intended to specify a negated option, use no=1 instead", {}},
        {"heading without closing bracket", "# c\n[test", "parse error on line 2: [test", {}},
        {"lone bracket", "[", "parse error on line 1: [", {}},
        {"hash in password", "rpcpassword=ab#cd",
         "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided", {}},
        {"hash in password with blanks", "\n\nrpcpassword = ab # cd",
         "parse error on line 3, using # in rpcpassword can be ambiguous and should be avoided", {}},
        {"hash in password under a heading", "[test]\nrpcpassword=a#",
         "parse error on line 2, using # in rpcpassword can be ambiguous and should be avoided", {}},
        {"hash in a longer name holding rpcpassword", "myrpcpassword2=a#",
         "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided", {}},
        {"pairs before a bad line stay", "a=1\nb=2\nbad", "parse error on line 3: bad", {{"a", "1"}, {"b", "2"}}},
    };
    for (const GrammarCase& c : cases) {
        const Parsed parsed{ParseText(c.text, "file")};
        EXPECT_EQ(parsed.ok, c.error.empty()) << c.name;
        EXPECT_EQ(parsed.error, c.error) << c.name;
        EXPECT_EQ(parsed.pairs, c.pairs) << c.name;
    }
}

TEST(ConfigGrammarTests, BadLinesOfSecretOptionsKeepTheSecretOutOfTheError)
{
    const IsSecretOption is_secret{[](std::string_view name) { return name == "rpcpassword"; }};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"rpcpassword hunter2", "parse error on line 1"},
        {"\n[test]\nnorpcpassword hunter2", "parse error on line 3"},
        {"main.rpcpassword hunter2", "parse error on line 1"},
        {"-rpcpassword=hunter2", "parse error on line 1, options in configuration file must be specified without leading -"},
        // Other options keep the line in the error.
        {"rpcuser alice", "parse error on line 1: rpcuser alice"},
        {"-rpcuser=alice", "parse error on line 1: -rpcuser=alice, options in configuration file must be specified without leading -"},
    };
    for (const auto& [text, expected] : cases) {
        const Parsed parsed{ParseText(text, "f", is_secret)};
        EXPECT_FALSE(parsed.ok) << text;
        EXPECT_EQ(parsed.error, expected) << text;
        EXPECT_EQ(parsed.error.find("hunter2"), std::string::npos) << text;
    }
}

std::vector<std::string> RecordTexts(const std::vector<ConfigSectionRecord>& records)
{
    std::vector<std::string> texts;
    for (const auto& record : records) {
        texts.push_back(record.m_source_name + ":" + std::to_string(record.m_line_number) + " [" + record.m_section + "]");
    }
    return texts;
}

TEST(ConfigGrammarTests, SectionRecords)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"[test]\nrpcport=1", {"f:1 [test]"}},
        {"test.rpcport=1", {"f:1 [test]"}},
        {"[test]\nregtest.rpcport=1\nrpcport=2", {"f:1 [test]", "f:2 [test.regtest]"}},
        {"a.b.c=1", {"f:1 [a.b]"}},
        {"[]\nx=1\n.y=2", {"f:1 []", "f:3 [.]"}},
        {"\n\n[ test ]", {"f:3 [ test ]"}},
        // Records met before a bad line stay.
        {"[main]\nbad", {"f:1 [main]"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(RecordTexts(ParseText(text, "f").sections), expected) << text;
    }
}

// Storing options.

/** A registry with options of the kinds the configuration reader treats differently. */
class ConfigReadTest : public testing::Test
{
protected:
    ConfigReadTest()
    {
        args.AddArg("-addnode=<ip>", "", ArgsManager::ANY_VALUE, OptionsCategory::ConnectionOptions);
        args.AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-includeconf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-listen", "", ArgsManager::ANY_VALUE, OptionsCategory::ConnectionOptions);
        args.AddArg("-reindex", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-rpcport=<port>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::RpcServerOptions);
        args.AddArg("-rpcuser=<user>", "", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG, OptionsCategory::RpcServerOptions);
        args.AddArg("-signetchallenge", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::ChainSelectionOptions);
        args.AddArg("-uacomment=<cmt>", "", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, OptionsCategory::Options);
        args.AddArg("-regtest", "", ArgsManager::ANY_VALUE, OptionsCategory::ChainSelectionOptions);
    }

    /** Reads the text as one stream; the error text, or "" on success. */
    std::string Read(const std::string& text, bool tolerate_unknown = false, const std::string& source = "quenta.conf")
    {
        std::istringstream stream{text};
        std::string error;
        const bool ok{args.ReadConfigStream(stream, source, error, tolerate_unknown)};
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }

    common::SettingsStore& Sources() { return ArgsManagerTestAccess::Sources(args); }

    ArgsManager args;
};

TEST_F(ConfigReadTest, ValuesGoToTheirSections)
{
    EXPECT_EQ(Read("addnode=a\n[test]\nrpcport=1\naddnode=b\n[regtest]\nnolisten=1\n"), "");
    const auto& sections{Sources().config_sections};
    EXPECT_THAT(Texts(sections.at("").at("addnode")), ElementsAre("\"a\""));
    EXPECT_THAT(Texts(sections.at("test").at("rpcport")), ElementsAre("\"1\""));
    EXPECT_THAT(Texts(sections.at("test").at("addnode")), ElementsAre("\"b\""));
    EXPECT_THAT(Texts(sections.at("regtest").at("listen")), ElementsAre("false"));
    EXPECT_FALSE(sections.contains("main"));

    args.SetSelectedNetwork("test");
    EXPECT_EQ(args.GetIntOption<int32_t>("-rpcport", 0), 1);
    args.SetSelectedNetwork("regtest");
    EXPECT_TRUE(args.IsOptionNegated("-listen"));
}

TEST_F(ConfigReadTest, BadLineOfAMaskedOptionIsNamedByNumberOnly)
{
    EXPECT_EQ(Read("rpcuser alice"), "parse error on line 1");
    EXPECT_EQ(Read("[test]\ntest.rpcuser alice"), "parse error on line 2");
    EXPECT_EQ(Read("rpcport 8"), "parse error on line 1: rpcport 8");
}

TEST_F(ConfigReadTest, RepeatedValuesKeepFileOrderAcrossStreams)
{
    EXPECT_EQ(Read("addnode=a\naddnode=b"), "");
    EXPECT_EQ(Read("addnode=c"), "");
    EXPECT_EQ(args.GetOptionValues("-addnode"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ConfigReadTest, Refusals)
{
    const std::string conf_error{"conf cannot be set in the configuration file; use includeconf= if you want to include additional config files"};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"conf=other.conf", conf_error},
        {"noconf=1", conf_error},
        {"[test]\nconf=x", conf_error},
        {"main.conf=x", conf_error},
        {"unknown=1", "Invalid configuration value unknown"},
        {"[test]\nunknown=1", "Invalid configuration value test.unknown"},
        {"=1", "Invalid configuration value "},
        {"nosignetchallenge=1", "Negating of -signetchallenge is meaningless and therefore forbidden"},
        {"nolisten", "parse error on line 1: nolisten, if you intended to specify a negated option, use nolisten=1 instead"},
    };
    for (const auto& [text, expected] : cases) {
        for (const bool tolerate : {false, true}) {
            ArgsManagerTestAccess::Sources(args) = {};
            const std::string error{Read(text, tolerate)};
            // Unknown names are only skipped when tolerated; conf is refused either way.
            if (tolerate && expected.starts_with("Invalid configuration value")) {
                EXPECT_EQ(error, "") << text;
            } else {
                EXPECT_EQ(error, expected) << text << " tolerate=" << tolerate;
            }
        }
    }
}

TEST_F(ConfigReadTest, ConfIsRefusedEvenWhenUnregisteredAndTolerated)
{
    ArgsManager bare;
    std::istringstream stream{"conf=x"};
    std::string error;
    EXPECT_FALSE(bare.ReadConfigStream(stream, "", error, /*tolerate_unknown=*/true));
    EXPECT_THAT(error, testing::StartsWith("conf cannot be set"));
}

TEST_F(ConfigReadTest, UnknownNamesAreSkippedWithAWarningWhenTolerated)
{
    const test::LogCapture capture;
    EXPECT_EQ(Read("[test]\nfoo=1\n=2\naddnode=x", /*tolerate_unknown=*/true), "");
    EXPECT_THAT(capture.Lines(), ElementsAre("[warning] Ignoring unknown configuration value test.foo\n",
                                             "[warning] Ignoring unknown configuration value test.\n"));
    EXPECT_EQ(Sources().config_sections.at("test").size(), 1u);
}

TEST_F(ConfigReadTest, ReindexIsAcceptedWithOneWarningPerLine)
{
    const test::LogCapture capture;
    EXPECT_EQ(Read("reindex=1\n[test]\nreindex=1"), "");
    const std::string warning{
        "[warning] reindex=1 is set in the configuration file, which will significantly slow down startup. Consider "
        "removing or commenting out this option for better performance, unless there is currently a condition which "
        "makes rebuilding the indexes necessary\n"};
    EXPECT_THAT(capture.Lines(), ElementsAre(warning, warning));
    EXPECT_TRUE(args.GetBoolOption("-reindex", false));
}

TEST_F(ConfigReadTest, ValuesAreInterpretedByTheirFlags)
{
    EXPECT_EQ(Read("nolisten=0\nuacomment="), "");
    // A double negative means the option; an empty value is a value, even where one is required.
    EXPECT_THAT(Texts(Sources().config_sections.at("").at("listen")), ElementsAre("true"));
    EXPECT_THAT(Texts(Sources().config_sections.at("").at("uacomment")), ElementsAre("\"\""));
}

TEST_F(ConfigReadTest, ParseErrorStoresNothingOfTheStreamButARefusedOptionKeepsEarlierOnes)
{
    EXPECT_EQ(Read("addnode=0"), "");
    EXPECT_EQ(Read("addnode=1\naddnode=2\naddnode=3\naddnode=4\nbad"), "parse error on line 5: bad");
    EXPECT_EQ(args.GetOptionValues("-addnode"), std::vector<std::string>{"0"});

    EXPECT_EQ(Read("addnode=1\naddnode=2\naddnode=3\naddnode=4\nunknown=5"), "Invalid configuration value unknown");
    EXPECT_EQ(args.GetOptionValues("-addnode"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(ConfigReadTest, SectionRecordsCarryTheSourceAcrossStreams)
{
    EXPECT_EQ(Read("[test]\n[foo]", false, "/data/quenta.conf"), "");
    EXPECT_EQ(Read("\nbar.addnode=1\n[baz]\nbad", false, "extra.conf"), "parse error on line 4: bad");
    EXPECT_THAT(RecordTexts(ArgsManagerTestAccess::SectionRecords(args)),
                ElementsAre("/data/quenta.conf:1 [test]", "/data/quenta.conf:2 [foo]", "extra.conf:2 [bar]", "extra.conf:3 [baz]"));
    std::vector<std::string> unknown;
    for (const auto& record : args.ListUnknownSections()) unknown.push_back(record.m_section);
    EXPECT_EQ(unknown, (std::vector<std::string>{"foo", "bar", "baz"}));
}

TEST_F(ConfigReadTest, ReadConfigTextReplacesEverything)
{
    EXPECT_EQ(Read("addnode=a\n[foo]"), "");
    EXPECT_TRUE(args.ReadConfigText("[test]\naddnode=b"));
    EXPECT_EQ(args.GetOptionValues("-addnode"), std::vector<std::string>{});
    args.SetSelectedNetwork("test");
    EXPECT_EQ(args.GetOptionValues("-addnode"), std::vector<std::string>{"b"});
    EXPECT_TRUE(args.ListUnknownSections().empty());
    // Unknown names are refused, and the error text is dropped.
    EXPECT_FALSE(args.ReadConfigText("unknown=1"));
}

} // namespace
