#include <serialize.h>

#include <prevector.h>
#include <streams.h>
#include <test/util/ios_failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::vector<unsigned char> FromHex(std::string_view hex)
{
    std::vector<unsigned char> out;
    int high{-1};
    for (const char c : hex) {
        if (c == ' ') continue;
        const int nibble{c <= '9' ? c - '0' : c - 'a' + 10};
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + nibble));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const DataStream& s)
{
    static constexpr char digits[]{"0123456789abcdef"};
    std::string out;
    for (const std::byte b : s) {
        const auto v{std::to_integer<unsigned>(b)};
        if (!out.empty()) out += ' ';
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

using test::ExpectIosFailure;

// ---------------------------------------------------------------------------
// CompactSize

struct CompactSizeRow {
    uint64_t value;
    std::string_view hex;
};

constexpr CompactSizeRow COMPACT_SIZE_TABLE[]{
    {0, "00"},
    {252, "fc"},
    {253, "fd fd 00"},
    {0xFFFF, "fd ff ff"},
    {0x10000, "fe 00 00 01 00"},
    {0x2000000, "fe 00 00 00 02"},
    {0xFFFFFFFF, "fe ff ff ff ff"},
    {0x100000000, "ff 00 00 00 00 01 00 00 00"},
    {0xFFFFFFFFFFFFFFFF, "ff ff ff ff ff ff ff ff ff"},
};

TEST(CompactSizeTests, WritesShortestFormAndReadsItBack)
{
    for (const auto& [value, hex] : COMPACT_SIZE_TABLE) {
        DataStream s;
        WriteCompactSize(s, value);
        EXPECT_EQ(ToHex(s), hex) << value;
        EXPECT_EQ(GetSizeOfCompactSize(value), s.size()) << value;
        EXPECT_EQ(ReadCompactSize(s, /*range_check=*/false), value);
        EXPECT_TRUE(s.empty());
    }
}

TEST(CompactSizeTests, RejectsNonCanonicalForms)
{
    for (const std::string_view hex : {"fd fc 00", "fd 00 00", "fe ff ff 00 00", "fe 00 00 00 00",
                                       "ff ff ff ff ff 00 00 00 00", "ff 00 00 00 00 00 00 00 00"}) {
        const auto bytes{FromHex(hex)};
        SpanReader s{bytes};
        ExpectIosFailure([&] { ReadCompactSize(s, /*range_check=*/false); }, "non-canonical ReadCompactSize()");
    }
}

TEST(CompactSizeTests, RangeCheckAllowsExactlyMaxSize)
{
    const auto at_limit{FromHex("fe 00 00 00 02")};
    SpanReader ok{at_limit};
    EXPECT_EQ(ReadCompactSize(ok), MAX_SIZE);

    const auto above{FromHex("fe 01 00 00 02")};
    SpanReader checked{above};
    ExpectIosFailure([&] { ReadCompactSize(checked); }, "ReadCompactSize(): size too large");
    SpanReader unchecked{above};
    EXPECT_EQ(ReadCompactSize(unchecked, /*range_check=*/false), MAX_SIZE + 1);

    const auto largest{FromHex("ff ff ff ff ff ff ff ff ff")};
    SpanReader all_ones{largest};
    EXPECT_EQ(ReadCompactSize(all_ones, false), std::numeric_limits<uint64_t>::max());
}

TEST(CompactSizeTests, TruncatedInputFailsWithEndOfData)
{
    for (const std::string_view hex : {"", "fd", "fd 01", "fe 00 00 01", "ff 00 00 00 00 01 00 00"}) {
        DataStream s{FromHex(hex)};
        ExpectIosFailure([&] { ReadCompactSize(s); }, "DataStream::read(): end of data");
    }
}

// ---------------------------------------------------------------------------
// VarInt

struct VarIntRow {
    uint64_t value;
    std::string_view hex;
};

constexpr VarIntRow VARINT_TABLE[]{
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "80 00"},
    {255, "80 7f"},
    {256, "81 00"},
    {16383, "fe 7f"},
    {16384, "ff 00"},
    {16511, "ff 7f"},
    {16512, "80 80 00"},
    {65535, "82 fe 7f"},
    {0x7FFFFFFF, "86 fe fe fe 7f"},
    {0xFFFFFFFF, "8e fe fe fe 7f"},
    {0x7FFFFFFFFFFFFFFF, "fe fe fe fe fe fe fe fe 7f"},
    {0xFFFFFFFFFFFFFFFF, "80 fe fe fe fe fe fe fe fe 7f"},
};

/** Writes value as I in Mode, compares with hex and reads it back, when value fits I. */
template <VarIntMode Mode, typename I>
void CheckVarIntRow(const VarIntRow& row)
{
    if (row.value > static_cast<uint64_t>(std::numeric_limits<I>::max())) return;
    DataStream s;
    WriteVarInt<Mode>(s, static_cast<I>(row.value));
    EXPECT_EQ(ToHex(s), row.hex) << row.value;
    EXPECT_EQ((ReadVarInt<Mode, I>(s)), static_cast<I>(row.value));
    EXPECT_TRUE(s.empty());
}

TEST(VarIntTests, TableForEachInstance)
{
    for (const auto& row : VARINT_TABLE) {
        CheckVarIntRow<VarIntMode::DEFAULT, uint32_t>(row);
        CheckVarIntRow<VarIntMode::DEFAULT, uint64_t>(row);
        CheckVarIntRow<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(row);
        CheckVarIntRow<VarIntMode::NONNEGATIVE_SIGNED, int64_t>(row);
    }
}

TEST(VarIntTests, OverflowPerInstance)
{
    const auto read_u32 = [](std::string_view hex) { DataStream s{FromHex(hex)}; return ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s); };
    const auto read_i32 = [](std::string_view hex) { DataStream s{FromHex(hex)}; return ReadVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s); };
    const auto read_u64 = [](std::string_view hex) { DataStream s{FromHex(hex)}; return ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s); };

    ExpectIosFailure([&] { read_u32("8e fe fe ff 00"); }, "ReadVarInt(): size too large"); // 2^32
    ExpectIosFailure([&] { read_u32("8e fe fe fe ff 00"); }, "ReadVarInt(): size too large"); // continues past max
    EXPECT_EQ(read_i32("86 fe fe fe 7f"), std::numeric_limits<int32_t>::max());
    ExpectIosFailure([&] { read_i32("86 fe fe ff 00"); }, "ReadVarInt(): size too large"); // 2^31
    ExpectIosFailure([&] { read_u64("80 fe fe fe fe fe fe fe ff 00"); }, "ReadVarInt(): size too large"); // 2^64
    ExpectIosFailure([&] { read_u64("81 fe fe fe fe fe fe fe fe 7f"); }, "ReadVarInt(): size too large");
}

TEST(VarIntTests, TruncatedInputFailsWithEndOfData)
{
    for (const std::string_view hex : {"", "80", "8e fe fe fe"}) {
        DataStream s{FromHex(hex)};
        ExpectIosFailure([&] { ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s); }, "DataStream::read(): end of data");
    }
}

TEST(VarIntDeathTest, NegativeValueInNonNegativeModeIsAnAssertion)
{
    DataStream s;
    EXPECT_DEATH(WriteVarInt<VarIntMode::NONNEGATIVE_SIGNED>(s, int32_t{-1}), "Assertion `n >= 0' failed");
}

TEST(VarIntTests, FormatterReadsIntoField)
{
    DataStream s;
    uint64_t big{0x123456789A};
    int32_t height{840'000};
    s << Using<VarIntFormatter<>>(big) << Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(height);
    uint64_t big_in{0};
    int32_t height_in{0};
    s >> Using<VarIntFormatter<>>(big_in) >> Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(height_in);
    EXPECT_EQ(big_in, big);
    EXPECT_EQ(height_in, height);
}

// ---------------------------------------------------------------------------
// Fixed-width formatters

TEST(CustomUintFormatterTests, LittleAndBigEndianRoundTrips)
{
    struct Row {
        uint64_t value;
        std::string_view le3, be3, le5, be5, le6, be6;
    };
    const Row rows[]{
        {0, "00 00 00", "00 00 00", "00 00 00 00 00", "00 00 00 00 00", "00 00 00 00 00 00", "00 00 00 00 00 00"},
        {0x010203, "03 02 01", "01 02 03", "03 02 01 00 00", "00 00 01 02 03", "03 02 01 00 00 00", "00 00 00 01 02 03"},
        {0xFFFFFF, "ff ff ff", "ff ff ff", "ff ff ff 00 00", "00 00 ff ff ff", "ff ff ff 00 00 00", "00 00 00 ff ff ff"},
    };
    const auto check = [](auto formatter, uint64_t value, std::string_view hex) {
        using F = decltype(formatter);
        DataStream s;
        s << Using<F>(value);
        EXPECT_EQ(ToHex(s), hex);
        uint64_t back{1};
        s >> Using<F>(back);
        EXPECT_EQ(back, value);
    };
    for (const auto& r : rows) {
        check(CustomUintFormatter<3>{}, r.value, r.le3);
        check(CustomUintFormatter<3, true>{}, r.value, r.be3);
        check(CustomUintFormatter<5>{}, r.value, r.le5);
        check(CustomUintFormatter<5, true>{}, r.value, r.be5);
        check(CustomUintFormatter<6>{}, r.value, r.le6);
        check(CustomUintFormatter<6, true>{}, r.value, r.be6);
    }
    check(CustomUintFormatter<6>{}, 0xFFFFFFFFFFFF, "ff ff ff ff ff ff");
    check(CustomUintFormatter<4, true>{}, 840'000, "00 0c d1 40");
}

TEST(CustomUintFormatterTests, OutOfRangeThrowsBeforeWriting)
{
    DataStream s;
    const uint64_t too_big_6{0x1000000000000};
    ExpectIosFailure([&] { s << Using<CustomUintFormatter<6>>(too_big_6); }, "CustomUintFormatter value out of range");
    const uint32_t too_big_3{0x1000000};
    ExpectIosFailure([&] { s << Using<CustomUintFormatter<3, true>>(too_big_3); }, "CustomUintFormatter value out of range");
    const int64_t negative{-1};
    ExpectIosFailure([&] { s << Using<CustomUintFormatter<5>>(negative); }, "CustomUintFormatter value out of range");
    EXPECT_TRUE(s.empty());
}

TEST(CompactSizeFormatterTests, RejectsValuesTooLargeForTheField)
{
    DataStream s;
    WriteCompactSize(s, 0x10000);
    uint16_t index{7};
    ExpectIosFailure([&] { s >> Using<CompactSizeFormatter<true>>(index); }, "CompactSize exceeds limit of type");
    EXPECT_EQ(index, 7);

    const uint16_t max_index{0xFFFF};
    s.clear();
    s << Using<CompactSizeFormatter<true>>(max_index);
    EXPECT_EQ(ToHex(s), "fd ff ff");
    s >> Using<CompactSizeFormatter<true>>(index);
    EXPECT_EQ(index, 0xFFFF);
}

// ---------------------------------------------------------------------------
// Integers, bytes and containers

TEST(SerializeTests, IntegersAreLittleEndianInTheirOwnWidth)
{
    DataStream s;
    s << int8_t{-1} << uint8_t{0x80} << int16_t{-2} << uint16_t{0x1234} << int32_t{-3} << uint32_t{0xDEADBEEF}
      << int64_t{-4} << uint64_t{0x0102030405060708} << true << false << std::byte{0xAB};
    EXPECT_EQ(ToHex(s), "ff 80 fe ff 34 12 fd ff ff ff ef be ad de fc ff ff ff ff ff ff ff "
                        "08 07 06 05 04 03 02 01 01 00 ab");
    int8_t a;
    uint8_t b;
    int16_t c;
    uint16_t d;
    int32_t e;
    uint32_t f;
    int64_t g;
    uint64_t h;
    bool t, u;
    std::byte x;
    s >> a >> b >> c >> d >> e >> f >> g >> h >> t >> u >> x;
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 0x80);
    EXPECT_EQ(c, -2);
    EXPECT_EQ(d, 0x1234);
    EXPECT_EQ(e, -3);
    EXPECT_EQ(f, 0xDEADBEEF);
    EXPECT_EQ(g, -4);
    EXPECT_EQ(h, 0x0102030405060708u);
    EXPECT_TRUE(t);
    EXPECT_FALSE(u);
    EXPECT_EQ(x, std::byte{0xAB});
}

TEST(SerializeTests, LayoutOfStringsArraysAndContainers)
{
    struct Case {
        std::string_view name;
        std::string hex;
        std::string_view expected;
    };
    const auto hex_of = [](const auto& v) { DataStream s; s << v; return ToHex(s); };
    const char text[12]{"version"};
    const std::array<unsigned char, 3> raw{1, 2, 3};
    const std::array<uint16_t, 2> words{1, 0x0203};
    const std::map<std::string, std::string> dict{{"b", "2"}, {"a", "1"}};
    const std::set<uint8_t> set{3, 1, 2};
    const Case cases[]{
        {"string", hex_of(std::string{"abc"}), "03 61 62 63"},
        {"empty string", hex_of(std::string{}), "00"},
        {"char array, raw with its zero", hex_of(text), "76 65 72 73 69 6f 6e 00 00 00 00 00"},
        {"byte array, raw", hex_of(raw), "01 02 03"},
        {"array of integers", hex_of(words), "01 00 03 02"},
        {"byte vector", hex_of(std::vector<unsigned char>{0xAA, 0xBB}), "02 aa bb"},
        {"vector of integers", hex_of(std::vector<uint16_t>{1, 2}), "02 01 00 02 00"},
        {"map in key order", hex_of(dict), "02 01 61 01 31 01 62 01 32"},
        {"set in order", hex_of(set), "03 01 02 03"},
        {"pair", hex_of(std::pair<uint8_t, std::string>{9, "x"}), "09 01 78"},
        {"prevector of bytes", hex_of(prevector<4, unsigned char>{7, 8, 9, 10, 11}), "05 07 08 09 0a 0b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hex, c.expected) << c.name;

    DataStream sized;
    WriteSizedBytes(sized, std::string{"ab"});
    WriteSizedBytes(sized, std::array<std::byte, 1>{});
    EXPECT_EQ(ToHex(sized), "02 61 62 01 00");
}

TEST(SerializeTests, SetCollapsesEqualHashesAndMapKeepsFirstValue)
{
    std::array<unsigned char, 32> hash{};
    hash[0] = 0x11;
    DataStream s;
    WriteCompactSize(s, 3);
    s << hash << hash;
    hash[0] = 0x22;
    s << hash;
    std::set<std::array<unsigned char, 32>> hashes;
    s >> hashes;
    EXPECT_EQ(hashes.size(), 2u);
    EXPECT_TRUE(s.empty());

    WriteCompactSize(s, 2);
    s << std::string{"k"} << std::string{"first"} << std::string{"k"} << std::string{"second"};
    std::map<std::string, std::string> m{{"old", "entry"}};
    s >> m;
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "first"}}));
}

TEST(SerializeTests, ByteVectorsLongerThanOneChunk)
{
    std::vector<unsigned char> big(MAX_VECTOR_ALLOCATE * 2 + 123);
    for (size_t i{0}; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    DataStream s;
    s << big;
    EXPECT_EQ(s.size(), big.size() + 5);
    std::vector<unsigned char> back{1, 2, 3};
    s >> back;
    EXPECT_EQ(back, big);

    WriteCompactSize(s, big.size());
    s.write(std::as_bytes(std::span{big}).first(MAX_VECTOR_ALLOCATE + 1));
    ExpectIosFailure([&] { s >> back; }, "DataStream::read(): end of data");
}

// ---------------------------------------------------------------------------
// Forged counts: a count far beyond the data must fail at the end of the data
// after allocating no more than one reservation step.

struct AllocationStats {
    static inline size_t current{0};
    static inline size_t peak{0};
    static void Reset() { current = peak = 0; }
};

template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        AllocationStats::current += n * sizeof(T);
        AllocationStats::peak = std::max(AllocationStats::peak, AllocationStats::current);
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept
    {
        AllocationStats::current -= n * sizeof(T);
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using CountedVector = std::vector<T, CountingAllocator<T>>;

/** A forged count of MAX_SIZE followed by ten bytes of data. */
DataStream ForgedCountStream()
{
    DataStream s;
    WriteCompactSize(s, MAX_SIZE);
    const std::array<unsigned char, 10> data{5, 1, 2, 3, 4, 5, 0x20, 1, 2, 3};
    s << data;
    return s;
}

template <typename Container>
size_t PeakAllocationReading()
{
    DataStream s{ForgedCountStream()};
    AllocationStats::Reset();
    {
        Container c;
        ExpectIosFailure([&] { s >> c; }, "DataStream::read(): end of data");
    }
    EXPECT_EQ(AllocationStats::current, 0u);
    return AllocationStats::peak;
}

TEST(ForgedCountTests, AllocationStaysWithinOneStep)
{
    using Big = std::array<unsigned char, 1000>;
    EXPECT_LE(PeakAllocationReading<CountedVector<Big>>(), MAX_VECTOR_ALLOCATE + sizeof(Big));
    EXPECT_GE(PeakAllocationReading<CountedVector<Big>>(), MAX_VECTOR_ALLOCATE - sizeof(Big));

    EXPECT_LE(PeakAllocationReading<CountedVector<unsigned char>>(), MAX_VECTOR_ALLOCATE);
    using CountedString = std::basic_string<char, std::char_traits<char>, CountingAllocator<char>>;
    EXPECT_LE(PeakAllocationReading<CountedString>(), MAX_VECTOR_ALLOCATE + 1);

    // A witness stack: inner vectors read from the data add only what the data announces.
    using Stack = CountedVector<CountedVector<unsigned char>>;
    EXPECT_LE(PeakAllocationReading<Stack>(), MAX_VECTOR_ALLOCATE + 5 + 0x20);

    using HashSet = std::set<std::array<unsigned char, 32>, std::less<>, CountingAllocator<std::array<unsigned char, 32>>>;
    EXPECT_LE(PeakAllocationReading<HashSet>(), 1000u);
}

TEST(ForgedCountTests, LimitsAreCheckedBeforeReading)
{
    DataStream s;
    WriteCompactSize(s, 257);
    s << std::array<unsigned char, 257>{};
    std::string text{"unchanged"};
    ExpectIosFailure([&] { s >> Using<LimitedString<256>>(text); }, "String length limit exceeded");
    EXPECT_EQ(s.size(), 257u); // only the length was consumed

    s.clear();
    WriteCompactSize(s, 513);
    s << std::array<unsigned char, 513>{};
    std::vector<unsigned char> data;
    ExpectIosFailure([&] { s >> Using<LimitedBytes<512>>(data); }, "Vector length limit exceeded");
    EXPECT_EQ(s.size(), 513u);

    s.clear();
    s << std::string(256, 'a') << std::vector<unsigned char>(512, 1);
    s >> Using<LimitedString<256>>(text) >> Using<LimitedBytes<512>>(data);
    EXPECT_EQ(text, std::string(256, 'a'));
    EXPECT_EQ(data.size(), 512u);
}

// ---------------------------------------------------------------------------
// Class definitions, parameters and sizes

struct Record {
    uint32_t id{0};
    std::string name;
    uint64_t amount{0};
    bool has_extra{false};
    uint16_t extra{0};

    SERIALIZE_METHODS(Record, obj)
    {
        READWRITE(obj.id, obj.name, Using<VarIntFormatter<>>(obj.amount), obj.has_extra);
        if (obj.has_extra) READWRITE(obj.extra);
        SER_READ(obj, obj.name += "!");
    }

    bool operator==(const Record&) const = default;
};

TEST(SerializeTests, SerializeMethodsReadAndWriteTheSameFields)
{
    const Record plain{1, "a", 300, false, 0};
    const Record extended{2, "b", 0, true, 0xBEEF};
    DataStream s;
    s << plain << extended;
    EXPECT_EQ(ToHex(s), "01 00 00 00 01 61 81 2c 00 02 00 00 00 01 62 00 01 ef be");
    EXPECT_EQ(SerializedSize(plain) + SerializedSize(extended), s.size());
    Record a, b;
    s >> a >> b;
    EXPECT_EQ(a.name, "a!");
    a.name = "a";
    b.name = "b";
    EXPECT_EQ(a, plain);
    EXPECT_EQ(b, extended);
}

struct WitnessParams {
    bool allow_witness;
    SER_PARAMS_OPFUNC
};
struct VersionParams {
    int version;
    SER_PARAMS_OPFUNC
};

/** Writes one byte whose value depends on the parameter records of the stream. */
struct ParamAware {
    uint8_t seen{0};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const uint8_t flag = s.template GetParams<WitnessParams>().allow_witness ? 1 : 0;
        s << static_cast<uint8_t>(flag + 2 * s.template GetParams<VersionParams>().version);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> seen;
        EXPECT_EQ(seen % 2, s.template GetParams<WitnessParams>().allow_witness ? 1 : 0);
    }
};

TEST(SerializeTests, ParametersReachNestedSerializers)
{
    constexpr WitnessParams WITH{true};
    constexpr WitnessParams WITHOUT{false};
    constexpr VersionParams V3{3};
    const std::vector<ParamAware> items(2);
    DataStream s;
    s << V3(WITH(items)) << V3(WITHOUT(items));
    EXPECT_EQ(ToHex(s), "02 07 07 02 06 06");
    std::vector<ParamAware> back;
    s >> WITH(back);
    EXPECT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].seen, 7);
    EXPECT_EQ(SerializedSize(V3(WITHOUT(items))), 3u);
}

TEST(SerializeTests, SizeComputerMatchesWrittenBytes)
{
    const std::vector<std::vector<unsigned char>> stack{{}, std::vector<unsigned char>(252), std::vector<unsigned char>(253),
                                                        std::vector<unsigned char>(0x10000)};
    DataStream s;
    s << stack;
    EXPECT_EQ(SerializedSize(stack), s.size());
    EXPECT_EQ(SerializedSize(stack), 1u + 1 + (1 + 252) + (3 + 253) + (5 + 0x10000));
}

// ---------------------------------------------------------------------------
// Randomized round trip: serialize -> unserialize -> serialize gives the same bytes.

struct Everything {
    std::vector<uint32_t> numbers;
    std::map<std::string, std::vector<unsigned char>> blobs;
    std::set<std::array<unsigned char, 32>> hashes;
    std::vector<std::pair<int64_t, std::string>> pairs;
    prevector<36, unsigned char> script;
    std::vector<std::vector<unsigned char>> stack;
    uint64_t varint{0};
    uint64_t short_id{0};

    SERIALIZE_METHODS(Everything, obj)
    {
        READWRITE(obj.numbers, obj.blobs, obj.hashes, obj.pairs, obj.script, obj.stack,
                  Using<VarIntFormatter<>>(obj.varint), Using<CustomUintFormatter<6>>(obj.short_id));
    }

    bool operator==(const Everything&) const = default;
};

TEST(SerializeTests, RandomizedRoundTrip)
{
    std::mt19937_64 rng{20240601};
    const auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>{0, n - 1}(rng); };
    const auto bytes = [&](size_t n) {
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = static_cast<unsigned char>(below(256));
        return v;
    };
    for (int round{0}; round < 200; ++round) {
        Everything e;
        for (size_t i{below(300)}; i > 0; --i) e.numbers.push_back(static_cast<uint32_t>(rng()));
        for (size_t i{below(10)}; i > 0; --i) {
            const auto key{bytes(below(20))};
            e.blobs[std::string(key.begin(), key.end())] = bytes(below(600));
        }
        for (size_t i{below(10)}; i > 0; --i) {
            std::array<unsigned char, 32> h;
            const auto b{bytes(32)};
            std::copy(b.begin(), b.end(), h.begin());
            e.hashes.insert(h);
        }
        for (size_t i{below(5)}; i > 0; --i) {
            const auto b{bytes(below(300))};
            e.pairs.emplace_back(static_cast<int64_t>(rng()), std::string(b.begin(), b.end()));
        }
        const auto script{bytes(below(80))};
        e.script.assign(script.begin(), script.end());
        for (size_t i{below(6)}; i > 0; --i) e.stack.push_back(bytes(below(100)));
        e.varint = rng() >> below(64);
        e.short_id = rng() & 0xFFFFFFFFFFFF;

        DataStream first;
        first << e;
        ASSERT_EQ(SerializedSize(e), first.size());
        const std::string first_bytes{first.str()};
        Everything back;
        first >> back;
        ASSERT_TRUE(first.empty());
        ASSERT_EQ(back, e);
        DataStream second;
        second << back;
        ASSERT_EQ(second.str(), first_bytes);
    }
}

/** An immutable record that can only be made from a stream or from its value. */
struct Frozen {
    const uint32_t value;
    explicit Frozen(uint32_t v) : value{v} {}
    template <typename Stream>
    Frozen(deserialize_type, Stream& s) : value{ser_readdata32(s)} {}
    template <typename Stream>
    void Serialize(Stream& s) const { ::Serialize(s, value); }
};

TEST(SharedPointerTests, WrittenAsTheObjectAndReadIntoANewOne)
{
    const std::vector<std::shared_ptr<const Frozen>> items{std::make_shared<const Frozen>(7), std::make_shared<const Frozen>(0x01020304)};
    DataStream ss;
    ss << items;
    EXPECT_EQ(ss.str(), std::string("\x02\x07\x00\x00\x00\x04\x03\x02\x01", 9));
    std::vector<std::shared_ptr<const Frozen>> back;
    ss >> back;
    ASSERT_EQ(back.size(), 2U);
    EXPECT_EQ(back[0]->value, 7U);
    EXPECT_EQ(back[1]->value, 0x01020304U);

    // A failed read leaves the pointer as it was.
    std::shared_ptr<const Frozen> kept{items[0]};
    DataStream short_data{std::vector<std::byte>{std::byte{1}}};
    EXPECT_THROW(short_data >> kept, std::ios_base::failure);
    EXPECT_EQ(kept, items[0]);
}

} // namespace
