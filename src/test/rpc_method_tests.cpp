// RPC method descriptors: definition checks, request checks, typed argument
// access, argument lists and the result check of -rpcdoccheck.
#include <common/args.h>
#include <rpc/method.h>
#include <rpc/request.h>
#include <test/util/rpc_error.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Requirement::REQUIRED};
constexpr auto OPTIONAL{RPCArg::Requirement::OPTIONAL};

/** Whether `f` fails the internal check with exactly this condition text. */
testing::AssertionResult FailsCheck(const std::function<void()>& f, std::string_view condition)
{
    try {
        f();
    } catch (const NonFatalCheckError& e) {
        const std::string expected{"Internal bug detected: " + std::string{condition} + "\n"};
        if (std::string_view{e.what()}.starts_with(expected)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "failed another check: " << e.what();
    }
    return testing::AssertionFailure() << "no check failed";
}

RPCMethod Method(std::vector<RPCArg> args, RPCResults results = {RPCResult{RType::ANY, "", ""}},
                 RPCMethod::RPCMethodImpl impl = [](const RPCMethod&, const JSONRPCRequest&) { return UniValue{}; })
{
    return RPCMethod{"m", "Does things.", std::move(args), std::move(results), RPCExamples{""}, std::move(impl)};
}

JSONRPCRequest Request(std::vector<UniValue> params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.method = "m";
    request.params = UniValue{UniValue::VARR};
    for (auto& p : params) request.params.Append(std::move(p));
    request.mode = mode;
    return request;
}

/** An argument named "a" of any type; a container type gets no inner entries. */
RPCArg AnyArg(Type type, RPCArg::Fallback fallback, RPCArgOptions opts = {})
{
    const bool container{type == Type::OBJ || type == Type::ARR || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS};
    return container ? RPCArg{"a", type, std::move(fallback), "", std::vector<RPCArg>{}, std::move(opts)}
                     : RPCArg{"a", type, std::move(fallback), "", std::move(opts)};
}

RPCArg Named(std::string names, bool also_positional)
{
    return RPCArg{std::move(names), Type::NUM, OPTIONAL, "", RPCArgOptions{.also_positional = also_positional}};
}

RPCArg Options(std::vector<RPCArg> members, std::string name = "options")
{
    return RPCArg{std::move(name), Type::OBJ_NAMED_PARAMS, OPTIONAL, "", std::move(members)};
}

/** Switches -rpcdoccheck for the length of a test. */
class DocCheck
{
public:
    explicit DocCheck(bool on) { g_option_registry.ForceSetOption("-rpcdoccheck", on ? "1" : "0"); }
    ~DocCheck() { g_option_registry.ForceSetOption("-rpcdoccheck", "0"); }
};

TEST(RpcMethodTests, DefinitionChecks)
{
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* condition; // nullptr: the definition is accepted
    };
    const std::vector<Case> cases{
        {"alias a|b then b", [] { Method({{"a|b", Type::STR, REQUIRED, ""}, {"b", Type::STR, REQUIRED, ""}}); },
         "!(param_type & POSITIONAL)"},
        {"two arguments a", [] { Method({{"a", Type::STR, REQUIRED, ""}, {"a", Type::NUM, OPTIONAL, ""}}); },
         "!(param_type & POSITIONAL)"},
        {"member x, then positional x", [] { Method({Options({Named("x", false)}), {"x", Type::NUM, OPTIONAL, ""}}); },
         "!(param_type & NAMED_ONLY)"},
        {"positional x, then member x", [] { Method({{"x", Type::NUM, OPTIONAL, ""}, Options({Named("x", false)})}); },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"positional x, then member x also positional",
         [] { Method({{"x", Type::NUM, OPTIONAL, ""}, Options({Named("x", true)})}); }, nullptr},
        {"member x also positional, then positional x",
         [] { Method({Options({Named("x", true)}), {"x", Type::NUM, OPTIONAL, ""}}); }, nullptr},
        {"two members x in one object", [] { Method({Options({Named("x", false), Named("x", false)})}); },
         "!(param_type & NAMED_ONLY)"},
        {"members x in two objects",
         [] { Method({Options({Named("x", true)}, "o1"), Options({Named("x", false)}, "o2")}); }, "!(param_type & NAMED)"},
        {"member alias clashes with a member", [] { Method({Options({Named("x|y", false), Named("y", false)})}); },
         "!(param_type & NAMED_ONLY)"},
        {"members of a plain object are not checked",
         [] {
             Method({{"o", Type::OBJ, OPTIONAL, "", {Named("x", false)}}, {"x", Type::NUM, OPTIONAL, ""}});
         },
         nullptr},
        {"string default for NUM", [] { Method({{"a", Type::NUM, RPCArg::Default{"1"}, ""}}); },
         "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"},
        {"string default for AMOUNT", [] { Method({{"a", Type::AMOUNT, RPCArg::Default{"0.1"}, ""}}); }, nullptr},
        {"number default for RANGE", [] { Method({{"a", Type::RANGE, RPCArg::Default{1000}, ""}}); }, nullptr},
        {"number default for STR", [] { Method({{"a", Type::STR, RPCArg::Default{1}, ""}}); },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"bool default for NUM", [] { Method({{"a", Type::NUM, RPCArg::Default{true}, ""}}); },
         "type == RPCArg::Type::BOOL"},
        {"object default for ARR", [] { Method({{"a", Type::ARR, RPCArg::Default{UniValue{UniValue::VOBJ}}, "", {}}}); },
         "type == RPCArg::Type::OBJ"},
        {"array default for OBJ", [] { Method({{"a", Type::OBJ, RPCArg::Default{UniValue{UniValue::VARR}}, "", {}}}); },
         "type == RPCArg::Type::ARR"},
        {"scalar form with ARR", [] { RPCArg{"a", Type::ARR, REQUIRED, "", RPCArgOptions{}}; },
         "type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS"},
        {"container form with STR", [] { RPCArg{"a", Type::STR, REQUIRED, "", std::vector<RPCArg>{}}; },
         "type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS"},
        {"STR result with inner entries", [] { RPCResult{RType::STR, "", "", {{RType::NUM, "", ""}}}; },
         "inner_needed != m_inner.empty()"},
        {"ARR result without inner entries", [] { RPCResult{RType::ARR, "", ""}; }, "inner_needed != m_inner.empty()"},
        {"OBJ_MAP result without inner entries", [] { RPCResult{RType::OBJ_MAP, "", ""}; }, "inner_needed != m_inner.empty()"},
        {"OBJ result without inner entries", [] { RPCResult{RType::OBJ, "", ""}; }, nullptr},
        {"OBJ result with inner entries", [] { RPCResult{RType::OBJ, "", "", {{RType::NUM, "n", ""}}}; }, nullptr},
        {"conditional result with an empty condition", [] { RPCResult{"", RType::NUM, "", ""}; }, "!m_cond.empty()"},
        {"conditional optional result with an empty condition", [] { RPCResult{"", RType::NUM, "", true, ""}; },
         "!m_cond.empty()"},
        {"conditional result", [] { RPCResult{"if verbose", RType::NUM, "", ""}; }, nullptr},
    };
    for (const Case& c : cases) {
        if (c.condition) {
            EXPECT_TRUE(FailsCheck(c.build, c.condition)) << c.what;
        } else {
            EXPECT_NO_THROW(c.build()) << c.what;
        }
    }
    // A null default fits every type.
    for (int t{0}; t <= static_cast<int>(Type::RANGE); ++t) {
        EXPECT_NO_THROW(Method({AnyArg(static_cast<Type>(t), RPCArg::Default{UniValue{}})})) << t;
    }
}

TEST(RpcMethodTests, ArgNames)
{
    const RPCArg aliased{"a|b", Type::STR, REQUIRED, ""};
    EXPECT_EQ(aliased.GetMainName(), "a");
    EXPECT_TRUE(FailsCheck([&] { (void)aliased.GetName(); }, "std::string::npos == m_names.find('|')"));
    const RPCArg single{"a", Type::STR, REQUIRED, ""};
    EXPECT_EQ(single.GetMainName(), "a");
    EXPECT_EQ(single.GetName(), "a");

    EXPECT_FALSE(single.MayBeOmitted());
    EXPECT_TRUE((RPCArg{"a", Type::STR, OPTIONAL, ""}.MayBeOmitted()));
    EXPECT_TRUE((RPCArg{"a", Type::STR, RPCArg::DefaultHint{"x"}, ""}.MayBeOmitted()));
    EXPECT_TRUE((RPCArg{"a", Type::STR, RPCArg::Default{"x"}, ""}.MayBeOmitted()));
}

TEST(RpcMethodTests, NestedResultDoc)
{
    const std::vector<RPCResult> entries{
        {RType::NUM, "a", "first"}, {RType::STR, "b", /*optional=*/true, "second"}, {RType::ARR, "c", "third", {{RType::NUM, "", ""}}}};
    const auto nested{NestedResultDoc(entries, "like the others")};
    ASSERT_EQ(nested.size(), 3u);
    const auto* summary{std::get_if<RPCResultOptions::ElidedWithSummary>(&nested[0].m_opts.elision)};
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->summary, "like the others");
    for (size_t i{0}; i < nested.size(); ++i) {
        if (i > 0) {
            EXPECT_TRUE(std::holds_alternative<RPCResultOptions::ElidedSilently>(nested[i].m_opts.elision));
        }
        EXPECT_EQ(nested[i].m_key, entries[i].m_key);
        EXPECT_EQ(nested[i].m_type, entries[i].m_type);
        EXPECT_EQ(nested[i].m_description, entries[i].m_description);
        EXPECT_EQ(nested[i].m_optional, entries[i].m_optional);
        EXPECT_EQ(nested[i].m_inner.size(), entries[i].m_inner.size());
    }
    EXPECT_TRUE(NestedResultDoc({}, "x").empty());
}

TEST(RpcMethodTests, ArgTypeChecks)
{
    const std::vector<std::pair<UniValue, const char*>> values{
        {UniValue{}, "null"},         {UniValue{UniValue::VOBJ}, "object"}, {UniValue{UniValue::VARR}, "array"},
        {UniValue{"s"}, "string"},    {UniValue{1}, "number"},              {UniValue{true}, "bool"},
    };
    struct Case {
        Type type;
        const char* expected; // nullptr: every kind passes
    };
    const std::vector<Case> cases{
        {Type::OBJ, "object"},         {Type::ARR, "array"},           {Type::STR, "string"},
        {Type::NUM, "number"},         {Type::BOOL, "bool"},           {Type::OBJ_NAMED_PARAMS, "object"},
        {Type::OBJ_USER_KEYS, "object"}, {Type::AMOUNT, nullptr},      {Type::STR_HEX, "string"},
        {Type::RANGE, nullptr},
    };
    for (const Case& c : cases) {
        const RPCArg required{AnyArg(c.type, REQUIRED)};
        const RPCArg optional{AnyArg(c.type, OPTIONAL)};
        const RPCArg unchecked{AnyArg(c.type, REQUIRED, RPCArgOptions{.no_type_check = true})};
        for (const auto& [value, kind] : values) {
            const bool fits{c.expected == nullptr || std::string_view{kind} == c.expected};
            const UniValue got{required.CheckValueType(value)};
            if (fits) {
                EXPECT_TRUE(got.IsTrue()) << static_cast<int>(c.type) << " " << kind;
            } else {
                EXPECT_EQ(got.GetText(), std::string{"JSON value of type "} + kind + " is not of expected type " + c.expected)
                    << static_cast<int>(c.type);
            }
            EXPECT_EQ(optional.CheckValueType(value).IsTrue(), fits || value.IsNull()) << static_cast<int>(c.type) << " " << kind;
            EXPECT_TRUE(unchecked.CheckValueType(value).IsTrue());
        }
    }
}

TEST(RpcMethodTests, WrongTypesReportedTogether)
{
    RPCMethod method{Method({{"a|alias", Type::STR, REQUIRED, ""},
                             {"b", Type::NUM, OPTIONAL, ""},
                             {"c", Type::BOOL, RPCArg::Default{false}, ""}},
                            {RPCResult{RType::ANY, "", ""}},
                            [](const RPCMethod&, const JSONRPCRequest&) -> UniValue { throw std::logic_error{"must not run"}; })};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { method.HandleRequest(Request({UniValue{5}, UniValue{}, UniValue{"x"}})); }, -3,
                                         "Wrong type passed:\n"
                                         "{\n"
                                         "    \"Position 1 (a|alias)\": \"JSON value of type number is not of expected type string\",\n"
                                         "    \"Position 3 (c)\": \"JSON value of type string is not of expected type bool\"\n"
                                         "}"));
    // A required string given as null fails the check too.
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { method.HandleRequest(Request({UniValue{}})); }, -3,
                                         "Wrong type passed:\n"
                                         "{\n"
                                         "    \"Position 1 (a|alias)\": \"JSON value of type null is not of expected type string\"\n"
                                         "}"));
}

TEST(RpcMethodTests, ArgCountAnsweredWithHelp)
{
    struct Case {
        std::vector<RPCArg::Fallback> fallbacks;
        std::vector<std::pair<size_t, bool>> counts;
    };
    const std::vector<Case> cases{
        {{}, {{0, true}, {1, false}}},
        {{REQUIRED, OPTIONAL}, {{0, false}, {1, true}, {2, true}, {3, false}}},
        // An optional argument before the last required one counts as required.
        {{OPTIONAL, REQUIRED}, {{1, false}, {2, true}, {3, false}}},
        {{RPCArg::Default{1}, RPCArg::DefaultHint{"x"}}, {{0, true}, {1, true}, {2, true}, {3, false}}},
    };
    for (const Case& c : cases) {
        std::vector<RPCArg> args;
        for (size_t i{0}; i < c.fallbacks.size(); ++i) args.emplace_back("a" + std::to_string(i), Type::NUM, c.fallbacks[i], "");
        RPCMethod method{Method(args)};
        for (const auto& [count, accepted] : c.counts) {
            EXPECT_EQ(method.AcceptsArgCount(count), accepted) << count;
            std::vector<UniValue> params(count, UniValue{1});
            if (accepted) {
                EXPECT_NO_THROW(method.HandleRequest(Request(params))) << count;
            } else {
                try {
                    method.HandleRequest(Request(params));
                    ADD_FAILURE() << "no help for " << count;
                } catch (const HelpResult& help) {
                    EXPECT_EQ(help.what(), method.ToString());
                }
            }
        }
    }
    // The first position may be null when a later one is required.
    RPCMethod method{Method({{"a", Type::NUM, OPTIONAL, ""}, {"b", Type::NUM, REQUIRED, ""}})};
    EXPECT_NO_THROW(method.HandleRequest(Request({UniValue{}, UniValue{2}})));
}

TEST(RpcMethodTests, RequestModes)
{
    int runs{0};
    RPCMethod method{Method({{"a", Type::STR, REQUIRED, ""}}, {RPCResult{RType::ANY, "", ""}},
                            [&](const RPCMethod&, const JSONRPCRequest&) {
                                ++runs;
                                return UniValue{};
                            })};
    // Neither the count nor the types are checked for the argument map.
    const UniValue map{method.HandleRequest(Request({UniValue{1}, UniValue{2}}, JSONRPCRequest::GET_ARG_MAP))};
    EXPECT_EQ(map.WriteText(), R"([["m",0,"a",true]])");
    EXPECT_THROW(method.HandleRequest(Request({UniValue{"x"}}, JSONRPCRequest::HELP)), HelpResult);
    EXPECT_EQ(runs, 0);
    method.HandleRequest(Request({UniValue{"x"}}));
    EXPECT_EQ(runs, 1);

    RPCMethod documentation_only{"m", "Does things.", {}, {RPCResult{RType::ANY, "", ""}}, RPCExamples{""}};
    EXPECT_THROW(documentation_only.HandleRequest(Request({})), std::bad_function_call);
}

TEST(RpcMethodTests, TypedArguments)
{
    const std::vector<RPCArg> args{
        {"req", Type::NUM, REQUIRED, ""},
        {"def", Type::NUM, RPCArg::Default{5}, ""},
        {"hint", Type::STR, RPCArg::DefaultHint{"computed"}, ""},
        {"opt", Type::BOOL, OPTIONAL, ""},
        {"amount", Type::AMOUNT, REQUIRED, ""},
        {"text", Type::STR, RPCArg::Default{"dflt"}, ""},
    };
    const auto run = [&](std::vector<UniValue> params, const std::function<void(const RPCMethod&)>& body) {
        RPCMethod method{Method(args, {RPCResult{RType::ANY, "", ""}}, [&](const RPCMethod& self, const JSONRPCRequest&) {
            body(self);
            return UniValue{};
        })};
        method.HandleRequest(Request(std::move(params)));
    };

    run({UniValue{-7}, UniValue{}, UniValue{}, UniValue{}, UniValue{"1.5"}}, [](const RPCMethod& self) {
        EXPECT_EQ(self.ArgValue<int32_t>("req"), -7);
        EXPECT_EQ(self.ArgValue<int32_t>(1), 5); // its default
        EXPECT_EQ(*self.OptionalArg<int64_t>("def"), 5);
        EXPECT_FALSE(self.OptionalArg<std::string_view>("hint").has_value());
        EXPECT_FALSE(self.OptionalArg<bool>("opt").has_value());
        EXPECT_EQ(self.OptionalArg<UniValue>("opt"), nullptr);
        EXPECT_EQ(self.ArgValue<const UniValue&>("amount").GetText(), "1.5");
        EXPECT_EQ(self.ArgValue<std::string_view>("text"), "dflt");
        EXPECT_EQ(self.OptionalArg<double>("req"), -7.0);
        // Wrong accessor for the fallback, unknown names, positions beyond the list.
        EXPECT_TRUE(FailsCheck([&] { self.ArgValue<std::string_view>("hint"); },
                               "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"));
        EXPECT_TRUE(FailsCheck([&] { self.ArgValue<bool>("opt"); },
                               "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"));
        EXPECT_TRUE(FailsCheck([&] { self.ArgValue<bool>("nope"); }, "it != m_args.end()"));
        EXPECT_TRUE(FailsCheck([&] { self.OptionalArg<bool>(6); }, "i < params.size()"));
        // The JSON value's own errors pass.
        EXPECT_THROW(self.ArgValue<uint32_t>("req"), std::runtime_error);
        EXPECT_THROW(self.ArgValue<bool>("req"), UniValue::type_error);
    });
    // A required value that the type check lets through as null.
    run({UniValue{1}, UniValue{2}, UniValue{"x"}, UniValue{true}, UniValue{}}, [](const RPCMethod& self) {
        EXPECT_EQ(self.ArgValue<uint64_t>("def"), 2u);
        EXPECT_EQ(*self.OptionalArg<std::string_view>("hint"), "x");
        EXPECT_EQ(*self.OptionalArg<bool>("opt"), true);
        EXPECT_TRUE(FailsCheck([&] { self.ArgValue<const UniValue&>("amount"); }, "maybe_arg"));
    });

    // Outside the implementation call there is no request to read.
    const RPCMethod idle{Method(args)};
    EXPECT_TRUE(FailsCheck([&] { idle.ArgValue<int32_t>(0); }, "req"));
}

TEST(RpcMethodTests, RequestClearedAfterFailure)
{
    RPCMethod method{Method({{"a", Type::NUM, REQUIRED, ""}}, {RPCResult{RType::ANY, "", ""}},
                            [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
                                if (self.ArgValue<int32_t>(0) == 1) throw std::runtime_error{"boom"};
                                return self.ArgValue<int32_t>(0);
                            })};
    EXPECT_THROW(method.HandleRequest(Request({UniValue{1}})), std::runtime_error);
    EXPECT_EQ(method.HandleRequest(Request({UniValue{2}})).GetText(), "2");
    EXPECT_TRUE(FailsCheck([&] { method.ArgValue<int32_t>(0); }, "req"));
}

TEST(RpcMethodTests, ArgNameLists)
{
    const RPCMethod method{Method({
        {"first", Type::STR, REQUIRED, ""},
        {"a|b", Type::NUM, OPTIONAL, ""},
        {"opts|o", Type::OBJ_NAMED_PARAMS, OPTIONAL, "",
         {{"x|y", Type::STR_HEX, OPTIONAL, ""}, {"z", Type::BOOL, OPTIONAL, ""}}},
    })};
    const std::vector<std::pair<std::string, bool>> expected{
        {"first", false}, {"a|b", false}, {"x|y", true}, {"z", true}, {"opts|o", false}};
    EXPECT_EQ(method.ListArgNames(), expected);
    EXPECT_EQ(method.BuildArgMap().WriteText(), R"([["m",0,"first",true],)"
                                                R"(["m",1,"a",false],["m",1,"b",false],)"
                                                R"(["m",2,"opts",false],["m",2,"x",true],["m",2,"y",true],["m",2,"z",false],)"
                                                R"(["m",2,"o",false],["m",2,"x",true],["m",2,"y",true],["m",2,"z",false]])");
}

TEST(RpcMethodTests, ResultValueChecks)
{
    const RPCResult object{RType::OBJ, "", "", {
        {RType::NUM, "a", ""},
        {RType::STR, "b", /*optional=*/true, ""},
        {RType::ARR, "list", /*optional=*/true, "", {{RType::STR, "", ""}, {RType::NUM, "", ""}}},
        {RType::OBJ_MAP, "map", /*optional=*/true, "", {{RType::BOOL, "", ""}}},
        {RType::ANY, "any", /*optional=*/true, ""},
        {RType::OBJ, "loose", /*optional=*/true, "", {{RType::NUM, "x", ""}}, RPCResultOptions{.no_type_check = true}},
    }};
    struct Case {
        const char* json;
        const char* mismatches; // nullptr: the value matches
    };
    const std::vector<Case> cases{
        {R"({"a":1})", nullptr},
        {R"({"a":1,"b":"x","list":["s",1,2,3],"map":{"k":true},"any":[{}],"loose":"whatever"})", nullptr},
        {R"({"a":1,"extra":2})", R"({"extra":"key returned that was not in doc"})"},
        {R"({})", R"({"a":"key missing, despite not being optional in doc"})"},
        {R"({"a":"1"})", R"({"a":"returned type is string, but declared as number in doc"})"},
        // A long array is checked against its last inner entry.
        {R"({"a":1,"list":["s",1,"t"]})", R"({"list":{"2":"returned type is string, but declared as number in doc"}})"},
        {R"({"a":1,"list":[]})", nullptr},
        {R"({"a":1,"map":{"k":true,"l":1}})", R"({"map":{"l":"returned type is number, but declared as bool in doc"}})"},
        {R"([])", R"("returned type is array, but declared as object in doc")"},
        // Unknown keys come first, in key order, then the documented ones in documented order.
        {R"({"z":1,"y":2,"b":3})",
         R"({"y":"key returned that was not in doc","z":"key returned that was not in doc",)"
         R"("a":"key missing, despite not being optional in doc","b":"returned type is number, but declared as string in doc"})"},
    };
    for (const Case& c : cases) {
        UniValue value;
        ASSERT_TRUE(value.Parse(c.json));
        const UniValue got{object.CheckValueType(value)};
        EXPECT_EQ(got.IsTrue() ? std::string{} : got.WriteText(), c.mismatches ? c.mismatches : "") << c.json;
    }

    // Elided entries are still checked.
    const RPCResult elided{RType::OBJ, "", "", NestedResultDoc({{RType::NUM, "a", ""}, {RType::STR, "b", ""}}, "summary")};
    UniValue value;
    ASSERT_TRUE(value.Parse(R"({"a":1,"b":2})"));
    EXPECT_EQ(elided.CheckValueType(value).WriteText(), R"({"b":"returned type is number, but declared as string in doc"})");
    const RPCResult tuple{RType::ARR_TUPLE, "", "", {{RType::NUM, "", ""}, {RType::JSON_NULL, "", ""}}};
    ASSERT_TRUE(value.Parse(R"([1,null,null])"));
    EXPECT_TRUE(tuple.CheckValueType(value).IsTrue());
}

TEST(RpcMethodTests, DocCheckAfterTheCall)
{
    int runs{0};
    UniValue returned;
    const auto make = [&](RPCResults results) {
        return Method({}, std::move(results), [&](const RPCMethod&, const JSONRPCRequest&) {
            ++runs;
            return returned;
        });
    };
    const RPCResult number{RType::NUM, "", ""};
    const RPCResult object{RType::OBJ, "", "", {{RType::NUM, "a", ""}}};
    ASSERT_TRUE(returned.Parse(R"({"a":1})"));
    {
        DocCheck on{true};
        // The second alternative fits.
        RPCMethod two{make({number, object})};
        EXPECT_EQ(two.HandleRequest(Request({})).WriteText(), R"({"a":1})");

        ASSERT_TRUE(returned.Parse(R"({"a":1,"b":2})"));
        RPCMethod one{make({object})};
        runs = 0;
        try {
            one.HandleRequest(Request({}));
            ADD_FAILURE() << "no report";
        } catch (const std::runtime_error& e) {
            const std::string what{e.what()};
            EXPECT_TRUE(what.starts_with("Internal bug detected: RPC call \"m\" returned incorrect type:\n"
                                         "{\n    \"b\": \"key returned that was not in doc\"\n}\n"))
                << what;
        }
        EXPECT_EQ(runs, 1); // the report comes after the implementation ran

        RPCMethod both{make({number, RPCResult{"cond", RType::STR, "", ""}})};
        try {
            both.HandleRequest(Request({}));
            ADD_FAILURE() << "no report";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string_view{e.what()}.starts_with(
                "Internal bug detected: RPC call \"m\" returned incorrect type:\n[\n"
                "    \"returned type is object, but declared as number in doc\",\n"
                "    \"returned type is object, but declared as string in doc\"\n]\n"))
                << e.what();
        }

        RPCMethod none{make(RPCResults{std::initializer_list<RPCResult>{}})};
        try {
            none.HandleRequest(Request({}));
            ADD_FAILURE() << "no report";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string_view{e.what()}.starts_with(
                "Internal bug detected: RPC call \"m\" returned incorrect type:\nno possible results defined\n"))
                << e.what();
        }
    }
    // Off by default: a wrong result passes.
    RPCMethod unchecked{make({number})};
    EXPECT_NO_THROW(unchecked.HandleRequest(Request({})));
}

} // namespace
