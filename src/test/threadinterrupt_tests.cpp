#include <util/signalinterrupt.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(ThreadInterruptTests, SleepForEndsPromptlyOnInterrupt)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt.IsInterrupted());
    EXPECT_TRUE(interrupt.SleepFor(1ms));

    std::promise<void> sleeping;
    std::thread waker{[&] {
        sleeping.get_future().wait();
        std::this_thread::sleep_for(20ms);
        interrupt.Interrupt();
    }};
    const auto start{std::chrono::steady_clock::now()};
    sleeping.set_value();
    EXPECT_FALSE(interrupt.SleepFor(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    waker.join();

    EXPECT_TRUE(interrupt.IsInterrupted());
    EXPECT_TRUE(static_cast<bool>(interrupt));
    // Already set: no sleep at all.
    EXPECT_FALSE(interrupt.SleepFor(60s));

    interrupt.Reset();
    EXPECT_FALSE(interrupt);
    EXPECT_TRUE(interrupt.SleepFor(1ms));
}

TEST(ThreadInterruptTests, InterruptWakesEverySleeper)
{
    CThreadInterrupt interrupt;
    std::vector<std::future<bool>> sleepers;
    for (int i{0}; i < 3; ++i) {
        sleepers.push_back(std::async(std::launch::async, [&] { return interrupt.SleepFor(60s); }));
    }
    std::this_thread::sleep_for(50ms); // let them reach the wait, so the wake-up is what ends it
    interrupt.Interrupt();
    for (auto& s : sleepers) {
        ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(s.get());
    }
}

TEST(SignalInterruptTests, RaiseWakesEveryWaiterAndResetLowers)
{
    util::SignalInterrupt interrupt;
    EXPECT_FALSE(interrupt);
    std::vector<std::future<bool>> waiters;
    for (int i{0}; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] { return interrupt.wait(); }));
    }
    std::this_thread::sleep_for(50ms); // let them reach the wait, so the wake-up is what ends it
    EXPECT_TRUE(interrupt());
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_TRUE(interrupt);
    EXPECT_TRUE(interrupt.wait());

    EXPECT_TRUE(interrupt.reset());
    EXPECT_FALSE(interrupt);
    // Lowering a lowered flag is fine too.
    EXPECT_TRUE(interrupt.reset());
    EXPECT_FALSE(interrupt);
}

TEST(SignalInterruptTests, AtomicFlagValueReadsFlag)
{
    std::atomic<bool> flag{false};
    EXPECT_FALSE(util::AtomicFlagValue(flag));
    flag = true;
    EXPECT_TRUE(util::AtomicFlagValue(flag));
}

} // namespace
