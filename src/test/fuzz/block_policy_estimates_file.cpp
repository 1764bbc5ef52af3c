// The block-policy estimates file read from arbitrary bytes: the reader
// either accepts them, and the estimator then answers, learns and writes a
// file that reads back to the same bytes, or refuses them and leaves the
// estimator exactly as it was. Counts are read in bounded steps, so a forged
// count fails at the end of the data instead of allocating without bound.
#include <policy/fees/block_policy_estimator.h>
#include <policy/fees/tx_confirm_stats.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/util/block_policy_estimator.h>
#include <util/check.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

/** A small valid file: two buckets and horizons of one, two and four blocks. */
std::string SmallFile(uint32_t short_scale)
{
    DataStream s;
    s << int32_t{309900} << uint32_t{30} << uint32_t{10} << uint32_t{20};
    s << Using<VectorFormatter<EncodedDoubleFormatter>>(std::vector<double>{1000, 1e99});
    for (const uint32_t scale : {2u, short_scale, 4u}) {
        const std::vector<double> row{2.5, 4};
        s << Using<EncodedDoubleFormatter>(0.9) << scale;
        s << Using<VectorFormatter<EncodedDoubleFormatter>>(std::vector<double>{2500, 4000});
        s << Using<VectorFormatter<EncodedDoubleFormatter>>(row);
        for (int table{0}; table < 2; ++table) s << Using<VectorFormatter<VectorFormatter<EncodedDoubleFormatter>>>(std::vector<std::vector<double>>{row});
    }
    return std::string{reinterpret_cast<const char*>(s.data()), s.size()};
}

/** An estimator reading the bytes as its file; false when it refuses them. */
bool ReadInto(CBlockPolicyEstimator& estimator, std::span<const uint8_t> bytes)
{
    // Opened for reading only: fmemopen does not write through the pointer.
    AutoFile file{fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb")};
    return !file.IsNull() && estimator.Read(file);
}

} // namespace

FUZZ_TARGET(block_policy_estimates_file, .seeds = {SmallFile(1), SmallFile(2), SmallFile(3)})
{
    if (buffer.empty()) return;
    static const std::string FRESH{test::WrittenBytes(CBlockPolicyEstimator{fs::path{}, false})};
    CBlockPolicyEstimator estimator{fs::path{}, false};
    if (!ReadInto(estimator, buffer)) {
        Assert(test::WrittenBytes(estimator) == FRESH);
        return;
    }
    const std::string written{test::WrittenBytes(estimator)};
    CBlockPolicyEstimator again{fs::path{}, false};
    Assert(ReadInto(again, {reinterpret_cast<const uint8_t*>(written.data()), written.size()}));
    Assert(test::WrittenBytes(again) == written);

    // Whatever shape the file gave the horizons, estimates and learning stay within them.
    for (const int target : {-1, 0, 1, 2, 3, 4, 7, 12, 13, 24, 48, 49, 100, 1008, 1009}) {
        for (const bool conservative : {false, true}) (void)estimator.estimateSmartFee(target, nullptr, conservative);
        for (const auto horizon : {EstimateHorizon::SHORT, EstimateHorizon::MEDIUM, EstimateHorizon::LONG}) {
            (void)estimator.estimateHorizonFee(target, 0.85, horizon);
        }
    }
    const unsigned int best{BlockPolicyEstimatorTestAccess::BestHeight(estimator)};
    CMutableTransaction mtx;
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    estimator.processTransaction({.info = {tx, 1'000'000'000, 1, best}, .limits_bypassed = false, .submitted_in_package = false,
                                  .chainstate_is_current = true, .has_no_mempool_parents = true});
    estimator.processBlock({{.info = {tx, 1'000'000'000, 1, best}}}, best + 1);
    estimator.FlushUnconfirmed();
}
