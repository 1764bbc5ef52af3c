#include <gcsfilter.h>

#include <crypto/siphash.h>
#include <random.h>
#include <test/util/ios_failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Element = GolombCodedSetFilter::Element;
using ElementSet = GolombCodedSetFilter::ElementSet;
using Params = GolombCodedSetFilter::Params;

constexpr Params BASIC_LIKE{.m_siphash_k0 = 0x0706050403020100, .m_siphash_k1 = 0x0f0e0d0c0b0a0908, .m_P = 19, .m_M = 784931};

Element RandomElement(FastRandomContext& rng)
{
    Element element(1 + rng.NextBelow(40));
    rng.FillBytes(element);
    return element;
}

ElementSet RandomSet(FastRandomContext& rng, size_t size)
{
    ElementSet elements;
    while (elements.size() < size) elements.insert(RandomElement(rng));
    return elements;
}

/** The element's value in [0, N * M), computed the long way as the model of the filter's hashing. */
uint64_t ModelHash(const Params& params, uint64_t n, const Element& element)
{
    const uint64_t hash{CSipHasher{params.m_siphash_k0, params.m_siphash_k1}.Write(element).Finalize()};
    const unsigned __int128 range{static_cast<unsigned __int128>(n) * params.m_M};
    return static_cast<uint64_t>((hash * range) >> 64);
}

/** The code stream of the set as a text of '0' and '1', built bit by bit. */
std::string ModelBits(const Params& params, const ElementSet& elements)
{
    std::vector<uint64_t> values;
    for (const Element& element : elements) values.push_back(ModelHash(params, elements.size(), element));
    std::sort(values.begin(), values.end());
    std::string bits;
    uint64_t last{0};
    for (const uint64_t value : values) {
        const uint64_t delta{value - last};
        last = value;
        bits.append(params.m_P >= 64 ? 0 : delta >> params.m_P, '1');
        bits += '0';
        for (int bit{params.m_P - 1}; bit >= 0; --bit) bits += ((delta >> bit) & 1) ? '1' : '0';
    }
    return bits;
}

/** Packs bits into bytes from the top, padding the last byte with `pad` bits. */
std::vector<unsigned char> PackBits(std::string bits, char pad = '0')
{
    while (bits.size() % 8 != 0) bits += pad;
    std::vector<unsigned char> bytes;
    for (size_t i{0}; i < bits.size(); i += 8) bytes.push_back(static_cast<unsigned char>(std::stoul(bits.substr(i, 8), nullptr, 2)));
    return bytes;
}

/** The encoded filter of a set below 253 elements: the count byte and the packed codes. */
std::vector<unsigned char> ModelEncoding(const Params& params, const ElementSet& elements, char pad = '0')
{
    std::vector<unsigned char> encoded{static_cast<unsigned char>(elements.size())};
    const std::vector<unsigned char> codes{PackBits(ModelBits(params, elements), pad)};
    encoded.insert(encoded.end(), codes.begin(), codes.end());
    return encoded;
}

// ---------------------------------------------------------------- encoding

TEST(GcsFilterTest, EncodingMatchesBitModel)
{
    // Quotients of 0 (remainder-only codes), around 1, and far above 64 one-bits (P = 0, large M).
    const struct {
        Params params;
        size_t size;
    } cases[]{
        {BASIC_LIKE, 1},
        {BASIC_LIKE, 2},
        {BASIC_LIKE, 50},
        {{.m_siphash_k0 = 1, .m_siphash_k1 = 2, .m_P = 0, .m_M = 1000}, 3},
        {{.m_siphash_k0 = 3, .m_siphash_k1 = 4, .m_P = 1, .m_M = 100000}, 2},
        {{.m_siphash_k0 = 5, .m_siphash_k1 = 6, .m_P = 10, .m_M = 1000}, 200},
        {{.m_siphash_k0 = 7, .m_siphash_k1 = 8, .m_P = 64, .m_M = 0xFFFFFFFF}, 9},
    };
    FastRandomContext rng{/*deterministic=*/true};
    for (const auto& c : cases) {
        const ElementSet elements{RandomSet(rng, c.size)};
        const GolombCodedSetFilter filter{c.params, elements};
        EXPECT_EQ(filter.GetN(), c.size);
        EXPECT_EQ(filter.GetEncoded(), ModelEncoding(c.params, elements)) << "P=" << int{c.params.m_P} << " size=" << c.size;
    }
}

TEST(GcsFilterTest, CoincidingValuesAreBothCodedWithADifferenceOfZero)
{
    // With M = 1 two elements hash into {0, 1}; find two that both land on 0.
    const Params params{.m_siphash_k0 = 11, .m_siphash_k1 = 12, .m_P = 19, .m_M = 1};
    std::vector<Element> at_zero;
    for (unsigned char b{0}; at_zero.size() < 2; ++b) {
        if (ModelHash(params, 2, Element{b}) == 0) at_zero.push_back(Element{b});
    }
    const GolombCodedSetFilter filter{params, ElementSet{at_zero.begin(), at_zero.end()}};
    EXPECT_EQ(filter.GetN(), 2U);
    // Two codes of a 0-bit and 19 remainder 0-bits: 40 bits, 5 bytes, no padding.
    EXPECT_EQ(filter.GetEncoded(), (std::vector<unsigned char>{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
    for (const Element& element : at_zero) EXPECT_TRUE(filter.MatchElement(element));
}

TEST(GcsFilterTest, EmptyFilters)
{
    const GolombCodedSetFilter from_params{BASIC_LIKE};
    const GolombCodedSetFilter from_empty_set{BASIC_LIKE, ElementSet{}};
    const GolombCodedSetFilter from_bytes{BASIC_LIKE, std::vector<unsigned char>{0x00}};
    const GolombCodedSetFilter defaults;
    FastRandomContext rng{/*deterministic=*/true};
    const ElementSet query{RandomSet(rng, 10)};
    for (const GolombCodedSetFilter* filter : {&from_params, &from_empty_set, &from_bytes, &defaults}) {
        EXPECT_EQ(filter->GetN(), 0U);
        EXPECT_EQ(filter->GetEncoded(), std::vector<unsigned char>{0x00});
        EXPECT_FALSE(filter->MatchElement(*query.begin()));
        EXPECT_FALSE(filter->MatchAny(query));
        EXPECT_FALSE(filter->MatchAny(ElementSet{}));
    }
    EXPECT_EQ(defaults.GetParams().m_siphash_k0, 0U);
    EXPECT_EQ(defaults.GetParams().m_siphash_k1, 0U);
    EXPECT_EQ(defaults.GetParams().m_P, 0);
    EXPECT_EQ(defaults.GetParams().m_M, 1U);
}

// ---------------------------------------------------------------- matching

TEST(GcsFilterTest, MembersMatchAndStoredBytesRoundTrip)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (const Params& params : {BASIC_LIKE, Params{.m_siphash_k0 = 9, .m_siphash_k1 = 10, .m_P = 10, .m_M = 1000}}) {
        for (const size_t size : {1, 2, 100, 1000}) {
            const ElementSet elements{RandomSet(rng, size)};
            const GolombCodedSetFilter built{params, elements};
            const GolombCodedSetFilter stored{params, built.GetEncoded()};
            EXPECT_EQ(stored.GetN(), size);
            EXPECT_EQ(stored.GetEncoded(), built.GetEncoded());
            for (const GolombCodedSetFilter* filter : {&built, &stored}) {
                EXPECT_TRUE(filter->MatchAny(elements));
                EXPECT_FALSE(filter->MatchAny(ElementSet{})) << "an empty query matches nothing";
                for (const Element& element : elements) ASSERT_TRUE(filter->MatchElement(element)) << size;
                // One member among non-members is enough for MatchAny.
                ElementSet mixed{RandomSet(rng, 20)};
                mixed.insert(*elements.begin());
                EXPECT_TRUE(filter->MatchAny(mixed));
            }
        }
    }
}

TEST(GcsFilterTest, FalsePositiveRateIsNearOneOverM)
{
    const Params params{.m_siphash_k0 = 0x1234, .m_siphash_k1 = 0x5678, .m_P = 10, .m_M = 1000};
    FastRandomContext rng{/*deterministic=*/true};
    const ElementSet members{RandomSet(rng, 1000)};
    const GolombCodedSetFilter filter{params, members};
    constexpr int TRIALS{200000};
    int hits{0};
    for (int i{0}; i < TRIALS; ++i) {
        Element probe(33); // longer than any member: never one of them
        rng.FillBytes(probe);
        hits += filter.MatchElement(probe);
    }
    const double expected{TRIALS / 1000.0};
    const double deviation{std::sqrt(expected * (1 - 1 / 1000.0))};
    EXPECT_NEAR(hits, expected, 5 * deviation);
}

TEST(GcsFilterTest, KeysChangeTheValues)
{
    FastRandomContext rng{/*deterministic=*/true};
    const ElementSet elements{RandomSet(rng, 20)};
    Params other{BASIC_LIKE};
    other.m_siphash_k0 ^= 1;
    EXPECT_NE(GolombCodedSetFilter(BASIC_LIKE, elements).GetEncoded(), GolombCodedSetFilter(other, elements).GetEncoded());
}

// ---------------------------------------------------------------- stored bytes

TEST(GcsFilterTest, StoredCountIsChecked)
{
    const struct {
        std::vector<unsigned char> bytes;
        const char* error; //!< nullptr: constructs
        uint32_t n;
    } cases[]{
        {{}, "SpanReader::read(): end of data", 0},
        {{0xfd}, "SpanReader::read(): end of data", 0},
        {{0xfd, 0xfc, 0x00}, "non-canonical ReadCompactSize()", 0},
        {{0xfe, 0xff, 0xff, 0x00, 0x00}, "non-canonical ReadCompactSize()", 0},
        {{0xfe, 0x01, 0x00, 0x00, 0x02}, "ReadCompactSize(): size too large", 0},
        {{0xff, 0, 0, 0, 0, 1, 0, 0, 0}, "ReadCompactSize(): size too large", 0},
        // The largest count allowed: the bit stream is not looked at until a match.
        {{0xfe, 0x00, 0x00, 0x00, 0x02}, nullptr, 0x02000000},
        {{0xfd, 0xfd, 0x00}, nullptr, 253},
    };
    for (const auto& c : cases) {
        if (c.error) {
            test::ExpectIosFailure([&] { GolombCodedSetFilter(BASIC_LIKE, c.bytes); }, c.error);
        } else {
            EXPECT_EQ(GolombCodedSetFilter(BASIC_LIKE, c.bytes).GetN(), c.n);
        }
    }
}

TEST(GcsFilterTest, StreamCutShortFailsOnlyWhenDecodedThatFar)
{
    const Params params{.m_siphash_k0 = 21, .m_siphash_k1 = 22, .m_P = 19, .m_M = 784931};
    FastRandomContext rng{/*deterministic=*/true};
    const ElementSet elements{RandomSet(rng, 2)};
    const Element& first{*std::min_element(elements.begin(), elements.end(), [&](const Element& a, const Element& b) {
        return ModelHash(params, 2, a) < ModelHash(params, 2, b);
    })};
    const Element& second{*elements.begin() == first ? *std::next(elements.begin()) : *elements.begin()};
    ASSERT_LT(ModelHash(params, 2, first), ModelHash(params, 2, second));

    // Keep the count and exactly the first code's bytes (its quotient is small, so well under the full stream).
    const GolombCodedSetFilter full{params, elements};
    std::vector<unsigned char> cut{full.GetEncoded()};
    const size_t first_code_bits{(ModelHash(params, 2, first) >> 19) + 1 + 19};
    cut.resize(1 + (first_code_bits + 7) / 8);
    ASSERT_LT(cut.size(), full.GetEncoded().size());

    const GolombCodedSetFilter truncated{params, cut};
    EXPECT_EQ(truncated.GetN(), 2U);
    EXPECT_TRUE(truncated.MatchElement(first));
    test::ExpectIosFailure([&] { (void)truncated.MatchElement(second); }, "SpanReader::read(): end of data");
    test::ExpectIosFailure([&] { (void)truncated.MatchAny(ElementSet{second}); }, "SpanReader::read(): end of data");
    // Only the count left: any query needing a code fails.
    const GolombCodedSetFilter count_only{params, std::vector<unsigned char>{0x02}};
    test::ExpectIosFailure([&] { (void)count_only.MatchElement(first); }, "SpanReader::read(): end of data");
}

TEST(GcsFilterTest, PaddingBitsAreNotChecked)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (size_t size{1}; size <= 8; ++size) {
        const ElementSet elements{RandomSet(rng, size)};
        if (ModelBits(BASIC_LIKE, elements).size() % 8 == 0) continue;
        const GolombCodedSetFilter padded{BASIC_LIKE, ModelEncoding(BASIC_LIKE, elements, '1')};
        ASSERT_NE(padded.GetEncoded(), GolombCodedSetFilter(BASIC_LIKE, elements).GetEncoded());
        for (const Element& element : elements) EXPECT_TRUE(padded.MatchElement(element));
    }
}

TEST(GcsFilterTest, RefusedArguments)
{
    // Remainders wider than a 64-bit word cannot be written or read.
    const Params wide{.m_siphash_k0 = 0, .m_siphash_k1 = 0, .m_P = 65, .m_M = 1};
    const ElementSet one{Element{0x01}};
    EXPECT_THROW(GolombCodedSetFilter(wide, one), std::out_of_range);
    try {
        GolombCodedSetFilter{wide, one};
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
    const GolombCodedSetFilter stored{wide, std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    EXPECT_THROW((void)stored.MatchElement(Element{0x01}), std::out_of_range);
}

} // namespace
