// Fee rates: tovins per virtual byte as an exact fraction.
//
// A `CFeeRate` keeps the fee and the virtual size it was built from,
// unreduced, and compares by their ratio with exact cross products. It
// answers what fee a transaction of a given size pays at this rate (rounded
// up, so a rate is never undercut) and what the rate is per 1000 virtual
// bytes (rounded down). Nothing here uses floating point.
//
// Thread-safety: a plain value.
#ifndef QUENTA_POLICY_FEERATE_H
#define QUENTA_POLICY_FEERATE_H

#include <consensus/amount.h>
#include <util/feefrac.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

/** The unit of whole coins. */
inline constexpr std::string_view COIN_TICKER{"QTA"};
/** The smallest unit. */
inline constexpr std::string_view ATOM_UNIT{"tov"};

/** How `CFeeRate::ToString` shows a rate. */
enum class FeeRateUnit : int {
    COIN_PER_KVB = 0, //!< "0.00001000 QTA/kvB"
    TOV_PER_VB = 1,   //!< "1.000 tov/vB"
};

class CFeeRate
{
    /** size >= 0; size 0 only in the empty rate, whose fee is 0 too. */
    FeeFrac m_feerate;

public:
    /** The empty rate: it reads as zero everywhere and equals every rate by ratio. */
    constexpr CFeeRate() noexcept = default;
    /** fee_per_kvb tovins per 1000 virtual bytes. */
    constexpr explicit CFeeRate(CAmount fee_per_kvb) noexcept : m_feerate{fee_per_kvb, 1000} {}
    /** fee tovins for virtual_bytes; the empty rate when virtual_bytes is not positive. */
    constexpr CFeeRate(const CAmount& fee, int32_t virtual_bytes) noexcept
        : m_feerate{virtual_bytes > 0 ? FeeFrac{fee, virtual_bytes} : FeeFrac{}}
    {
    }

    /**
     * The fee for virtual_bytes (>= 0) at this rate, rounded toward plus
     * infinity; a negative rate never gives 0 for a non-empty size. Results
     * beyond the CAmount range saturate at its bounds.
     */
    CAmount GetFee(int32_t virtual_bytes) const noexcept;
    /** Tovins per 1000 virtual bytes, rounded down; saturates at the CAmount bounds. */
    CAmount GetFeePerKvB() const noexcept;
    /** "%s%d.%08d QTA/kvB" or "%s%d.%03d tov/vB" of `GetFeePerKvB()`. */
    std::string ToString(FeeRateUnit unit = FeeRateUnit::COIN_PER_KVB) const;

    friend constexpr std::weak_ordering operator<=>(const CFeeRate& a, const CFeeRate& b) noexcept
    {
        return ByRatio{a.m_feerate} <=> ByRatio{b.m_feerate};
    }
    friend constexpr bool operator==(const CFeeRate& a, const CFeeRate& b) noexcept
    {
        return ByRatio{a.m_feerate} == ByRatio{b.m_feerate};
    }
};

#endif // QUENTA_POLICY_FEERATE_H
