// DataProvider: turns a fuzz input into typed values for targets that need
// more than one raw byte string (sizes, flags, keys, choices of operation).
//
// Values are taken from the front of the input in the order asked for;
// integers are little-endian and use only as many bytes as their range
// needs. An exhausted input never fails: integers then read as the low end of
// their range, byte and text requests return what is left (maybe nothing).
// So every input maps to one deterministic sequence of values, and a
// mutation of the input changes the values near it.
//
// Thread-safety: none; a provider belongs to one target run.
#ifndef QUENTA_TEST_FUZZ_DATA_PROVIDER_H
#define QUENTA_TEST_FUZZ_DATA_PROVIDER_H

#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace fuzz {

class DataProvider
{
public:
    explicit DataProvider(FuzzBufferType data) : m_data{data} {}

    size_t RemainingBytes() const { return m_data.size(); }

    /** A value in [min, max]; requires min <= max. Reads ceil(bits of (max - min) / 8) bytes at most. */
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    T ConsumeIntegralInRange(T min, T max)
    {
        Assert(min <= max);
        using U = std::make_unsigned_t<T>;
        // Unsigned arithmetic wraps, so this is the width of the range for signed T as well.
        const U range{static_cast<U>(static_cast<U>(max) - static_cast<U>(min))};
        uint64_t raw{0};
        for (size_t i{0}; i < sizeof(U) && (static_cast<uint64_t>(range) >> (8 * i)) != 0 && !m_data.empty(); ++i) {
            raw |= static_cast<uint64_t>(m_data.front()) << (8 * i);
            m_data = m_data.subspan(1);
        }
        const U offset{range == std::numeric_limits<U>::max()
                           ? static_cast<U>(raw)
                           : static_cast<U>(raw % (static_cast<uint64_t>(range) + 1))};
        return static_cast<T>(static_cast<U>(static_cast<U>(min) + offset));
    }

    /** Any value of T. */
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    T ConsumeIntegral()
    {
        return ConsumeIntegralInRange(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    /** The low bit of one byte. */
    bool ConsumeBool() { return (ConsumeIntegral<uint8_t>() & 1) != 0; }

    /** The next n bytes, or all that remain when fewer do. */
    std::vector<uint8_t> ConsumeBytes(size_t n)
    {
        const size_t take{std::min(n, m_data.size())};
        std::vector<uint8_t> out(m_data.begin(), m_data.begin() + take);
        m_data = m_data.subspan(take);
        return out;
    }

    /** Exactly N bytes; zeros stand in for those past the end of the input. */
    template <size_t N>
    std::array<uint8_t, N> ConsumeFixedBytes()
    {
        std::array<uint8_t, N> out{};
        const std::vector<uint8_t> bytes{ConsumeBytes(N)};
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }

    /** A length in [0, max_length] (read first), then that many bytes or all that remain. */
    std::vector<uint8_t> ConsumeRandomLengthBytes(size_t max_length)
    {
        return ConsumeBytes(ConsumeIntegralInRange<size_t>(0, max_length));
    }

    /** As ConsumeRandomLengthBytes, as text. */
    std::string ConsumeRandomLengthString(size_t max_length)
    {
        const std::vector<uint8_t> bytes{ConsumeRandomLengthBytes(max_length)};
        return {bytes.begin(), bytes.end()};
    }

    std::vector<uint8_t> ConsumeRemainingBytes() { return ConsumeBytes(m_data.size()); }

    std::string ConsumeRemainingString()
    {
        const std::vector<uint8_t> bytes{ConsumeRemainingBytes()};
        return {bytes.begin(), bytes.end()};
    }

    /** One of the values; requires at least one. */
    template <typename T>
    T PickValue(std::span<const T> values)
    {
        Assert(!values.empty());
        return values[ConsumeIntegralInRange<size_t>(0, values.size() - 1)];
    }

    template <typename T>
    T PickValue(std::initializer_list<T> values)
    {
        return PickValue(std::span<const T>{values.begin(), values.size()});
    }

    /** Calls one of the functions (chosen by the input) and returns its index. */
    template <typename... Fns>
    size_t CallOneOf(Fns&&... fns)
    {
        static_assert(sizeof...(Fns) > 0);
        const size_t pick{ConsumeIntegralInRange<size_t>(0, sizeof...(Fns) - 1)};
        size_t index{0};
        ((index++ == pick ? static_cast<void>(fns()) : static_cast<void>(0)), ...);
        return pick;
    }

private:
    FuzzBufferType m_data;
};

} // namespace fuzz

#endif // QUENTA_TEST_FUZZ_DATA_PROVIDER_H
