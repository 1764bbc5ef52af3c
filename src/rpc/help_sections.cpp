#include <rpc/help_sections.h>

#include <rpc/method.h>
#include <util/check.h>

#include <algorithm>
#include <string_view>

void Sections::AddSection(Section section)
{
    m_max_left = std::max(m_max_left, section.m_left.size());
    m_sections.push_back(std::move(section));
}

void Sections::DropLastSeparator() { m_sections.back().m_left.pop_back(); }

void Sections::AddArg(const RPCArg& arg, int indent, OuterType outer)
{
    const std::string indent_text(indent, ' ');
    const std::string next_indent_text(indent + 2, ' ');
    const bool top_level{outer == OuterType::TOP_LEVEL};
    const bool member{outer == OuterType::OBJECT_MEMBER};
    // Built only where a branch shows it: a scalar member is shown by its main name instead.
    const auto name_prefix = [&]() -> std::string { return member ? "\"" + arg.GetName() + "\": " : ""; };

    switch (arg.m_type) {
    case RPCArg::Type::STR:
    case RPCArg::Type::STR_HEX:
    case RPCArg::Type::NUM:
    case RPCArg::Type::AMOUNT:
    case RPCArg::Type::RANGE:
    case RPCArg::Type::BOOL: {
        if (top_level) return; // the argument's own line already shows it
        std::string left{indent_text};
        if (member && !arg.m_opts.type_override.empty()) {
            left += name_prefix() + arg.m_opts.type_override.at(0);
        } else {
            left += member ? arg.ToStringObj(/*oneline=*/false) : arg.ToString(/*oneline=*/false);
        }
        AddSection({left + ",", arg.ToHelpDescription(/*named=*/member)});
        return;
    }
    case RPCArg::Type::OBJ:
    case RPCArg::Type::OBJ_NAMED_PARAMS:
    case RPCArg::Type::OBJ_USER_KEYS: {
        AddSection({indent_text + name_prefix() + "{", top_level ? "" : arg.ToHelpDescription(/*named=*/member)});
        for (const RPCArg& inner : arg.m_inner) AddArg(inner, indent + 2, OuterType::OBJECT_MEMBER);
        if (arg.m_type != RPCArg::Type::OBJ) AddSection({next_indent_text + "...", ""});
        AddSection({indent_text + "}" + (top_level ? "" : ","), ""});
        return;
    }
    case RPCArg::Type::ARR: {
        AddSection({indent_text + name_prefix() + "[", top_level ? "" : arg.ToHelpDescription(/*named=*/member)});
        for (const RPCArg& inner : arg.m_inner) AddArg(inner, indent + 2, OuterType::ARRAY_ITEM);
        AddSection({next_indent_text + "...", ""});
        AddSection({indent_text + "]" + (top_level ? "" : ","), ""});
        return;
    }
    }
    NONFATAL_UNREACHABLE();
}

std::string Sections::ToString() const
{
    const size_t pad{m_max_left + 4};
    std::string out;
    for (const Section& s : m_sections) {
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        if (s.m_right.empty()) {
            out += s.m_left;
            out += "\n";
            continue;
        }
        std::string left{s.m_left};
        left.resize(pad, ' ');
        out += left;
        // Every further line of the right text starts in the right column.
        std::string_view rest{s.m_right};
        size_t line_feed{rest.find('\n')};
        out += rest.substr(0, line_feed);
        while (line_feed != std::string_view::npos) {
            rest.remove_prefix(line_feed + 1);
            out += "\n";
            out.append(pad, ' ');
            const size_t text{rest.find_first_not_of(' ')};
            if (text == std::string_view::npos) break; // nothing but spaces to the end
            rest.remove_prefix(text);
            line_feed = rest.find('\n');
            out += rest.substr(0, line_feed);
        }
        out += "\n";
    }
    return out;
}
