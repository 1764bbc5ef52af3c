// RPC help rendering: golden texts for synthetic methods and the two-column layout.
#include <common/args.h>
#include <rpc/help_sections.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Requirement::REQUIRED};
constexpr auto OPTIONAL{RPCArg::Requirement::OPTIONAL};

/** One help line: the left text padded to `width`, then the right text. */
std::string Row(const std::string& left, size_t width, const std::string& right)
{
    return left + std::string(width - left.size(), ' ') + right + "\n";
}

RPCMethod Doc(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results, std::string examples = "")
{
    return RPCMethod{std::move(name), std::move(description), std::move(args), std::move(results), RPCExamples{std::move(examples)}};
}

TEST(RpcHelpTests, RequiredThenOptionalGroup)
{
    const RPCMethod method{Doc("m", "Does things.",
                               {{"a", Type::STR, REQUIRED, "The a."},
                                {"b", Type::NUM, OPTIONAL, "The b."},
                                {"c", Type::BOOL, RPCArg::Default{false}, "The c."}},
                               {RPCResult{RType::OBJ, "", "", {{RType::NUM, "a", "Count"}, {RType::STR, "b", /*optional=*/true, "Name"}}}},
                               CliHelpExample("m", "\"x\""))};
    const std::string expected{
        "m \"a\" ( b c )\n"
        "\n"
        "Does things.\n"
        "\n"
        "Arguments:\n" +
        Row("1. a", 8, "(string, required) The a.") +
        Row("2. b", 8, "(numeric, optional) The b.") +
        Row("3. c", 8, "(boolean, optional, default=false) The c.") +
        "\n"
        "Result:\n" +
        Row("{", 18, "(json object)") +
        Row("  \"a\" : n,", 18, "(numeric) Count") +
        Row("  \"b\" : \"str\"", 18, "(string, optional) Name") +
        "}\n"
        "\n"
        "Examples:\n"
        "> quenta-cli m \"x\"\n"};
    EXPECT_EQ(method.ToString(), expected);
}

TEST(RpcHelpTests, HiddenArgumentsHideTheRest)
{
    const RPCMethod method{Doc("n", "\t Line one.\nLine two.  \n",
                               {{"secret", Type::STR, OPTIONAL, "", RPCArgOptions{.hide_in_help = true}},
                                {"shown", Type::NUM, REQUIRED, "Visible elsewhere."}},
                               {RPCResult{RType::JSON_NULL, "", ""}})};
    EXPECT_EQ(method.ToString(), "n\n"
                                 "\n"
                                 "Line one.\n"
                                 "Line two.\n"
                                 "\n"
                                 "Result:\n"
                                 "null    (json null)\n");
    // Hidden arguments still count.
    EXPECT_FALSE(method.AcceptsArgCount(1));
    EXPECT_TRUE(method.AcceptsArgCount(2));

    const RPCMethod leading_newline{Doc("n", "\nText.", {}, {RPCResult{RType::ANY, "", ""}})};
    try {
        leading_newline.ToString();
        ADD_FAILURE() << "accepted";
    } catch (const NonFatalCheckError& e) {
        EXPECT_TRUE(std::string_view{e.what()}.starts_with("Internal bug detected: !m_description.starts_with('\\n')\n")) << e.what();
    }
}

TEST(RpcHelpTests, ContainersOptionsAndResultForms)
{
    const RPCMethod method{Doc(
        "o", "Sends things.",
        {
            {"addrs", Type::ARR, REQUIRED, "The addresses.", {{"address", Type::STR, OPTIONAL, "An address."}}},
            {"options", Type::OBJ_NAMED_PARAMS, OPTIONAL, "",
             {{"fee_rate", Type::AMOUNT, RPCArg::DefaultHint{"not set"}, "The rate."},
              {"lock", Type::BOOL, RPCArg::Default{true}, "Lock\nthem."}}},
        },
        {
            RPCResult{"if verbose is false", RType::STR_HEX, "", "The hex."},
            RPCResult{"otherwise", RType::OBJ, "", "",
                      {
                          NestedResultDoc({{RType::NUM, "a", "A."}, {RType::STR, "b", "B."}}, "Same as above")[0],
                          NestedResultDoc({{RType::NUM, "a", "A."}, {RType::STR, "b", "B."}}, "Same as above")[1],
                          {RType::OBJ_MAP, "map", "By name.", {{RType::NUM, "name", "The count."}}},
                          {RType::OBJ, "none", "Nothing here.", {}},
                      }},
            RPCResult{"never shown", RType::NUM, "", "x", {}, RPCResultOptions{.elision = RPCResultOptions::ElidedSilently{}}},
        })};
    const std::string expected{
        "o [\"address\",...] ( {\"fee_rate\":amount,\"lock\":bool,...} )\n"
        "\n"
        "Sends things.\n"
        "\n"
        "Arguments:\n" +
        Row("1. addrs", 30, "(json array, required) The addresses.") +
        "     [\n" +
        Row("       \"address\",", 30, "(string) An address.") +
        "       ...\n"
        "     ]\n" +
        Row("2. options", 30,
            "(json object, optional) Options object that can be used to pass named arguments, listed below.") +
        "     {\n" +
        Row("       \"fee_rate\": amount,", 30, "(numeric or string, optional, default=not set) The rate.") +
        Row("       \"lock\": bool,", 30, "(boolean, optional, default=true) Lock\n" + std::string(30, ' ') + "them.") +
        "       ...\n"
        "     }\n"
        "\n"
        "Named Arguments:\n" +
        Row("fee_rate", 12, "(numeric or string, optional, default=not set) The rate.") +
        Row("lock", 12, "(boolean, optional, default=true) Lock\n" + std::string(12, ' ') + "them.") +
        "\n"
        "Result (if verbose is false):\n" +
        Row("\"hex\"", 9, "(string) The hex.") +
        "\n"
        "Result (otherwise):\n" +
        Row("{", 19, "(json object)") +
        Row("  ...,", 19, "Same as above") +
        Row("  \"map\" : {", 19, "(json object) By name.") +
        Row("    \"name\" : n,", 19, "(numeric) The count.") +
        "    ...\n"
        "  },\n" +
        Row("  \"none\" : {}", 19, "(empty JSON object) Nothing here.") +
        "}\n"};
    EXPECT_EQ(method.ToString(), expected);
}

TEST(RpcHelpTests, ArgumentForms)
{
    // Object members with type overrides, and a nested object with its one-line form given.
    const RPCArg object{"o", Type::OBJ, REQUIRED, "",
                        {{"t", Type::NUM, REQUIRED, "", RPCArgOptions{.type_override = {"\"txid\"", "hash text"}}},
                         {"r", Type::RANGE, OPTIONAL, ""},
                         {"list", Type::ARR, OPTIONAL, "", {{"n", Type::NUM, OPTIONAL, ""}}}}};
    EXPECT_EQ(object.ToString(/*oneline=*/true), "{\"t\":n,\"r\":n or [n,n],\"list\":[n,...]}");
    EXPECT_EQ(object.ToString(/*oneline=*/false), "{\"t\": n,\"r\": n or [n,n],\"list\": [n,...]}");
    Sections sections;
    sections.AddArg(object, 1, OuterType::OBJECT_MEMBER);
    EXPECT_EQ(sections.ToString(),
              Row(" \"o\": {", 23, "(json object, required)") +
              Row("   \"t\": \"txid\",", 23, "(hash text, required)") +
              Row("   \"r\": n or [n,n],", 23, "(numeric or array, optional)") +
              Row("   \"list\": [", 23, "(json array, optional)") +
              Row("     n,", 23, "(numeric)") +
              "     ...\n"
              "   ],\n"
              " },\n");

    // A scalar member with alternative names shows its main name.
    Sections aliased;
    aliased.AddArg(RPCArg{"o", Type::OBJ, REQUIRED, "", {{"y|z", Type::BOOL, OPTIONAL, ""}}}, 0, OuterType::TOP_LEVEL);
    EXPECT_EQ(aliased.ToString(), "{\n" + Row("  \"y\": bool,", 16, "(boolean, optional)") + "}\n");

    const RPCArg user_keys{"amounts", Type::OBJ_USER_KEYS, REQUIRED, "", {{"address", Type::AMOUNT, REQUIRED, ""}}};
    EXPECT_EQ(user_keys.ToString(/*oneline=*/true), "{\"address\":amount,...}");

    const RPCArg nested{"outer", Type::OBJ, REQUIRED, "", {{"inner", Type::OBJ, REQUIRED, "", {}}}};
    EXPECT_THROW(nested.ToString(/*oneline=*/true), NonFatalCheckError);

    // A single type override entry is a definition defect.
    const RPCArg half{"h", Type::NUM, REQUIRED, "", RPCArgOptions{.type_override = {"x"}}};
    EXPECT_THROW(half.ToHelpDescription(true), std::out_of_range);

    EXPECT_EQ((RPCArg{"a", Type::STR, RPCArg::Default{"x"}, "Text."}.ToHelpDescription(false)), "(string, optional, default=\"x\") Text.");
    EXPECT_EQ((RPCArg{"a", Type::STR_HEX, OPTIONAL, ""}.ToHelpDescription(false)), "(string)");
    EXPECT_EQ((RPCArg{"a", Type::STR_HEX, OPTIONAL, ""}.ToHelpDescription(true)), "(string, optional)");
}

TEST(RpcHelpTests, QuotedOnelineDescription)
{
    const RPCArg number{"n", Type::NUM, REQUIRED, "", RPCArgOptions{.oneline_description = "\"n\""}};
    const RPCArg text{"s", Type::STR, REQUIRED, "", RPCArgOptions{.oneline_description = "\"s\""}};
    EXPECT_EQ(number.ToString(/*oneline=*/true), "\"n\"");
    EXPECT_EQ(number.ToString(/*oneline=*/false), "n");
    g_option_registry.ForceSetOption("-rpcdoccheck", "1");
    try {
        number.ToString(/*oneline=*/true);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string_view{e.what()}.starts_with("Internal bug detected: non-string RPC arg \"n\" quotes oneline_description:\n\"n\"\n"))
            << e.what();
    }
    EXPECT_EQ(text.ToString(/*oneline=*/true), "\"s\"");
    g_option_registry.ForceSetOption("-rpcdoccheck", "0");
}

TEST(RpcHelpTests, ResultForms)
{
    const auto render = [](const RPCResult& result) {
        Sections sections;
        result.ToSections(sections, OuterType::TOP_LEVEL, 0);
        return sections.ToString();
    };
    // An array whose last element is elided with a summary loses that separator and the "..." line.
    EXPECT_EQ(render({RType::ARR, "", "", {{RType::NUM, "", "x"}, {RType::OBJ, "", "", {}, RPCResultOptions{.elision = RPCResultOptions::ElidedWithSummary{"the rest"}}}}}),
              Row("[", 10, "(json array)") + Row("  n,", 10, "(numeric) x") + Row("  ...", 10, "the rest") + "]\n");
    EXPECT_EQ(render({RType::ARR_TUPLE, "", "", {{RType::UNIX_TIME, "", "t"}, {RType::BOOL, "", ""}}}),
              Row("[", 17, "(json array)") + Row("  xxx,", 17, "(numeric) t") + Row("  true|false", 17, "(boolean)") + "]\n");
    EXPECT_EQ(render({RType::OBJ, "", "", {{RType::ANY, "k", /*optional=*/true, ""}, {RType::OBJ, "e", "", {}}}}),
              Row("{", 16, "(json object)") + Row("  \"k\" : xxx,", 16, "(any, optional)") +
                  Row("  \"e\" : {}", 16, "(empty JSON object)") + "}\n");
    EXPECT_EQ(render({RType::AMOUNT, "", "Coins."}), Row("n", 5, "(numeric) Coins."));
    EXPECT_EQ(render({RType::OBJ, "", "", {}}), Row("{}", 6, "(empty JSON object)"));

    // A container whose entries are all elided silently would render empty.
    const RPCResult all_silent{RType::OBJ, "", "", {{RType::NUM, "a", "", {}, RPCResultOptions{.elision = RPCResultOptions::ElidedSilently{}}}}};
    EXPECT_THROW(render(all_silent), NonFatalCheckError);
}

TEST(RpcHelpTests, SectionsLayout)
{
    Sections sections;
    sections.AddSection({"0123456789", "first\nsecond"});
    sections.AddSection({"x", "ends with a line feed\n"});
    sections.AddSection({"y", "a\n\n   indented\n  \nb"});
    sections.AddSection({"bare", ""});
    const std::string pad(14, ' ');
    EXPECT_EQ(sections.ToString(), Row("0123456789", 14, "first\n" + pad + "second") +
                                       Row("x", 14, "ends with a line feed\n" + pad) +
                                       Row("y", 14, "a\n" + pad + "\n" + pad + "indented\n" + pad + "\n" + pad + "b") +
                                       "bare\n");
    Sections multiline_left;
    multiline_left.AddSection({"a\nb", "x"});
    EXPECT_THROW(multiline_left.ToString(), NonFatalCheckError);
}

} // namespace
