#include <util/serfloat.h>

#include <bit>
#include <cmath>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE-754 binary64");

namespace {
constexpr uint64_t CANONICAL_NAN{0x7FF8'0000'0000'0000};
} // namespace

uint64_t DoubleToBits(double v)
{
    if (std::isnan(v)) return CANONICAL_NAN;
    return std::bit_cast<uint64_t>(v);
}

double BitsToDouble(uint64_t bits)
{
    return std::bit_cast<double>(bits);
}
