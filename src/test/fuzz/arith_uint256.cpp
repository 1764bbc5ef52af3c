// 256-bit arithmetic checked against its own identities: division with
// remainder, subtraction undoing addition, multiplication by a 32-bit word
// as by a full number, shifts, comparisons, the bit length and the
// conversions to and from the opaque blob.
#include <arith_uint256.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

arith_uint256 ConsumeNumber(fuzz::DataProvider& provider)
{
    // Short inputs give small numbers: their high bytes are zero.
    const auto bytes{provider.ConsumeFixedBytes<32>()};
    const uint256 blob{bytes};
    const arith_uint256 number{UintToArith256(blob)};
    Assert(ArithToUint256(number) == blob);
    Assert(number.GetLow64() == blob.GetUint64(0));
    return number;
}

} // namespace

FUZZ_TARGET(arith_uint256)
{
    fuzz::DataProvider provider{buffer};
    // A small shift first, so that short inputs still reach the shift checks.
    const unsigned shift{provider.ConsumeIntegralInRange(0U, 300U)};
    const uint32_t word{provider.ConsumeIntegral<uint32_t>()};
    const arith_uint256 a{ConsumeNumber(provider)};
    const arith_uint256 b{ConsumeNumber(provider)};
    const arith_uint256 zero{0};
    const arith_uint256 all_ones{~zero};

    Assert(a + b - b == a);
    Assert(a - b + b == a);
    Assert(a + b == b + a && a * b == b * a);
    Assert(-a + a == zero);
    Assert(a * arith_uint256{word} == a * word);
    Assert((a < b) == (a.CompareTo(b) < 0) && (a == b) == (a.CompareTo(b) == 0));
    if (b != zero) Assert((a < b) == (a - b > a));

    try {
        const arith_uint256 quotient{a / b};
        Assert(b != zero);
        const arith_uint256 remainder{a - quotient * b};
        Assert(remainder < b);
        Assert(quotient <= a);
    } catch (const uint_error&) {
        Assert(b == zero);
    }

    // Shifts drop exactly the bits pushed past either end.
    const auto low_bits = [&](unsigned n) -> arith_uint256 {
        if (n == 0) return zero;
        if (n >= 256) return all_ones;
        return all_ones >> (256 - n);
    };
    Assert(((a << shift) >> shift) == (a & low_bits(256 - std::min(shift, 256U))));
    Assert(((a >> shift) << shift) == (a & ~low_bits(shift)));
    if (shift < 256) Assert((a >> shift) == a / (arith_uint256{1} << shift));

    const unsigned bits{a.bits()};
    Assert(bits <= 256 && (a == zero) == (bits == 0));
    if (bits > 0) {
        Assert((a >> (bits - 1)) == arith_uint256{1});
        const double value{a.getdouble()};
        Assert(value >= std::ldexp(1.0, static_cast<int>(bits) - 1) &&
               value <= std::ldexp(1.0, static_cast<int>(bits)));
    }
}
