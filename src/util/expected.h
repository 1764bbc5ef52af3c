// util::Expected: a value or an error of a second type.
//
// Unlike util::Result the error is a typed value (a failure kind, not a
// message). Reading the value of an error throws BadExpectedAccess; reading
// the error of a value is a programming error and aborts.
// Thread-safety: a plain value type.
#ifndef QUENTA_UTIL_EXPECTED_H
#define QUENTA_UTIL_EXPECTED_H

#include <util/check.h>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

class BadExpectedAccess : public std::exception
{
public:
    const char* what() const noexcept override { return "Bad util::Expected access"; }
};

/** Marks the error when constructing an Expected. */
template <typename E>
class Unexpected
{
public:
    constexpr explicit Unexpected(E error) : m_error{std::move(error)} {}
    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

private:
    E m_error;
};

template <typename T, typename E>
class Expected
{
public:
    constexpr Expected() requires std::is_default_constructible_v<T> : m_data{std::in_place_index<0>} {}
    constexpr Expected(T value) : m_data{std::in_place_index<0>, std::move(value)} {}
    template <typename Err>
    constexpr Expected(Unexpected<Err> u) : m_data{std::in_place_index<1>, std::move(u).error()} {}

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr const T& value() const&
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr T& value() &
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr T value() &&
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::move(std::get<0>(m_data));
    }
    constexpr const T& operator*() const& { return value(); }
    constexpr T& operator*() & { return value(); }
    constexpr T operator*() && { return std::move(*this).value(); }
    constexpr const T* operator->() const { return &value(); }
    constexpr T* operator->() { return &value(); }

    const E& error() const& { return *Assert(std::get_if<1>(&m_data)); }
    E& error() & { return *Assert(std::get_if<1>(&m_data)); }
    E error() && { return std::move(*Assert(std::get_if<1>(&m_data))); }

private:
    std::variant<T, E> m_data;
};

template <typename E>
class Expected<void, E>
{
public:
    constexpr Expected() = default;
    template <typename Err>
    constexpr Expected(Unexpected<Err> u) : m_data{std::in_place_index<1>, std::move(u).error()} {}

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const
    {
        if (!has_value()) throw BadExpectedAccess{};
    }

    const E& error() const& { return *Assert(std::get_if<1>(&m_data)); }
    E& error() & { return *Assert(std::get_if<1>(&m_data)); }

private:
    std::variant<std::monostate, E> m_data;
};

} // namespace util

#endif // QUENTA_UTIL_EXPECTED_H
