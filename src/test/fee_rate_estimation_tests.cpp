#include <policy/fees/fee_rate_estimation.h>

#include <test/util/check_failure.h>
#include <util/expected.h>

#include <gtest/gtest.h>

namespace {

using Estimate = util::Expected<FeeRateEstimation, FeeRateEstimationError>;

TEST(FeeRateEstimation, ErrorsCarryNoValue)
{
    const Estimate failed{util::Unexpected{FeeRateEstimationError{FeeEstimatorKind::BLOCK_POLICY, 2, "Insufficient data or no feerate found"}}};
    ASSERT_FALSE(failed.has_value());
    EXPECT_THROW((void)failed.value(), util::BadExpectedAccess);
    EXPECT_EQ(failed.error().estimator, FeeEstimatorKind::BLOCK_POLICY);
    EXPECT_EQ(failed.error().target, 2);
    EXPECT_EQ(failed.error().message, "Insufficient data or no feerate found");

    const Estimate found{FeeRateEstimation{FeeEstimatorKind::MEMPOOL_POLICY, CFeeRate{2500}, 2}};
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->estimator, FeeEstimatorKind::MEMPOOL_POLICY);
    EXPECT_EQ(found->feerate.GetFeePerKvB(), 2500);
    EXPECT_EQ(found->target, 2);
}

TEST(FeeRateEstimation, AnEstimateNeverNamesTheCombinedKind)
{
    EXPECT_TRUE(test::FailsAssertion("estimator != FeeEstimatorKind::AUTO",
                                     [] { (void)FeeRateEstimation(FeeEstimatorKind::AUTO, CFeeRate{1000}, 2); }));
}

} // namespace
