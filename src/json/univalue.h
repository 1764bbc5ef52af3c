// UniValue: a JSON value (null, object, array, string, number or bool).
//
// Numbers keep their decimal text exactly as read or set, so amounts such as
// "0.00000001" survive a round trip unchanged. Objects keep their members as
// two parallel lists (keys, values) in insertion order; duplicate keys are
// kept and every lookup picks the first. Copies are deep.
//
// Thread-safety: a value is a plain data object. Concurrent reads of one value
// are safe; any write needs the caller's own synchronization.
#ifndef QUENTA_JSON_UNIVALUE_H
#define QUENTA_JSON_UNIVALUE_H

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json_detail {
class Parser;
} // namespace json_detail

class UniValue
{
public:
    enum VType { VNULL = 0, VOBJ = 1, VARR = 2, VSTR = 3, VNUM = 4, VBOOL = 5 };

    /** Thrown when a value has another kind than an operation requires. */
    class type_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    UniValue() = default;
    /** An empty value of the kind: null, {}, [], "", the number 0 or false. */
    explicit UniValue(VType type);
    UniValue(bool value) { AssignBool(value); }
    UniValue(int value) { AssignInt64(value); }
    UniValue(long value) { AssignInt64(value); }
    UniValue(long long value) { AssignInt64(value); }
    UniValue(unsigned value) { AssignUInt64(value); }
    UniValue(unsigned long value) { AssignUInt64(value); }
    UniValue(unsigned long long value) { AssignUInt64(value); }
    UniValue(double value) { AssignDouble(value); }
    UniValue(const std::string& text) { AssignString(text); }
    UniValue(std::string&& text) { AssignString(std::move(text)); }
    UniValue(const char* text) { AssignString(text); }

    // Setters: each replaces the whole value.
    void SetNull();
    void AssignBool(bool value);
    void AssignString(std::string text);
    void AssignInt64(int64_t value);
    void AssignUInt64(uint64_t value);
    /** Decimal text with 16 significant digits in general notation; NaN and infinities become null. */
    void AssignDouble(double value);
    /** A number with exactly this text; false (value unchanged) unless the text is a JSON number. */
    [[nodiscard]] bool AssignNumText(std::string text);

    // Containers. Each throws type_error when this value has another kind.
    void Append(UniValue value);
    /** Appends every value of a range of UniValue, in order. */
    template <std::ranges::input_range R>
        requires std::same_as<std::remove_cvref_t<std::ranges::range_value_t<R>>, UniValue>
    void Append(R&& values)
    {
        RequireType(VARR);
        for (auto&& value : values) m_values.emplace_back(std::forward<decltype(value)>(value));
    }
    /** Appends a member without looking for an existing one. */
    void AppendKeyValue(std::string key, UniValue value);
    /** Replaces the value of the first member with that key in place, else appends the member. */
    void SetKeyValue(std::string key, UniValue value);
    /** Appends every member of another object, in its order, without merging keys. */
    void AppendAllKeyValues(const UniValue& obj);
    void ReserveValues(size_t n);

    // Kind and stored text.
    VType GetType() const { return m_type; }
    bool IsNull() const { return m_type == VNULL; }
    bool IsBool() const { return m_type == VBOOL; }
    bool IsNum() const { return m_type == VNUM; }
    bool IsStr() const { return m_type == VSTR; }
    bool IsArray() const { return m_type == VARR; }
    bool IsObject() const { return m_type == VOBJ; }
    /** True only for a bool whose value is true. */
    bool IsTrue() const { return m_type == VBOOL && m_text == "1"; }
    /** A string's text, a number's decimal text, "1" for true, "" for everything else. */
    const std::string& GetText() const { return m_text; }
    /** Number of child values; 0 for a scalar. */
    size_t Size() const { return m_values.size(); }
    bool Empty() const { return m_values.empty(); }

    // Children.
    /** The keys of an object in member order; type_error for any other kind. */
    const std::vector<std::string>& Keys() const;
    /** The child values of an object or array in member order; std::runtime_error otherwise. */
    const std::vector<UniValue>& Values() const;
    /** Whether an object has a member with that key (exact, case-sensitive); false for a non-object. */
    bool FindKey(std::string_view key) const;
    /** As above, also giving the position of the first such member. */
    bool FindKey(std::string_view key, size_t& index) const;
    /** The value of the first member with that key; the shared null when absent or not an object. */
    const UniValue& MemberAt(std::string_view key) const;
    const UniValue& LookupKey(std::string_view key) const { return MemberAt(key); }
    /** The element of an array or member value of an object at that position; the shared null otherwise. */
    const UniValue& ElementAt(size_t index) const;
    /** For an object, replaces `out` by its members (the first of duplicate keys wins); else leaves it. */
    void ObjectAsMap(std::map<std::string, UniValue>& out) const;
    /** True when this is an object in which every listed key exists with exactly the listed kind. */
    bool CheckMemberTypes(const std::vector<std::pair<std::string, VType>>& expected) const;

    // Typed access. A value of another kind throws type_error.
    void RequireType(VType expected) const;
    const std::string& AsString() const;
    bool AsBool() const;
    const UniValue& AsArray() const;
    const UniValue& AsObject() const;
    /** The number as a double; std::runtime_error when it does not convert to a finite double. */
    double AsDouble() const;
    /** The number as T; its whole text must be decimal digits ("-" first only for signed T) that fit T. */
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    T GetInteger() const
    {
        RequireType(VNUM);
        T result{};
        const char* const end{m_text.data() + m_text.size()};
        const auto [ptr, ec] = std::from_chars(m_text.data(), end, result);
        if (ec != std::errc{} || ptr != end) ThrowIntegerOutOfRange();
        return result;
    }

    static const char* TypeName(VType type);

    // JSON text.
    /**
     * Replaces this value by the single JSON value of the text (JSON whitespace around it allowed).
     * Returns false, leaving the value unchanged, on any syntax error, trailing data, invalid UTF-8
     * or nesting deeper than MAX_PARSE_DEPTH.
     */
    [[nodiscard]] bool Parse(std::string_view text);
    /**
     * Compact text when indent is 0, else pretty text with `indent` spaces per level from `level`
     * (0 counts as 1). Members come in stored order; no newline is added at the end.
     */
    std::string WriteText(unsigned indent = 0, unsigned level = 0) const;

    /** Deepest nesting of objects and arrays that Parse accepts; bounds the work of hostile input. */
    static constexpr unsigned MAX_PARSE_DEPTH{512};

private:
    [[noreturn]] static void ThrowIntegerOutOfRange();
    void Clear(VType type);
    void WriteTo(std::string& out, unsigned indent, unsigned level) const;

    VType m_type{VNULL};
    std::string m_text;
    std::vector<std::string> m_keys;
    std::vector<UniValue> m_values;

    friend class json_detail::Parser;
};

/** The shared null value returned by lookups that find nothing. */
extern const UniValue NullUniValue;

#endif // QUENTA_JSON_UNIVALUE_H
