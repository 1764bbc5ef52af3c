#include <test/util/index_node.h>

#include <consensus/consensus.h>
#include <index/base.h>
#include <kernel/cs_main.h>
#include <node/warnings.h>
#include <sync.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <thread>

namespace test {

IndexNode::IndexNode(ChainHarnessOptions options) : harness{std::move(options)}
{
    // Lent: the context holds the harness's own objects, and lets go of them before it is destroyed.
    node.chainman.reset(harness.chainman.get());
    node.validation_signals.reset(harness.signals.get());
    node.warnings = std::make_unique<node::Warnings>();
    node.shutdown_request = [this] {
        ++shutdown_requests;
        return true;
    };
}

IndexNode::~IndexNode()
{
    SyncQueue();
    (void)node.validation_signals.release();
    (void)node.chainman.release();
}

std::unique_ptr<interfaces::Chain> IndexNode::MakeChain()
{
    return interfaces::MakeChain(node);
}

void IndexNode::Flush()
{
    LOCK(::cs_main);
    node.chainman->CurrentChainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
}

bool IndexNode::SyncIndex(BaseIndex& index)
{
    SyncQueue();
    return index.Initialize() && index.StartBackgroundSync() && WaitSynced(index);
}

bool IndexNode::WaitSynced(BaseIndex& index)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!index.Summarize().synced) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return index.BlockUntilSyncedToCurrentChain();
}

uint256 IndexNode::ReorganisePastCommit(BaseIndex& index, const std::vector<CTransactionRef>& committed_txs,
                                        const std::vector<CTransactionRef>& branch_txs)
{
    Assert(SyncIndex(index));
    // The branch forks two blocks below the committed one, so that the block below it is replaced too.
    const CBlockIndex* const fork{Assert(harness.Tip().pprev)};
    const CBlock committed{MineOn(&harness.Tip(), committed_txs)};
    SyncQueue();
    Flush();
    SyncQueue();
    const CBlockIndex* parent{Lookup(MineOn(fork, branch_txs).GetHash())};
    for (int i{0}; i < 2; ++i) parent = Lookup(MineOn(parent).GetHash());
    SyncQueue();
    return committed.GetHash();
}

std::vector<SpendableOutput> IndexNode::MatureOutputs(int count)
{
    std::vector<SpendableOutput> outputs;
    for (const CBlock& block : harness.MineCoinbases(count)) outputs.push_back(ChainHarness::MinerOutput(block));
    harness.MineCoinbases(COINBASE_MATURITY);
    return outputs;
}

const CBlockIndex* IndexNode::Lookup(const uint256& hash)
{
    return WITH_LOCK(::cs_main, return harness.chainman->m_blockman.LookupBlockIndex(hash));
}

CBlock IndexNode::MineOn(const CBlockIndex* parent, const std::vector<CTransactionRef>& txs)
{
    const CBlock block{harness.MakeBlock(txs, {}, parent)};
    Assert(harness.Connect(block).IsValid());
    return block;
}

void IndexStopper::operator()(BaseIndex* index) const
{
    index->InterruptSync();
    index->StopSync();
    // Unregistered, but an event may still be running on it.
    node->SyncQueue();
    delete index;
}

void IndexNode::SyncQueue()
{
    node.validation_signals->SyncWithValidationInterfaceQueue();
}

} // namespace test
