// Snapshot chainstates end to end on the reference regtest chain: a node with
// headers only loads a snapshot written by another node, follows the tip on
// it, and its background chainstate validates the snapshot; malformed and
// misplaced snapshots leave the node as it was; a background chainstate that
// disagrees stops the node and sets the snapshot aside for good.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <validation.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/fault_env.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <test/util/temp_dir.h>
#include <test/util/utxo_snapshot.h>
#include <util/time.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr int BASE_HEIGHT{110};
constexpr int SOURCE_HEIGHT{120};
constexpr uint64_t TOTAL_COINSTIP_CACHE{8 << 20};
constexpr uint64_t TOTAL_COINSDB_CACHE{1 << 20};

/** The reference chain to SOURCE_HEIGHT and a snapshot of its coins at BASE_HEIGHT, made once per process. */
struct SourceChain {
    std::vector<CBlock> blocks;
    test::TempDir dir;
    fs::path snapshot{dir.path() / "snapshot-110.dat"};
    test::SnapshotSummary summary;
};

const SourceChain& Source()
{
    static const std::unique_ptr<SourceChain> source{[] {
        auto out{std::make_unique<SourceChain>()};
        test::ChainHarness harness;
        test::GrowReferenceChain(harness, out->blocks, BASE_HEIGHT);
        out->summary = test::WriteSnapshot(harness.chainstate(), out->snapshot);
        test::GrowReferenceChain(harness, out->blocks, SOURCE_HEIGHT);
        return out;
    }()};
    return *source;
}

std::string FileBytes(const fs::path& path) { return test::ReadFile(path); }

/** Hands the source blocks `from` to `to` to the node, which connects them where they belong. */
void Feed(test::ChainHarness& harness, int from, int to)
{
    const SourceChain& source{Source()};
    for (int height{from}; height <= to; ++height) {
        ASSERT_TRUE(harness.chainman->ProcessNewBlock(std::make_shared<const CBlock>(source.blocks[height - 1]),
                                                      /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr));
    }
    harness.signals->SyncWithValidationInterfaceQueue();
}

/** A node that knows the source chain's first `header_count` headers and no block beyond genesis. */
class Node
{
public:
    test::ChainHarness harness;
    ChainstateManager& chainman{*harness.chainman};
    const fs::path data_dir{harness.DataDir()};
    const fs::path snapshot_dir{data_dir / "chainstate_snapshot"};

    explicit Node(int header_count = SOURCE_HEIGHT, test::ChainHarnessOptions options = {.coins_on_disk = true})
        : harness{std::move(options)}
    {
        const SourceChain& source{Source()};
        {
            LOCK(::cs_main);
            chainman.m_total_coinstip_cache = TOTAL_COINSTIP_CACHE;
            chainman.m_total_coinsdb_cache = TOTAL_COINSDB_CACHE;
        }
        if (header_count == 0) return;
        SetMockTime(source.blocks[header_count - 1].nTime + 60);
        std::vector<CBlockHeader> headers;
        for (int i{0}; i < header_count; ++i) headers.push_back(source.blocks[i].GetBlockHeader());
        BlockValidationState state;
        EXPECT_TRUE(chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.ToString();
    }

    /** Reads the header as the loading command does and activates the snapshot; the error text, if any. */
    std::optional<std::string> Activate(const fs::path& file, bool in_memory = false)
    {
        AutoFile coins{OpenCFile(file, "rb")};
        node::SnapshotMetadata metadata{{node::SNAPSHOT_VERSION}, chainman.GetParams().MessageStart()};
        try {
            coins >> metadata;
        } catch (const std::ios_base::failure& e) {
            return std::string{"Unable to parse metadata: "} + e.what();
        }
        const util::Result<CBlockIndex*> result{chainman.ActivateSnapshot(coins, metadata, in_memory)};
        if (!result) return result.error().original;
        EXPECT_EQ((*result)->GetBlockHash(), metadata.m_base_block_hash);
        return std::nullopt;
    }

    void Feed(int from, int to) { ::Feed(harness, from, to); }

    /** Writes every chainstate and the block tree down, as a node does when it stops. */
    void Stop()
    {
        harness.signals->SyncWithValidationInterfaceQueue();
        LOCK(::cs_main);
        for (const auto& chainstate : chainman.m_chainstates) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    }

    /** The node's state that a failed activation must leave as it was. */
    void ExpectUnchanged()
    {
        LOCK(::cs_main);
        ASSERT_THAT(chainman.m_chainstates, SizeIs(1));
        const Chainstate& current{chainman.CurrentChainstate()};
        EXPECT_FALSE(current.m_from_snapshot_blockhash);
        EXPECT_FALSE(current.m_target_blockhash);
        EXPECT_EQ(current.m_coinstip_cache_bytes, TOTAL_COINSTIP_CACHE);
        EXPECT_EQ(current.m_coinsdb_cache_bytes, TOTAL_COINSDB_CACHE);
        EXPECT_FALSE(fs::exists(snapshot_dir));
        EXPECT_THAT(harness.notifications.fatal_errors, IsEmpty());
    }
};

/** Both databases on disk in `dir`, so that a node can be started again over them. */
test::ChainHarnessOptions Persistent(const fs::path& dir, bool create_chainstate = true)
{
    return {.coins_on_disk = true, .block_tree_on_disk = true, .datadir = dir, .create_chainstate = create_chainstate};
}

/** A node started again over `dir`, with `entries` in place of the chain's snapshots if given; nothing loaded yet. */
test::ChainHarness Restarted(const fs::path& dir, std::optional<std::vector<AssumeutxoEntry>> entries = std::nullopt)
{
    test::ChainHarnessOptions options{Persistent(dir, /*create_chainstate=*/false)};
    options.assumeutxo_entries = std::move(entries);
    return test::ChainHarness{std::move(options)};
}

struct Loaded {
    node::ChainstateLoadStatus status;
    std::string message;
};

Loaded Load(test::ChainHarness& harness, const node::ChainstateLoadOptions& options = {})
{
    SetMockTime(Source().blocks.back().nTime + 60);
    const auto [status, message]{node::LoadChainstate(
        *harness.chainman, node::CacheBudget{.coins_db = TOTAL_COINSDB_CACHE, .coins_cache = TOTAL_COINSTIP_CACHE}, options)};
    return {status, message.original};
}

/**
 * A node over `dir` that activated the snapshot, followed the source chain to its tip and let its
 * background chainstate connect blocks up to `background_height`, then stopped.
 */
void RunAndStop(const fs::path& dir, int background_height)
{
    Node node{SOURCE_HEIGHT, Persistent(dir)};
    ASSERT_EQ(node.Activate(Source().snapshot), std::nullopt);
    node.Feed(BASE_HEIGHT + 1, SOURCE_HEIGHT);
    node.Feed(1, background_height);
    node.Stop();
}

/** Every coin of a snapshot file, in file order, and its header. */
struct SnapshotContents {
    node::SnapshotMetadata metadata{{node::SNAPSHOT_VERSION}, CChainParams::MakeRegTest({})->MessageStart()};
    std::vector<std::pair<COutPoint, Coin>> coins;
};

SnapshotContents ReadContents(const fs::path& path)
{
    SnapshotContents out;
    AutoFile file{OpenCFile(path, "rb")};
    file >> out.metadata;
    const util::Result<void> read{node::ReadSnapshotCoins(file, out.metadata.m_coin_total, SOURCE_HEIGHT,
                                                          [&](const COutPoint& outpoint, Coin&& coin, uint64_t) {
                                                              out.coins.emplace_back(outpoint, std::move(coin));
                                                              return std::nullopt;
                                                          })};
    Assert(read);
    return out;
}

std::string Encode(const SnapshotContents& contents) { return test::EncodeSnapshot(contents.metadata, contents.coins); }

TEST(SnapshotReferenceChain, MatchesEveryRegtestEntry)
{
    const auto params{CChainParams::MakeRegTest({})};
    ASSERT_THAT(params->AssumeutxoEntries(), SizeIs(3));
    test::ChainHarness harness;
    std::vector<CBlock> blocks;
    for (const AssumeutxoEntry& entry : params->AssumeutxoEntries()) {
        SCOPED_TRACE(entry.height);
        test::GrowReferenceChain(harness, blocks, entry.height);
        harness.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
        const std::optional<kernel::CCoinsStats> stats{kernel::ComputeUTXOStats(
            kernel::CoinStatsHashType::HASH_SERIALIZED, WITH_LOCK(::cs_main, return harness.chainstate().CoinsDB()),
            harness.chainman->m_blockman)};
        ASSERT_TRUE(stats);
        const CBlockIndex& tip{harness.Tip()};
        EXPECT_EQ(tip.nHeight, entry.height);
        EXPECT_EQ(tip.GetBlockHash(), entry.block_hash) << tip.GetBlockHash().ToString();
        EXPECT_EQ(stats->hashSerialized, entry.utxo_hash) << stats->hashSerialized.ToString();
        EXPECT_EQ(tip.m_chain_tx_count, entry.chain_tx_count);
    }
}

TEST(SnapshotActivation, LoadsTheSnapshotAndTheBackgroundValidatesIt)
{
    const SourceChain& source{Source()};
    const uint256 base_hash{source.blocks[BASE_HEIGHT - 1].GetHash()};
    EXPECT_EQ(source.summary.base_hash, base_hash);
    EXPECT_EQ(source.summary.coins_written, 110u);
    EXPECT_EQ(source.summary.base_height, BASE_HEIGHT);
    EXPECT_EQ(source.summary.nchaintx, 111u);

    const test::TempDir dir;
    std::optional<Node> running{std::in_place, SOURCE_HEIGHT, Persistent(dir.path())};
    Node& node{*running};
    ASSERT_EQ(node.Activate(source.snapshot), std::nullopt);
    {
        LOCK(::cs_main);
        ASSERT_THAT(node.chainman.m_chainstates, SizeIs(2));
        Chainstate& snapshot{node.chainman.CurrentChainstate()};
        Chainstate& background{*node.chainman.HistoricalChainstate()};
        EXPECT_EQ(snapshot.m_from_snapshot_blockhash, base_hash);
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::PENDING);
        EXPECT_EQ(snapshot.m_chain.Height(), BASE_HEIGHT);
        EXPECT_EQ(snapshot.m_mempool, nullptr);
        EXPECT_EQ(background.m_target_blockhash, base_hash);
        EXPECT_EQ(background.m_chain.Height(), 0);
        EXPECT_EQ(node.chainman.m_blockman.m_snapshot_height, BASE_HEIGHT);
        EXPECT_EQ(snapshot.m_chain.Tip()->m_chain_tx_count, 111u);
        EXPECT_TRUE(snapshot.m_chain[1]->nStatus & BLOCK_WITNESS_CHECKED);
        // The caches are split between the two: 5 % to the background chainstate during initial
        // download, to the snapshot chainstate after it.
        const bool initial_download{node.chainman.IsInitialBlockDownload()};
        EXPECT_EQ((initial_download ? background : snapshot).m_coinstip_cache_bytes, static_cast<size_t>(TOTAL_COINSTIP_CACHE * 0.05));
        EXPECT_EQ((initial_download ? snapshot : background).m_coinstip_cache_bytes, static_cast<size_t>(TOTAL_COINSTIP_CACHE * 0.95));
        const test::SpendableOutput coin{test::ChainHarness::MinerOutput(source.blocks[49])};
        EXPECT_EQ(snapshot.CoinsTip().AccessCoin(coin.outpoint).out, coin.out);
        EXPECT_EQ(node.chainman.MaybeValidateSnapshot(background, snapshot), SnapshotCompletionResult::NOT_APPLICABLE);
    }
    EXPECT_EQ(FileBytes(node.snapshot_dir / "base_blockhash"), std::string(reinterpret_cast<const char*>(base_hash.data()), 32));

    EXPECT_EQ(node.Activate(source.snapshot), "Can't activate a snapshot-based chainstate more than once");

    // The snapshot chainstate follows the tip; the background one catches up to the base.
    node.Feed(BASE_HEIGHT + 1, SOURCE_HEIGHT);
    EXPECT_EQ(node.harness.Tip().nHeight, SOURCE_HEIGHT);
    node.Feed(1, BASE_HEIGHT - 1);
    {
        LOCK(::cs_main);
        Chainstate& snapshot{node.chainman.CurrentChainstate()};
        Chainstate& background{*node.chainman.HistoricalChainstate()};
        EXPECT_EQ(background.m_chain.Height(), BASE_HEIGHT - 1);
        EXPECT_EQ(snapshot.m_chain.Height(), SOURCE_HEIGHT);
        EXPECT_EQ(node.chainman.MaybeValidateSnapshot(background, snapshot), SnapshotCompletionResult::NOT_APPLICABLE);
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::PENDING);
    }
    // Connecting the base block validates the snapshot.
    node.Feed(BASE_HEIGHT, BASE_HEIGHT);
    {
        LOCK(::cs_main);
        Chainstate& snapshot{node.chainman.CurrentChainstate()};
        Chainstate& background{*node.chainman.m_chainstates.front()};
        EXPECT_EQ(background.m_chain.Height(), BASE_HEIGHT);
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::VALIDATED);
        EXPECT_EQ(background.m_target_utxohash, source.summary.txoutset_hash);
        EXPECT_EQ(node.chainman.HistoricalChainstate(), nullptr);
        EXPECT_EQ(snapshot.m_coinstip_cache_bytes, TOTAL_COINSTIP_CACHE);
        // Validated once: a second comparison has nothing to do, whichever way round.
        EXPECT_EQ(node.chainman.MaybeValidateSnapshot(background, snapshot), SnapshotCompletionResult::NOT_APPLICABLE);
        EXPECT_EQ(node.chainman.MaybeValidateSnapshot(snapshot, background), SnapshotCompletionResult::NOT_APPLICABLE);
    }
    EXPECT_THAT(node.harness.notifications.fatal_errors, IsEmpty());
    node.Stop();
    running.reset();
    {
        // Left behind by an earlier clean-up whose deletion failed.
        CDBWrapper stale{DBParams{.path = dir.path() / "chainstate_todelete", .cache_size_bytes = 1 << 16}};
    }

    // At the next start the comparison is repeated and the snapshot's coins take the place of
    // the background chainstate's.
    const uint256 tip_hash{source.blocks[SOURCE_HEIGHT - 1].GetHash()};
    for (const bool first_restart : {true, false}) {
        SCOPED_TRACE(first_restart);
        test::LogCapture log;
        test::ChainHarness restarted{Restarted(dir.path())};
        const Loaded loaded{Load(restarted)};
        ASSERT_EQ(loaded.status, node::ChainstateLoadStatus::LOAD_OK) << loaded.message;
        EXPECT_THAT(log.LinesWith("[snapshot] cleaning up unneeded background chainstate, then reinitializing"),
                    SizeIs(first_restart ? 1 : 0));
        EXPECT_FALSE(fs::exists(dir.path() / "chainstate_snapshot"));
        EXPECT_FALSE(fs::exists(dir.path() / "chainstate_todelete"));
        {
            LOCK(::cs_main);
            ASSERT_THAT(restarted.chainman->m_chainstates, SizeIs(1));
            Chainstate& only{restarted.chainman->CurrentChainstate()};
            EXPECT_EQ(only.m_assumeutxo, Assumeutxo::VALIDATED);
            EXPECT_FALSE(only.m_target_blockhash);
            EXPECT_EQ(only.CoinsTip().GetBestBlock(), tip_hash);
            EXPECT_EQ(only.m_chain.Tip()->GetBlockHash(), tip_hash);
            EXPECT_EQ(only.m_coinstip_cache_bytes, TOTAL_COINSTIP_CACHE);
        }
        const auto [status, message]{node::VerifyLoadedChainstate(*restarted.chainman, {})};
        EXPECT_EQ(status, node::ChainstateLoadStatus::LOAD_OK) << message.original;
        EXPECT_THAT(restarted.notifications.fatal_errors, IsEmpty());
    }
}

TEST(SnapshotStartUpLoading, BackgroundBelowTheBaseResumesBesideTheSnapshot)
{
    const SourceChain& source{Source()};
    const test::TempDir dir;
    RunAndStop(dir.path(), 50);

    test::ChainHarness restarted{Restarted(dir.path())};
    ASSERT_EQ(Load(restarted).status, node::ChainstateLoadStatus::LOAD_OK);
    {
        LOCK(::cs_main);
        ASSERT_THAT(restarted.chainman->m_chainstates, SizeIs(2));
        Chainstate& snapshot{restarted.chainman->CurrentChainstate()};
        Chainstate* background{restarted.chainman->HistoricalChainstate()};
        ASSERT_NE(background, nullptr);
        EXPECT_EQ(snapshot.m_from_snapshot_blockhash, source.summary.base_hash);
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::PENDING);
        EXPECT_EQ(snapshot.m_chain.Height(), SOURCE_HEIGHT);
        EXPECT_EQ(background->m_chain.Height(), 50);
        EXPECT_EQ(background->m_target_blockhash, source.summary.base_hash);
    }
    {
        // Below its base the snapshot chainstate's chain has no blocks yet: verification stops there.
        test::LogCapture log;
        const auto [status, message]{node::VerifyLoadedChainstate(*restarted.chainman, {.check_blocks = 20, .check_level = 2})};
        EXPECT_EQ(status, node::ChainstateLoadStatus::LOAD_OK) << message.original;
        EXPECT_THAT(log.LinesWith("Block verification stopping at height 110 (no data)"), SizeIs(1));
    }

    // The background chainstate carries on; the base block validates the snapshot.
    Feed(restarted, 51, BASE_HEIGHT);
    LOCK(::cs_main);
    EXPECT_EQ(restarted.chainman->CurrentChainstate().m_assumeutxo, Assumeutxo::VALIDATED);
    EXPECT_EQ(restarted.chainman->HistoricalChainstate(), nullptr);
    EXPECT_EQ(restarted.chainman->m_chainstates.front()->m_target_utxohash, source.summary.txoutset_hash);
    EXPECT_THAT(restarted.notifications.fatal_errors, IsEmpty());
}

TEST(SnapshotStartUpLoading, RebuildingTheCoinsDeletesTheSnapshotChainstate)
{
    const test::TempDir dir;
    RunAndStop(dir.path(), 50);
    const fs::path snapshot_dir{dir.path() / "chainstate_snapshot"};
    test::MempoolHarness mempool{{}, /*record=*/false};
    const node::ChainstateLoadOptions rebuild{.mempool = mempool.pool.get(), .wipe_chainstate_db = true};
    {
        const test::TempDir copy;
        fs::copy(dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // A file the database does not own keeps the directory.
        test::WriteFile(copy.path() / "chainstate_snapshot" / "notes.txt", "kept");
        test::ChainHarness restarted{Restarted(copy.path())};
        const Loaded loaded{Load(restarted, rebuild)};
        EXPECT_EQ(loaded.status, node::ChainstateLoadStatus::LOAD_FAILED_FATAL);
        EXPECT_EQ(loaded.message, "Couldn't remove snapshot chainstate.");
        EXPECT_TRUE(fs::exists(copy.path() / "chainstate_snapshot" / "notes.txt"));
        // The marker went first: what is left is never taken for a snapshot chainstate again.
        EXPECT_FALSE(fs::exists(copy.path() / "chainstate_snapshot" / "base_blockhash"));
    }
    test::LogCapture log;
    test::ChainHarness restarted{Restarted(dir.path())};
    ASSERT_EQ(Load(restarted, rebuild).status, node::ChainstateLoadStatus::LOAD_OK);
    EXPECT_THAT(log.LinesWith("[snapshot] deleting snapshot chainstate due to reindexing"), SizeIs(1));
    EXPECT_FALSE(fs::exists(snapshot_dir));
    LOCK(::cs_main);
    ASSERT_THAT(restarted.chainman->m_chainstates, SizeIs(1));
    Chainstate& only{restarted.chainman->CurrentChainstate()};
    EXPECT_FALSE(only.m_from_snapshot_blockhash);
    EXPECT_FALSE(only.m_target_blockhash);
    EXPECT_EQ(only.m_mempool, mempool.pool.get());
    // The coins are rebuilt from the blocks: no tip until activation.
    EXPECT_EQ(only.m_chain.Tip(), nullptr);
}

TEST(SnapshotStartUpLoading, InterruptWhileComparingLeavesTheSnapshotForTheNextStart)
{
    const test::TempDir dir;
    RunAndStop(dir.path(), BASE_HEIGHT);
    const fs::path snapshot_dir{dir.path() / "chainstate_snapshot"};
    {
        test::ChainHarness restarted{Restarted(dir.path())};
        test::LogCapture log;
        const auto handle{log.logger().PushBackCallback([&](const std::string& line) {
            if (line.find("[snapshot] computing UTXO stats") != std::string::npos) restarted.interrupt();
        })};
        const Loaded loaded{Load(restarted)};
        log.logger().DeleteCallback(handle);
        EXPECT_EQ(loaded.status, node::ChainstateLoadStatus::LOAD_INTERRUPTED);
        EXPECT_EQ(loaded.message, "");
        EXPECT_THAT(restarted.notifications.fatal_errors, IsEmpty());
        EXPECT_TRUE(fs::exists(snapshot_dir / "base_blockhash"));
    }
    test::ChainHarness restarted{Restarted(dir.path())};
    ASSERT_EQ(Load(restarted).status, node::ChainstateLoadStatus::LOAD_OK);
    EXPECT_FALSE(fs::exists(snapshot_dir));
    EXPECT_EQ(WITH_LOCK(::cs_main, return restarted.chainman->m_chainstates.size()), 1u);
}

TEST(SnapshotStartUpLoading, FailedComparisonIsFatalAndTheSnapshotIsNotFoundAgain)
{
    const test::TempDir dir;
    RunAndStop(dir.path(), BASE_HEIGHT);
    {
        // This node expects other coins at the base.
        const test::SnapshotSummary& summary{Source().summary};
        test::ChainHarness restarted{Restarted(dir.path(), std::vector<AssumeutxoEntry>{{.height = BASE_HEIGHT,
                                                                                          .utxo_hash = Hash(std::string{"other"}),
                                                                                          .chain_tx_count = summary.nchaintx,
                                                                                          .block_hash = summary.base_hash}})};
        test::LogCapture log;
        const Loaded loaded{Load(restarted)};
        EXPECT_THAT(log.LinesWith("[snapshot] hash mismatch: actual=" + summary.txoutset_hash.ToString()), SizeIs(1));
        EXPECT_EQ(loaded.status, node::ChainstateLoadStatus::LOAD_FAILED_FATAL);
        EXPECT_EQ(loaded.message, "UTXO snapshot failed to validate. Restart to resume normal initial block download, or try "
                                  "loading a different snapshot.");
        ASSERT_THAT(restarted.notifications.fatal_errors, SizeIs(1));
        EXPECT_THAT(restarted.notifications.fatal_errors[0], StartsWith("Varnel Core failed to validate the -assumeutxo snapshot"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "chainstate_snapshot"));
    test::ChainHarness restarted{Restarted(dir.path())};
    ASSERT_EQ(Load(restarted).status, node::ChainstateLoadStatus::LOAD_OK);
    LOCK(::cs_main);
    ASSERT_THAT(restarted.chainman->m_chainstates, SizeIs(1));
    EXPECT_EQ(restarted.chainman->CurrentChainstate().m_chain.Height(), BASE_HEIGHT);
    EXPECT_FALSE(restarted.chainman->CurrentChainstate().m_from_snapshot_blockhash);
}

TEST(SnapshotActivation, RejectedSnapshotsLeaveTheNodeAsItWas)
{
    const SourceChain& source{Source()};
    const SnapshotContents good{ReadContents(source.snapshot)};
    const std::string good_bytes{FileBytes(source.snapshot)};
    ASSERT_EQ(Encode(good), good_bytes);
    const uint256 expected_hash{source.summary.txoutset_hash};

    const auto edit_bytes{[&](const std::function<void(std::string&)>& edit) {
        std::string bytes{good_bytes};
        edit(bytes);
        return bytes;
    }};
    const auto edit_contents{[&](const std::function<void(SnapshotContents&)>& edit) {
        SnapshotContents contents{good};
        edit(contents);
        return Encode(contents);
    }};
    const auto with_magic{[&](const MessageStartChars& magic) {
        return edit_contents([&](SnapshotContents& c) { c.metadata.m_message_start = magic; });
    }};
    constexpr size_t FIRST_GROUP_SIZE_OFFSET{node::SNAPSHOT_HEADER_SIZE + 32};

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {"magic", edit_bytes([](std::string& b) { b[0] = 'U'; }), "Unable to parse metadata: Invalid UTXO set snapshot magic bytes."},
        {"version 1", edit_bytes([](std::string& b) { b[5] = 1; }),
         "Unable to parse metadata: Version of snapshot 1 does not match any of the supported versions."},
        {"version 3", edit_bytes([](std::string& b) { b[5] = 3; }),
         "Unable to parse metadata: Version of snapshot 3 does not match any of the supported versions."},
        {"snapshot of main", with_magic(CChainParams::MakeMainNet({})->MessageStart()),
         "Unable to parse metadata: The network of the snapshot (main) does not match the network of this node (regtest)."},
        {"unknown network", with_magic({0xde, 0xad, 0xbe, 0xef}),
         "Unable to parse metadata: This snapshot has been created for an unrecognized network."},
        {"cut in the middle of the last coin", good_bytes.substr(0, good_bytes.size() - 1),
         "Population failed: Bad snapshot format or truncated snapshot after deserializing 109 coins"},
        {"one byte after the last coin", good_bytes + '\0', "Population failed: Bad snapshot - coins left over after deserializing 110 coins"},
        {"header counts a coin less", edit_contents([](SnapshotContents& c) { --c.metadata.m_coin_total; }),
         "Population failed: Bad snapshot - coins left over after deserializing 109 coins"},
        {"group larger than the coins left", edit_bytes([&](std::string& b) { b[FIRST_GROUP_SIZE_OFFSET] = 111; }),
         "Population failed: Mismatch in coins count in snapshot metadata and actual snapshot data"},
        {"coin above the base", edit_contents([](SnapshotContents& c) { c.coins[5].second.nHeight = BASE_HEIGHT + 1; }),
         "Population failed: Bad snapshot data after deserializing 5 coins"},
        {"coin worth more than all money", edit_contents([](SnapshotContents& c) { c.coins[7].second.out.nValue = MAX_MONEY + 1; }),
         "Population failed: Bad snapshot data after deserializing 7 coins - bad tx out value"},
        {"coin worth one tovin less", edit_contents([](SnapshotContents& c) { c.coins[0].second.out.nValue -= 1; }),
         "Population failed: Bad snapshot content hash: expected " + expected_hash.ToString() + ", got "},
        {"unknown base block", edit_contents([](SnapshotContents& c) { c.metadata.m_base_block_hash = Hash(std::string{"1"}); }),
         "assumeutxo block hash in snapshot metadata not recognized (hash: " + Hash(std::string{"1"}).ToString() +
             "). The following snapshot heights are available: 110, 200, 299"},
    };
    Node node;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file{node.data_dir / "bad.dat"};
        test::WriteFile(file, c.bytes);
        const std::optional<std::string> error{node.Activate(file)};
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, StartsWith(c.error));
        node.ExpectUnchanged();
    }
    // None of it stands in the way of the good snapshot.
    EXPECT_EQ(node.Activate(source.snapshot), std::nullopt);
}

TEST(SnapshotActivation, RefusesWhenTheChainDoesNotFit)
{
    const SourceChain& source{Source()};
    const uint256 base_hash{source.blocks[BASE_HEIGHT - 1].GetHash()};
    {
        SCOPED_TRACE("base header unknown");
        Node node{BASE_HEIGHT - 1};
        EXPECT_EQ(node.Activate(source.snapshot), "The base block header (" + base_hash.ToString() +
                                                      ") must appear in the headers chain. Make sure all headers are syncing, "
                                                      "and call loadtxoutset again");
        node.ExpectUnchanged();
    }
    {
        SCOPED_TRACE("base header failed");
        Node node;
        WITH_LOCK(::cs_main, node.chainman.m_blockman.LookupBlockIndex(base_hash)->nStatus |= BLOCK_FAILED_VALID);
        EXPECT_EQ(node.Activate(source.snapshot), "The base block header (" + base_hash.ToString() + ") is part of an invalid chain");
        node.ExpectUnchanged();
    }
    {
        SCOPED_TRACE("heavier fork below the base");
        Node node{BASE_HEIGHT + 2};
        const CBlockIndex* parent{WITH_LOCK(::cs_main, return node.chainman.m_blockman.LookupBlockIndex(source.blocks[99].GetHash()))};
        for (int i{0}; i < 15; ++i) {
            const CBlock block{node.harness.MakeBlock({}, {}, parent)};
            const CBlockHeader header{block.GetBlockHeader()};
            BlockValidationState state;
            ASSERT_TRUE(node.chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state)) << state.ToString();
            parent = WITH_LOCK(::cs_main, return node.chainman.m_blockman.LookupBlockIndex(block.GetHash()));
        }
        EXPECT_EQ(node.Activate(source.snapshot), "A forked headers-chain with more work than the chain with the snapshot "
                                                  "base block header exists. Please proceed to sync without AssumeUtxo.");
        node.ExpectUnchanged();
    }
    {
        SCOPED_TRACE("tip already at the base");
        Node node;
        node.Feed(1, BASE_HEIGHT);
        EXPECT_EQ(node.Activate(source.snapshot), "Population failed: Work does not exceed active chainstate");
        node.ExpectUnchanged();
    }
}

TEST(SnapshotActivation, WaitsForAnEmptyMempoolAndTakesItOver)
{
    test::MempoolHarness mempool{{}, /*record=*/false};
    test::ChainHarnessOptions options;
    options.coins_on_disk = true;
    options.mempool = mempool.pool.get();
    Node node{SOURCE_HEIGHT, std::move(options)};
    const CTxMemPool::txiter entry{mempool.AddSingle()};
    EXPECT_EQ(node.Activate(Source().snapshot), "Can't activate a snapshot when mempool not empty");
    node.ExpectUnchanged();

    WITH_LOCK(mempool.pool->cs_mempool, mempool.pool->RemoveEntryWithDescendants(entry, MemPoolRemovalReason::REPLACED));
    ASSERT_EQ(node.Activate(Source().snapshot), std::nullopt);
    LOCK(::cs_main);
    EXPECT_EQ(node.chainman.CurrentChainstate().m_mempool, mempool.pool.get());
    EXPECT_EQ(node.chainman.m_chainstates.front()->m_mempool, nullptr);
}

TEST(SnapshotActivation, InterruptAbortsTheLoad)
{
    Node node;
    node.harness.interrupt();
    EXPECT_EQ(node.Activate(Source().snapshot), "Population failed: Aborting after an interrupt was requested");
    node.ExpectUnchanged();
}

TEST(SnapshotActivation, InMemoryLeavesNothingOnDisk)
{
    Node node;
    ASSERT_EQ(node.Activate(Source().snapshot, /*in_memory=*/true), std::nullopt);
    EXPECT_FALSE(fs::exists(node.snapshot_dir));
    LOCK(::cs_main);
    EXPECT_EQ(node.chainman.CurrentChainstate().m_chain.Height(), BASE_HEIGHT);
}

TEST(SnapshotActivation, MarkerThatCannotBeWrittenUndoesTheActivation)
{
    Node node;
    // The marker's name is taken by a directory, so the marker cannot be moved into place.
    fs::create_directories(node.snapshot_dir / "base_blockhash");
    EXPECT_EQ(node.Activate(Source().snapshot), "could not write base blockhash");
    node.ExpectUnchanged();
}

TEST(SnapshotActivation, FailureToOpenTheDatabaseGivesTheCachesBack)
{
    Node node;
    // A file where the database's directory must go.
    test::WriteFile(node.snapshot_dir, "in the way");
    EXPECT_THROW(node.Activate(Source().snapshot), std::exception);
    LOCK(::cs_main);
    ASSERT_THAT(node.chainman.m_chainstates, SizeIs(1));
    EXPECT_EQ(node.chainman.CurrentChainstate().m_coinstip_cache_bytes, TOTAL_COINSTIP_CACHE);
    EXPECT_EQ(node.chainman.CurrentChainstate().m_coinsdb_cache_bytes, TOTAL_COINSDB_CACHE);
    // What is in the way cannot be removed as a database: the user is told to remove it.
    ASSERT_THAT(node.harness.notifications.fatal_errors, SizeIs(1));
    EXPECT_THAT(node.harness.notifications.fatal_errors[0], StartsWith("Failed to remove snapshot chainstate dir ("));
}

TEST(SnapshotActivation, CacheOverItsBudgetIsWrittenOnTheWay)
{
    // Enough coins to pass a cache-size check, more than the snapshot chainstate's cache may hold.
    constexpr int COINS{130'000};
    CBlock base;
    {
        test::ChainHarness source;
        base = source.Mine();
    }
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (int i{0}; i < COINS; ++i) {
        coins.emplace_back(COutPoint{Txid::FromUint256(Hash(std::to_string(i))), 0},
                           Coin{CTxOut{COIN, test::OpTrueOutputScript()}, 1, /*coinbase=*/false});
    }
    test::ChainHarnessOptions options;
    options.assumeutxo_entries = std::vector<AssumeutxoEntry>{
        {.height = 1, .utxo_hash = test::CoinsContentHash(coins), .chain_tx_count = 2, .block_hash = base.GetHash()}};
    options.coins_on_disk = true;
    options.coins_cache_bytes = 2 << 20;
    Node node{0, std::move(options)};
    SetMockTime(base.nTime + 60);
    BlockValidationState state;
    const CBlockHeader header{base.GetBlockHeader()};
    ASSERT_TRUE(node.chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state));
    const fs::path file{node.data_dir / "large.dat"};
    test::WriteFile(file, test::EncodeSnapshot(node::SnapshotMetadata{node.harness.params->MessageStart(), base.GetHash(), COINS}, coins));

    test::LogCapture log;
    ASSERT_EQ(node.Activate(file), std::nullopt);
    EXPECT_THAT(log.LinesWith("flushing coins cache"), Not(IsEmpty()));
    LOCK(::cs_main);
    Chainstate& snapshot{node.chainman.CurrentChainstate()};
    EXPECT_EQ(snapshot.CoinsDB().GetBestBlock(), base.GetHash());
    EXPECT_EQ(snapshot.CoinsTip().AccessCoin(coins.back().first), coins.back().second);
}

/** A node whose snapshot chainstate was activated and whose background chainstate stands just below the base. */
class SnapshotValidation : public ::testing::Test
{
protected:
    /** For a background chainstate whose writes fail; outlives the node. */
    test::FaultEnv env;
    std::unique_ptr<Node> node;

    void Prepare(bool in_memory = false, test::ChainHarnessOptions options = {.coins_on_disk = true})
    {
        node = std::make_unique<Node>(SOURCE_HEIGHT, std::move(options));
        ASSERT_EQ(node->Activate(Source().snapshot, in_memory), std::nullopt);
        node->Feed(1, BASE_HEIGHT - 1);
    }
    Chainstate& Background() { return *WITH_LOCK(::cs_main, return node->chainman.m_chainstates.front().get()); }
    Chainstate& Snapshot() { return *WITH_LOCK(::cs_main, return node->chainman.m_chainstates.back().get()); }

    /** Connects the base block on the background chainstate after a coin was slipped into it. */
    void ConnectBaseOnTamperedCoins()
    {
        WITH_LOCK(::cs_main, Background().CoinsTip().AddCoin(COutPoint{Txid::FromUint256(Hash(std::string{"1"})), 0},
                                                             Coin{CTxOut{COIN, test::OpTrueOutputScript()}, 1, false}, false));
        node->Feed(BASE_HEIGHT, BASE_HEIGHT);
    }
    std::vector<fs::path> InvalidDirectories() const
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator{node->data_dir}) {
            if (entry.path().filename().string().starts_with("chainstate_snapshot_INVALID_")) out.push_back(entry.path());
        }
        return out;
    }
};

TEST_F(SnapshotValidation, MismatchStopsTheNodeAndSetsTheSnapshotAsideForGood)
{
    Prepare();
    Chainstate& background{Background()};
    Chainstate& snapshot{Snapshot()};
    node->Feed(BASE_HEIGHT + 1, SOURCE_HEIGHT);
    // Interrupted, the comparison that follows the base block gives no verdict, so the test
    // asks for it and sees its result.
    node->harness.interrupt();
    ConnectBaseOnTamperedCoins();
    ASSERT_EQ(WITH_LOCK(::cs_main, return snapshot.m_assumeutxo), Assumeutxo::PENDING);
    ASSERT_TRUE(node->harness.interrupt.reset());
    {
        LOCK(::cs_main);
        test::LogCapture log;
        EXPECT_EQ(node->chainman.MaybeValidateSnapshot(background, snapshot), SnapshotCompletionResult::HASH_DIFFERS);
        EXPECT_THAT(log.LinesWith("[snapshot] hash mismatch: actual="), SizeIs(1));
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::FAILED);
        EXPECT_FALSE(snapshot.m_coins_views);
        EXPECT_EQ(&node->chainman.CurrentChainstate(), &background);
        EXPECT_FALSE(background.m_target_blockhash);
    }
    ASSERT_THAT(node->harness.notifications.fatal_errors, SizeIs(1));
    EXPECT_THAT(node->harness.notifications.fatal_errors[0],
                StartsWith("Varnel Core failed to validate the -assumeutxo snapshot state."));
    EXPECT_THAT(node->harness.notifications.fatal_errors[0], HasSubstr("resetting the chain height from 120 to 110"));
    EXPECT_FALSE(fs::exists(node->snapshot_dir));
    const std::vector<fs::path> invalid{InvalidDirectories()};
    ASSERT_THAT(invalid, SizeIs(1));
    EXPECT_EQ(invalid[0].filename(), "chainstate_snapshot_INVALID_" + std::to_string(GetTimeSeconds()));
    EXPECT_TRUE(fs::exists(invalid[0] / "base_blockhash"));

    // After a restart no snapshot chainstate is found.
    ChainstateManager restarted{node->harness.interrupt, node->chainman.m_options,
                                node::BlockManager::Options{.chainparams = *node->harness.params,
                                                            .blocks_dir = node->data_dir / "blocks",
                                                            .notifications = node->harness.notifications,
                                                            .block_tree_db_params = {.path = node->data_dir / "blocks" / "index",
                                                                                     .cache_size_bytes = 1 << 20,
                                                                                     .memory_only = true}}};
    LOCK(::cs_main);
    restarted.CreateInitialChainstate(nullptr);
    EXPECT_EQ(restarted.LoadAssumeutxoChainstate(), nullptr);
}

TEST_F(SnapshotValidation, BackgroundReachingTheBaseDeclaresTheMismatch)
{
    Prepare();
    // Two snapshots set aside within the same second.
    const fs::path earlier{node->data_dir / ("chainstate_snapshot_INVALID_" + std::to_string(GetTimeSeconds()))};
    fs::create_directories(earlier);
    ConnectBaseOnTamperedCoins();
    EXPECT_EQ(WITH_LOCK(::cs_main, return Snapshot().m_assumeutxo), Assumeutxo::FAILED);
    ASSERT_THAT(node->harness.notifications.fatal_errors, SizeIs(1));
    EXPECT_THAT(InvalidDirectories(), SizeIs(2));
    EXPECT_TRUE(fs::is_empty(earlier));
}

TEST_F(SnapshotValidation, FailedMoveIsAddedToTheFatalMessage)
{
    // A snapshot chainstate in memory has no directory to move.
    Prepare(/*in_memory=*/true);
    ConnectBaseOnTamperedCoins();
    ASSERT_THAT(node->harness.notifications.fatal_errors, SizeIs(1));
    EXPECT_THAT(node->harness.notifications.fatal_errors[0],
                HasSubstr("\nRename of '" + PathToString(node->snapshot_dir) + "' -> '"));
}

TEST_F(SnapshotValidation, InterruptGivesNoVerdict)
{
    Prepare();
    node->harness.interrupt();
    node->Feed(BASE_HEIGHT, BASE_HEIGHT);
    LOCK(::cs_main);
    // Neither the comparison that followed the base block nor a later one decides.
    EXPECT_EQ(Snapshot().m_assumeutxo, Assumeutxo::PENDING);
    EXPECT_EQ(node->chainman.MaybeValidateSnapshot(Background(), Snapshot()), SnapshotCompletionResult::STATS_UNAVAILABLE);
    EXPECT_EQ(Snapshot().m_assumeutxo, Assumeutxo::PENDING);
    EXPECT_THAT(node->harness.notifications.fatal_errors, IsEmpty());
    EXPECT_TRUE(fs::exists(node->snapshot_dir / "base_blockhash"));
}

TEST_F(SnapshotValidation, FailedFlushGivesNoVerdict)
{
    Prepare(/*in_memory=*/false, test::ChainHarnessOptions{.coins_env = &env});
    env.fail_writes = true;
    test::LogCapture log;
    node->Feed(BASE_HEIGHT, BASE_HEIGHT);
    EXPECT_THAT(log.LinesWith("[snapshot] could not flush the background chainstate"), SizeIs(1));
    EXPECT_THAT(log.LinesWith("[snapshot] computing UTXO stats"), IsEmpty());
    EXPECT_EQ(WITH_LOCK(::cs_main, return Snapshot().m_assumeutxo), Assumeutxo::PENDING);
    EXPECT_TRUE(fs::exists(node->snapshot_dir / "base_blockhash"));
    EXPECT_THAT(InvalidDirectories(), IsEmpty());
    // The flush failure itself was reported; no snapshot verdict was.
    ASSERT_THAT(node->harness.notifications.fatal_errors, SizeIs(1));
    EXPECT_THAT(node->harness.notifications.fatal_errors[0], Not(HasSubstr("assumeutxo")));
}

TEST_F(SnapshotValidation, TargetCallbackFollowsTheVerdict)
{
    Prepare();
    // What start-up hooks here (restarting services on the validated chain) relies on the verdict.
    std::vector<Assumeutxo> seen;
    WITH_LOCK(::cs_main, node->chainman.m_on_target_reached = [&] {
        seen.push_back(WITH_LOCK(::cs_main, return Snapshot().m_assumeutxo));
    });
    node->Feed(BASE_HEIGHT, SOURCE_HEIGHT);
    EXPECT_THAT(seen, ElementsAre(Assumeutxo::VALIDATED));
}

TEST_F(SnapshotValidation, CleanupWaitsForTheVerdict)
{
    Prepare();
    LOCK(::cs_main);
    EXPECT_FALSE(node->chainman.ValidatedSnapshotCleanup(Background(), Snapshot()));
    EXPECT_THAT(node->chainman.m_chainstates, SizeIs(2));
    EXPECT_TRUE(fs::exists(node->snapshot_dir / "base_blockhash"));
}

/** Start-up over a data directory that may hold a snapshot chainstate; the chain has no entry for it. */
class SnapshotStartUp : public ::testing::Test
{
protected:
    test::ChainHarness harness{{.fund_chain = true, .coins_on_disk = true}};
    const fs::path snapshot_dir{harness.tmp.path() / "chainstate_snapshot"};

    void WriteMarker(const uint256& hash, size_t size = 32)
    {
        fs::create_directories(snapshot_dir);
        test::WriteFile(snapshot_dir / "base_blockhash", std::string{reinterpret_cast<const char*>(hash.data()), size});
    }
};

TEST_F(SnapshotStartUp, FindsASnapshotChainstateOnlyByItsMarker)
{
    LOCK(::cs_main);
    EXPECT_EQ(harness.chainman->LoadAssumeutxoChainstate(), nullptr);
    fs::create_directories(snapshot_dir);
    EXPECT_EQ(harness.chainman->LoadAssumeutxoChainstate(), nullptr);
    WriteMarker(harness.Tip().GetBlockHash(), 31);
    EXPECT_EQ(harness.chainman->LoadAssumeutxoChainstate(), nullptr);
    EXPECT_THAT(harness.chainman->m_chainstates, SizeIs(1));
}

TEST_F(SnapshotStartUp, SnapshotWithoutAnEntryIsDeclaredInvalid)
{
    const std::vector<CBlock> blocks{harness.MineCoinbases(5)};
    WriteMarker(blocks.back().GetHash());
    LOCK(::cs_main);
    Chainstate& background{harness.chainman->CurrentChainstate()};
    Chainstate* snapshot{harness.chainman->LoadAssumeutxoChainstate()};
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(&harness.chainman->CurrentChainstate(), snapshot);
    EXPECT_EQ(snapshot->m_assumeutxo, Assumeutxo::PENDING);
    EXPECT_EQ(background.m_target_blockhash, blocks.back().GetHash());
    snapshot->OpenCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);

    test::LogCapture log;
    EXPECT_EQ(harness.chainman->MaybeValidateSnapshot(background, *snapshot), SnapshotCompletionResult::NO_ASSUMEUTXO_ENTRY);
    EXPECT_THAT(log.LinesWith("[snapshot] assumeutxo data not found for height (5) - refusing to validate snapshot"), SizeIs(1));
    EXPECT_THAT(harness.notifications.fatal_errors, SizeIs(1));
    EXPECT_FALSE(fs::exists(snapshot_dir));
    EXPECT_EQ(&harness.chainman->CurrentChainstate(), &background);
}

TEST_F(SnapshotStartUp, FinishesAnInterruptedCleanupFirst)
{
    WriteMarker(harness.Tip().GetBlockHash());
    LOCK(::cs_main);
    // The harness's own coins sit in "chainstate"; move them aside as the clean-up would.
    harness.chainman->m_chainstates.front()->m_coins_views.reset();
    fs::rename(harness.tmp.path() / "chainstate", harness.tmp.path() / "chainstate_todelete");
    EXPECT_EQ(harness.chainman->LoadAssumeutxoChainstate(), nullptr);
    EXPECT_EQ(FileBytes(harness.tmp.path() / "chainstate" / "base_blockhash").size(), 32u);
    EXPECT_FALSE(fs::exists(snapshot_dir));
    EXPECT_FALSE(fs::exists(harness.tmp.path() / "chainstate_todelete"));
}

TEST_F(SnapshotStartUp, DeletingTheSnapshotChainstateHandsBackTheRole)
{
    WriteMarker(harness.Tip().GetBlockHash());
    LOCK(::cs_main);
    Chainstate& first{harness.chainman->CurrentChainstate()};
    Chainstate* snapshot{harness.chainman->LoadAssumeutxoChainstate()};
    ASSERT_NE(snapshot, nullptr);
    first.SetTargetEntry(nullptr);

    // A file the database does not own keeps the directory: the chainstate stays.
    test::WriteFile(snapshot_dir / "notes.txt", "kept");
    test::LogCapture log;
    EXPECT_FALSE(harness.chainman->DeleteChainstate(*snapshot));
    EXPECT_THAT(log.LinesWith("Please remove it manually to continue reindexing."), SizeIs(1));
    EXPECT_THAT(harness.chainman->m_chainstates, SizeIs(2));

    fs::remove(snapshot_dir / "notes.txt");
    EXPECT_TRUE(harness.chainman->DeleteChainstate(*snapshot));
    EXPECT_THAT(harness.chainman->m_chainstates, SizeIs(1));
    EXPECT_EQ(&harness.chainman->CurrentChainstate(), &first);
    EXPECT_FALSE(fs::exists(snapshot_dir));
}

} // namespace
