#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/handler.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/rpc.h>
#include <interfaces/wallet.h>
#include <util/signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

TEST(CleanupHandlerTest, RunsTheCleanUpOnce)
{
    int runs{0};
    {
        const auto handler{interfaces::MakeCleanupHandler([&runs] { ++runs; })};
        handler->disconnect();
        EXPECT_EQ(runs, 1);
        handler->disconnect();
    }
    // Neither the second disconnect nor the destruction ran it again.
    EXPECT_EQ(runs, 1);

    { const auto handler{interfaces::MakeCleanupHandler([&runs] { ++runs; })}; }
    EXPECT_EQ(runs, 2) << "a handler destroyed without disconnect runs its clean-up then";

    const auto empty{interfaces::MakeCleanupHandler(nullptr)};
    empty->disconnect();
}

TEST(CleanupHandlerTest, CleanUpThatReachesItsHandlerRunsOnce)
{
    int runs{0};
    std::unique_ptr<interfaces::Handler> handler;
    handler = interfaces::MakeCleanupHandler([&] {
        ++runs;
        handler->disconnect();
    });
    handler->disconnect();
    handler.reset();
    EXPECT_EQ(runs, 1);
}

TEST(SignalHandlerTest, DroppingOrDisconnectingStopsTheCallbacks)
{
    qtasignals::signal<void(int)> signal;
    int sum{0};
    auto handler{interfaces::MakeSignalHandler(signal.connect([&sum](int v) { sum += v; }))};
    signal(1);
    EXPECT_EQ(sum, 1);
    handler.reset();
    signal(10);
    EXPECT_EQ(sum, 1) << "a destroyed handler still received calls";
    EXPECT_TRUE(signal.empty());

    auto second{interfaces::MakeSignalHandler(signal.connect([&sum](int v) { sum += v; }))};
    second->disconnect();
    second->disconnect();
    signal(100);
    EXPECT_EQ(sum, 1);
}

TEST(SignalHandlerTest, DisconnectDuringAnEmissionSkipsTheLaterSlot)
{
    qtasignals::signal<void()> signal;
    std::unique_ptr<interfaces::Handler> later;
    int later_calls{0};
    const auto first{interfaces::MakeSignalHandler(signal.connect([&later] { later->disconnect(); }))};
    later = interfaces::MakeSignalHandler(signal.connect([&later_calls] { ++later_calls; }));
    signal();
    EXPECT_EQ(later_calls, 0);
}

TEST(EchoTest, ReturnsItsArgument)
{
    const auto echo{interfaces::MakeEcho()};
    for (const std::string& text : {std::string{}, std::string{"hello"}, std::string{"a\0b", 3}}) {
        EXPECT_EQ(echo->echo(text), text);
    }
}

/** An init object that overrides only what every program must: its name. */
class BareInit : public interfaces::Init
{
public:
    const char* exeName() override { return "bare"; }
};

TEST(InitInterfaceTest, BaseDefaults)
{
    // makeWalletLoader's default needs a chain: the node's interface tests check it.
    BareInit init;
    EXPECT_EQ(init.makeNode(), nullptr);
    EXPECT_EQ(init.makeChain(), nullptr);
    EXPECT_EQ(init.makeMining(), nullptr);
    EXPECT_EQ(init.makeEcho(), nullptr);
    EXPECT_EQ(init.makeRpc(), nullptr);
    EXPECT_EQ(init.ipc(), nullptr);
    EXPECT_FALSE(init.canListenIpc());
    EXPECT_STREQ(init.exeName(), "bare");
    try {
        (void)init.makeMiningOld2();
        ADD_FAILURE() << "the retired mining interface was served";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
    }
}

} // namespace
