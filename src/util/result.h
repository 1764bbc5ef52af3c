// util::Result: a value, or a user-facing error message.
//
// Functions whose failure is reported to a person return Result<T> (or
// Result<void>): the caller tests it and then reads either the value or the
// error. Reading the value of an error is a programming error and aborts.
// Thread-safety: a plain value type.
#ifndef QUENTA_UTIL_RESULT_H
#define QUENTA_UTIL_RESULT_H

#include <util/check.h>
#include <util/translation.h>

#include <optional>
#include <utility>
#include <variant>

namespace util {

/** Marks the error when constructing a Result. */
struct Error {
    bilingual_str message;
};

template <typename T>
class Result
{
public:
    Result(T value) : m_data{std::in_place_index<1>, std::move(value)} {}
    Result(Error error) : m_data{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_data.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& value() const&
    {
        Assert(has_value());
        return std::get<1>(m_data);
    }
    T& value() &
    {
        Assert(has_value());
        return std::get<1>(m_data);
    }
    T value() &&
    {
        Assert(has_value());
        return std::move(std::get<1>(m_data));
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    T operator*() && { return std::move(*this).value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    /** The error; only valid when there is no value. */
    const bilingual_str& error() const
    {
        Assert(!has_value());
        return std::get<0>(m_data);
    }

private:
    std::variant<bilingual_str, T> m_data;
};

template <>
class Result<void>
{
public:
    Result() = default;
    Result(Error error) : m_error{std::move(error.message)} {}

    bool has_value() const noexcept { return !m_error.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { Assert(has_value()); }

    const bilingual_str& error() const
    {
        Assert(!has_value());
        return *m_error;
    }

private:
    std::optional<bilingual_str> m_error;
};

/** The error of a result, or an empty message when it holds a value. */
template <typename T>
bilingual_str ErrorString(const Result<T>& result)
{
    return result ? bilingual_str{} : result.error();
}

} // namespace util

#endif // QUENTA_UTIL_RESULT_H
