#include <common/settings.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using common::SettingsSpan;
using common::SettingsStore;
using common::SettingSource;
using common::SettingValue;

namespace {

const SettingValue NEG{false};

/** The values of one option "x" in each source; an empty list means the source holds nothing for it. */
struct Sources {
    std::optional<SettingValue> forced{};
    std::vector<SettingValue> command_line{};
    std::optional<SettingValue> rw{};
    /** Values in the section of the network "test". */
    std::vector<SettingValue> network{};
    std::vector<SettingValue> default_section{};
};

SettingsStore MakeStore(const Sources& src)
{
    SettingsStore store;
    if (src.forced) store.forced["x"] = *src.forced;
    if (!src.command_line.empty()) store.command_line["x"] = src.command_line;
    if (src.rw) store.rw_settings["x"] = *src.rw;
    if (!src.network.empty()) store.config_sections["test"]["x"] = src.network;
    if (!src.default_section.empty()) store.config_sections[""]["x"] = src.default_section;
    // Neighbours that must never leak into the result.
    store.command_line["xx"] = {SettingValue{"other"}};
    store.config_sections["main"]["x"] = {SettingValue{"main-only"}};
    return store;
}

SettingValue Array(std::vector<SettingValue> values)
{
    SettingValue array{UniValue::VARR};
    for (auto& value : values) array.Append(std::move(value));
    return array;
}

std::vector<std::string> Texts(const std::vector<SettingValue>& values)
{
    std::vector<std::string> texts;
    for (const auto& value : values) texts.push_back(value.WriteText());
    return texts;
}

TEST(SettingsSpanTests, ViewsOnlyTheValuesAfterTheLastNegation)
{
    const std::vector<SettingValue> values{SettingValue{"a"}, NEG, SettingValue{"b"}, NEG, SettingValue{"c"}, SettingValue{true}};
    const SettingsSpan span{values};
    EXPECT_EQ(span.negated_count(), 4u);
    EXPECT_FALSE(span.last_negated());
    EXPECT_FALSE(span.inactive());
    EXPECT_EQ(span.active_begin(), &values[4]);
    EXPECT_EQ(span.active_end(), values.data() + values.size());
    std::vector<SettingValue> seen(span.begin(), span.end());
    EXPECT_EQ(Texts(seen), (std::vector<std::string>{"\"c\"", "true"}));

    const std::vector<SettingValue> negated{SettingValue{"a"}, NEG};
    const SettingsSpan negated_span{negated};
    EXPECT_EQ(negated_span.negated_count(), 2u);
    EXPECT_TRUE(negated_span.last_negated());
    EXPECT_TRUE(negated_span.inactive());
    EXPECT_EQ(negated_span.begin(), negated_span.end());

    const SettingsSpan empty;
    EXPECT_TRUE(empty.inactive());
    EXPECT_FALSE(empty.last_negated());
    EXPECT_EQ(empty.negated_count(), 0u);

    // A single value, a null one included, is a span of length 1.
    const SettingValue null_value;
    const SettingsSpan single{null_value};
    EXPECT_EQ(single.size, 1u);
    EXPECT_FALSE(single.inactive());
}

TEST(SettingsTests, WalkVisitsSourcesInOrderAndSkipsEmptyOnes)
{
    SettingsStore store{MakeStore({.forced = SettingValue{"f"}, .command_line = {SettingValue{"c"}}, .rw = SettingValue{"r"},
                                   .network = {SettingValue{"n"}}, .default_section = {SettingValue{"d"}}})};
    std::vector<std::pair<SettingSource, std::string>> visits;
    const auto record{[&](SettingsSpan span, SettingSource source) { visits.emplace_back(source, span.data[0].GetText()); }};

    common::WalkSettingSources(store, "test", "x", record);
    EXPECT_EQ(visits, (std::vector<std::pair<SettingSource, std::string>>{
                          {SettingSource::Forced, "f"},
                          {SettingSource::CommandLine, "c"},
                          {SettingSource::ReadWriteFile, "r"},
                          {SettingSource::ConfigNetworkSection, "n"},
                          {SettingSource::ConfigDefaultSection, "d"},
                      }));

    // Without a section the network section is never visited; absent sources are skipped.
    visits.clear();
    store.forced.clear();
    store.rw_settings.clear();
    common::WalkSettingSources(store, "", "x", record);
    EXPECT_EQ(visits, (std::vector<std::pair<SettingSource, std::string>>{
                          {SettingSource::CommandLine, "c"},
                          {SettingSource::ConfigDefaultSection, "d"},
                      }));
}

TEST(SettingsTests, ResolveSetting)
{
    struct Case {
        const char* what;
        Sources sources;
        std::string expected; // compact JSON of the result
        std::string section{"test"};
        bool skip_default_section{false};
        bool persistent_only{false};
        bool chain_type_only{false};
    };
    const std::vector<Case> cases{
        {"nothing set", {}, "null"},
        {"command line wins, last occurrence", {.command_line = {"1", "2"}, .default_section = {"3"}}, "\"2\""},
        {"first value wins in a configuration section", {.default_section = {"1", "2"}}, "\"1\""},
        {"first value after the last negation", {.default_section = {"1", NEG, "2", "3"}}, "\"2\""},
        {"command-line negation", {.command_line = {NEG}, .default_section = {"3"}}, "false"},
        {"negation then value", {.command_line = {NEG, "4"}}, "\"4\""},
        {"value then negation", {.command_line = {"4", NEG}}, "false"},
        {"settings file before configuration", {.rw = SettingValue{5}, .default_section = {"3"}}, "5"},
        {"network section before default section", {.network = {"6"}, .default_section = {"3"}}, "\"6\""},
        {"forced value wins", {.forced = SettingValue{"f"}, .command_line = {"1"}, .rw = SettingValue{2}, .default_section = {"3"}}, "\"f\""},
        {"forced null hides the rest", {.forced = SettingValue{}, .command_line = {"1"}}, "null"},
        {"settings-file null hides the files", {.rw = SettingValue{}, .default_section = {"3"}}, "null"},
        {"settings-file array is one value", {.rw = Array({"a", "b"})}, "[\"a\",\"b\"]"},
        {"persistent only passes over forced and command line",
         {.forced = SettingValue{"f"}, .command_line = {"1"}, .rw = SettingValue{2}}, "2", "test", false, true},
        {"persistent only with only forced", {.forced = SettingValue{"f"}}, "null", "test", false, true},
        {"skip default section", {.default_section = {"3"}}, "null", "test", true},
        {"skip default section keeps its negation", {.default_section = {NEG}}, "false", "test", true},
        {"skip default section keeps a trailing negation", {.default_section = {"1", NEG}}, "false", "test", true},
        {"skip default section still reads the network section", {.network = {"6"}, .default_section = {"3"}}, "\"6\"", "test", true},
        {"empty section never reads a network section", {.network = {"6"}}, "null", ""},
        {"chain type only: last value wins", {.default_section = {"1", "0"}}, "\"0\"", "", false, false, true},
        {"chain type only: negated source passed over", {.command_line = {NEG}, .default_section = {"1"}}, "\"1\"", "", false, false, true},
        {"chain type only: last value in a network section", {.network = {"1", "2"}}, "\"2\"", "test", false, false, true},
        {"chain type only: all negated", {.command_line = {"1", NEG}, .default_section = {NEG}}, "null", "", false, false, true},
    };
    for (const Case& c : cases) {
        const SettingsStore store{MakeStore(c.sources)};
        const SettingValue result{common::ResolveSetting(store, c.section, "x", c.skip_default_section, c.persistent_only, c.chain_type_only)};
        EXPECT_EQ(result.WriteText(), c.expected) << c.what;
    }
}

TEST(SettingsTests, ResolveSettingList)
{
    struct Case {
        const char* what;
        Sources sources;
        std::vector<std::string> expected; // compact JSON of each value
        bool skip_default_section{false};
        std::string section{"test"};
    };
    const std::vector<Case> cases{
        {"nothing set", {}, {}},
        {"lists accumulate over sources", {.command_line = {"1", "2"}, .default_section = {"3"}}, {"\"1\"", "\"2\"", "\"3\""}},
        {"command-line negation suppresses the files", {.command_line = {NEG}, .default_section = {"3"}}, {}},
        {"negation then value keeps the files", {.command_line = {NEG, "5"}, .default_section = {"3"}}, {"\"5\"", "\"3\""}},
        {"values before a negation are dropped", {.command_line = {"1", NEG, "5"}, .default_section = {"3"}}, {"\"5\"", "\"3\""}},
        {"settings file is not revived", {.command_line = {NEG}, .rw = SettingValue{"y"}}, {}},
        {"settings-file negation suppresses the files", {.rw = NEG, .default_section = {"3"}}, {}},
        {"negation after a value keeps the files", {.command_line = {"1"}, .rw = NEG, .default_section = {"3"}}, {"\"1\"", "\"3\""}},
        {"network then default section", {.network = {"1"}, .default_section = {"2"}}, {"\"1\"", "\"2\""}},
        {"negation inside the default section", {.default_section = {"1", NEG, "2"}}, {"\"2\""}},
        {"forced value ends command line and settings file", {.forced = SettingValue{"7"}, .command_line = {"1"}, .rw = SettingValue{"2"}, .default_section = {"3"}}, {"\"7\"", "\"3\""}},
        {"forced null is a value", {.forced = SettingValue{}}, {"null"}},
        {"settings-file array contributes its elements", {.rw = Array({"a", "b"})}, {"\"a\"", "\"b\""}},
        {"negation also suppresses the network section", {.command_line = {NEG}, .network = {"1"}}, {}},
        {"skip default section ignores it whole", {.command_line = {"1"}, .default_section = {"3"}}, {"\"1\""}, true},
        {"skip default section ignores its negation", {.command_line = {"1"}, .default_section = {NEG}}, {"\"1\""}, true},
        {"empty section reads only the default section", {.network = {"1"}, .default_section = {"2"}}, {"\"2\""}, false, ""},
    };
    for (const Case& c : cases) {
        const SettingsStore store{MakeStore(c.sources)};
        EXPECT_EQ(Texts(common::ResolveSettingList(store, c.section, "x", c.skip_default_section)), c.expected) << c.what;
    }
}

TEST(SettingsTests, IsDefaultSectionOnly)
{
    struct Case {
        const char* what;
        Sources sources;
        bool expected;
        std::string section{"test"};
    };
    const std::vector<Case> cases{
        {"nothing set", {}, false},
        {"only the default section", {.default_section = {"1"}}, true},
        {"also on the command line", {.command_line = {"2"}, .default_section = {"1"}}, false},
        {"a command-line negation is not a value", {.command_line = {NEG}, .default_section = {"1"}}, true},
        {"negated in the default section", {.default_section = {NEG}}, false},
        {"also in the network section", {.network = {"1"}, .default_section = {"1"}}, false},
        {"also forced", {.forced = SettingValue{"1"}, .default_section = {"1"}}, false},
        {"also in the settings file", {.rw = SettingValue{1}, .default_section = {"1"}}, false},
        {"network section not consulted without a section", {.network = {"1"}, .default_section = {"1"}}, true, ""},
    };
    for (const Case& c : cases) {
        const SettingsStore store{MakeStore(c.sources)};
        EXPECT_EQ(common::IsDefaultSectionOnly(store, c.section, "x"), c.expected) << c.what;
    }
}

} // namespace
