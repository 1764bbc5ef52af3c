// The block-policy fee estimator against plain loops measured in the same run:
//
// - `processBlock` with 5,000 tracked transactions, whose cost is the decay of
//   every statistic, against a loop multiplying as many doubles (38,394 over
//   the three horizons) by a constant. Target: ratio (loop time / block time)
//   at least 0.5.
// - the worst-case `estimateSmartFee` (target 98 on a chain past 1,008
//   blocks: its half target, target and double target all fall to the long
//   horizon, which sums 1008 - t ring rows of 237 counts each; the shorter
//   horizons are asked at their own longest target and sum none) against a
//   loop of as many int32 additions. Target: ratio (estimate / loop) at most 2.
// - writing and reading the 309,269-byte estimates file against writing and
//   reading the same bytes through AutoFile in one call. Target: ratio at most 2.
//   The write meets it (median about 1.2-1.3 over repeated runs on a loaded
//   machine, single runs 0.9-2.1). The read also reads the file in one call,
//   then makes two passes over its bytes: one checking every value, one
//   copying the records over statistics of the same shape (the ring of
//   unconfirmed counts is kept; only its slots in use are cleared). From the
//   page cache the reference is a single copy, and the two passes cost about
//   as much again: the read measures a median of about 2.25 (single runs
//   2.0-2.7; 5-11 before), just above the target.
//
// Each figure is the best of several rounds. Files go to the system's
// temporary directory; set TMPDIR to measure another disk.
#include <kernel/mempool_entry.h>
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/** Doubles the built-in horizons decay per block: per horizon 2 x periods x buckets + 2 x buckets. */
constexpr size_t DECAYED_DOUBLES{(2 * (12 + 24 + 42) + 2 * 3) * 237};
constexpr int WORST_TARGET{98};
/** Ring additions of the worst-case estimate: long-horizon medians at 49, 98 and 196. */
constexpr size_t WORST_ADDITIONS{((1008 - 49) + (1008 - 98) + (1008 - 196)) * size_t{237}};

/** Nanoseconds per call of `fn`, the best over `rounds` rounds of `calls` calls. */
double BestNanosPerCall(int rounds, int calls, const std::function<void()>& fn)
{
    double best{std::numeric_limits<double>::max()};
    for (int round{0}; round < rounds; ++round) {
        const auto start{std::chrono::steady_clock::now()};
        for (int i{0}; i < calls; ++i) fn();
        best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls);
    }
    return best;
}

CTransactionRef UniqueTx(uint32_t id)
{
    CMutableTransaction mtx;
    mtx.nLockTime = id;
    return MakeTransactionRef(std::move(mtx));
}

NewMempoolTransactionInfo Entering(const CTransactionRef& tx, CAmount fee, uint32_t height)
{
    return {.info = {tx, fee, 250, height}, .limits_bypassed = false, .submitted_in_package = false,
            .chainstate_is_current = true, .has_no_mempool_parents = true};
}

/** A temporary directory removed afterwards. */
class BenchDir
{
public:
    BenchDir()
    {
        std::string templ{(fs::temp_directory_path() / "quenta_bench_XXXXXX").string()};
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        m_path = templ;
    }
    ~BenchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

/**
 * An estimator that has seen `blocks` blocks, each confirming the 20
 * transactions of the block before (at rates spread over many buckets).
 */
void Feed(CBlockPolicyEstimator& estimator, uint32_t blocks, uint32_t& next_id)
{
    std::vector<RemovedMempoolTransactionInfo> pending;
    for (uint32_t h{0}; h < blocks; ++h) {
        estimator.processBlock(pending, h + 1);
        pending.clear();
        for (CAmount i{0}; i < 20; ++i) {
            const CTransactionRef tx{UniqueTx(++next_id)};
            const CAmount fee{250 + 97 * i * i};
            estimator.processTransaction(Entering(tx, fee, h + 1));
            pending.push_back({.info = {tx, fee, 250, h + 1}});
        }
    }
}

void BlockPolicyProcessBlock(benchmark::State& state)
{
    for (auto _ : state) {
        BenchDir dir;
        CBlockPolicyEstimator estimator{dir.path() / "absent.dat", false};
        uint32_t next_id{0};
        Feed(estimator, 100, next_id);
        uint32_t height{100};
        for (uint32_t i{0}; i < 5000; ++i) estimator.processTransaction(Entering(UniqueTx(++next_id), 250 + 13 * i, height));
        const double block_ns{BestNanosPerCall(5, 200, [&] { estimator.processBlock({}, ++height); })};

        std::vector<double> values(DECAYED_DOUBLES, 1.0);
        const double decay{0.99931};
        const double loop_ns{BestNanosPerCall(5, 200, [&] {
            for (double& v : values) v *= decay;
            benchmark::ClobberMemory();
        })};
        state.counters["block_ns"] = block_ns;
        state.counters["multiply_loop_ns"] = loop_ns;
        state.counters["ratio"] = loop_ns / block_ns;
        state.counters["target_met"] = loop_ns / block_ns >= 0.5 ? 1 : 0;
    }
}
BENCHMARK(BlockPolicyProcessBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

void BlockPolicyWorstCaseSmartFee(benchmark::State& state)
{
    for (auto _ : state) {
        BenchDir dir;
        CBlockPolicyEstimator estimator{dir.path() / "absent.dat", false};
        uint32_t next_id{0};
        Feed(estimator, 1200, next_id);
        const double estimate_ns{BestNanosPerCall(5, 50, [&] {
            benchmark::DoNotOptimize(estimator.estimateSmartFee(WORST_TARGET, nullptr, false));
        })};

        std::vector<int32_t> counts(WORST_ADDITIONS, 1);
        const double loop_ns{BestNanosPerCall(5, 50, [&] {
            benchmark::DoNotOptimize(counts.data());
            int32_t sum{0};
            for (const int32_t c : counts) sum += c;
            benchmark::DoNotOptimize(sum);
        })};
        state.counters["estimate_ns"] = estimate_ns;
        state.counters["addition_loop_ns"] = loop_ns;
        state.counters["ratio"] = estimate_ns / loop_ns;
        state.counters["target_met"] = estimate_ns / loop_ns <= 2 ? 1 : 0;
    }
}
BENCHMARK(BlockPolicyWorstCaseSmartFee)->Iterations(1)->Unit(benchmark::kMillisecond);

void BlockPolicyEstimatesFile(benchmark::State& state)
{
    for (auto _ : state) {
        BenchDir dir;
        const fs::path path{dir.path() / "estimates.dat"};
        const fs::path raw_path{dir.path() / "raw.dat"};
        CBlockPolicyEstimator estimator{dir.path() / "absent.dat", false};
        uint32_t next_id{0};
        Feed(estimator, 300, next_id);

        const double write_ns{BestNanosPerCall(5, 20, [&] {
            AutoFile file{OpenCFile(path, "wb")};
            if (!estimator.Write(file) || file.fclose() != 0) state.SkipWithError("write failed");
        })};
        std::vector<std::byte> bytes(static_cast<size_t>(fs::file_size(path)));
        {
            AutoFile file{OpenCFile(path, "rb")};
            file.read(bytes);
        }
        const double raw_write_ns{BestNanosPerCall(5, 20, [&] {
            AutoFile file{OpenCFile(raw_path, "wb")};
            file.write(bytes);
            if (file.fclose() != 0) state.SkipWithError("write failed");
        })};
        const double read_ns{BestNanosPerCall(5, 20, [&] {
            AutoFile file{OpenCFile(path, "rb")};
            if (!estimator.Read(file)) state.SkipWithError("read failed");
        })};
        std::vector<std::byte> into(bytes.size());
        const double raw_read_ns{BestNanosPerCall(5, 20, [&] {
            AutoFile file{OpenCFile(raw_path, "rb")};
            file.read(into);
            benchmark::DoNotOptimize(into.data());
        })};
        state.counters["bytes"] = static_cast<double>(bytes.size());
        state.counters["write_ns"] = write_ns;
        state.counters["raw_write_ns"] = raw_write_ns;
        state.counters["read_ns"] = read_ns;
        state.counters["raw_read_ns"] = raw_read_ns;
        state.counters["write_ratio"] = write_ns / raw_write_ns;
        state.counters["read_ratio"] = read_ns / raw_read_ns;
        state.counters["target_met"] = write_ns / raw_write_ns <= 2 && read_ns / raw_read_ns <= 2 ? 1 : 0;
    }
}
BENCHMARK(BlockPolicyEstimatesFile)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
