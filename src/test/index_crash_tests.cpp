// The indexes on disk, killed without warning: a child process mines,
// spends, reorganises and flushes under them until it is SIGKILLed at a
// random moment (between a flush and the commit that follows it, after a
// reorganisation before the next flush, during catch-up), or right after a
// reorganisation that replaced the block the indexes last committed. Each
// restart finds the stored positions no further than the chainstate had
// written, and once resumed every index answers as a scan of the active
// chain does: transactions, spenders, filters and filter headers, and the
// statistics of the coin set.
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <kernel/cs_main.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <random.h>
#include <sync.h>
#include <tinyformat.h>
#include <test/util/child_process.h>
#include <test/util/index_node.h>
#include <test/util/temp_dir.h>
#include <txdb_coins.h>
#include <undo.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr node::CacheBudget BUDGET{.coins_db = 2 << 20, .coins_cache = 8 << 20};

test::ChainHarnessOptions DiskOptions(const fs::path& datadir, bool fresh)
{
    return {.script_check_threads = 0, .prevout_fetch_threads = 0, .coins_on_disk = true, .block_tree_on_disk = true,
            .datadir = datadir, .create_chainstate = fresh};
}

/** The node over `datadir`, its chainstate loaded and its chain activated as start-up leaves it. */
std::unique_ptr<test::IndexNode> OpenNode(const fs::path& datadir, bool fresh)
{
    auto node{std::make_unique<test::IndexNode>(DiskOptions(datadir, fresh))};
    if (!fresh) {
        const auto [status, message]{node::LoadChainstate(*node->harness.chainman, BUDGET, {})};
        Assert(status == node::ChainstateLoadStatus::LOAD_OK);
        BlockValidationState state;
        Assert(node->harness.chainstate().ActivateBestChain(state, nullptr));
        // The harness's clock restarts at the genesis block; new blocks must not look far ahead of it.
        SetMockTime(node->harness.Tip().nTime);
    }
    return node;
}

/**
 * A block on `parent` whose first transaction spends the coinbase mined 100 blocks below it into two
 * outputs and whose second spends both, so that blocks carry several inputs of one transaction.
 */
CBlock SpendingBlock(test::IndexNode& node, const CBlockIndex& parent)
{
    const int height{parent.nHeight + 1};
    std::vector<CTransactionRef> txs;
    if (height > COINBASE_MATURITY) {
        CBlock mature;
        Assert(node.harness.chainman->m_blockman.ReadBlock(mature, *Assert(parent.GetAncestor(height - COINBASE_MATURITY))));
        const test::SpendableOutput coin{test::ChainHarness::MinerOutput(mature)};
        const CAmount half{coin.out.nValue / 2 - 1000};
        const CTransactionRef split{MakeTransactionRef(
            test::SpendOpTrue({coin}, {CTxOut{half, test::OpTrueOutputScript()}, CTxOut{half, test::OpTrueOutputScript()}}))};
        const CTransactionRef join{MakeTransactionRef(test::SpendOpTrue(
            {{COutPoint{split->GetHash(), 0}, split->vout[0]}, {COutPoint{split->GetHash(), 1}, split->vout[1]}},
            {CTxOut{2 * half - 1000, test::OpTrueOutputScript()}}))};
        txs = {split, join};
    }
    return node.harness.MakeBlock(txs, {}, &parent);
}

/** The four indexes of a node, each over a chain interface of its own. */
struct Indexes {
    explicit Indexes(test::IndexNode& node)
        : txindex{node.MakeChain(), node.IndexesDir(), 1 << 20},
          spenders{node.MakeChain(), node.IndexesDir(), 1 << 20},
          filters{node.MakeChain(), BlockFilterType::Basic, node.IndexesDir(), 1 << 20},
          coinstats{node.MakeChain(), node.IndexesDir(), 0}
    {
    }
    std::vector<BaseIndex*> All() { return {&txindex, &spenders, &filters, &coinstats}; }

    TxIndex txindex;
    TxoSpenderIndex spenders;
    BlockFilterIndex filters;
    CoinStatsIndex coinstats;
};

/** Connects a branch from `parent` one block longer than the blocks above it, so that it takes over. */
void ReplaceAbove(test::IndexNode& node, const CBlockIndex* parent)
{
    const int length{node.harness.Tip().nHeight - parent->nHeight + 1};
    for (int i{0}; i < length; ++i) {
        const CBlock block{SpendingBlock(node, *parent)};
        Assert(node.harness.Connect(block).IsValid());
        parent = node.Lookup(block.GetHash());
    }
}

/** The child's endless work: extend, reorganise and flush at random, with the indexes following. */
[[noreturn]] void MineForever(const fs::path& datadir, bool fresh, uint64_t seed)
{
    const auto node{OpenNode(datadir, fresh)};
    Indexes indexes{*node};
    for (BaseIndex* index : indexes.All()) Assert(index->Initialize());
    for (BaseIndex* index : indexes.All()) Assert(index->StartBackgroundSync());
    uint256 seed_hash;
    std::memcpy(seed_hash.data(), &seed, sizeof(seed));
    FastRandomContext rng{seed_hash};
    while (true) {
        const CBlockIndex& tip{node->harness.Tip()};
        const uint64_t action{rng.NextBelow(10)};
        if (action < 6) {
            Assert(node->harness.Connect(SpendingBlock(*node, tip)).IsValid());
        } else if (action < 8 && tip.nHeight > 3) {
            ReplaceAbove(*node, tip.GetAncestor(tip.nHeight - 1 - static_cast<int>(rng.NextBelow(3))));
        } else {
            node->Flush();
        }
    }
}

/**
 * The child's work for a kill right after a reorganisation past the committed block: it extends the
 * chain, lets the indexes catch up and commit at the tip, replaces the tip and the block below it,
 * reports on `ready_fd` and waits for its end.
 */
[[noreturn]] void ReorganiseAndWait(const fs::path& datadir, bool fresh, int ready_fd)
{
    const auto node{OpenNode(datadir, fresh)};
    Indexes indexes{*node};
    if (fresh) node->harness.MineCoinbases(COINBASE_MATURITY + 3);
    for (int i{0}; i < 3; ++i) Assert(node->harness.Connect(SpendingBlock(*node, node->harness.Tip())).IsValid());
    for (BaseIndex* index : indexes.All()) Assert(node->SyncIndex(*index));
    node->Flush();
    node->SyncQueue();
    const CBlockIndex& tip{node->harness.Tip()};
    ReplaceAbove(*node, tip.GetAncestor(tip.nHeight - 2));
    node->SyncQueue();
    Assert(write(ready_fd, "r", 1) == 1);
    while (true) std::this_thread::sleep_for(std::chrono::seconds{1});
}

/** Checks both indexes of a restarted node against a scan of its active chain; empty when they agree. */
std::string CompareWithScan(test::IndexNode& node, const TxIndex& txindex, const TxoSpenderIndex& spenders)
{
    std::map<COutPoint, std::pair<Txid, uint256>> spent;
    std::vector<COutPoint> outputs;
    std::vector<std::pair<CTransactionRef, uint256>> confirmed;
    const int tip_height{node.harness.Tip().nHeight};
    for (int height{1}; height <= tip_height; ++height) {
        const CBlockIndex* const entry{WITH_LOCK(::cs_main, return node.harness.chainstate().m_chain[height])};
        CBlock block;
        if (!node.harness.chainman->m_blockman.ReadBlock(block, *entry)) return "unreadable block";
        for (const CTransactionRef& tx : block.vtx) {
            confirmed.emplace_back(tx, block.GetHash());
            for (uint32_t n{0}; n < tx->vout.size(); ++n) outputs.emplace_back(tx->GetHash(), n);
            if (tx->IsCoinBase()) continue;
            for (const CTxIn& in : tx->vin) spent[in.prevout] = {tx->GetHash(), block.GetHash()};
        }
    }
    for (const auto& [tx, block_hash] : confirmed) {
        const std::optional<TxIndexResult> found{txindex.FindTx(tx->GetHash())};
        if (!found || found->block_hash != block_hash) return "FindTx differs for " + tx->GetHash().ToString();
    }
    for (const COutPoint& outpoint : outputs) {
        const auto found{spenders.FindSpender(outpoint)};
        if (!found) return "FindSpender failed for " + outpoint.ToString() + ": " + found.error();
        const auto it{spent.find(outpoint)};
        if (it == spent.end()) {
            if (found->has_value()) return "spender of the unspent " + outpoint.ToString();
        } else if (!found->has_value() || (*found)->tx->GetHash() != it->second.first || (*found)->block_hash != it->second.second) {
            return strprintf("FindSpender differs for %s: %s in %s expected, %s", outpoint.ToString(), it->second.first.ToString(),
                             it->second.second.ToString(),
                             found->has_value() ? (*found)->tx->GetHash().ToString() + " in " + (*found)->block_hash.ToString() : "none found");
        }
    }
    return {};
}

/** Checks the filter and coin-statistics indexes against the active chain and the flushed coins; empty when they agree. */
std::string CompareFiltersAndStats(test::IndexNode& node, BlockFilterIndex& filters, const CoinStatsIndex& coinstats)
{
    uint256 header;
    const int tip_height{node.harness.Tip().nHeight};
    for (int height{0}; height <= tip_height; ++height) {
        const CBlockIndex* const entry{WITH_LOCK(::cs_main, return node.harness.chainstate().m_chain[height])};
        CBlock block;
        CBlockUndo undo;
        if (!node.harness.chainman->m_blockman.ReadBlock(block, *entry)) return "unreadable block";
        if (height > 0 && !node.harness.chainman->m_blockman.ReadBlockUndo(undo, *entry)) return "unreadable undo data";
        const BlockFilter expected{BlockFilterType::Basic, block, undo};
        header = expected.ChainFilterHeader(header);
        BlockFilter stored;
        uint256 stored_header;
        if (!filters.ReadFilterForBlock(*entry, stored) || stored.GetEncodedFilter() != expected.GetEncodedFilter()) {
            return strprintf("filter differs at height %d", height);
        }
        if (!filters.LookupFilterHeaderCached(*entry, stored_header) || stored_header != header) {
            return strprintf("filter header differs at height %d", height);
        }
    }
    node.Flush();
    node.SyncQueue();
    CCoinsViewDB& coins{WITH_LOCK(::cs_main, return node.harness.chainstate().CoinsDB())};
    const std::optional<kernel::CCoinsStats> scan{
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, coins, node.harness.chainman->m_blockman)};
    const std::optional<kernel::CCoinsStats> indexed{coinstats.LookupBlockStats(node.harness.Tip())};
    if (!scan || !indexed) return "no coin statistics";
    if (indexed->hashSerialized != scan->hashSerialized || indexed->nTransactionOutputs != scan->nTransactionOutputs ||
        indexed->total_amount != scan->total_amount) {
        return "coin statistics differ from the scan";
    }
    return {};
}

/** Restarts the node over `datadir` and checks every index; empty when all is right. */
std::string CheckRestart(const fs::path& datadir)
{
    const auto node{OpenNode(datadir, /*fresh=*/false)};
    {
        // Neither index stored a position the chainstate had not written.
        LOCK(::cs_main);
        const uint256 flushed_hash{node->harness.chainstate().CoinsTip().GetBestBlock()};
        const CBlockIndex* const flushed{node->harness.chainman->m_blockman.LookupBlockIndex(flushed_hash)};
        if (flushed == nullptr) return "no flushed block";
        const CBlockLocator locators[]{
            TxIndex::DB{node->IndexesDir(), 1 << 20}.ReadIndexLocator(),
            BaseIndex::DB{node->IndexesDir() / "txospenderindex" / "db", 1 << 20}.ReadIndexLocator(),
            BaseIndex::DB{node->IndexesDir() / "blockfilter" / "basic" / "db", 1 << 20}.ReadIndexLocator(),
            BaseIndex::DB{node->IndexesDir() / "coinstatsindex" / "db", 1 << 20}.ReadIndexLocator()};
        for (const CBlockLocator& locator : locators) {
            if (locator.IsNull()) continue;
            const CBlockIndex* const stored{node->harness.chainman->m_blockman.LookupBlockIndex(locator.m_hashes.front())};
            if (stored == nullptr) return "stored block unknown after the restart";
            if (stored->nHeight > flushed->nHeight) return strprintf("stored height %d above the flushed %d", stored->nHeight, flushed->nHeight);
            if (!(stored->nStatus & BLOCK_HAVE_DATA)) return "stored block without data";
        }
    }
    Indexes indexes{*node};
    for (BaseIndex* index : indexes.All()) {
        if (!node->SyncIndex(*index)) return index->IndexName() + " did not catch up";
    }
    // A few more blocks through the notifications before comparing.
    for (int i{0}; i < 3; ++i) {
        if (!node->harness.Connect(SpendingBlock(*node, node->harness.Tip())).IsValid()) return "block refused";
    }
    node->SyncQueue();
    if (std::string error{CompareWithScan(*node, indexes.txindex, indexes.spenders)}; !error.empty()) return error;
    if (std::string error{CompareFiltersAndStats(*node, indexes.filters, indexes.coinstats)}; !error.empty()) return error;
    if (node->shutdown_requests != 0) return "an index asked for a shutdown";
    node->Flush();
    // An index that stopped gets no new events, but one may still be running on it: let it end first.
    node->SyncQueue();
    return {};
}

/** Restarts the killed node in a child process and checks its indexes there. */
void ExpectConsistentRestart(const fs::path& datadir, pid_t child)
{
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself with status " << status;

    // The restarted node runs in a child as well: LevelDB's background thread does not survive a fork.
    const pid_t checker{fork()};
    ASSERT_NE(checker, -1);
    if (checker == 0) test::RunChild([&] { return CheckRestart(datadir); });
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(IndexCrashTest, KilledAtRandomTheIndexesResumeConsistently)
{
    const test::TempDir dir;
    const fs::path datadir{dir.path() / "node"};
    fs::create_directories(datadir);
    FastRandomContext rng;
    for (int round{0}; round < 8; ++round) {
        SCOPED_TRACE(round);
        const pid_t child{fork()};
        ASSERT_NE(child, -1);
        if (child == 0) MineForever(datadir, /*fresh=*/round == 0, rng.Next64());
        std::this_thread::sleep_for(std::chrono::milliseconds{(round == 0 ? 1500 : 50) + rng.NextBelow(1200)});
        ExpectConsistentRestart(datadir, child);
    }
}

TEST(IndexCrashTest, KilledAfterAReorganisationPastTheCommittedBlockTheIndexesResume)
{
    const test::TempDir dir;
    const fs::path datadir{dir.path() / "node"};
    fs::create_directories(datadir);
    for (int round{0}; round < 2; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child{fork()};
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(ready[0]);
            ReorganiseAndWait(datadir, /*fresh=*/round == 0, ready[1]);
        }
        close(ready[1]);
        char byte{0};
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child ended before the reorganisation";
        close(ready[0]);
        ExpectConsistentRestart(datadir, child);
    }
}

} // namespace
