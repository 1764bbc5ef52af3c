#include <checkqueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A check that counts its runs and fails with its own number when told to. */
struct CountingCheck {
    std::atomic<int>* runs;
    int id;
    bool fail;

    std::optional<int> operator()()
    {
        runs->fetch_add(1, std::memory_order_relaxed);
        if (fail) return id;
        return std::nullopt;
    }
};

using CountingQueue = CCheckQueue<CountingCheck>;

struct QueueCase {
    int workers;
    int checks;
    std::set<int> failing;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.workers << " workers, " << c.checks << " checks, " << c.failing.size() << " failing"; }

class CheckQueueResultTest : public testing::TestWithParam<QueueCase>
{
};

TEST_P(CheckQueueResultTest, ReportsExactlyOneFailureWhenAnyCheckFails)
{
    const QueueCase& param{GetParam()};
    CountingQueue queue{128, param.workers};
    // Several blocks in a row: each lease starts from a clean queue.
    for (int round{0}; round < 3; ++round) {
        std::atomic<int> runs{0};
        std::vector<CountingCheck> checks;
        for (int i{0}; i < param.checks; ++i) checks.push_back({&runs, i, param.failing.contains(i)});
        CheckQueueLease lease{queue};
        // Added in pieces, as block connection adds one transaction's checks at a time.
        for (size_t start{0}; start < checks.size(); start += 37) {
            const size_t end{std::min(checks.size(), start + 37)};
            lease.Add(std::vector<CountingCheck>(checks.begin() + start, checks.begin() + end));
        }
        const std::optional<int> failure{lease.Complete()};
        if (param.failing.empty()) {
            EXPECT_FALSE(failure);
            EXPECT_EQ(runs.load(), param.checks) << "every check runs when none fails";
        } else {
            ASSERT_TRUE(failure);
            EXPECT_TRUE(param.failing.contains(*failure)) << *failure;
            EXPECT_LE(runs.load(), param.checks);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckQueueResultTest,
                         testing::Values(QueueCase{0, 0, {}}, QueueCase{0, 1, {}}, QueueCase{0, 1, {0}},
                                         QueueCase{0, 1000, {}}, QueueCase{0, 1000, {999}}, QueueCase{0, 1000, {0, 500}},
                                         QueueCase{1, 1, {0}}, QueueCase{1, 1000, {}}, QueueCase{1, 1000, {3}},
                                         QueueCase{4, 3, {1}}, QueueCase{4, 5000, {}}, QueueCase{4, 5000, {0, 1, 4999}},
                                         QueueCase{15, 2, {}}, QueueCase{15, 10000, {}}, QueueCase{15, 10000, {7777}},
                                         QueueCase{15, 300, {0, 50, 100, 150, 200, 250, 299}}),
                         [](const testing::TestParamInfo<QueueCase>& info) {
                             return "workers" + std::to_string(info.param.workers) + "_checks" + std::to_string(info.param.checks) +
                                    "_failing" + std::to_string(info.param.failing.size()) + "_" + std::to_string(info.index);
                         });

/**
 * Shared state of the gated checks: every taker holds one check at once (batch limit 1);
 * the failing check returns only once every taker has started one, and the others wait
 * until every remaining check has been dropped unrun. Whatever starts beyond one check
 * per taker started after the failure was seen.
 */
struct Gate {
    Gate(int takers_in, int expected_dropped_in) : takers{takers_in}, expected_dropped{expected_dropped_in} {}
    const int takers;
    const int expected_dropped;
    std::mutex mutex;
    std::condition_variable cv;
    int started{0};
    int dropped{0};
};

struct GatedCheck {
    Gate* gate;
    bool fail;
    bool live{true};
    bool ran{false};

    GatedCheck(Gate* g, bool f) : gate{g}, fail{f} {}
    GatedCheck(GatedCheck&& other) noexcept : gate{other.gate}, fail{other.fail}, live{other.live}, ran{other.ran}
    {
        other.live = false;
    }
    GatedCheck& operator=(GatedCheck&& other) noexcept
    {
        gate = other.gate;
        fail = other.fail;
        live = std::exchange(other.live, false);
        ran = other.ran;
        return *this;
    }
    ~GatedCheck()
    {
        if (!live || ran) return;
        std::lock_guard lock{gate->mutex};
        ++gate->dropped;
        gate->cv.notify_all();
    }

    std::optional<int> operator()()
    {
        ran = true;
        std::unique_lock lock{gate->mutex};
        ++gate->started;
        gate->cv.notify_all();
        if (fail) {
            gate->cv.wait(lock, [&] { return gate->started >= gate->takers; });
            return 1;
        }
        gate->cv.wait(lock, [&] { return gate->dropped >= gate->expected_dropped; });
        return std::nullopt;
    }
};

class CheckQueueStopTest : public testing::TestWithParam<int>
{
};

TEST_P(CheckQueueStopTest, NoCheckStartsAfterTheFailureWasSeen)
{
    const int workers{GetParam()};
    const int takers{workers + 1};
    constexpr int CHECKS{200};
    CCheckQueue<GatedCheck> queue{/*batch_limit=*/1, workers};
    Gate gate{takers, CHECKS - takers};
    std::vector<GatedCheck> checks;
    for (int i{0}; i < CHECKS; ++i) checks.emplace_back(&gate, /*fail=*/i == CHECKS - 1); // taken first
    CheckQueueLease lease{queue};
    lease.Add(std::move(checks));
    EXPECT_EQ(lease.Complete(), 1);
    std::lock_guard lock{gate.mutex};
    EXPECT_EQ(gate.started, takers);
    EXPECT_EQ(gate.dropped, CHECKS - takers);
}

INSTANTIATE_TEST_SUITE_P(Workers, CheckQueueStopTest, testing::Values(0, 1, 4, 15));

TEST(CheckQueueTest, BatchSizeIsAnEvenShareWithinTheLimit)
{
    // pending / (idle + taking part + 1), capped at the limit and at least 1.
    EXPECT_EQ(CountingQueue::BatchSize(2000, 0, 4, 128), 128U);
    EXPECT_EQ(CountingQueue::BatchSize(3, 0, 4, 128), 1U);
    EXPECT_EQ(CountingQueue::BatchSize(500, 0, 4, 128), 100U);
    EXPECT_EQ(CountingQueue::BatchSize(500, 3, 1, 128), 100U);
    EXPECT_EQ(CountingQueue::BatchSize(1, 0, 0, 128), 1U);
}

TEST(CheckQueueTest, MasterAloneTakesFromTheEndInLimitedBatches)
{
    // Without workers the completing thread takes min(128, pending / 2) checks from the end
    // and runs them in order, so the first check to run is number 2000 - 128.
    struct OrderCheck {
        std::vector<int>* order;
        int id;
        std::optional<int> operator()()
        {
            order->push_back(id);
            return std::nullopt;
        }
    };
    CCheckQueue<OrderCheck> queue{128, 0};
    EXPECT_FALSE(queue.HasWorkers());
    std::vector<int> order;
    std::vector<OrderCheck> checks;
    for (int i{0}; i < 2000; ++i) checks.push_back({&order, i});
    CheckQueueLease lease{queue};
    lease.Add(std::move(checks));
    EXPECT_FALSE(lease.Complete());
    ASSERT_EQ(order.size(), 2000U);
    EXPECT_EQ(order.front(), 2000 - 128);
    EXPECT_EQ(order[127], 1999);
    EXPECT_EQ(order.back(), 0);
}

TEST(CheckQueueTest, EmptyLeaseCompletesAtOnce)
{
    for (const int workers : {0, 4}) {
        CountingQueue queue{128, workers};
        EXPECT_EQ(queue.HasWorkers(), workers > 0);
        CheckQueueLease lease{queue};
        lease.Add({});
        EXPECT_FALSE(lease.Complete());
    }
}

TEST(CheckQueueTest, ReleasingALeaseCompletesIt)
{
    CountingQueue queue{128, 3};
    std::atomic<int> runs{0};
    {
        CheckQueueLease lease{queue};
        lease.Add(std::vector<CountingCheck>(500, CountingCheck{&runs, 0, false}));
    }
    EXPECT_EQ(runs.load(), 500);
}

TEST(CheckQueueTest, LeasesFromTwoThreadsNeverOverlap)
{
    CountingQueue queue{128, 4};
    std::atomic<int> open_leases{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> misattributed{0};
    auto use_queue{[&](bool fail) {
        for (int round{0}; round < 200; ++round) {
            std::atomic<int> runs{0};
            CheckQueueLease lease{queue};
            if (open_leases.fetch_add(1) != 0) overlaps.fetch_add(1);
            std::vector<CountingCheck> checks(50, CountingCheck{&runs, 0, false});
            if (fail) checks[25].fail = true;
            lease.Add(std::move(checks));
            const std::optional<int> failure{lease.Complete()};
            // A failure belongs to the lease whose checks produced it.
            if (failure.has_value() != fail) misattributed.fetch_add(1);
            open_leases.fetch_sub(1);
        }
    }};
    std::thread failing{use_queue, true};
    std::thread passing{use_queue, false};
    failing.join();
    passing.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(misattributed.load(), 0);
}

} // namespace
