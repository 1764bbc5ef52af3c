#include <json/univalue.h>

#include <charconv>
#include <cmath>
#include <system_error>

const char* UniValue::TypeName(VType type)
{
    switch (type) {
    case VNULL: return "null";
    case VOBJ: return "object";
    case VARR: return "array";
    case VSTR: return "string";
    case VNUM: return "number";
    case VBOOL: return "bool";
    }
    return "unknown";
}

void UniValue::RequireType(VType expected) const
{
    if (m_type != expected) {
        throw type_error{std::string{"JSON value of type "} + TypeName(m_type) + " is not of expected type " +
                         TypeName(expected)};
    }
}

void UniValue::ThrowIntegerOutOfRange()
{
    throw std::runtime_error{"JSON integer out of range"};
}

const std::vector<std::string>& UniValue::Keys() const
{
    RequireType(VOBJ);
    return m_keys;
}

const std::vector<UniValue>& UniValue::Values() const
{
    if (m_type != VOBJ && m_type != VARR) {
        throw std::runtime_error{"JSON value is not an object or array as expected"};
    }
    return m_values;
}

bool UniValue::FindKey(std::string_view key) const
{
    size_t index;
    return FindKey(key, index);
}

bool UniValue::FindKey(std::string_view key, size_t& index) const
{
    if (m_type != VOBJ) return false;
    for (size_t i{0}; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            index = i;
            return true;
        }
    }
    return false;
}

const UniValue& UniValue::MemberAt(std::string_view key) const
{
    size_t index;
    return FindKey(key, index) ? m_values[index] : NullUniValue;
}

const UniValue& UniValue::ElementAt(size_t index) const
{
    if ((m_type != VOBJ && m_type != VARR) || index >= m_values.size()) return NullUniValue;
    return m_values[index];
}

void UniValue::ObjectAsMap(std::map<std::string, UniValue>& out) const
{
    if (m_type != VOBJ) return;
    out.clear();
    // try_emplace keeps the first of duplicate keys, as MemberAt does.
    for (size_t i{0}; i < m_keys.size(); ++i) out.try_emplace(m_keys[i], m_values[i]);
}

bool UniValue::CheckMemberTypes(const std::vector<std::pair<std::string, VType>>& expected) const
{
    if (m_type != VOBJ) return false;
    for (const auto& [key, type] : expected) {
        size_t index;
        if (!FindKey(key, index) || m_values[index].m_type != type) return false;
    }
    return true;
}

const std::string& UniValue::AsString() const
{
    RequireType(VSTR);
    return m_text;
}

bool UniValue::AsBool() const
{
    RequireType(VBOOL);
    return m_text == "1";
}

const UniValue& UniValue::AsArray() const
{
    RequireType(VARR);
    return *this;
}

const UniValue& UniValue::AsObject() const
{
    RequireType(VOBJ);
    return *this;
}

double UniValue::AsDouble() const
{
    RequireType(VNUM);
    // from_chars is independent of the process locale.
    double result{0};
    const char* const end{m_text.data() + m_text.size()};
    const auto [ptr, ec] = std::from_chars(m_text.data(), end, result);
    if (ec != std::errc{} || ptr != end || !std::isfinite(result)) {
        throw std::runtime_error{"JSON double out of range"};
    }
    return result;
}
