#include <util/wakeupevent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

/** Whether a wait on the event reports it within `timeout`. */
bool Signalled(const WakeupEvent& event, std::chrono::milliseconds timeout)
{
    Sock::EventsPerSock events;
    events.emplace(event.GetSock(), Sock::Events{Sock::RECV});
    EXPECT_TRUE(event.GetSock()->WaitMultiple(timeout, events));
    return events.at(event.GetSock()).occurred & Sock::RECV;
}

TEST(WakeupEventTest, NotifyWakesOnceUntilDrained)
{
    const WakeupEvent event;
    EXPECT_FALSE(Signalled(event, 0ms));
    event.Notify();
    event.Notify();
    EXPECT_TRUE(Signalled(event, 0ms));
    EXPECT_TRUE(Signalled(event, 0ms));
    event.Drain();
    EXPECT_FALSE(Signalled(event, 0ms));
    event.Drain();
    EXPECT_FALSE(Signalled(event, 0ms));
}

TEST(WakeupEventTest, NotifyFromAnotherThreadEndsAWait)
{
    const WakeupEvent event;
    std::thread notifier{[&] {
        std::this_thread::sleep_for(50ms);
        event.Notify();
    }};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_TRUE(Signalled(event, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    notifier.join();
}

} // namespace
