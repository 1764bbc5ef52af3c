#include <init.h>

#include <common/args.h>
#include <node/context.h>
#include <util/check.h>

std::optional<util::SignalInterrupt> g_shutdown;

void InitContext(node::NodeContext& node)
{
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &g_option_registry;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        return (*node.shutdown_signal)();
    };
}

bool ShutdownRequested(const node::NodeContext& node)
{
    return bool{*Assert(node.shutdown_signal)};
}
