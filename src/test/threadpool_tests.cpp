#include <util/threadpool.h>

#include <test/util/hook_capture.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string StartError(ThreadPool& pool, int n)
{
    try {
        pool.Start(n);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ThreadPoolTests, SubmitErrorsInOrder)
{
    ThreadPool pool{"pool"};
    auto res{pool.Submit([] {})};
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), ThreadPool::SubmitError::Inactive);
    EXPECT_EQ(SubmitErrorString(res.error()), "No active workers");

    // No workers is reported before an interruption.
    pool.Interrupt();
    EXPECT_EQ(pool.Submit([] {}).error(), ThreadPool::SubmitError::Inactive);
    EXPECT_EQ(StartError(pool, 1), "Thread pool has been interrupted or is stopping");

    ThreadPool running{"running"};
    running.Start(2);
    EXPECT_EQ(StartError(running, 1), "Thread pool already started");
    running.Interrupt();
    auto batch{running.Submit(std::vector<std::function<void()>>{[] {}, [] {}})};
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), ThreadPool::SubmitError::Interrupted);
    EXPECT_EQ(SubmitErrorString(batch.error()), "Interrupted");
    running.Stop();
}

TEST(ThreadPoolTests, WorkersAreNamedAndLogged)
{
    const test::HookCapture capture;
    ThreadPool pool{"pool"};
    pool.Start(2);
    EXPECT_EQ(pool.WorkersCount(), 2u);
    std::latch both_running{2};
    std::mutex names_mutex;
    std::set<std::string> names;
    const auto record = [&] {
        both_running.arrive_and_wait();
        const std::lock_guard lock{names_mutex};
        names.insert(GetThreadName());
    };
    auto futures{pool.Submit(std::vector<std::function<void()>>{record, record})};
    ASSERT_TRUE(futures);
    for (auto& f : *futures) f.get();
    EXPECT_EQ(names, (std::set<std::string>{"pool.00", "pool.01"}));
    pool.Stop();
    EXPECT_EQ(pool.WorkersCount(), 0u);
    EXPECT_TRUE(capture.Contains("pool.00 thread start"));
    EXPECT_TRUE(capture.Contains("pool.01 thread exit"));
}

TEST(ThreadPoolTests, BatchFuturesFollowTaskOrder)
{
    ThreadPool pool{"batch"};
    pool.Start(3);
    constexpr size_t TASKS{20};
    // Task i finishes only once gate i opens, so future i must be the one that becomes ready.
    std::vector<std::promise<void>> gates(TASKS);
    std::vector<std::function<void()>> tasks;
    for (auto& gate : gates) {
        tasks.emplace_back([opened = std::shared_future<void>{gate.get_future()}] { opened.wait(); });
    }
    auto futures{pool.Submit(std::move(tasks))};
    ASSERT_TRUE(futures);
    ASSERT_EQ(futures->size(), TASKS);
    for (size_t i{0}; i < TASKS; ++i) {
        if (i + 1 < TASKS) {
            EXPECT_EQ((*futures)[i + 1].wait_for(0s), std::future_status::timeout);
        }
        gates[i].set_value();
        ASSERT_EQ((*futures)[i].wait_for(30s), std::future_status::ready) << "task " << i;
    }
}

TEST(ThreadPoolTests, StopRunsQueuedTasksOnCallerAndAllowsRestart)
{
    ThreadPool pool{"stop"};
    pool.Start(1);
    std::promise<void> worker_busy;
    std::promise<void> release_worker;
    auto blocker{pool.Submit([&] {
        worker_busy.set_value();
        release_worker.get_future().wait();
    })};
    ASSERT_TRUE(blocker);
    worker_busy.get_future().wait();

    // The only worker is busy, so these stay queued until Stop runs them on this thread.
    const auto caller{std::this_thread::get_id()};
    std::vector<std::thread::id> ran_on;
    std::vector<std::function<void()>> queued;
    for (int i{0}; i < 4; ++i) {
        queued.emplace_back([&] { ran_on.push_back(std::this_thread::get_id()); });
    }
    queued.emplace_back([&] { release_worker.set_value(); });
    auto futures{pool.Submit(std::move(queued))};
    ASSERT_TRUE(futures);
    EXPECT_EQ(pool.WorkQueueSize(), 5u);

    pool.Stop();
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(4, caller));
    EXPECT_EQ(pool.WorkQueueSize(), 0u);
    EXPECT_EQ(pool.WorkersCount(), 0u);
    EXPECT_EQ(pool.Submit([] {}).error(), ThreadPool::SubmitError::Inactive);

    pool.Start(2);
    auto again{pool.Submit([] {})};
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wait_for(10s), std::future_status::ready);
}

TEST(ThreadPoolTests, InterruptedPoolFinishesQueuedTasks)
{
    ThreadPool pool{"drain"};
    pool.Start(1);
    std::promise<void> release;
    std::shared_future<void> released{release.get_future()};
    std::vector<std::function<void()>> tasks;
    int done{0};
    for (int i{0}; i < 5; ++i) {
        tasks.emplace_back([&, released] {
            released.wait();
            ++done;
        });
    }
    auto futures{pool.Submit(std::move(tasks))};
    ASSERT_TRUE(futures);
    pool.Interrupt();
    release.set_value();
    for (auto& f : *futures) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done, 5);
    pool.Stop();
}

/** Submits one task at a time, or all of them in one batch. */
std::vector<std::future<void>> SubmitAll(ThreadPool& pool, std::vector<std::function<void()>> tasks, bool batch)
{
    if (batch) return pool.Submit(std::move(tasks)).value();
    std::vector<std::future<void>> futures;
    for (auto& task : tasks) futures.push_back(pool.Submit(std::move(task)).value());
    return futures;
}

// Long enough for workers that ran out of tasks to be asleep.
constexpr auto FALL_ASLEEP{20ms};

TEST(ThreadPoolTests, AsManyTasksAsWorkersRunAtOnce)
{
    // Each task waits until all have started, so they finish only when every worker took one:
    // a task left queued behind a busy worker while another sleeps hangs the round.
    struct Case {
        int previous_workers; //!< started and stopped first (0: never), so the pool restarts
        int workers;
        bool batch;
        bool asleep; //!< the workers have fallen asleep before the round
    };
    const Case cases[]{
        {0, 2, false, false},
        {0, 2, false, true},
        {0, 8, false, false},
        {0, 8, false, true},
        {0, 8, true, false},
        {0, 8, true, true},
        {2, 6, false, true},
        {6, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "previous " << c.previous_workers << " workers " << c.workers
                                        << " batch " << c.batch << " asleep " << c.asleep);
        ThreadPool pool{"wide"};
        if (c.previous_workers > 0) {
            pool.Start(c.previous_workers);
            pool.Stop();
        }
        pool.Start(c.workers);
        // The second round starts while the workers of the first may still be on their way back to the queue.
        for (int round{0}; round < 2; ++round) {
            if (c.asleep) std::this_thread::sleep_for(FALL_ASLEEP);
            std::latch all_started{c.workers};
            std::vector<std::function<void()>> tasks(static_cast<size_t>(c.workers), [&] { all_started.arrive_and_wait(); });
            for (auto& f : SubmitAll(pool, std::move(tasks), c.batch)) {
                ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "round " << round;
            }
        }
        EXPECT_EQ(pool.WorkQueueSize(), 0u);
        pool.Stop();
    }
}

TEST(ThreadPoolTests, BusyWorkerDoesNotHoldUpLaterTasks)
{
    // One worker runs a task that waits for all later ones; the others must take those, whether
    // they are awake or asleep when each arrives.
    for (const auto gap : {0ms, 1ms, FALL_ASLEEP}) {
        SCOPED_TRACE(testing::Message() << "gap " << gap.count() << " ms");
        ThreadPool pool{"busy"};
        pool.Start(3);
        std::promise<void> started;
        std::promise<void> release;
        auto blocker{pool.Submit([&] {
            started.set_value();
            release.get_future().wait();
        })};
        ASSERT_TRUE(blocker);
        started.get_future().wait();
        for (int i{0}; i < 20; ++i) {
            std::this_thread::sleep_for(gap);
            auto later{pool.Submit([] {})};
            ASSERT_TRUE(later);
            ASSERT_EQ(later->wait_for(30s), std::future_status::ready) << "task " << i;
        }
        EXPECT_EQ(blocker->wait_for(0s), std::future_status::timeout);
        release.set_value();
        EXPECT_EQ(blocker->wait_for(30s), std::future_status::ready);
        pool.Stop();
    }
}

TEST(ThreadPoolTests, StopAndInterruptReachIdleWorkers)
{
    // Workers just back from a task (no pause) or asleep must all see the stop, or the join hangs.
    for (const bool interrupt_first : {false, true}) {
        for (const auto pause : {0ms, FALL_ASLEEP}) {
            SCOPED_TRACE(testing::Message() << "interrupt first " << interrupt_first << " pause " << pause.count() << " ms");
            ThreadPool pool{"idle"};
            pool.Start(4);
            ASSERT_EQ(pool.Submit([] {})->wait_for(30s), std::future_status::ready);
            std::this_thread::sleep_for(pause);
            if (interrupt_first) {
                pool.Interrupt();
                EXPECT_EQ(pool.Submit([] {}).error(), ThreadPool::SubmitError::Interrupted);
            }
            pool.Stop();
            EXPECT_EQ(pool.WorkersCount(), 0u);
        }
    }
}

TEST(ThreadPoolTests, ConcurrentSubmittersAllTasksRunOnce)
{
    ThreadPool pool{"many"};
    pool.Start(3);
    constexpr int SUBMITTERS{4};
    constexpr int TASKS_EACH{500};
    std::atomic<int> runs{0};
    std::vector<std::thread> submitters;
    std::vector<std::vector<std::future<void>>> futures(SUBMITTERS);
    for (int s{0}; s < SUBMITTERS; ++s) {
        submitters.emplace_back([&, s] {
            for (int i{0}; i < TASKS_EACH; ++i) {
                // Pauses now and then let the workers fall idle between bursts.
                if (i % 100 == 99) std::this_thread::sleep_for(1ms);
                futures[s].push_back(pool.Submit([&] { ++runs; }).value());
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    for (auto& list : futures) {
        for (auto& f : list) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    }
    EXPECT_EQ(runs.load(), SUBMITTERS * TASKS_EACH);
    pool.Stop();
}

TEST(ThreadPoolDeathTest, StopFromWorkerAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto stop_from_worker = [] {
        ThreadPool pool{"self"};
        pool.Start(1);
        auto res{pool.Submit([&] { pool.Stop(); })};
        res->wait();
    };
    EXPECT_DEATH(stop_from_worker(), "Assertion `worker.get_id\\(\\) != id' failed");
}

TEST(ThreadPoolDeathTest, StartWithoutWorkersAborts)
{
    ThreadPool pool{"zero"};
    EXPECT_DEATH(pool.Start(0), "Assertion `num_workers > 0' failed");
}

} // namespace
