#include <json/univalue.h>

#include <algorithm>

namespace {

/** Appends the text as a quoted JSON string. Bytes from 0x80 up pass through, so UTF-8 stays as it is. */
void WriteQuoted(std::string& out, std::string_view text)
{
    static constexpr char HEX_DIGITS[]{"0123456789abcdef"};
    out += '"';
    for (const char c : text) {
        const auto byte{static_cast<unsigned char>(c)};
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += "\\u00";
                out += HEX_DIGITS[byte >> 4];
                out += HEX_DIGITS[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void WriteIndent(std::string& out, unsigned indent, unsigned level)
{
    out.append(size_t{indent} * level, ' ');
}

} // namespace

std::string UniValue::WriteText(unsigned indent, unsigned level) const
{
    std::string out;
    WriteTo(out, indent, std::max(level, 1u));
    return out;
}

// The recursion is as deep as the value; Parse bounds that for outside input.
void UniValue::WriteTo(std::string& out, unsigned indent, unsigned level) const
{
    switch (m_type) {
    case VNULL: out += "null"; return;
    case VBOOL: out += m_text == "1" ? "true" : "false"; return;
    case VNUM: out += m_text; return;
    case VSTR: WriteQuoted(out, m_text); return;
    case VOBJ:
    case VARR: break;
    }
    const bool is_object{m_type == VOBJ};
    if (m_values.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    out += is_object ? '{' : '[';
    if (indent) out += '\n';
    for (size_t i{0}; i < m_values.size(); ++i) {
        if (i > 0) out += indent ? ",\n" : ",";
        WriteIndent(out, indent, level);
        if (is_object) {
            WriteQuoted(out, m_keys[i]);
            out += indent ? ": " : ":";
        }
        m_values[i].WriteTo(out, indent, level + 1);
    }
    if (indent) {
        out += '\n';
        WriteIndent(out, indent, level - 1);
    }
    out += is_object ? '}' : ']';
}
