#include <scheduler.h>

#include <util/check.h>
#include <util/task_runner.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

/** A scheduler with a service thread for the length of a test. */
class ServicedScheduler : public ::testing::Test
{
protected:
    ServicedScheduler()
    {
        scheduler.m_service_thread = std::thread{[this] { scheduler.serviceQueue(); }};
    }
    ~ServicedScheduler() override { scheduler.stop(); }

    /** Returns once every task due now has run: the service thread runs tasks in due order. */
    void Drain()
    {
        std::promise<void> reached;
        scheduler.ScheduleFromNow([&] { reached.set_value(); }, 0ms);
        ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
    }

    CScheduler scheduler;
};

/** Records task labels in the order they ran. */
class RunLog
{
public:
    CScheduler::Function Task(std::string label)
    {
        return [this, label] {
            const std::lock_guard lock{m_mutex};
            m_labels.push_back(label);
        };
    }
    std::vector<std::string> Labels()
    {
        const std::lock_guard lock{m_mutex};
        return m_labels;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_labels;
};

TEST_F(ServicedScheduler, TasksRunInDueOrder)
{
    RunLog log;
    const auto now{CScheduler::Clock::now()};
    scheduler.Schedule(log.Task("c"), now + 30min);
    scheduler.Schedule(log.Task("a"), now + 10min);
    scheduler.Schedule(log.Task("d"), now + 40min);
    scheduler.Schedule(log.Task("b1"), now + 20min);
    scheduler.Schedule(log.Task("b2"), now + 20min);
    scheduler.Schedule(log.Task("now"), now);
    Drain();
    EXPECT_EQ(log.Labels(), (std::vector<std::string>{"now"}));
    scheduler.MockForward(1h);
    Drain();
    EXPECT_EQ(log.Labels(), (std::vector<std::string>{"now", "a", "b1", "b2", "c", "d"}));
}

TEST_F(ServicedScheduler, MockForwardMovesEveryTaskByDelta)
{
    RunLog log;
    scheduler.ScheduleFromNow(log.Task("50min"), 50min);
    scheduler.ScheduleFromNow(log.Task("70min"), 70min);
    scheduler.MockForward(1h);
    Drain();
    // The second task is now 10 minutes away, not due.
    EXPECT_EQ(log.Labels(), (std::vector<std::string>{"50min"}));
    scheduler.MockForward(10min);
    Drain();
    EXPECT_EQ(log.Labels(), (std::vector<std::string>{"50min", "70min"}));
}

TEST_F(ServicedScheduler, ScheduleEveryRepeatsAfterEachRun)
{
    std::atomic<int> runs{0};
    scheduler.ScheduleEvery([&] { ++runs; }, 10min);
    Drain();
    EXPECT_EQ(runs, 0);
    for (int i{1}; i <= 3; ++i) {
        scheduler.MockForward(10min);
        // Drain also waits for the run's re-queueing, which follows the run on the service thread.
        Drain();
        EXPECT_EQ(runs, i);
    }
    // Short of a full interval nothing runs.
    scheduler.MockForward(9min);
    Drain();
    EXPECT_EQ(runs, 3);
}

TEST(SchedulerTests, StopEndsServiceAndJoins)
{
    CScheduler scheduler;
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    std::promise<void> serving;
    scheduler.m_service_thread = std::thread{[&] { scheduler.serviceQueue(); }};
    scheduler.ScheduleFromNow([&] { serving.set_value(); }, 0ms);
    serving.get_future().wait();
    EXPECT_TRUE(scheduler.AreThreadsServicingQueue());
    bool late_ran{false};
    scheduler.ScheduleFromNow([&] { late_ran = true; }, 1h);
    scheduler.stop();
    EXPECT_FALSE(scheduler.m_service_thread.joinable());
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    EXPECT_FALSE(late_ran);
}

TEST(SchedulerDeathTest, MockForwardBounds)
{
    CScheduler scheduler;
    for (const auto delta : {0s, -1s, 3601s}) {
        EXPECT_DEATH(scheduler.MockForward(delta), "Assertion `delta_seconds > 0s && delta_seconds <= 1h' failed");
    }
}

TEST(SerialTaskRunnerTests, InsertsFromFourThreadsRunOneAtATimeInOrder)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.serviceQueue(); }};
    SerialTaskRunner runner{scheduler};
    constexpr int THREADS{4};
    constexpr int PER_THREAD{250};

    std::atomic<bool> running{false};
    std::atomic<int> overlaps{0};
    std::map<int, std::vector<int>> seen; // touched only by the callables, which never overlap
    std::vector<std::thread> inserters;
    for (int t{0}; t < THREADS; ++t) {
        inserters.emplace_back([&, t] {
            for (int i{0}; i < PER_THREAD; ++i) {
                runner.insert([&, t, i] {
                    if (running.exchange(true)) ++overlaps;
                    seen[t].push_back(i);
                    running = false;
                });
            }
        });
    }
    for (auto& th : inserters) th.join();
    std::promise<void> last;
    runner.insert([&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(60s), std::future_status::ready);
    scheduler.stop();

    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(seen.size(), size_t{THREADS});
    for (const auto& [t, order] : seen) {
        ASSERT_EQ(order.size(), size_t{PER_THREAD}) << "thread " << t;
        for (int i{0}; i < PER_THREAD; ++i) EXPECT_EQ(order[i], i) << "thread " << t;
    }
    EXPECT_EQ(runner.size(), 0u);
}

TEST(SerialTaskRunnerTests, ThrowingCallableDoesNotWedgeQueue)
{
    CScheduler scheduler;
    std::atomic<int> exceptions{0};
    // A service thread that keeps serving after a task threw.
    scheduler.m_service_thread = std::thread{[&] {
        while (true) {
            try {
                scheduler.serviceQueue();
                return;
            } catch (const std::runtime_error&) {
                ++exceptions;
            }
        }
    }};
    SerialTaskRunner runner{scheduler};
    std::promise<void> next_ran;
    runner.insert([] { throw std::runtime_error{"first fails"}; });
    runner.insert([&] { next_ran.set_value(); });
    EXPECT_EQ(next_ran.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stop();
    EXPECT_EQ(exceptions, 1);
}

TEST(SerialTaskRunnerTests, FlushRunsPendingOnCaller)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    std::vector<int> order;
    runner.insert([&] { order.push_back(1); });
    runner.insert([] { throw std::runtime_error{"second fails"}; });
    runner.insert([&] { order.push_back(3); });
    EXPECT_EQ(runner.size(), 3u);
    EXPECT_TRUE(order.empty()); // never run on the inserting thread

    EXPECT_THROW(runner.flush(), std::runtime_error);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(runner.size(), 1u);
    runner.flush();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(runner.size(), 0u);
}

TEST(SerialTaskRunnerTests, FlushWithServicingThreadIsInternalBug)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.serviceQueue(); }};
    while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    SerialTaskRunner runner{scheduler};
    try {
        runner.flush();
        ADD_FAILURE() << "flush did not fail";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("Internal bug detected: !m_scheduler.AreThreadsServicingQueue()\n"),
                  std::string::npos);
    }
    scheduler.stop();
}

TEST(SerialTaskRunnerTests, SizeCountsPendingNotRunning)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.serviceQueue(); }};
    SerialTaskRunner runner{scheduler};
    std::promise<void> started, release;
    std::shared_future<void> released{release.get_future()};
    runner.insert([&] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    runner.insert([] {});
    runner.insert([] {});
    EXPECT_EQ(runner.size(), 2u);
    std::promise<void> done;
    runner.insert([&] { done.set_value(); });
    release.set_value();
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stop();
}

TEST(SerialTaskRunnerTests, DestructionDropsPendingCallables)
{
    CScheduler scheduler; // never served, so the queued steps never run
    bool ran{false};
    {
        SerialTaskRunner runner{scheduler};
        runner.insert([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

} // namespace
