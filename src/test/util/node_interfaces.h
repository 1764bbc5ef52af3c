// A node context over the regtest chain harness, for tests of the node's
// interfaces: the harness's chainstate manager and validation signals, the
// node's own kernel notifications (fed every block tip the harness connects),
// an argument manager of its own and, when asked, a mempool.
//
// Thread-safety: for one test thread, like the harness; other threads may
// connect blocks and wait on the tip while the test runs.
#ifndef QUENTA_TEST_UTIL_NODE_INTERFACES_H
#define QUENTA_TEST_UTIL_NODE_INTERFACES_H

#include <common/args.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace test {

class NodeInterfaceHarness
{
public:
    /** With `tip_known`, the notifications already hold the harness's tip (genesis), as after loading. */
    explicit NodeInterfaceHarness(ChainHarnessOptions options = {}, bool with_mempool = false, bool tip_known = true)
        : chain{WithMempool(std::move(options), with_mempool, m_mempool)}
    {
        node.args = &args;
        node.shutdown_signal = &chain.interrupt;
        node.shutdown_request = [this] { return chain.interrupt(); };
        // Borrowed from the harness; released before the context is destroyed.
        node.chainman.reset(chain.chainman.get());
        node.validation_signals.reset(chain.signals.get());
        node.mempool.reset(m_mempool.release());
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        if (tip_known) {
            LOCK(node.notifications->m_tip_block_mutex);
            node.notifications->m_tip_block = chain.Tip().GetBlockHash();
        }
        chain.notifications.forward_block_tip = node.notifications.get();
    }
    ~NodeInterfaceHarness()
    {
        chain.notifications.forward_block_tip = nullptr;
        chain.signals->SyncWithValidationInterfaceQueue();
        (void)node.chainman.release();
        (void)node.validation_signals.release();
        // The chainstate refers to the mempool: it goes with the harness, after the manager.
        m_mempool.reset(node.mempool.release());
    }
    NodeInterfaceHarness(const NodeInterfaceHarness&) = delete;
    NodeInterfaceHarness& operator=(const NodeInterfaceHarness&) = delete;

    /** Shutdown as the node raises it: the signal, then a wake-up of the tip waiters. */
    void Shutdown()
    {
        chain.interrupt();
        LOCK(node.notifications->m_tip_block_mutex);
        node.notifications->m_tip_block_cv.notify_all();
    }

private:
    static ChainHarnessOptions WithMempool(ChainHarnessOptions options, bool with_mempool, std::unique_ptr<CTxMemPool>& mempool)
    {
        if (with_mempool) {
            bilingual_str error;
            mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
            options.mempool = mempool.get();
        }
        return options;
    }

    // Declared first: it outlives the harness whose chainstate points at it.
    std::unique_ptr<CTxMemPool> m_mempool;

public:
    ArgsManager args;
    ChainHarness chain;
    node::NodeContext node;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_NODE_INTERFACES_H
