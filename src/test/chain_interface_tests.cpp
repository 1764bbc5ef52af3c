// The chain interface over a node context: block look-ups and their requests,
// the answers without a mempool or fee estimators, settings and node state.
#include <interfaces/chain.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <common/settings_json.h>
#include <interfaces/block_info.h>
#include <interfaces/handler.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <rpc/command.h>
#include <rpc/method.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <test/util/args_test_access.h>
#include <test/util/rpc_error.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/fs.h>
#include <validationinterface.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <test/util/chain_harness.h>
#include <test/util/node_interfaces.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A block hash the chain does not know. */
uint256 UnknownHash()
{
    uint256 hash;
    hash.data()[0] = 0xab;
    return hash;
}

/** Counts the transactions a mempool replay hands over. */
struct ReplayCounter : interfaces::Chain::Notifications {
    int calls{0};
    void transactionAddedToMempool(const CTransactionRef&) override { ++calls; }
};

class ChainInterfaceTest : public testing::Test
{
protected:
    explicit ChainInterfaceTest(test::ChainHarnessOptions options = {}) : m_harness{std::move(options)}
    {
        m_blocks = m_harness.chain.MineCoinbases(5);
        // Subscriptions made by the tests see only what happens after them.
        m_harness.chain.signals->SyncWithValidationInterfaceQueue();
    }

    const CBlockIndex& Entry(int height)
    {
        LOCK(::cs_main);
        return *Assert(m_harness.chain.chainstate().m_chain[height]);
    }

    test::NodeInterfaceHarness m_harness;
    std::unique_ptr<interfaces::Chain> m_chain{interfaces::MakeChain(m_harness.node)};
    std::vector<CBlock> m_blocks;
};

TEST_F(ChainInterfaceTest, HeightsAndHashesOfTheActiveChain)
{
    EXPECT_EQ(m_chain->getHeight(), 5);
    for (int height{0}; height <= 5; ++height) EXPECT_EQ(m_chain->getBlockHash(height), Entry(height).GetBlockHash());
    EXPECT_EQ(m_chain->getBlockHash(5), m_blocks.back().GetHash());
    for (const int height : {-1, 6}) EXPECT_FALSE(m_chain->haveBlockOnDisk(height)) << height;
    for (int height{0}; height <= 5; ++height) EXPECT_TRUE(m_chain->haveBlockOnDisk(height)) << height;
    EXPECT_EQ(m_chain->context(), &m_harness.node);
}

TEST_F(ChainInterfaceTest, EmptyAndGenesisOnlyChains)
{
    CBlockIndex* tip;
    {
        LOCK(::cs_main);
        CChain& active{m_harness.chain.chainstate().m_chain};
        tip = active.Tip();
        active.AssignTip(*active.Genesis());
    }
    EXPECT_EQ(m_chain->getHeight(), 0);
    {
        LOCK(::cs_main);
        m_harness.chain.chainstate().m_chain.Clear();
    }
    EXPECT_EQ(m_chain->getHeight(), std::nullopt);
    EXPECT_FALSE(m_chain->haveBlockOnDisk(0));
    LOCK(::cs_main);
    m_harness.chain.chainstate().m_chain.AssignTip(*tip);
}

TEST_F(ChainInterfaceTest, FoundBlockWritesWhatWasAskedFor)
{
    const CBlockIndex& block{Entry(3)};
    uint256 hash;
    int height{-1};
    int64_t time{0}, max_time{0}, mtp{0};
    bool in_active{false};
    CBlockLocator locator;
    CBlock data;
    uint256 next_hash;
    const interfaces::FoundBlock next{interfaces::FoundBlock{}.hash(next_hash)};
    const interfaces::FoundBlock request{interfaces::FoundBlock{}
                                             .hash(hash)
                                             .height(height)
                                             .time(time)
                                             .maxTime(max_time)
                                             .mtpTime(mtp)
                                             .inActiveChain(in_active)
                                             .locator(locator)
                                             .nextBlock(next)
                                             .data(data)};
    ASSERT_TRUE(m_chain->findBlock(block.GetBlockHash(), request));
    EXPECT_TRUE(request.found);
    EXPECT_EQ(hash, block.GetBlockHash());
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, block.nTime);
    EXPECT_EQ(max_time, block.nMaxTime);
    EXPECT_EQ(mtp, block.MedianTimePast());
    EXPECT_TRUE(in_active);
    EXPECT_EQ(locator.m_hashes, GetLocator(&block).m_hashes);
    EXPECT_TRUE(next.found);
    EXPECT_EQ(next_hash, Entry(4).GetBlockHash());
    EXPECT_EQ(data.GetHash(), block.GetBlockHash());
    EXPECT_EQ(data.vtx.size(), m_blocks[2].vtx.size());
}

TEST_F(ChainInterfaceTest, FoundBlockEdgeRows)
{
    // A request for nothing still finds a known block.
    const interfaces::FoundBlock nothing;
    EXPECT_TRUE(m_chain->findBlock(Entry(1).GetBlockHash(), nothing));
    EXPECT_TRUE(nothing.found);

    // An unknown hash writes nothing.
    int height{-7};
    const interfaces::FoundBlock unknown{interfaces::FoundBlock{}.height(height)};
    EXPECT_FALSE(m_chain->findBlock(UnknownHash(), unknown));
    EXPECT_FALSE(unknown.found);
    EXPECT_EQ(height, -7);

    // The tip has no next block: the outer look-up succeeds, the nested one stays not found.
    const interfaces::FoundBlock next;
    const interfaces::FoundBlock tip{interfaces::FoundBlock{}.nextBlock(next)};
    EXPECT_TRUE(m_chain->findBlock(Entry(5).GetBlockHash(), tip));
    EXPECT_TRUE(tip.found);
    EXPECT_FALSE(next.found);
}

TEST_F(ChainInterfaceTest, AncestorsAndForks)
{
    const uint256 tip{Entry(5).GetBlockHash()};
    int height{-1};
    EXPECT_TRUE(m_chain->findAncestorByHeight(tip, 2, interfaces::FoundBlock{}.height(height)));
    EXPECT_EQ(height, 2);
    EXPECT_FALSE(m_chain->findAncestorByHeight(Entry(2).GetBlockHash(), 3));
    EXPECT_FALSE(m_chain->findAncestorByHeight(UnknownHash(), 0));

    EXPECT_TRUE(m_chain->findAncestorByHash(tip, Entry(1).GetBlockHash()));
    EXPECT_FALSE(m_chain->findAncestorByHash(Entry(1).GetBlockHash(), tip));
    // An unknown descendant does not stop a known ancestor from being filled.
    EXPECT_TRUE(m_chain->findAncestorByHash(UnknownHash(), Entry(1).GetBlockHash()));

    // A side branch off height 3.
    const CBlock side{m_harness.chain.MakeBlock({}, {}, &Entry(3))};
    ASSERT_TRUE(m_harness.chain.Connect(side).IsValid());
    uint256 ancestor;
    int height1{-1}, height2{-1};
    EXPECT_TRUE(m_chain->findCommonAncestor(tip, side.GetHash(), interfaces::FoundBlock{}.hash(ancestor),
                                            interfaces::FoundBlock{}.height(height1), interfaces::FoundBlock{}.height(height2)));
    EXPECT_EQ(ancestor, Entry(3).GetBlockHash());
    EXPECT_EQ(height1, 5);
    EXPECT_EQ(height2, 4);
    bool in_active{true};
    EXPECT_TRUE(m_chain->findBlock(side.GetHash(), interfaces::FoundBlock{}.inActiveChain(in_active)));
    EXPECT_FALSE(in_active);

    // One unknown hash: the known block is still filled, the ancestor is not found.
    const interfaces::FoundBlock no_ancestor;
    int known_height{-1};
    EXPECT_FALSE(m_chain->findCommonAncestor(tip, UnknownHash(), no_ancestor, interfaces::FoundBlock{}.height(known_height), {}));
    EXPECT_FALSE(no_ancestor.found);
    EXPECT_EQ(known_height, 5);

    EXPECT_EQ(m_chain->findLocatorFork(GetLocator(&Entry(4))), 4);
    // A locator naming nothing known forks at genesis.
    EXPECT_EQ(m_chain->findLocatorFork(CBlockLocator{std::vector<uint256>{UnknownHash()}}), 0);
    // The side block is not on the active chain: its fork point is.
    LOCK(::cs_main);
    const CBlockIndex* side_entry{m_harness.chain.chainman->m_blockman.LookupBlockIndex(side.GetHash())};
    EXPECT_EQ(m_chain->findLocatorFork(GetLocator(side_entry)), 3);
}

TEST_F(ChainInterfaceTest, FirstBlockWithTimeAndHeight)
{
    int height{-1};
    EXPECT_TRUE(m_chain->findFirstBlockWithTimeAndHeight(Entry(2).nMaxTime, 0, interfaces::FoundBlock{}.height(height)));
    EXPECT_EQ(height, 2);
    EXPECT_TRUE(m_chain->findFirstBlockWithTimeAndHeight(0, 4, interfaces::FoundBlock{}.height(height)));
    EXPECT_EQ(height, 4);
    EXPECT_FALSE(m_chain->findFirstBlockWithTimeAndHeight(Entry(5).nMaxTime + 1, 0));
}

TEST(ChainInterfaceInitTest, BaseInitObjectMakesNoWalletLoader)
{
    test::NodeInterfaceHarness harness;
    /** An init object with only the base defaults. */
    class BareInit : public interfaces::Init
    {
    public:
        const char* exeName() override { return "bare"; }
    };
    BareInit bare;
    const auto chain{interfaces::MakeChain(harness.node)};
    EXPECT_EQ(bare.makeWalletLoader(*chain), nullptr);
}

TEST_F(ChainInterfaceTest, HasBlocksOverAPrunedRange)
{
    // Heights 1 and 2 lose their data, as pruning leaves them.
    const auto set_data{[&](int height, bool have) {
        LOCK(::cs_main);
        CBlockIndex& entry{*Assert(m_harness.chain.chainstate().m_chain[height])};
        entry.nStatus = have ? entry.nStatus | BLOCK_HAVE_DATA : entry.nStatus & ~BLOCK_HAVE_DATA;
    }};
    set_data(1, false);
    set_data(2, false);
    const uint256 tip{Entry(5).GetBlockHash()};
    struct Row {
        int min_height;
        std::optional<int> max_height;
        bool expected;
    };
    for (const Row& row : std::vector<Row>{
             {0, {}, false},
             {-5, {}, false},
             {2, {}, false},
             {3, {}, true},
             {5, {}, true},
             {7, {}, true},  // at or above the block's height: the block itself decides
             {0, 2, false},
             {3, 4, true},
             {4, 9, true},
         }) {
        EXPECT_EQ(m_chain->hasBlocks(tip, row.min_height, row.max_height), row.expected)
            << row.min_height << " " << row.max_height.value_or(-1);
    }
    EXPECT_FALSE(m_chain->hasBlocks(UnknownHash(), 0));
    EXPECT_FALSE(m_chain->haveBlockOnDisk(1));
    EXPECT_TRUE(m_chain->haveBlockOnDisk(3));
    // A look-up of a block whose data is gone still finds it, with a null block for its data.
    CBlock data{m_blocks[0]};
    EXPECT_TRUE(m_chain->findBlock(Entry(1).GetBlockHash(), interfaces::FoundBlock{}.data(data)));
    set_data(1, true);
    set_data(2, true);
    EXPECT_EQ(data.GetHash(), CBlock{}.GetHash());
    EXPECT_TRUE(data.vtx.empty());
    EXPECT_TRUE(m_chain->hasBlocks(tip, 0));
    EXPECT_FALSE(m_chain->havePruned());
}

TEST_F(ChainInterfaceTest, AnswersWithoutAMempoolOrFeeEstimators)
{
    ASSERT_FALSE(m_harness.node.mempool);
    ASSERT_FALSE(m_harness.node.fee_estimator_man);
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    mtx.vin[0].nSequence = 0xfffffffe;
    EXPECT_EQ(m_chain->isRBFOptIn(CTransaction{mtx}), RBFTransactionState::UNKNOWN);
    mtx.vin[0].nSequence = 0xfffffffd;
    EXPECT_EQ(m_chain->isRBFOptIn(CTransaction{mtx}), RBFTransactionState::REPLACEABLE);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    EXPECT_FALSE(m_chain->isInMempool(tx->GetHash()));
    EXPECT_FALSE(m_chain->hasDescendantsInMempool(tx->GetHash()));

    size_t ancestors{7}, descendants{7};
    m_chain->getTransactionAncestry(tx->GetHash(), ancestors, descendants);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(descendants, 0u);

    const COutPoint outpoint{tx->GetHash(), 1};
    const auto bump_fees{m_chain->calculateIndividualBumpFees({outpoint, outpoint}, CFeeRate{5000})};
    EXPECT_EQ(bump_fees, (std::map<COutPoint, CAmount>{{outpoint, 0}}));
    EXPECT_EQ(m_chain->calculateCombinedBumpFee({outpoint}, CFeeRate{5000}), CAmount{0});

    unsigned int ancestor_limit{0}, descendant_limit{0};
    m_chain->getPackageLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 25u);
    EXPECT_EQ(descendant_limit, 25u);
    EXPECT_TRUE(m_chain->checkChainLimits(tx));

    const auto estimate{m_chain->estimateSmartFee(6, /*conservative=*/false)};
    ASSERT_FALSE(estimate.has_value());
    EXPECT_EQ(estimate.error().target, 0);
    EXPECT_EQ(m_chain->estimateMaxBlocks(), 0u);

    EXPECT_EQ(m_chain->mempoolMinFee(), CFeeRate{});
    EXPECT_EQ(m_chain->relayMinFee(), CFeeRate(100, 1000));
    EXPECT_EQ(m_chain->relayIncrementalFee(), CFeeRate(100, 1000));
    EXPECT_EQ(m_chain->relayDustFee(), CFeeRate(3000, 1000));

    // A mempool replay with no mempool makes no call.
    ReplayCounter counter;
    m_chain->requestMempoolTransactions(counter);
    EXPECT_EQ(counter.calls, 0);
}

TEST_F(ChainInterfaceTest, NodeState)
{
    EXPECT_FALSE(m_chain->hasAssumedValidChain());
    EXPECT_EQ(m_chain->isInitialBlockDownload(), m_harness.chain.chainman->IsInitialBlockDownload());
    EXPECT_EQ(m_chain->isReadyToBroadcast(), !m_harness.chain.chainman->IsInitialBlockDownload());
    m_harness.chain.chainman->m_blockman.m_importing = true;
    EXPECT_FALSE(m_chain->isReadyToBroadcast());
    m_harness.chain.chainman->m_blockman.m_importing = false;
    EXPECT_FALSE(m_chain->shutdownRequested());
    m_harness.chain.interrupt();
    EXPECT_TRUE(m_chain->shutdownRequested());
    EXPECT_DOUBLE_EQ(m_chain->guessVerificationProgress(UnknownHash()), 0.0);
    EXPECT_GT(m_chain->guessVerificationProgress(Entry(5).GetBlockHash()), 0.0);
}

/** The settings file of a regtest data directory, or none with -nosettings. */
class ChainSettingsTest : public ChainInterfaceTest
{
protected:
    ChainSettingsTest() { m_harness.ParseCommandLine(m_datadir); }

    std::map<std::string, common::SettingValue>& RwSettings()
    {
        return ArgsManagerTestAccess::Sources(m_harness.args).rw_settings;
    }

    test::TempDir m_temp;
    const fs::path m_datadir{m_temp.path() / "data"};
    const fs::path m_file{m_datadir / "regtest" / "settings.json"};
};

TEST_F(ChainSettingsTest, UpdatesInMemoryAndInTheFile)
{
    EXPECT_TRUE(m_chain->getRwSetting("wallet").IsNull());
    EXPECT_TRUE(m_chain->overwriteRwSetting("wallet", UniValue{"w1"}));
    EXPECT_EQ(m_chain->getRwSetting("wallet").GetText(), "w1");
    std::map<std::string, common::SettingValue> on_disk;
    std::vector<std::string> errors;
    ASSERT_TRUE(common::ReadSettingsJson(m_file, on_disk, errors));
    EXPECT_EQ(on_disk.at("wallet").GetText(), "w1");

    // An update that cancels: false, and the change in memory stays, unwritten.
    EXPECT_FALSE(m_chain->updateRwSetting("wallet", [](UniValue& value) -> std::optional<interfaces::SettingsAction> {
        value = UniValue{"w2"};
        return std::nullopt;
    }));
    EXPECT_EQ(m_chain->getRwSetting("wallet").GetText(), "w2");
    on_disk.clear();
    ASSERT_TRUE(common::ReadSettingsJson(m_file, on_disk, errors));
    EXPECT_EQ(on_disk.at("wallet").GetText(), "w1");

    // Null removes the entry.
    EXPECT_TRUE(m_chain->updateRwSetting("wallet", [](UniValue& value) -> std::optional<interfaces::SettingsAction> {
        value.SetNull();
        return interfaces::SettingsAction::WRITE;
    }));
    EXPECT_FALSE(RwSettings().contains("wallet"));

    // Deleting what does not exist changes nothing; without a write it succeeds.
    RwSettings()["other"] = UniValue{1};
    EXPECT_TRUE(m_chain->deleteRwSettings("absent", interfaces::SettingsAction::SKIP_WRITE));
    EXPECT_EQ(RwSettings().size(), 1u);
    EXPECT_EQ(m_chain->getSetting("-datadir").GetText(), PathToString(m_datadir));
    EXPECT_EQ(m_chain->getSettingsList("-datadir").size(), 1u);
}

TEST_F(ChainSettingsTest, WithoutASettingsFileAWriteFails)
{
    m_harness.ParseCommandLine(m_datadir, {"-nosettings"});
    EXPECT_FALSE(m_chain->overwriteRwSetting("wallet", UniValue{"w1"}, interfaces::SettingsAction::WRITE));
    EXPECT_EQ(m_chain->getRwSetting("wallet").GetText(), "w1");
    EXPECT_TRUE(m_chain->overwriteRwSetting("wallet", UniValue{"w2"}, interfaces::SettingsAction::SKIP_WRITE));
    EXPECT_FALSE(fs::exists(m_file));
}

// Notifications.

/** Records the events it receives, one line each. */
class RecordingClient : public interfaces::Chain::Notifications
{
public:
    void blockConnected(const kernel::ChainstateRole&, const interfaces::BlockInfo& block) override
    {
        Add(strprintf("connected %d", block.height));
        if (!block.data || block.data->GetHash() != block.hash) Add("connected without its block");
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override { Add(strprintf("disconnected %d", block.height)); }
    void updatedBlockTip() override { Add("tip"); }

    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }

private:
    void Add(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
    }
    // Events arrive on the notification thread while the test thread reads them.
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

TEST_F(ChainInterfaceTest, NotificationsArriveInOrderUntilTheHandlerGoes)
{
    const auto client{std::make_shared<RecordingClient>()};
    auto handler{m_chain->handleNotifications(client)};
    m_harness.chain.MineCoinbases(2);
    m_chain->waitForNotifications();
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"connected 6", "tip", "connected 7", "tip"}));

    handler->disconnect();
    handler->disconnect();
    m_harness.chain.Mine();
    m_chain->waitForNotifications();
    EXPECT_EQ(client->Events().size(), 4u);

    // Dropping the handler ends its subscription too.
    const auto dropped{std::make_shared<RecordingClient>()};
    m_chain->handleNotifications(dropped).reset();
    m_harness.chain.Mine();
    m_chain->waitForNotifications();
    EXPECT_TRUE(dropped->Events().empty());
}

TEST_F(ChainInterfaceTest, AClientRegisteredTwiceSeesEachEventTwice)
{
    const auto client{std::make_shared<RecordingClient>()};
    const auto first{m_chain->handleNotifications(client)};
    const auto second{m_chain->handleNotifications(client)};
    m_harness.chain.Mine();
    m_chain->waitForNotifications();
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"connected 6", "connected 6", "tip", "tip"}));
}

TEST_F(ChainInterfaceTest, WaitForNotificationsIfTipChanged)
{
    /** An event that holds the notification queue until it is released; `ran` once it has run. */
    struct Blocker {
        std::promise<void> release;
        std::atomic<bool> ran{false};
    };
    const auto block_queue{[&] {
        auto blocker{std::make_shared<Blocker>()};
        m_harness.chain.signals->CallFunctionInValidationInterfaceQueue(
            [blocker, released = blocker->release.get_future().share()] {
                released.wait();
                blocker->ran = true;
            });
        return blocker;
    }};
    // The current tip: at once, without touching the queue.
    const auto held{block_queue()};
    m_chain->waitForNotificationsIfTipChanged(Entry(5).GetBlockHash());
    EXPECT_FALSE(held->ran);
    held->release.set_value();
    m_chain->waitForNotifications();
    EXPECT_TRUE(held->ran);
    // Another tip or the all-zero hash: only once the events queued before have run.
    for (const uint256& old_tip : {Entry(4).GetBlockHash(), uint256{}}) {
        const auto blocker{block_queue()};
        auto wait{std::async(std::launch::async, [&] { m_chain->waitForNotificationsIfTipChanged(old_tip); })};
        EXPECT_EQ(wait.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
        blocker->release.set_value();
        ASSERT_EQ(wait.wait_for(std::chrono::seconds{10}), std::future_status::ready);
        EXPECT_TRUE(blocker->ran);
    }
}

/** A node with a mempool, for the replay of its transactions. */
class ChainWithMempoolTest : public testing::Test
{
protected:
    test::NodeInterfaceHarness m_harness{{}, /*with_mempool=*/true};
    std::unique_ptr<interfaces::Chain> m_chain{interfaces::MakeChain(m_harness.node)};
};

TEST_F(ChainWithMempoolTest, EmptyMempoolReplayMakesNoCall)
{
    ReplayCounter counter;
    m_chain->requestMempoolTransactions(counter);
    EXPECT_EQ(counter.calls, 0);
    EXPECT_FALSE(m_chain->isInMempool(Txid{}));

    // Coins of the chain; an unknown one is spent.
    const CBlock block{m_harness.chain.Mine()};
    const COutPoint unknown{Txid{}, 0};
    const COutPoint confirmed{block.vtx[0]->GetHash(), 0};
    std::map<COutPoint, Coin> coins{{unknown, Coin{}}, {confirmed, Coin{}}};
    m_chain->findCoins(coins);
    EXPECT_TRUE(coins.at(unknown).IsSpent());
    EXPECT_EQ(coins.at(confirmed).out, block.vtx[0]->vout[0]);
    EXPECT_EQ(coins.at(confirmed).nHeight, 1u);
    EXPECT_EQ(m_chain->relayDustFee(), m_harness.node.mempool->m_opts.dust_relay_fee);
}

// RPC registration.

RPCMethod PlaceholderMethod()
{
    return RPCMethod{"placeholder", "A test entry.", {}, RPCResult{RPCResult::Type::ANY, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) { return UniValue{}; }};
}

/** A client's command named "clientcall" whose actor answers with `answer` or throws `error`. */
struct ClientCommand {
    explicit ClientCommand(std::string answer, std::optional<UniValue> error = {})
        : command{"test", &PlaceholderMethod}
    {
        command.name = "clientcall";
        command.arg_names = {};
        command.actor = [this, answer = std::move(answer), error = std::move(error)](const JSONRPCRequest&, UniValue& result, bool) {
            ++calls;
            if (error) throw *error;
            result = UniValue{answer};
            return true;
        };
    }
    CRPCCommand command;
    std::atomic<int> calls{0};
};

class ChainRpcTest : public ChainInterfaceTest
{
protected:
    ChainRpcTest()
    {
        ResetRPCServerStateForTesting();
        FinishRPCWarmup();
    }
    ~ChainRpcTest() override { ResetRPCServerStateForTesting(); }

    static UniValue Call()
    {
        JSONRPCRequest request;
        request.method = "clientcall";
        request.params = UniValue{UniValue::VARR};
        return g_rpc_table.executeRequest(request);
    }
};

TEST_F(ChainRpcTest, AddAndRemoveWhileStopped)
{
    ClientCommand client{"answer"};
    auto handler{m_chain->handleRpc(client.command)};
    EXPECT_EQ(Call().GetText(), "answer");
    handler->disconnect();
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call(); }, RPC_METHOD_NOT_FOUND, "Method not found"));
    handler->disconnect();
    EXPECT_EQ(client.calls, 1);

    // While the server runs nothing is added.
    StartRPC();
    try {
        (void)m_chain->handleRpc(client.command);
        ADD_FAILURE() << "a command was added while the server runs";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("!IsRPCRunning()"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call(); }, RPC_METHOD_NOT_FOUND, "Method not found"));
}

TEST_F(ChainRpcTest, WalletNotFoundPassesToTheNextHandler)
{
    const UniValue not_found{MakeJSONRPCError(RPC_WALLET_NOT_FOUND, "first wallet not found")};
    ClientCommand first{"first", not_found};
    ClientCommand second{"second"};
    {
        const auto first_handler{m_chain->handleRpc(first.command)};
        const auto second_handler{m_chain->handleRpc(second.command)};
        EXPECT_EQ(Call().GetText(), "second");
    }
    // The last handler's own "not found" reaches the caller.
    ClientCommand last{"last", MakeJSONRPCError(RPC_WALLET_NOT_FOUND, "last wallet not found")};
    const auto first_handler{m_chain->handleRpc(first.command)};
    const auto last_handler{m_chain->handleRpc(last.command)};
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call(); }, RPC_WALLET_NOT_FOUND, "last wallet not found"));
    // Other errors are never passed on.
    ClientCommand other{"other", MakeJSONRPCError(RPC_INVALID_PARAMETER, "bad")};
    const auto other_handler{m_chain->handleRpc(other.command)};
    ClientCommand after{"after"};
    const auto after_handler{m_chain->handleRpc(after.command)};
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call(); }, RPC_INVALID_PARAMETER, "bad"));
    EXPECT_EQ(after.calls, 0);
}

TEST_F(ChainRpcTest, DispatchRacingRemovalIsClean)
{
    // Dispatchers copy a name's entries and run them without the table lock: a handler
    // disconnected meanwhile must answer "not handled" without calling its client.
    ClientCommand client{"answer"};
    auto handler{m_chain->handleRpc(client.command)};
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, not_found{0};
    std::vector<std::thread> dispatchers;
    for (int i{0}; i < 4; ++i) {
        dispatchers.emplace_back([&] {
            while (!stop) {
                try {
                    if (Call().GetText() == "answer") ++answered;
                } catch (const UniValue&) {
                    ++not_found;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    handler->disconnect();
    const int calls_at_disconnect{client.calls};
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    stop = true;
    for (std::thread& thread : dispatchers) thread.join();
    EXPECT_GT(answered, 0);
    EXPECT_GT(not_found, 0);
    // A dispatch that loaded the forward before the disconnect may still finish its call.
    EXPECT_LE(client.calls - calls_at_disconnect, 4);
}

} // namespace
