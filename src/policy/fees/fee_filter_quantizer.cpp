#include <policy/fees/fee_filter_quantizer.h>

#include <random.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

std::set<double> MakeFeeGrid(const CFeeRate& min_incremental_fee)
{
    std::set<double> grid{0.0};
    const CAmount lowest{std::max<CAmount>(1, min_incremental_fee.GetFeePerKvB() / 2)};
    for (double fee{static_cast<double>(lowest)}; fee <= FeeFilterQuantizer::MAX_FILTER_FEERATE;
         fee *= FeeFilterQuantizer::FEE_SPACING) {
        grid.insert(fee);
    }
    return grid;
}

} // namespace

FeeFilterQuantizer::FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& rng)
    : feeGrid{MakeFeeGrid(min_incremental_fee)}, randomSource{rng}
{
}

CAmount FeeFilterQuantizer::quantize(CAmount current_minimum_fee)
{
    auto it{feeGrid.lower_bound(static_cast<double>(current_minimum_fee))};
    if (it == feeGrid.end()) {
        it = std::prev(feeGrid.end());
    } else if (it != feeGrid.begin()) {
        LOCK(randomMutex);
        if (randomSource.Next32() % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}
