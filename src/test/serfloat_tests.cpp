#include <util/serfloat.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(SerfloatTests, DoubleToBitsTable)
{
    struct Row {
        double value;
        uint64_t bits;
    };
    const Row rows[]{
        {0.0, 0x0000000000000000},
        {-0.0, 0x8000000000000000},
        {1.0, 0x3FF0000000000000},
        {-2.5, 0xC004000000000000},
        {std::numeric_limits<double>::infinity(), 0x7FF0000000000000},
        {-std::numeric_limits<double>::infinity(), 0xFFF0000000000000},
        {std::numeric_limits<double>::denorm_min(), 0x0000000000000001},
        {std::numeric_limits<double>::min(), 0x0010000000000000},
        {std::numeric_limits<double>::max(), 0x7FEFFFFFFFFFFFFF},
    };
    for (const auto& [value, bits] : rows) {
        EXPECT_EQ(DoubleToBits(value), bits) << value;
        EXPECT_EQ(std::bit_cast<uint64_t>(BitsToDouble(bits)), bits) << value;
    }
}

TEST(SerfloatTests, EveryNaNBecomesTheCanonicalPattern)
{
    for (const uint64_t nan_bits : {0x7FF8000000000000ULL, 0x7FF0000000000001ULL, 0xFFF8000000000000ULL,
                                    0x7FFFFFFFFFFFFFFFULL, 0x7FF4000000001234ULL}) {
        const double nan{BitsToDouble(nan_bits)};
        EXPECT_TRUE(std::isnan(nan));
        EXPECT_EQ(DoubleToBits(nan), 0x7FF8000000000000ULL);
    }
}

} // namespace
