// The help text of an RPC method, rendered from its descriptor.
#include <rpc/method.h>

#include <common/args.h>
#include <rpc/help_sections.h>
#include <rpc/help_texts.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/source_location.h>
#include <util/string.h>

#include <algorithm>
#include <span>

namespace {

/** Whether some entry shows in help, so that its container does not render empty. */
bool elision_has_description(const std::vector<RPCResult>& inner)
{
    return std::ranges::any_of(inner, [](const RPCResult& entry) {
        return !std::holds_alternative<RPCResultOptions::ElidedSilently>(entry.m_opts.elision);
    });
}

std::string TypeWord(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return "json object";
    case Type::ARR:
        return "json array";
    case Type::STR:
    case Type::STR_HEX:
        return "string";
    case Type::NUM:
        return "numeric";
    case Type::BOOL:
        return "boolean";
    case Type::AMOUNT:
        return "numeric or string";
    case Type::RANGE:
        return "numeric or array";
    }
    NONFATAL_UNREACHABLE();
}

/** "[", each element's short form followed by ",", then "...]". */
std::string ArrayShortForm(const std::vector<RPCArg>& inner, bool oneline)
{
    std::string out{"["};
    for (const RPCArg& element : inner) out += element.ToString(oneline) + ",";
    return out + "...]";
}

} // namespace

std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        if (m_opts.oneline_description[0] == '"' && m_type != Type::STR_HEX && m_type != Type::STR &&
            g_option_registry.GetBoolOption("-rpcdoccheck", DEFAULT_RPC_DOC_CHECK)) {
            const auto loc{util::SourceLocation::current()};
            throw std::runtime_error{FormatInternalBugMessage(
                strprintf("non-string RPC arg \"%s\" quotes oneline_description:\n%s", m_names, m_opts.oneline_description),
                loc.file_name(), static_cast<int>(loc.line()), loc.function_name())};
        }
        return m_opts.oneline_description;
    }
    const std::string name{GetMainName()};
    switch (m_type) {
    case Type::STR:
    case Type::STR_HEX:
        return "\"" + name + "\"";
    case Type::NUM:
    case Type::BOOL:
    case Type::AMOUNT:
    case Type::RANGE:
        return name;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: {
        std::vector<std::string> members;
        members.reserve(m_inner.size());
        for (const RPCArg& member : m_inner) members.push_back(member.ToStringObj(oneline));
        return "{" + JoinStrings(members, ",") + (m_type == Type::OBJ ? "}" : ",...}");
    }
    case Type::ARR:
        return ArrayShortForm(m_inner, oneline);
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string out{"\"" + GetMainName() + "\":"};
    if (!oneline) out += " ";
    switch (m_type) {
    case Type::STR:
        return out + "\"str\"";
    case Type::STR_HEX:
        return out + "\"hex\"";
    case Type::NUM:
        return out + "n";
    case Type::RANGE:
        return out + "n or [n,n]";
    case Type::AMOUNT:
        return out + "amount";
    case Type::BOOL:
        return out + "bool";
    case Type::ARR:
        return out + ArrayShortForm(m_inner, oneline);
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // An object member of an object argument needs a oneline_description.
        break;
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCArg::ToHelpDescription(bool named) const
{
    std::string out{"("};
    out += m_opts.type_override.empty() ? TypeWord(m_type) : m_opts.type_override.at(1);
    if (const auto* hint{std::get_if<DefaultHint>(&m_fallback)}) {
        out += ", optional, default=" + *hint;
    } else if (const auto* value{std::get_if<Default>(&m_fallback)}) {
        out += ", optional, default=" + value->WriteText();
    } else if (std::get<Requirement>(m_fallback) == Requirement::REQUIRED) {
        out += ", required";
    } else if (named) {
        out += ", optional";
    }
    out += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) out += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) out += " " + m_description;
    return out;
}

void RPCResult::ToSections(Sections& sections, OuterType outer, int indent) const
{
    const std::string indent_text(indent, ' ');
    const std::string next_indent_text(indent + 2, ' ');
    const std::string separator{outer == OuterType::TOP_LEVEL ? "" : ","};
    const std::string key_prefix{outer == OuterType::OBJECT_MEMBER ? "\"" + m_key + "\" : " : ""};
    const auto describe = [&](const std::string& type_word) {
        std::string out{"(" + type_word};
        if (m_optional) out += ", optional";
        out += ")";
        if (!m_description.empty()) out += " " + m_description;
        return out;
    };

    if (const auto* summary{std::get_if<RPCResultOptions::ElidedWithSummary>(&m_opts.elision)}) {
        sections.AddSection({indent_text + "..." + separator, summary->summary});
        return;
    }
    if (std::holds_alternative<RPCResultOptions::ElidedSilently>(m_opts.elision)) return;

    const auto scalar = [&](const std::string& value_form, const std::string& type_word) {
        sections.AddSection({indent_text + key_prefix + value_form + separator, describe(type_word)});
    };
    switch (m_type) {
    case Type::STR:
        return scalar("\"str\"", "string");
    case Type::STR_HEX:
        return scalar("\"hex\"", "string");
    case Type::NUM:
    case Type::AMOUNT:
        return scalar("n", "numeric");
    case Type::UNIX_TIME:
        return scalar("xxx", "numeric");
    case Type::ANY:
        return scalar("xxx", "any");
    case Type::BOOL:
        return scalar("true|false", "boolean");
    case Type::JSON_NULL:
        sections.AddSection({indent_text + "null" + separator, describe("json null")});
        return;
    case Type::OBJ:
    case Type::OBJ_MAP: {
        if (m_inner.empty()) {
            sections.AddSection({indent_text + key_prefix + "{}" + separator, describe("empty JSON object")});
            return;
        }
        CHECK_NONFATAL(elision_has_description(m_inner));
        sections.AddSection({indent_text + key_prefix + "{", describe("json object")});
        for (const RPCResult& entry : m_inner) entry.ToSections(sections, OuterType::OBJECT_MEMBER, indent + 2);
        if (m_type == Type::OBJ_MAP) {
            sections.AddSection({next_indent_text + "...", ""});
        } else {
            sections.DropLastSeparator();
        }
        sections.AddSection({indent_text + "}" + separator, ""});
        return;
    }
    case Type::ARR:
    case Type::ARR_TUPLE: {
        sections.AddSection({indent_text + key_prefix + "[", describe("json array")});
        for (const RPCResult& entry : m_inner) entry.ToSections(sections, OuterType::ARRAY_ITEM, indent + 2);
        CHECK_NONFATAL(!m_inner.empty());
        CHECK_NONFATAL(elision_has_description(m_inner));
        if (m_type == Type::ARR_TUPLE ||
            std::holds_alternative<RPCResultOptions::ElidedWithSummary>(m_inner.back().m_opts.elision)) {
            sections.DropLastSeparator();
        } else {
            sections.AddSection({next_indent_text + "...", ""});
        }
        sections.AddSection({indent_text + "]" + separator, ""});
        return;
    }
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCResults::ToHelpDescription() const
{
    std::string out;
    for (const RPCResult& alternative : m_results) {
        Sections sections;
        alternative.ToSections(sections, OuterType::TOP_LEVEL, 0);
        if (sections.Empty()) continue; // elided silently
        out += alternative.m_cond.empty() ? "\nResult:\n" : "\nResult (" + alternative.m_cond + "):\n";
        out += sections.ToString();
    }
    return out;
}

std::string RPCMethod::ToString() const
{
    const auto visible_end{std::ranges::find_if(m_args, [](const RPCArg& arg) { return arg.m_opts.hide_in_help; })};
    const std::span<const RPCArg> visible{m_args.begin(), visible_end};

    std::string out{m_name};
    bool optional_group{false};
    for (const RPCArg& arg : visible) {
        out += " ";
        if (arg.MayBeOmitted()) {
            if (!optional_group) {
                out += "( ";
                optional_group = true;
            }
        } else if (optional_group) {
            out += ") ";
            optional_group = false;
        }
        out += arg.ToString(/*oneline=*/true);
    }
    if (optional_group) out += " )";

    CHECK_NONFATAL(!m_description.starts_with('\n'));
    out += "\n\n" + TrimString(m_description) + "\n";

    Sections args;
    Sections named_args;
    for (size_t i{0}; i < visible.size(); ++i) {
        const RPCArg& arg{visible[i]};
        args.AddSection({strprintf("%d. %s", i + 1, arg.GetMainName()), arg.ToHelpDescription(/*named=*/true)});
        args.AddArg(arg, 5, OuterType::TOP_LEVEL);
        if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
        for (const RPCArg& member : arg.m_inner) {
            named_args.AddSection({member.GetMainName(), member.ToHelpDescription(/*named=*/true)});
            named_args.AddArg(member, 5, OuterType::TOP_LEVEL);
        }
    }
    if (!args.Empty()) out += "\nArguments:\n";
    out += args.ToString();
    if (!named_args.Empty()) out += "\nNamed Arguments:\n";
    out += named_args.ToString();

    out += m_results.ToHelpDescription();
    out += FormatExamplesBlock(m_examples.m_examples);
    return out;
}
