#include <sync.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(SyncTests, TryLockFailsWhileAnotherThreadHolds)
{
    Mutex m;
    std::promise<void> locked, release;
    std::thread holder{[&] {
        LOCK(m);
        locked.set_value();
        release.get_future().wait();
    }};
    locked.get_future().wait();
    {
        TRY_LOCK(m, lock);
        EXPECT_FALSE(lock);
    }
    release.set_value();
    holder.join();
    TRY_LOCK(m, lock);
    EXPECT_TRUE(lock);
}

TEST(SyncTests, RecursiveMutexReentersAndWithLockYieldsValue)
{
    RecursiveMutex rm;
    int value{0};
    // The static analysis treats every mutex as non-recursive.
    [&]() NO_THREAD_SAFETY_ANALYSIS {
        LOCK(rm);
        LOCK(rm);
        TRY_LOCK(rm, again);
        EXPECT_TRUE(again);
        value = 7;
    }();
    EXPECT_EQ(WITH_LOCK(rm, return value * 2;), 14);
    Mutex m;
    WITH_LOCK(m, value = 3);
    EXPECT_EQ(value, 3);
}

TEST(SyncTests, WaitLockWorksWithConditionVariable)
{
    Mutex m;
    std::condition_variable cv;
    bool ready{false};
    std::thread setter{[&] {
        WITH_LOCK(m, ready = true);
        cv.notify_one();
    }};
    {
        WAIT_LOCK(m, lock);
        cv.wait(lock, [&] { return ready; });
        EXPECT_TRUE(ready);
    }
    setter.join();
}

#ifdef DEBUG_LOCKORDER

/** Makes lock-order violations throw for the length of a test. */
class LockOrderTest : public ::testing::Test
{
protected:
    LockOrderTest() { g_debug_lockorder_abort = false; }
    ~LockOrderTest() override { g_debug_lockorder_abort = true; }
};

std::string ViolationText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(LockOrderTest, ReversedOrderIsReported)
{
    Mutex a, b;
    {
        LOCK2(a, b);
    }
    EXPECT_EQ(ViolationText([&] { LOCK2(b, a); }), "potential deadlock detected: b -> a -> b");
    // The failed attempt left nothing held: the recorded order can still be taken.
    EXPECT_EQ(ViolationText([&] { LOCK2(a, b); }), "");
}

TEST_F(LockOrderTest, ReversedOrderAcrossThreadsIsReported)
{
    Mutex a, b;
    std::thread{[&] { LOCK2(a, b); }}.join();
    std::string text;
    std::thread{[&] { text = ViolationText([&] { LOCK2(b, a); }); }}.join();
    EXPECT_EQ(text, "potential deadlock detected: b -> a -> b");
}

TEST_F(LockOrderTest, TryLockClosesNoCycle)
{
    Mutex a, b;
    {
        LOCK2(a, b);
    }
    EXPECT_EQ(ViolationText([&] {
                  LOCK(b);
                  TRY_LOCK(a, lock);
                  EXPECT_TRUE(lock);
              }),
              "");
}

TEST_F(LockOrderTest, OrdersOfADestroyedMutexAreForgotten)
{
#if defined(__SANITIZE_THREAD__)
    // std::mutex ends without a call ThreadSanitizer sees, so it takes the new mutex for the old one.
    GTEST_SKIP() << "address reuse is reported by ThreadSanitizer itself";
#endif
    Mutex a;
    std::optional<Mutex> slot;
    slot.emplace();
    {
        LOCK2(a, *slot);
    }
    slot.reset();
    slot.emplace(); // a new mutex at the same address
    EXPECT_EQ(ViolationText([&] { LOCK2(*slot, a); }), "");
}

TEST_F(LockOrderTest, DoubleLockOfPlainMutexIsReported)
{
    Mutex m;
    // Reported before the second lock would block.
    EXPECT_EQ(ViolationText([&]() NO_THREAD_SAFETY_ANALYSIS {
                  LOCK(m);
                  LOCK(m);
              }),
              "double lock detected: m");
}

TEST_F(LockOrderTest, AssertLockHeldAndNotHeld)
{
    Mutex m;
    RecursiveMutex rm;
    EXPECT_EQ(ViolationText([&]() NO_THREAD_SAFETY_ANALYSIS { AssertLockHeld(m); }), "lock m not held");
    EXPECT_EQ(ViolationText([&] { AssertLockNotHeld(m); }), "");
    LOCK(rm);
    EXPECT_EQ(ViolationText([&] { AssertLockHeld(rm); }), "");
    EXPECT_EQ(ViolationText([&]() NO_THREAD_SAFETY_ANALYSIS { AssertLockNotHeld(rm); }), "lock rm held");
}

TEST(LockOrderDeathTest, PotentialDeadlockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto reverse = [] {
        Mutex a, b;
        {
            LOCK2(a, b);
        }
        LOCK2(b, a);
    };
    EXPECT_DEATH(reverse(), "POTENTIAL DEADLOCK DETECTED");
}

#endif // DEBUG_LOCKORDER

} // namespace
