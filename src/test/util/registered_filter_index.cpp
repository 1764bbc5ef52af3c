#include <test/util/registered_filter_index.h>

#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/warnings.h>
#include <test/util/chain_harness.h>

#include <chrono>
#include <thread>

namespace test {

RegisteredFilterIndex::RegisteredFilterIndex(ChainHarness& chain) : m_chain{chain}
{
    m_node.chainman.reset(chain.chainman.get());
    m_node.validation_signals.reset(chain.signals.get());
    m_node.warnings = std::make_unique<node::Warnings>();
}

RegisteredFilterIndex::~RegisteredFilterIndex()
{
    VisitBlockFilterIndexes([](BlockFilterIndex& index) {
        index.InterruptSync();
        index.StopSync();
    });
    // An event may still be running on an index.
    m_chain.signals->SyncWithValidationInterfaceQueue();
    DestroyBlockFilterIndexes();
    (void)m_node.validation_signals.release();
    (void)m_node.chainman.release();
}

BlockFilterIndex* RegisteredFilterIndex::Start()
{
    m_chain.signals->SyncWithValidationInterfaceQueue();
    if (!CreateBlockFilterIndex([this] { return interfaces::MakeChain(m_node); }, BlockFilterType::Basic,
                                m_chain.DataDir() / "indexes", size_t{1} << 20, /*memory_only=*/true)) {
        return nullptr;
    }
    BlockFilterIndex* index{FindBlockFilterIndex(BlockFilterType::Basic)};
    if (!index->Initialize() || !index->StartBackgroundSync()) return nullptr;
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{120}};
    while (!index->Summarize().synced) {
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return index->BlockUntilSyncedToCurrentChain() ? index : nullptr;
}

} // namespace test
