#include <util/signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SignalTests, SlotsRunInConnectionOrderWithArguments)
{
    qtasignals::signal<void(int, const std::string&)> sig;
    std::vector<std::string> calls;
    sig.connect([&](int n, const std::string& s) { calls.push_back("a" + std::to_string(n) + s); });
    sig.connect([&](int n, const std::string& s) { calls.push_back("b" + std::to_string(n) + s); });
    sig(1, "x");
    EXPECT_EQ(calls, (std::vector<std::string>{"a1x", "b1x"}));
}

TEST(SignalTests, DisconnectDuringEmitSkipsLaterSlot)
{
    qtasignals::signal<void()> sig;
    std::vector<int> calls;
    qtasignals::connection third;
    sig.connect([&] {
        calls.push_back(1);
        third.disconnect();
    });
    sig.connect([&] { calls.push_back(2); });
    third = sig.connect([&] { calls.push_back(3); });
    sig();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_FALSE(third.connected());
}

TEST(SignalTests, ConnectDuringEmitTakesEffectNextTime)
{
    qtasignals::signal<void()> sig;
    int late_calls{0};
    bool connected_late{false};
    sig.connect([&] {
        if (connected_late) return;
        connected_late = true;
        sig.connect([&] { ++late_calls; });
    });
    sig();
    EXPECT_EQ(late_calls, 0);
    sig();
    EXPECT_EQ(late_calls, 1);
}

TEST(SignalTests, AnyOfCallsEverySlot)
{
    qtasignals::signal<bool(int), qtasignals::any_of> question;
    EXPECT_FALSE(question(0));
    int calls{0};
    question.connect([&](int) { ++calls; return false; });
    question.connect([&](int n) { ++calls; return n > 5; });
    question.connect([&](int) { ++calls; return false; });
    EXPECT_FALSE(question(3));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(question(7));
    EXPECT_EQ(calls, 6);
}

TEST(SignalTests, DisconnectedHolderIsPurgedAtNextConnect)
{
    qtasignals::signal<void()> sig;
    auto payload{std::make_shared<int>(0)};
    const std::weak_ptr<int> watch{payload};
    {
        auto conn{sig.connect([payload] { ++*payload; })};
        payload.reset();
        conn.disconnect();
    }
    // Disconnected, but the signal's list still holds the slot until the next connect.
    EXPECT_FALSE(watch.expired());
    sig.connect([] {});
    EXPECT_TRUE(watch.expired());
}

TEST(SignalTests, EmptyAndDroppedConnectionStaysConnected)
{
    qtasignals::signal<void()> sig;
    EXPECT_TRUE(sig.empty());
    auto only{sig.connect([] {})};
    EXPECT_FALSE(sig.empty());
    only.disconnect();
    EXPECT_TRUE(sig.empty());

    int calls{0};
    auto conn{sig.connect([&] { ++calls; })};
    EXPECT_FALSE(sig.empty());
    {
        // Dropping a copy of the handle disconnects nothing.
        auto copy{conn};
    }
    sig.connect([&] { ++calls; }); // the returned handle is dropped at once
    sig();
    EXPECT_EQ(calls, 2);
    conn.disconnect();
    EXPECT_FALSE(sig.empty());
    sig();
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(qtasignals::connection{}.connected());
}

TEST(SignalTests, ConcurrentEmitConnectAndDisconnect)
{
    qtasignals::signal<void(int)> sig;
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int i{0}; i < 3; ++i) {
        emitters.emplace_back([&] {
            while (!stop) sig(1);
        });
    }
    for (int i{0}; i < 500; ++i) {
        auto conn{sig.connect([&](int n) { total += n; })};
        if (i % 2 == 0) conn.disconnect();
    }
    stop = true;
    for (auto& t : emitters) t.join();
    EXPECT_FALSE(sig.empty());
    const long before{total};
    sig(1);
    EXPECT_EQ(total - before, 250);
}

} // namespace
