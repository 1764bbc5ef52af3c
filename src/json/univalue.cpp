#include <json/univalue.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

const UniValue NullUniValue;

UniValue::UniValue(VType type)
{
    Clear(type);
    if (type == VNUM) m_text = "0";
}

void UniValue::Clear(VType type)
{
    m_type = type;
    m_text.clear();
    m_keys.clear();
    m_values.clear();
}

void UniValue::SetNull()
{
    Clear(VNULL);
}

void UniValue::AssignBool(bool value)
{
    Clear(VBOOL);
    if (value) m_text = "1";
}

void UniValue::AssignString(std::string text)
{
    Clear(VSTR);
    m_text = std::move(text);
}

namespace {
template <typename T>
std::string DecimalText(T value)
{
    std::array<char, 24> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return {buf.data(), end};
}
} // namespace

void UniValue::AssignInt64(int64_t value)
{
    Clear(VNUM);
    m_text = DecimalText(value);
}

void UniValue::AssignUInt64(uint64_t value)
{
    Clear(VNUM);
    m_text = DecimalText(value);
}

void UniValue::AssignDouble(double value)
{
    if (!std::isfinite(value)) {
        // JSON has no text for NaN or infinity.
        SetNull();
        return;
    }
    // Same text as a classic-locale output stream with precision 16 (printf "%.16g"),
    // which is always a valid JSON number, e.g. "1", "16307.42093852398", "1e+20", "-0".
    std::array<char, 32> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, 16);
    Clear(VNUM);
    m_text.assign(buf.data(), end);
}

void UniValue::Append(UniValue value)
{
    RequireType(VARR);
    m_values.push_back(std::move(value));
}

void UniValue::AppendKeyValue(std::string key, UniValue value)
{
    RequireType(VOBJ);
    m_keys.push_back(std::move(key));
    m_values.push_back(std::move(value));
}

void UniValue::SetKeyValue(std::string key, UniValue value)
{
    RequireType(VOBJ);
    size_t index;
    if (FindKey(key, index)) {
        m_values[index] = std::move(value);
    } else {
        m_keys.push_back(std::move(key));
        m_values.push_back(std::move(value));
    }
}

void UniValue::AppendAllKeyValues(const UniValue& obj)
{
    RequireType(VOBJ);
    obj.RequireType(VOBJ);
    // Reserving first keeps the source valid when an object is appended to itself.
    const size_t count{obj.m_values.size()};
    m_keys.reserve(m_keys.size() + count);
    m_values.reserve(m_values.size() + count);
    for (size_t i{0}; i < count; ++i) {
        m_keys.push_back(obj.m_keys[i]);
        m_values.push_back(obj.m_values[i]);
    }
}

void UniValue::ReserveValues(size_t n)
{
    if (m_type == VOBJ) m_keys.reserve(n);
    m_values.reserve(n);
}
