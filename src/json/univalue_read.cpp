#include <json/univalue.h>

#include <util/strencodings.h>

#include <cstdint>
#include <type_traits>
#include <vector>

// Children live in a vector of the parent and are moved when it grows.
static_assert(std::is_nothrow_move_constructible_v<UniValue>);

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/**
 * Length of the JSON number at the start of the text,
 * -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, or 0 when there is none.
 */
size_t MatchNumber(std::string_view s)
{
    size_t i{0};
    const auto digits{[&] {
        const size_t start{i};
        while (i < s.size() && IsDigit(s[i])) ++i;
        return i > start;
    }};
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
        return 0;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return 0;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return 0;
    }
    return i;
}

void AppendUtf8(std::string& out, uint32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xc0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xe0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    }
}

/**
 * Length of the well-formed UTF-8 sequence of a non-ASCII character at the start of the text, or 0.
 * Overlong forms, encoded surrogates and code points above U+10FFFF are not well-formed.
 */
size_t MatchUtf8(std::string_view s)
{
    const auto byte{[&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; }};
    const auto cont{[&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
        const unsigned b{byte(i)};
        return b >= lo && b <= hi;
    }};
    const unsigned lead{byte(0)};
    if (lead >= 0xc2 && lead <= 0xdf) return cont(1) ? 2 : 0;
    if (lead == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if (lead == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (lead >= 0xe1 && lead <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (lead == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (lead >= 0xf1 && lead <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (lead == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

} // namespace

namespace json_detail {

/**
 * Iterative JSON reader (RFC 8259). Open containers are kept on an explicit stack, bounded by
 * UniValue::MAX_PARSE_DEPTH, so hostile nesting costs neither native stack nor unbounded work.
 */
class Parser
{
public:
    explicit Parser(std::string_view text) : m_text{text} {}

    /** Reads the whole text into `root`, which must be null; false on any error. */
    bool Run(UniValue& root);

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return m_text[m_pos]; }
    void SkipWhitespace();
    bool Consume(std::string_view token);
    bool ReadString(std::string& out);
    bool ReadEscape(std::string& out);
    bool ReadHex4(uint32_t& value);
    bool ReadScalar(UniValue& slot);
    /** After "," or an opening bracket: adds the next child to the container and returns it. */
    UniValue* AddChild(UniValue& container);

    std::string_view m_text;
    size_t m_pos{0};
};

void Parser::SkipWhitespace()
{
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++m_pos;
}

bool Parser::Consume(std::string_view token)
{
    if (m_text.substr(m_pos, token.size()) != token) return false;
    m_pos += token.size();
    return true;
}

bool Parser::ReadHex4(uint32_t& value)
{
    if (m_text.size() - m_pos < 4) return false;
    value = 0;
    for (int i{0}; i < 4; ++i) {
        const int digit{HexDigit(m_text[m_pos++])};
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

bool Parser::ReadEscape(std::string& out)
{
    if (AtEnd()) return false;
    switch (m_text[m_pos++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
    }
    uint32_t code_point;
    if (!ReadHex4(code_point)) return false;
    if (code_point >= 0xdc00 && code_point <= 0xdfff) return false; // low surrogate without a high one
    if (code_point >= 0xd800 && code_point <= 0xdbff) {
        uint32_t low;
        if (!Consume("\\u") || !ReadHex4(low) || low < 0xdc00 || low > 0xdfff) return false;
        code_point = 0x10000 + ((code_point - 0xd800) << 10) + (low - 0xdc00);
    }
    AppendUtf8(out, code_point);
    return true;
}

bool Parser::ReadString(std::string& out)
{
    ++m_pos; // opening quote
    while (!AtEnd()) {
        // Copy runs of plain printable ASCII at once.
        const size_t start{m_pos};
        while (!AtEnd()) {
            const auto c{static_cast<unsigned char>(Peek())};
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++m_pos;
        }
        out.append(m_text.data() + start, m_pos - start);
        if (AtEnd()) break;
        const auto c{static_cast<unsigned char>(Peek())};
        if (c == '"') {
            ++m_pos;
            return true;
        }
        if (c == '\\') {
            ++m_pos;
            if (!ReadEscape(out)) return false;
        } else if (c >= 0x80) {
            const size_t length{MatchUtf8(m_text.substr(m_pos))};
            if (length == 0) return false;
            out.append(m_text.data() + m_pos, length);
            m_pos += length;
        } else {
            return false; // raw control character
        }
    }
    return false; // unterminated
}

bool Parser::ReadScalar(UniValue& slot)
{
    switch (Peek()) {
    case '"':
        slot.Clear(UniValue::VSTR);
        return ReadString(slot.m_text);
    case 't':
        slot.AssignBool(true);
        return Consume("true");
    case 'f':
        slot.AssignBool(false);
        return Consume("false");
    case 'n':
        return Consume("null");
    default:
        const size_t length{MatchNumber(m_text.substr(m_pos))};
        if (length == 0) return false;
        slot.Clear(UniValue::VNUM);
        slot.m_text.assign(m_text.data() + m_pos, length);
        m_pos += length;
        return true;
    }
}

UniValue* Parser::AddChild(UniValue& container)
{
    SkipWhitespace();
    if (container.m_type == UniValue::VOBJ) {
        if (AtEnd() || Peek() != '"') return nullptr;
        container.m_keys.emplace_back();
        if (!ReadString(container.m_keys.back())) return nullptr;
        SkipWhitespace();
        if (!Consume(":")) return nullptr;
    }
    return &container.m_values.emplace_back();
}

bool Parser::Run(UniValue& root)
{
    // Each open container is the last child of the one below it, and children are only added to
    // the top one, so these pointers stay valid while their containers are open.
    std::vector<UniValue*> open;
    UniValue* slot{&root};
    while (true) {
        // Read one value into *slot.
        SkipWhitespace();
        if (AtEnd()) return false;
        if (Peek() == '{' || Peek() == '[') {
            if (open.size() >= UniValue::MAX_PARSE_DEPTH) return false;
            slot->Clear(Peek() == '{' ? UniValue::VOBJ : UniValue::VARR);
            ++m_pos;
            open.push_back(slot);
            SkipWhitespace();
            if (AtEnd() || Peek() != (slot->m_type == UniValue::VOBJ ? '}' : ']')) {
                slot = AddChild(*slot);
                if (!slot) return false;
                continue;
            }
            ++m_pos;
            open.pop_back();
        } else if (!ReadScalar(*slot)) {
            return false;
        }
        // A value is complete: close containers until one takes another child.
        while (true) {
            SkipWhitespace();
            if (open.empty()) return AtEnd();
            if (AtEnd()) return false;
            UniValue& top{*open.back()};
            if (Peek() == ',') {
                ++m_pos;
                slot = AddChild(top);
                if (!slot) return false;
                break;
            }
            if (Peek() != (top.m_type == UniValue::VOBJ ? '}' : ']')) return false;
            ++m_pos;
            open.pop_back();
        }
    }
}

} // namespace json_detail

bool UniValue::Parse(std::string_view text)
{
    UniValue result;
    if (!json_detail::Parser{text}.Run(result)) return false;
    *this = std::move(result);
    return true;
}

bool UniValue::AssignNumText(std::string text)
{
    if (text.empty() || MatchNumber(text) != text.size()) return false;
    Clear(VNUM);
    m_text = std::move(text);
    return true;
}
