// The deserializers of the serialization framework on arbitrary bytes. They
// either throw std::ios_base::failure or give a value; for encodings with a
// single form per value (CompactSize, VarInt, lengths and counts, fixed-width
// integers) writing that value again gives back exactly the bytes read. Maps
// and sets may drop repeated or out-of-order entries, so for them a second
// round trip must be stable instead.
#include <prevector.h>
#include <serialize.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ios>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Reads one T (through the reader function); none when the bytes are rejected. The span shrinks to the bytes read. */
template <typename T, typename Read>
std::optional<T> ReadValue(std::span<const uint8_t>& bytes, Read read)
{
    SpanReader reader{bytes};
    T value{};
    try {
        read(reader, value);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    bytes = bytes.first(bytes.size() - reader.size());
    return value;
}

/** Reads a T; when accepted, writing it gives exactly the bytes read. */
template <typename T, typename Read, typename Write>
void CheckExactRoundTrip(std::span<const uint8_t> bytes, Read read, Write write)
{
    const std::optional<T> value{ReadValue<T>(bytes, read)};
    if (!value) return;
    DataStream written;
    write(written, *value);
    Assert(std::ranges::equal(std::as_bytes(bytes), written));
}

/** As CheckExactRoundTrip with the type's own serialization, whose size SerializedSize must also tell. */
template <typename T>
void CheckExact(std::span<const uint8_t> bytes)
{
    CheckExactRoundTrip<T>(
        bytes, [](SpanReader& r, T& v) { r >> v; },
        [](DataStream& s, const T& v) {
            s << v;
            Assert(SerializedSize(v) == s.size());
        });
}

/** A value written and read back is the same value, and reading takes every byte written. */
template <typename T>
void CheckStable(std::span<const uint8_t> bytes)
{
    const std::optional<T> value{ReadValue<T>(bytes, [](SpanReader& r, T& v) { r >> v; })};
    if (!value) return;
    DataStream written;
    written << *value;
    Assert(written.size() == SerializedSize(*value));
    Assert(written.size() <= bytes.size());
    T again;
    written >> again;
    Assert(again == *value);
    Assert(written.empty());
}

template <VarIntMode Mode, typename I>
void CheckVarInt(std::span<const uint8_t> bytes)
{
    CheckExactRoundTrip<I>(
        bytes, [](SpanReader& r, I& v) { r >> Using<VarIntFormatter<Mode>>(v); },
        [](DataStream& s, const I& v) {
            Assert(v >= 0);
            s << Using<VarIntFormatter<Mode>>(v);
        });
}

template <bool RangeCheck>
void CheckCompactSize(std::span<const uint8_t> bytes)
{
    CheckExactRoundTrip<uint64_t>(
        bytes,
        [](SpanReader& r, uint64_t& v) {
            v = ReadCompactSize(r, RangeCheck);
            Assert(!RangeCheck || v <= MAX_SIZE);
        },
        [](DataStream& s, const uint64_t& v) {
            WriteCompactSize(s, v);
            Assert(s.size() == GetSizeOfCompactSize(v));
        });
}

/** Seeds: a case number followed by a valid encoding of that case's type. */
template <typename T>
std::string Seed(uint8_t index, const T& value)
{
    DataStream s;
    s << index << value;
    return s.str();
}

std::vector<std::string> Seeds()
{
    return {
        Seed(0, std::vector<uint8_t>{0, 253, 254, 255}), // CompactSize 4, then four bytes
        std::string{"\x01\xfd\xff\xff", 4},              // CompactSize 65535 into 16 bits
        std::string{"\x02\xfe\x00\x00\x01\x00", 6},      // CompactSize 65536, unchecked
        std::string{"\x03\x80\x80\x7f", 4},              // VarInt
        std::string{"\x04\x8f\xff\xff\x7f", 5},          // VarInt, non-negative signed
        std::string{"\x05\x82\xfe\x7f", 4},              // VarInt 65535 into 16 bits
        Seed(6, std::vector<uint8_t>{1, 2, 3}),
        Seed(7, std::string{"text"}),
        Seed(8, std::vector<uint32_t>{1, 0xffffffff}),
        Seed(9, std::vector<std::vector<uint8_t>>{{}, {7}, {8, 9}}),
        Seed(10, prevector<28, uint8_t>(30, 0xab)),
        Seed(11, prevector<4, int32_t>(5, -1)),
        Seed(12, std::map<std::string, std::vector<uint16_t>>{{"a", {1}}, {"b", {}}}),
        Seed(13, std::set<uint32_t>{3, 1, 2}),
        Seed(14, std::pair<uint8_t, std::string>{5, "x"}),
        Seed(15, std::string{"limited"}),
        Seed(16, std::array<uint8_t, 5>{1, 2, 3, 4, 5}),
        std::string{"\x11\x00\x01\x02\x03\x04\x05", 7}, // six bytes big-endian
        std::string{"\x12\x02", 2},                     // bool
        Seed(19, std::vector<uint8_t>(9, 0x5a)),
    };
}

} // namespace

FUZZ_TARGET(serialize, .seeds = Seeds())
{
    fuzz::DataProvider provider{buffer};
    const auto which{provider.ConsumeIntegral<uint8_t>()};
    const std::vector<uint8_t> data{provider.ConsumeRemainingBytes()};
    const std::span<const uint8_t> bytes{data};
    switch (which % 20) {
    case 0: CheckCompactSize<true>(bytes); break;
    case 1:
        CheckExactRoundTrip<uint16_t>(
            bytes, [](SpanReader& r, uint16_t& v) { r >> Using<CompactSizeFormatter<>>(v); },
            [](DataStream& s, const uint16_t& v) { s << Using<CompactSizeFormatter<>>(v); });
        break;
    case 2: CheckCompactSize<false>(bytes); break;
    case 3: CheckVarInt<VarIntMode::DEFAULT, uint64_t>(bytes); break;
    case 4: CheckVarInt<VarIntMode::NONNEGATIVE_SIGNED, int64_t>(bytes); break;
    case 5: CheckVarInt<VarIntMode::DEFAULT, uint16_t>(bytes); break;
    case 6: CheckExact<std::vector<uint8_t>>(bytes); break;
    case 7: CheckExact<std::string>(bytes); break;
    case 8: CheckExact<std::vector<uint32_t>>(bytes); break;
    case 9: CheckExact<std::vector<std::vector<uint8_t>>>(bytes); break;
    case 10: CheckExact<prevector<28, uint8_t>>(bytes); break;
    case 11: CheckExact<prevector<4, int32_t>>(bytes); break;
    case 12: CheckStable<std::map<std::string, std::vector<uint16_t>>>(bytes); break;
    case 13: CheckStable<std::set<uint32_t>>(bytes); break;
    case 14: CheckExact<std::pair<uint8_t, std::string>>(bytes); break;
    case 15:
        CheckExactRoundTrip<std::string>(
            bytes,
            [](SpanReader& r, std::string& v) {
                r >> Using<LimitedString<16>>(v);
                Assert(v.size() <= 16);
            },
            [](DataStream& s, const std::string& v) { s << Using<LimitedString<16>>(v); });
        break;
    case 16: CheckExact<std::array<uint8_t, 5>>(bytes); break;
    case 17:
        CheckExactRoundTrip<uint64_t>(
            bytes, [](SpanReader& r, uint64_t& v) { r >> Using<CustomUintFormatter<6, true>>(v); },
            [](DataStream& s, const uint64_t& v) { s << Using<CustomUintFormatter<6, true>>(v); });
        break;
    case 18: {
        // Any non-zero byte reads as true.
        std::span<const uint8_t> flag_byte{bytes};
        const std::optional<bool> flag{ReadValue<bool>(flag_byte, [](SpanReader& r, bool& v) { r >> v; })};
        if (flag) Assert(*flag == (flag_byte[0] != 0));
        break;
    }
    default: {
        // The same bytes read as a byte vector, a string and a small vector agree.
        std::span<const uint8_t> as_vector{bytes}, as_string{bytes}, as_prevector{bytes};
        const auto v{
            ReadValue<std::vector<uint8_t>>(as_vector, [](SpanReader& r, std::vector<uint8_t>& x) { r >> x; })};
        const auto s{ReadValue<std::string>(as_string, [](SpanReader& r, std::string& x) { r >> x; })};
        const auto p{
            ReadValue<prevector<8, uint8_t>>(as_prevector, [](SpanReader& r, prevector<8, uint8_t>& x) { r >> x; })};
        Assert(v.has_value() == s.has_value() && v.has_value() == p.has_value());
        if (v) {
            Assert(std::ranges::equal(*v, *s, [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
            Assert(std::ranges::equal(*v, *p));
        }
        break;
    }
    }
}
