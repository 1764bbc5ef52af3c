// A node context over the chain harness, as the indexes see a node: the
// harness's chainstate manager and validation signals lent to the context
// (the harness keeps owning and using them),
// a warnings registry, and a shutdown request that is only counted. Indexes
// built over MakeChain() follow the harness's chain.
//
// Thread-safety: for one test thread; indexes must be stopped and destroyed
// before the fixture (declare them after it).
#ifndef QUENTA_TEST_UTIL_INDEX_NODE_H
#define QUENTA_TEST_UTIL_INDEX_NODE_H

#include <interfaces/chain.h>
#include <node/context.h>
#include <test/util/chain_harness.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

class BaseIndex;

namespace test {

class IndexNode;

/** Stops an index and lets an event still running on it end before destroying it. */
struct IndexStopper {
    IndexNode* node;
    void operator()(BaseIndex* index) const;
};
template <typename Index>
using IndexPtr = std::unique_ptr<Index, IndexStopper>;

class IndexNode
{
public:
    explicit IndexNode(ChainHarnessOptions options = {});
    ~IndexNode();
    IndexNode(const IndexNode&) = delete;
    IndexNode& operator=(const IndexNode&) = delete;

    ChainHarness harness;
    node::NodeContext node;
    /** How often something asked the node to shut down (a fatal index error does). */
    std::atomic<int> shutdown_requests{0};

    /** A chain interface over the context, as each index gets its own. */
    std::unique_ptr<interfaces::Chain> MakeChain();
    /** Writes the chainstate to disk; the flush notification is queued. */
    void Flush();
    /** The block-index entry of `hash`, or null. */
    const CBlockIndex* Lookup(const uint256& hash);
    /** Connects a block holding `txs` on `parent` (the tip when null), which must be accepted. */
    CBlock MineOn(const CBlockIndex* parent, const std::vector<CTransactionRef>& txs = {});
    /** Returns once every queued validation event has been delivered. */
    void SyncQueue();

    /**
     * Delivers the queued events, then initialises and starts `index` and WaitSynced. Events
     * queued before the index registered would reach it once synced and make it index blocks
     * it caught up with again.
     */
    [[nodiscard]] bool SyncIndex(BaseIndex& index);
    /** Waits (up to 60 s) until the running `index` has caught up and seen every queued block. */
    [[nodiscard]] bool WaitSynced(BaseIndex& index);
    /**
     * Leaves `index` as an unclean stop after a reorganisation past its committed block does: it
     * catches up, then commits at a new block on the tip holding `committed_txs`; a longer branch
     * that replaces that block and the one below it, whose first block holds `branch_txs`, then
     * takes over, and the index follows it without committing. Returns the committed block's hash.
     */
    uint256 ReorganisePastCommit(BaseIndex& index, const std::vector<CTransactionRef>& committed_txs,
                                 const std::vector<CTransactionRef>& branch_txs);
    /** Spendable coinbase outputs: mines `count` blocks, then 100 more so that they mature. */
    std::vector<SpendableOutput> MatureOutputs(int count);

    /** An index built over a chain interface of its own from the remaining constructor arguments. */
    template <typename Index, typename... Args>
    IndexPtr<Index> MakeIndex(Args&&... args)
    {
        return IndexPtr<Index>{new Index(MakeChain(), std::forward<Args>(args)...), IndexStopper{this}};
    }

    /** The harness's indexes directory. */
    fs::path IndexesDir() const { return harness.DataDir() / "indexes"; }
};

} // namespace test

#endif // QUENTA_TEST_UTIL_INDEX_NODE_H
