// The serialization framework: how values become bytes and back.
//
// A stream is any object with `write(std::span<const std::byte>)` (for
// serializing) or `read(std::span<std::byte>)` (for unserializing). Values are
// written with the free functions `Serialize(stream, value)` and read with
// `Unserialize(stream, value)`; classes take part by defining member templates
// `Serialize`/`Unserialize`, usually through SERIALIZE_METHODS. Formatters
// change how one field is encoded (`Using<Formatter>(field)`).
//
// Encodings: integers little-endian in their own width, bool as one byte,
// fixed-size byte arrays raw, strings and byte vectors as a CompactSize length
// followed by the bytes, other vectors, sets and maps as a CompactSize count
// followed by the elements.
//
// Reading is bounded so that a forged count or length costs memory only as
// data actually arrives: counts are range-checked (MAX_SIZE), byte vectors are
// read in chunks of MAX_VECTOR_ALLOCATE bytes and other vectors reserve at most
// that many bytes of elements per step. Malformed data throws
// std::ios_base::failure.
//
// Thread-safety: the functions are stateless; streams are not shared.
#ifndef QUENTA_SERIALIZE_H
#define QUENTA_SERIALIZE_H

#include <prevector.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "only little-endian hosts are supported");

/** Largest count or length a range-checked CompactSize may carry. */
inline constexpr uint64_t MAX_SIZE{0x02000000};

/** Most bytes of elements a vector reserves in one step while being read. */
inline constexpr size_t MAX_VECTOR_ALLOCATE{5'000'000};

/** Tag of the constructors that read an object from a stream: `T(deserialize, s)`. */
struct deserialize_type {
};
inline constexpr deserialize_type deserialize{};

/** Types stored as single raw bytes in byte strings (cv-qualifiers ignored). */
template <typename T>
concept BasicByte = std::same_as<std::remove_cv_t<T>, unsigned char> || std::same_as<std::remove_cv_t<T>, char> ||
                    std::same_as<std::remove_cv_t<T>, signed char> || std::same_as<std::remove_cv_t<T>, std::byte>;

/** Integer types serialized little-endian in their own width (bool has its own rule). */
template <typename T>
concept SerInteger = std::integral<T> && !std::same_as<T, bool>;

//
// Raw fixed-width access
//

/** Writes an unsigned integer in its own width; the host order is little-endian. */
template <std::unsigned_integral U, typename Stream>
void ser_writedata(Stream& s, U v)
{
    s.write(std::as_bytes(std::span{&v, 1}));
}

/** Reads an unsigned integer written by ser_writedata. */
template <std::unsigned_integral U, typename Stream>
U ser_readdata(Stream& s)
{
    U v;
    s.read(std::as_writable_bytes(std::span{&v, 1}));
    return v;
}

template <typename Stream>
void ser_writedata8(Stream& s, uint8_t v) { ser_writedata(s, v); }
template <typename Stream>
void ser_writedata16(Stream& s, uint16_t v) { ser_writedata(s, v); }
template <typename Stream>
void ser_writedata32(Stream& s, uint32_t v) { ser_writedata(s, v); }
template <typename Stream>
void ser_writedata64(Stream& s, uint64_t v) { ser_writedata(s, v); }

template <typename Stream>
uint8_t ser_readdata8(Stream& s) { return ser_readdata<uint8_t>(s); }
template <typename Stream>
uint16_t ser_readdata16(Stream& s) { return ser_readdata<uint16_t>(s); }
template <typename Stream>
uint32_t ser_readdata32(Stream& s) { return ser_readdata<uint32_t>(s); }
template <typename Stream>
uint64_t ser_readdata64(Stream& s) { return ser_readdata<uint64_t>(s); }

//
// CompactSize: 1, 3, 5 or 9 bytes
//

/** Size in bytes of the CompactSize form of n. */
constexpr unsigned int GetSizeOfCompactSize(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFF'FFFF) return 5;
    return 9;
}

/** Writes n in its shortest CompactSize form. */
template <typename Stream>
void WriteCompactSize(Stream& s, uint64_t n)
{
    if (n < 253) {
        ser_writedata8(s, static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
        ser_writedata8(s, 253);
        ser_writedata16(s, static_cast<uint16_t>(n));
    } else if (n <= 0xFFFF'FFFF) {
        ser_writedata8(s, 254);
        ser_writedata32(s, static_cast<uint32_t>(n));
    } else {
        ser_writedata8(s, 255);
        ser_writedata64(s, n);
    }
}

/**
 * Reads a CompactSize. Rejects forms a shorter one could hold; with the range
 * check (every count and length) also values above MAX_SIZE. Only the BIP155
 * service bits are read without it.
 */
template <typename Stream>
uint64_t ReadCompactSize(Stream& s, bool range_check = true)
{
    const uint8_t marker{ser_readdata8(s)};
    uint64_t n;
    if (marker < 253) {
        n = marker;
    } else if (marker == 253) {
        n = ser_readdata16(s);
        if (n < 253) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else if (marker == 254) {
        n = ser_readdata32(s);
        if (n <= 0xFFFF) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else {
        n = ser_readdata64(s);
        if (n <= 0xFFFF'FFFF) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    }
    if (range_check && n > MAX_SIZE) throw std::ios_base::failure("ReadCompactSize(): size too large");
    return n;
}

//
// VarInt: base-128, most significant group first, every group but the last
// stored minus one so that each number has exactly one encoding.
//

enum class VarIntMode {
    DEFAULT,            //!< unsigned types
    NONNEGATIVE_SIGNED, //!< signed types holding values >= 0
};

template <VarIntMode Mode, typename I>
concept VarIntModeFits = SerInteger<I> && (Mode == VarIntMode::DEFAULT ? std::is_unsigned_v<I> : std::is_signed_v<I>);

template <VarIntMode Mode = VarIntMode::DEFAULT, typename Stream, typename I>
    requires VarIntModeFits<Mode, I>
void WriteVarInt(Stream& s, I n)
{
    if constexpr (Mode == VarIntMode::NONNEGATIVE_SIGNED) Assert(n >= 0);
    auto u = static_cast<std::make_unsigned_t<I>>(n);
    std::array<uint8_t, (sizeof(I) * 8 + 6) / 7> groups;
    size_t len{0};
    // Collect groups least significant first; all but the first collected carry 0x80.
    while (true) {
        groups[len] = static_cast<uint8_t>((u & 0x7F) | (len > 0 ? 0x80 : 0x00));
        if (u <= 0x7F) break;
        u = (u >> 7) - 1;
        ++len;
    }
    for (size_t i{len + 1}; i-- > 0;) ser_writedata8(s, groups[i]);
}

template <VarIntMode Mode, typename I, typename Stream>
    requires VarIntModeFits<Mode, I>
I ReadVarInt(Stream& s)
{
    constexpr I max{std::numeric_limits<I>::max()};
    I n{0};
    while (true) {
        const uint8_t byte{ser_readdata8(s)};
        if (n > (max >> 7)) throw std::ios_base::failure("ReadVarInt(): size too large");
        n = static_cast<I>((n << 7) | (byte & 0x7F));
        if ((byte & 0x80) == 0) return n;
        if (n == max) throw std::ios_base::failure("ReadVarInt(): size too large");
        ++n;
    }
}

//
// Declarations of every Serialize/Unserialize overload, so that the
// definitions below find each other whatever the nesting of containers.
//

template <typename Stream>
void Serialize(Stream& s, std::byte v);
template <typename Stream, SerInteger I>
void Serialize(Stream& s, I v);
template <typename Stream>
void Serialize(Stream& s, bool v);
template <typename Stream, BasicByte B, size_t Extent>
void Serialize(Stream& s, std::span<B, Extent> span);
template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const T (&a)[N]);
template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a);
template <typename Stream, BasicByte C, typename Traits, typename A>
void Serialize(Stream& s, const std::basic_string<C, Traits, A>& str);
template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v);
template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p);
template <typename Stream, typename K, typename V, typename Pred, typename A>
void Serialize(Stream& s, const std::map<K, V, Pred, A>& m);
template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& s, const std::set<K, Pred, A>& m);
template <typename Stream, typename T>
void Serialize(Stream& s, const std::shared_ptr<const T>& p);

template <typename Stream>
void Unserialize(Stream& s, std::byte& v);
template <typename Stream, SerInteger I>
void Unserialize(Stream& s, I& v);
template <typename Stream>
void Unserialize(Stream& s, bool& v);
template <typename Stream, BasicByte B, size_t Extent>
    requires(!std::is_const_v<B>)
void Unserialize(Stream& s, std::span<B, Extent> span);
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, T (&a)[N]);
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a);
template <typename Stream, BasicByte C, typename Traits, typename A>
void Unserialize(Stream& s, std::basic_string<C, Traits, A>& str);
template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v);
template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v);
template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p);
template <typename Stream, typename K, typename V, typename Pred, typename A>
void Unserialize(Stream& s, std::map<K, V, Pred, A>& m);
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& s, std::set<K, Pred, A>& m);
template <typename Stream, typename T>
void Unserialize(Stream& s, std::shared_ptr<const T>& p);

/** Classes serialize themselves through member templates. */
template <typename Stream, typename T>
    requires requires(Stream& s, const T& t) { t.Serialize(s); }
void Serialize(Stream& s, const T& a)
{
    a.Serialize(s);
}

/** Takes rvalues too, so that temporary wrappers such as Using<F>(x) can be read into. */
template <typename Stream, typename T>
    requires requires(Stream& s, T& t) { t.Unserialize(s); }
void Unserialize(Stream& s, T&& a)
{
    a.Unserialize(s);
}

//
// Formatters
//

/** Encodes a value with its own Serialize/Unserialize. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t) { Serialize(s, t); }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t) { Unserialize(s, t); }
};

/** A reference to an object together with the formatter that encodes it. */
template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "Wrapper holds a reference to the wrapped object");
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const { Formatter{}.Ser(s, m_object); }
    template <typename Stream>
    void Unserialize(Stream& s) { Formatter{}.Unser(s, m_object); }
};

/** Encodes obj with Formatter: `s << Using<VarIntFormatter<>>(height)`. */
template <typename Formatter, typename T>
Wrapper<Formatter, T&> Using(T&& obj)
{
    return Wrapper<Formatter, T&>(obj);
}

template <VarIntMode Mode = VarIntMode::DEFAULT>
struct VarIntFormatter {
    template <typename Stream, typename I>
    static void Ser(Stream& s, I v) { WriteVarInt<Mode>(s, v); }
    template <typename Stream, typename I>
    static void Unser(Stream& s, I& v) { v = ReadVarInt<Mode, I>(s); }
};

/** An integer as a CompactSize; reading fails when the value does not fit the target type. */
template <bool RangeCheck = true>
struct CompactSizeFormatter {
    template <typename Stream, std::unsigned_integral I>
    static void Ser(Stream& s, I v) { WriteCompactSize(s, v); }
    template <typename Stream, std::unsigned_integral I>
    static void Unser(Stream& s, I& v)
    {
        const uint64_t n{ReadCompactSize(s, RangeCheck)};
        if (n > std::numeric_limits<I>::max()) throw std::ios_base::failure("CompactSize exceeds limit of type");
        v = static_cast<I>(n);
    }
};

/** An unsigned value in exactly Bytes bytes, little-endian unless BigEndian. */
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8);
    static constexpr uint64_t MAX{0xFFFF'FFFF'FFFF'FFFFULL >> (8 * (8 - Bytes))};

    template <typename Stream, std::integral I>
    static void Ser(Stream& s, I v)
    {
        if (v < 0 || static_cast<uint64_t>(v) > MAX) throw std::ios_base::failure("CustomUintFormatter value out of range");
        uint64_t raw{static_cast<uint64_t>(v)};
        const auto bytes = std::as_bytes(std::span{&raw, 1});
        if constexpr (BigEndian) {
            raw = __builtin_bswap64(raw);
            s.write(bytes.last(Bytes));
        } else {
            s.write(bytes.first(Bytes));
        }
    }

    template <typename Stream, std::integral I>
    static void Unser(Stream& s, I& v)
    {
        static_assert(static_cast<uint64_t>(std::numeric_limits<I>::max()) >= MAX, "target type too small");
        uint64_t raw{0};
        const auto bytes = std::as_writable_bytes(std::span{&raw, 1});
        if constexpr (BigEndian) {
            s.read(bytes.last(Bytes));
            raw = __builtin_bswap64(raw);
        } else {
            s.read(bytes.first(Bytes));
        }
        v = static_cast<I>(raw);
    }
};

/** Elements of a vector-like container, each with Formatter. */
template <typename Formatter>
struct VectorFormatter {
    template <typename Stream, typename V>
    static void Ser(Stream& s, const V& v)
    {
        WriteCompactSize(s, v.size());
        for (const auto& elem : v) Formatter{}.Ser(s, elem);
    }

    /** Reserves at most MAX_VECTOR_ALLOCATE bytes of elements ahead of the data read. */
    template <typename Stream, typename V>
    static void Unser(Stream& s, V& v)
    {
        using T = typename V::value_type;
        constexpr size_t step{std::max<size_t>(1, MAX_VECTOR_ALLOCATE / sizeof(T))};
        v.clear();
        const uint64_t count{ReadCompactSize(s)};
        size_t target{0};
        while (target < count) {
            target = static_cast<size_t>(std::min<uint64_t>(count, target + step));
            v.reserve(target);
            while (v.size() < target) {
                v.emplace_back();
                Formatter{}.Unser(s, v.back());
            }
        }
    }
};

namespace ser_detail {
/** A string (Text) or byte vector whose length is checked against Limit before any byte is read. */
template <size_t Limit, bool Text>
struct LimitedByteString {
    template <typename Stream, typename V>
    static void Ser(Stream& s, const V& v) { Serialize(s, v); }
    template <typename Stream, typename V>
    static void Unser(Stream& s, V& v)
    {
        static_assert(BasicByte<typename V::value_type>);
        const uint64_t len{ReadCompactSize(s)};
        if (len > Limit) throw std::ios_base::failure(Text ? "String length limit exceeded" : "Vector length limit exceeded");
        v.resize(len);
        if (len > 0) s.read(std::as_writable_bytes(std::span{v.data(), v.size()}));
    }
};
} // namespace ser_detail

template <size_t Limit>
using LimitedString = ser_detail::LimitedByteString<Limit, true>;
template <size_t Limit>
using LimitedBytes = ser_detail::LimitedByteString<Limit, false>;

//
// Byte strings
//

/** Writes a CompactSize length, then the bytes (of a string, byte vector or span). */
template <typename Stream, std::ranges::contiguous_range Bytes>
    requires BasicByte<std::ranges::range_value_t<Bytes>>
void WriteSizedBytes(Stream& s, const Bytes& bytes)
{
    const std::span view{std::ranges::data(bytes), std::ranges::size(bytes)};
    WriteCompactSize(s, view.size());
    s.write(std::as_bytes(view));
}

/**
 * Reads a range-checked CompactSize length, then the bytes into a vector-like
 * container of bytes, growing it by at most MAX_VECTOR_ALLOCATE bytes before
 * each chunk so that a false length allocates little beyond the data present.
 */
template <typename Stream, typename V>
void UnserializeByteVector(Stream& s, V& v)
{
    static_assert(BasicByte<typename V::value_type>);
    const uint64_t len{ReadCompactSize(s)};
    v.clear();
    size_t done{0};
    while (done < len) {
        const size_t chunk{static_cast<size_t>(std::min<uint64_t>(len - done, MAX_VECTOR_ALLOCATE))};
        v.resize(done + chunk);
        s.read(std::as_writable_bytes(std::span{v.data() + done, chunk}));
        done += chunk;
    }
}

/** Reads a CompactSize count, then the elements, reserving in bounded steps. */
template <typename Stream, typename V>
void UnserializeVector(Stream& s, V& v)
{
    VectorFormatter<DefaultFormatter>::Unser(s, v);
}

//
// Definitions
//

template <typename Stream>
void Serialize(Stream& s, std::byte v)
{
    ser_writedata8(s, std::to_integer<uint8_t>(v));
}
template <typename Stream, SerInteger I>
void Serialize(Stream& s, I v)
{
    ser_writedata(s, static_cast<std::make_unsigned_t<I>>(v));
}
template <typename Stream>
void Serialize(Stream& s, bool v)
{
    ser_writedata8(s, v ? 1 : 0);
}

template <typename Stream>
void Unserialize(Stream& s, std::byte& v)
{
    v = std::byte{ser_readdata8(s)};
}
template <typename Stream, SerInteger I>
void Unserialize(Stream& s, I& v)
{
    v = static_cast<I>(ser_readdata<std::make_unsigned_t<I>>(s));
}
template <typename Stream>
void Unserialize(Stream& s, bool& v)
{
    v = ser_readdata8(s) != 0;
}

template <typename Stream, BasicByte B, size_t Extent>
void Serialize(Stream& s, std::span<B, Extent> span)
{
    s.write(std::as_bytes(span));
}
template <typename Stream, BasicByte B, size_t Extent>
    requires(!std::is_const_v<B>)
void Unserialize(Stream& s, std::span<B, Extent> span)
{
    s.read(std::as_writable_bytes(span));
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const T (&a)[N])
{
    if constexpr (BasicByte<T>) {
        s.write(std::as_bytes(std::span{a}));
    } else {
        for (const T& elem : a) Serialize(s, elem);
    }
}
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, T (&a)[N])
{
    if constexpr (BasicByte<T>) {
        s.read(std::as_writable_bytes(std::span{a}));
    } else {
        for (T& elem : a) Unserialize(s, elem);
    }
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a)
{
    if constexpr (BasicByte<T>) {
        s.write(std::as_bytes(std::span{a}));
    } else {
        for (const T& elem : a) Serialize(s, elem);
    }
}
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a)
{
    if constexpr (BasicByte<T>) {
        s.read(std::as_writable_bytes(std::span{a}));
    } else {
        for (T& elem : a) Unserialize(s, elem);
    }
}

template <typename Stream, BasicByte C, typename Traits, typename A>
void Serialize(Stream& s, const std::basic_string<C, Traits, A>& str)
{
    WriteSizedBytes(s, str);
}
template <typename Stream, BasicByte C, typename Traits, typename A>
void Unserialize(Stream& s, std::basic_string<C, Traits, A>& str)
{
    UnserializeByteVector(s, str);
}

template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v)
{
    if constexpr (BasicByte<T>) {
        WriteSizedBytes(s, v);
    } else {
        VectorFormatter<DefaultFormatter>::Ser(s, v);
    }
}
template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v)
{
    if constexpr (BasicByte<T>) {
        UnserializeByteVector(s, v);
    } else {
        UnserializeVector(s, v);
    }
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v)
{
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no serialization");
    if constexpr (BasicByte<T>) {
        WriteSizedBytes(s, v);
    } else {
        VectorFormatter<DefaultFormatter>::Ser(s, v);
    }
}
template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v)
{
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no serialization");
    if constexpr (BasicByte<T>) {
        UnserializeByteVector(s, v);
    } else {
        UnserializeVector(s, v);
    }
}

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p)
{
    Serialize(s, p.first);
    Serialize(s, p.second);
}
template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p)
{
    Unserialize(s, p.first);
    Unserialize(s, p.second);
}

/** A count, then the pairs in the map's (ascending key) order. */
template <typename Stream, typename K, typename V, typename Pred, typename A>
void Serialize(Stream& s, const std::map<K, V, Pred, A>& m)
{
    WriteCompactSize(s, m.size());
    for (const auto& [key, value] : m) {
        Serialize(s, key);
        Serialize(s, value);
    }
}
/** Reads a count, then the pairs; a repeated key keeps its first value. */
template <typename Stream, typename K, typename V, typename Pred, typename A>
void Unserialize(Stream& s, std::map<K, V, Pred, A>& m)
{
    m.clear();
    const uint64_t count{ReadCompactSize(s)};
    for (uint64_t i{0}; i < count; ++i) {
        std::pair<K, V> item;
        Unserialize(s, item);
        m.insert(m.end(), std::move(item));
    }
}

template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& s, const std::set<K, Pred, A>& m)
{
    WriteCompactSize(s, m.size());
    for (const K& key : m) Serialize(s, key);
}
/** Reads a count, then the elements; equal elements collapse into one. */
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& s, std::set<K, Pred, A>& m)
{
    m.clear();
    const uint64_t count{ReadCompactSize(s)};
    for (uint64_t i{0}; i < count; ++i) {
        K key;
        Unserialize(s, key);
        m.insert(m.end(), std::move(key));
    }
}

/** A shared immutable object is written as the object; the pointer must not be null. */
template <typename Stream, typename T>
void Serialize(Stream& s, const std::shared_ptr<const T>& p)
{
    Serialize(s, *p);
}
/** Reads a new object, constructed as T(deserialize, s) in one allocation with its reference count. */
template <typename Stream, typename T>
void Unserialize(Stream& s, std::shared_ptr<const T>& p)
{
    p = std::make_shared<const T>(deserialize, s);
}

//
// Several values in a row, and the class definition macros
//

template <typename Stream, typename... Args>
void SerializeMany(Stream& s, const Args&... args)
{
    (::Serialize(s, args), ...);
}

template <typename Stream, typename... Args>
void UnserializeMany(Stream& s, Args&&... args)
{
    (::Unserialize(s, args), ...);
}

/** Tells SerializationOps bodies that they are writing. */
struct ActionSerialize {
    static constexpr bool ForRead() { return false; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args) { ::SerializeMany(s, args...); }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream&, Type&&, Fn&&) {}
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
};

/** Tells SerializationOps bodies that they are reading. */
struct ActionUnserialize {
    static constexpr bool ForRead() { return true; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args) { ::UnserializeMany(s, args...); }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream&, Type&&, Fn&&) {}
};

/** Reads or writes the listed fields in order, inside a SERIALIZE_METHODS body. */
#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))

/** Runs code only when reading; obj is the object being filled. */
#define SER_READ(obj, code) ser_action.SerRead(s, obj, [&]([[maybe_unused]] Stream& s, std::remove_const_t<Type>& obj) { code; })

/** Runs code only when writing; obj is the object being written. */
#define SER_WRITE(obj, code) ser_action.SerWrite(s, obj, [&]([[maybe_unused]] Stream& s, const Type& obj) { code; })

/** Defines Ser/Unser for a formatter class from one body that lists the fields. */
#define FORMATTER_METHODS(cls, obj)                                                                          \
    template <typename Stream>                                                                               \
    static void Ser(Stream& s, const cls& obj) { SerializationOps(obj, s, ActionSerialize{}); }              \
    template <typename Stream>                                                                               \
    static void Unser(Stream& s, cls& obj) { SerializationOps(obj, s, ActionUnserialize{}); }                \
    template <typename Stream, typename Type, typename Operation>                                            \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

/**
 * Defines Serialize/Unserialize members from one body that lists the fields:
 *
 *     SERIALIZE_METHODS(CFoo, obj) { READWRITE(obj.a, Using<VarIntFormatter<>>(obj.b)); }
 */
#define SERIALIZE_METHODS(cls, obj)                                                                          \
    template <typename Stream>                                                                               \
    void Serialize(Stream& s) const                                                                          \
    {                                                                                                        \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "SERIALIZE_METHODS names another class"); \
        Ser(s, *this);                                                                                       \
    }                                                                                                        \
    template <typename Stream>                                                                               \
    void Unserialize(Stream& s)                                                                              \
    {                                                                                                        \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "SERIALIZE_METHODS names another class");      \
        Unser(s, *this);                                                                                     \
    }                                                                                                        \
    FORMATTER_METHODS(cls, obj)

//
// Serialization parameters
//

/**
 * A stream that also carries a parameter record, which nested serializers ask
 * for with `s.template GetParams<P>()`. It forwards the byte operations to the
 * stream it wraps; an outer record of another type is looked up further in.
 */
template <typename SubStream, typename Params>
class ParamsStream
{
    SubStream& m_substream;
    const Params& m_params;

public:
    ParamsStream(SubStream& substream, const Params& params) : m_substream{substream}, m_params{params} {}

    template <typename U>
    ParamsStream& operator<<(const U& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename U>
    ParamsStream& operator>>(U&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t n) { m_substream.ignore(n); }
    bool empty() const { return m_substream.empty(); }
    size_t size() const { return m_substream.size(); }

    template <typename P>
    const auto& GetParams() const
    {
        if constexpr (std::is_convertible_v<const Params&, const P&>) {
            return static_cast<const P&>(m_params);
        } else {
            return m_substream.template GetParams<P>();
        }
    }
};

/**
 * An object paired with a parameter record for its nested serializers, e.g.
 * `s << TX_WITH_WITNESS(tx)`. Holds references: use it within one expression.
 */
template <typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParamsStream<Stream, Params> ss{s, m_params};
        ::Serialize(ss, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ParamsStream<Stream, Params> ss{s, m_params};
        ::Unserialize(ss, m_object);
    }
};

/** Lets a parameter record wrap an object: `params(obj)` gives a ParamsWrapper. */
#define SER_PARAMS_OPFUNC                                      \
    template <typename T>                                      \
    auto operator()(T&& obj) const                             \
    {                                                          \
        return ParamsWrapper<std::remove_cvref_t<decltype(*this)>, std::remove_reference_t<T>>{*this, obj}; \
    }

//
// Size computation
//

/** A sink that only counts the bytes written to it. */
class SizeComputer
{
    size_t m_size{0};

public:
    void write(std::span<const std::byte> src) { m_size += src.size(); }

    template <typename T>
    SizeComputer& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_size; }
};

/** The number of bytes obj serializes to. */
template <typename T>
size_t SerializedSize(const T& obj)
{
    return (SizeComputer{} << obj).size();
}

#endif // QUENTA_SERIALIZE_H
