#include <policy/feerate.h>

#include <tinyformat.h>

#include <cstdlib>
#include <limits>

namespace {

/**
 * Below this fee, fee × 2^31 fits in 64 unsigned bits: one multiply and one
 * divide do. The quotient can still pass the CAmount range (a tiny size).
 */
constexpr int64_t FAST_PATH_FEE_LIMIT{int64_t{1} << 33};

CAmount SaturateToAmount(__int128 value)
{
    constexpr CAmount MIN{std::numeric_limits<CAmount>::min()};
    constexpr CAmount MAX{std::numeric_limits<CAmount>::max()};
    if (value < MIN) return MIN;
    if (value > MAX) return MAX;
    return static_cast<CAmount>(value);
}

} // namespace

CAmount CFeeRate::GetFee(int32_t virtual_bytes) const noexcept
{
    if (m_feerate.IsEmpty()) return 0;
    if (m_feerate.fee >= 0 && m_feerate.fee < FAST_PATH_FEE_LIMIT) {
        const uint64_t product{static_cast<uint64_t>(m_feerate.fee) * static_cast<uint64_t>(virtual_bytes)};
        const uint64_t size{static_cast<uint64_t>(m_feerate.size)};
        return SaturateToAmount(product / size + (product % size != 0 ? 1 : 0));
    }
    const __int128 product{static_cast<__int128>(m_feerate.fee) * virtual_bytes};
    __int128 fee{product / m_feerate.size};
    if (product % m_feerate.size > 0) ++fee; // round up; a negative quotient already rounded toward zero
    if (fee == 0 && virtual_bytes != 0 && m_feerate.fee < 0) return -1;
    return SaturateToAmount(fee);
}

CAmount CFeeRate::GetFeePerKvB() const noexcept
{
    if (m_feerate.IsEmpty()) return 0;
    if (m_feerate.fee >= 0 && m_feerate.fee < FAST_PATH_FEE_LIMIT) {
        return static_cast<CAmount>(static_cast<uint64_t>(m_feerate.fee) * 1000 / static_cast<uint64_t>(m_feerate.size));
    }
    const __int128 product{static_cast<__int128>(m_feerate.fee) * 1000};
    __int128 fee{product / m_feerate.size};
    if (product % m_feerate.size < 0) --fee; // floor
    return SaturateToAmount(fee);
}

std::string CFeeRate::ToString(FeeRateUnit unit) const
{
    const CAmount rate{GetFeePerKvB()};
    const char* sign{rate < 0 ? "-" : ""};
    switch (unit) {
    case FeeRateUnit::TOV_PER_VB:
        return strprintf("%s%d.%0*d %s/%s", sign, std::abs(rate / 1000), 3, std::abs(rate % 1000), ATOM_UNIT, "vB");
    case FeeRateUnit::COIN_PER_KVB:
        break;
    }
    return strprintf("%s%d.%0*d %s/%s", sign, std::abs(rate / COIN), 8, std::abs(rate % COIN), COIN_TICKER, "kvB");
}
