#include <util/threadpool.h>

#include <test/util/hook_capture.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <chrono>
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
