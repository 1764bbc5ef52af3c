#include <arith_uint256.h>

#include <crypto/common.h>
#include <uint256.h>
#include <util/check.h>

#include <bit>

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator<<=(unsigned int shift)
{
    const base_uint a{*this};
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    const int k = static_cast<int>(shift / 32);
    shift = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        if (i + k + 1 < WIDTH && shift != 0) pn[i + k + 1] |= (a.pn[i] >> (32 - shift));
        if (i + k < WIDTH) pn[i + k] |= (a.pn[i] << shift);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator>>=(unsigned int shift)
{
    const base_uint a{*this};
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    const int k = static_cast<int>(shift / 32);
    shift = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        if (i - k - 1 >= 0 && shift != 0) pn[i - k - 1] |= (a.pn[i] << (32 - shift));
        if (i - k >= 0) pn[i - k] |= (a.pn[i] >> shift);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(uint32_t b32)
{
    uint64_t carry{0};
    for (int i = 0; i < WIDTH; i++) {
        const uint64_t n{carry + static_cast<uint64_t>(b32) * pn[i]};
        pn[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(const base_uint& b)
{
    base_uint a;
    for (int j = 0; j < WIDTH; j++) {
        uint64_t carry{0};
        for (int i = 0; i + j < WIDTH; i++) {
            const uint64_t n{carry + a.pn[i + j] + static_cast<uint64_t>(pn[j]) * b.pn[i]};
            a.pn[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator/=(const base_uint& b)
{
    base_uint div{b};
    base_uint num{*this};
    *this = 0;
    const unsigned int num_bits{num.bits()};
    const unsigned int div_bits{div.bits()};
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    int shift = static_cast<int>(num_bits - div_bits);
    div <<= shift; // align the divisor's top bit with the dividend's
    while (shift >= 0) {
        if (num >= div) {
            num -= div;
            pn[shift / 32] |= (1U << (shift & 31));
        }
        div >>= 1;
        shift--;
    }
    return *this;
}

template <unsigned int BITS>
int base_uint<BITS>::CompareTo(const base_uint& b) const
{
    for (int i = WIDTH - 1; i >= 0; i--) {
        if (pn[i] < b.pn[i]) return -1;
        if (pn[i] > b.pn[i]) return 1;
    }
    return 0;
}

template <unsigned int BITS>
bool base_uint<BITS>::EqualTo(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; i--) {
        if (pn[i]) return false;
    }
    return pn[1] == (b >> 32) && pn[0] == (b & 0xffffffffU);
}

template <unsigned int BITS>
double base_uint<BITS>::getdouble() const
{
    double ret{0.0};
    double fact{1.0};
    for (int i = 0; i < WIDTH; i++) {
        ret += fact * pn[i];
        fact *= 4294967296.0;
    }
    return ret;
}

template <unsigned int BITS>
unsigned int base_uint<BITS>::bits() const
{
    for (int pos = WIDTH - 1; pos >= 0; pos--) {
        if (pn[pos]) return 32 * pos + std::bit_width(pn[pos]);
    }
    return 0;
}

template class base_uint<256>;

uint256 ArithToUint256(const arith_uint256& a)
{
    uint256 b;
    for (int x = 0; x < a.WIDTH; ++x) WriteLE32(b.begin() + x * 4, a.pn[x]);
    return b;
}

arith_uint256 UintToArith256(const uint256& a)
{
    arith_uint256 b;
    for (int x = 0; x < b.WIDTH; ++x) b.pn[x] = ReadLE32(a.begin() + x * 4);
    return b;
}

arith_uint256& arith_uint256::SetCompact(uint32_t compact, bool* negative, bool* overflow)
{
    const unsigned int size{compact >> 24};
    uint32_t word{compact & 0x007fffff};
    if (size <= 3) {
        word >>= 8 * (3 - size);
        *this = word;
    } else {
        *this = word;
        // A shift of 256 bits or more leaves nothing, which the shift operator already gives.
        *this <<= 8 * (size - 3);
    }
    if (negative) *negative = word != 0 && (compact & 0x00800000) != 0;
    if (overflow) {
        *overflow = word != 0 && ((size > 34) || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    }
    return *this;
}

uint32_t arith_uint256::GetCompact(bool negative) const
{
    unsigned int nSize{(bits() + 7) / 8};
    uint32_t nCompact;
    if (nSize <= 3) {
        nCompact = static_cast<uint32_t>(GetLow64() << 8 * (3 - nSize));
    } else {
        const arith_uint256 shifted{*this >> 8 * (nSize - 3)};
        nCompact = static_cast<uint32_t>(shifted.GetLow64());
    }
    // A mantissa with its top bit set would read back as negative: move it down one byte.
    if (nCompact & 0x00800000) {
        nCompact >>= 8;
        nSize++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    Assert(nSize < 256);
    nCompact |= nSize << 24;
    if (negative && (nCompact & 0x007fffff) != 0) nCompact |= 0x00800000;
    return nCompact;
}
