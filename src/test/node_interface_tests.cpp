// The node interface and the in-process RPC object over a node context:
// chain and mempool answers, settings, warnings, in-process RPC, shutdown
// requests and the user-interface subscriptions.
#include <interfaces/node.h>

#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings_json.h>
#include <interfaces/handler.h>
#include <interfaces/rpc.h>
#include <node/context.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <rpc/method.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <test/util/args_test_access.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <test/util/node_interfaces.h>
#include <test/util/rpc_error.h>
#include <test/util/temp_dir.h>
#include <util/check.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

class NodeInterfaceTest : public testing::Test
{
protected:
    NodeInterfaceTest()
    {
        m_harness.chain.MineCoinbases(3);
        ResetRPCServerStateForTesting();
    }
    ~NodeInterfaceTest() override { ResetRPCServerStateForTesting(); }

    test::NodeInterfaceHarness m_harness;
    std::unique_ptr<interfaces::Node> m_node{interfaces::MakeNode(m_harness.node)};
};

TEST_F(NodeInterfaceTest, ChainAnswers)
{
    const CBlockIndex& tip{m_harness.chain.Tip()};
    EXPECT_EQ(m_node->getNumBlocks(), 3);
    EXPECT_EQ(m_node->getBestBlockHash(), tip.GetBlockHash());
    EXPECT_EQ(m_node->getLastBlockTime(), tip.nTime);
    int height{-1};
    int64_t time{0};
    ASSERT_TRUE(m_node->getHeaderTip(height, time));
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, tip.nTime);
    EXPECT_GT(m_node->getVerificationProgress(), 0.0);
    EXPECT_FALSE(m_node->isLoadingBlocks());
    EXPECT_EQ(m_node->isInitialBlockDownload(), m_harness.chain.chainman->IsInitialBlockDownload());

    const CTransactionRef coinbase{[&] {
        CBlock block;
        EXPECT_TRUE(m_harness.chain.chainman->m_blockman.ReadBlock(block, tip));
        return block.vtx.at(0);
    }()};
    const auto coin{m_node->getUnspentOutput(COutPoint{coinbase->GetHash(), 0})};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->out, coinbase->vout[0]);
    EXPECT_EQ(m_node->getUnspentOutput(COutPoint{coinbase->GetHash(), 99}), std::nullopt);

    // An empty chain: the genesis block of the selected chain stands in for the tip.
    CBlockIndex* saved_tip;
    {
        LOCK(::cs_main);
        CChain& active{m_harness.chain.chainstate().m_chain};
        saved_tip = active.Tip();
        active.Clear();
    }
    EXPECT_EQ(m_node->getNumBlocks(), -1);
    EXPECT_EQ(m_node->getBestBlockHash(), m_harness.chain.params->GenesisBlock().GetHash());
    EXPECT_EQ(m_node->getLastBlockTime(), m_harness.chain.params->GenesisBlock().nTime);
    EXPECT_DOUBLE_EQ(m_node->getVerificationProgress(), 0.0);
    LOCK(::cs_main);
    m_harness.chain.chainstate().m_chain.AssignTip(*saved_tip);
}

TEST_F(NodeInterfaceTest, NeutralAnswersWithoutComponents)
{
    ASSERT_FALSE(m_harness.node.mempool);
    EXPECT_EQ(m_node->getMempoolSize(), 0u);
    EXPECT_EQ(m_node->getMempoolDynamicUsage(), 0u);
    EXPECT_EQ(m_node->getMempoolMaxUsage(), 0u);
    EXPECT_EQ(m_node->getDustRelayFee(), CFeeRate(3000, 1000));
    EXPECT_EQ(m_node->getTotalBytesRecv(), 0);
    EXPECT_EQ(m_node->getTotalBytesSent(), 0);
    m_node->setNetworkActive(true);
    EXPECT_FALSE(m_node->getNetworkActive());
    EXPECT_FALSE(m_node->ban(CNetAddr{}, 60));
    EXPECT_FALSE(m_node->unban(CSubNet{}));
    EXPECT_FALSE(m_node->disconnectByAddress(CNetAddr{}));
    EXPECT_FALSE(m_node->disconnectById(1));
    EXPECT_TRUE(m_node->listExternalSigners().empty());
    EXPECT_EQ(m_node->context(), &m_harness.node);
    node::NodeContext other;
    m_node->setContext(&other);
    EXPECT_EQ(m_node->context(), &other);
    m_node->setContext(&m_harness.node);
}

TEST_F(NodeInterfaceTest, WarningsAreJoined)
{
    EXPECT_TRUE(m_node->getWarnings().original.empty());
    EXPECT_TRUE(m_node->getWarnings().translated.empty());
    m_harness.node.warnings->Set(node::NodeWarning::CLOCK_SKEW, bilingual_str{"first", "erste"});
    EXPECT_EQ(m_node->getWarnings().original, "first");
    m_harness.node.warnings->Set(node::NodeWarning::INTERNAL_FAILURE, bilingual_str{"second", "zweite"});
    const bilingual_str joined{m_node->getWarnings()};
    EXPECT_EQ(joined.original, "first<hr />second");
    EXPECT_EQ(joined.translated, "erste<hr />zweite");
}

RPCMethod EchoContextMethod()
{
    return RPCMethod{"nodeecho", "Answers with the URI it was called for.", {}, RPCResult{RPCResult::Type::ANY, "", ""},
                     RPCExamples{""}, [](const RPCMethod&, const JSONRPCRequest& request) {
                         // The context must lead back to the node.
                         (void)EnsureAnyNodeContext(request.context);
                         return UniValue{request.uri};
                     }};
}

TEST_F(NodeInterfaceTest, ExecuteRpcPassesErrorsThroughUnchanged)
{
    UpdateRPCWarmupStatus("Loading block index…");
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { m_node->executeRpc("nodeecho", UniValue{UniValue::VARR}, "/"); },
                                         RPC_IN_WARMUP, "Loading block index…"));
    FinishRPCWarmup();
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { m_node->executeRpc("nosuchcommand", UniValue{UniValue::VARR}, "/"); },
                                         RPC_METHOD_NOT_FOUND, "Method not found"));

    const CRPCCommand command{"test", &EchoContextMethod};
    g_rpc_table.appendCommand(command.name, &command);
    EXPECT_EQ(m_node->executeRpc("nodeecho", UniValue{UniValue::VARR}, "/wallet/w").GetText(), "/wallet/w");
    const std::vector<std::string> names{m_node->listRpcCommands()};
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "nodeecho"), 1);

    // The in-process RPC object answers a single call and a batch as the HTTP endpoint does.
    const auto rpc{interfaces::MakeRpc(m_harness.node)};
    UniValue single{UniValue::VOBJ};
    single.AppendKeyValue("id", UniValue{1});
    single.AppendKeyValue("method", UniValue{"nodeecho"});
    const UniValue reply{rpc->executeRpc(single, "/wallet/x", "user")};
    EXPECT_EQ(reply.MemberAt("result").GetText(), "/wallet/x");
    EXPECT_TRUE(reply.MemberAt("error").IsNull());
    EXPECT_EQ(reply.MemberAt("id").GetInteger<int>(), 1);
    UniValue unknown{single};
    unknown.SetKeyValue("method", UniValue{"nosuchcommand"});
    UniValue batch{UniValue::VARR};
    batch.Append(single);
    batch.Append(unknown);
    const UniValue replies{rpc->executeRpc(batch, "/", "user")};
    ASSERT_EQ(replies.Size(), 2u);
    EXPECT_EQ(replies.ElementAt(0).MemberAt("result").GetText(), "/");
    EXPECT_EQ(replies.ElementAt(1).MemberAt("error").MemberAt("code").GetInteger<int>(), RPC_METHOD_NOT_FOUND);
    g_rpc_table.removeCommand(command.name, &command);
}

TEST_F(NodeInterfaceTest, StartShutdownInterruptsEvenWhenTheRequestFails)
{
    test::LogCapture log;
    m_harness.node.shutdown_request = [] { return false; };
    StartRPC();
    m_node->startShutdown();
    EXPECT_EQ(log.LinesWith("Failed to send shutdown signal").size(), 1u);
    EXPECT_FALSE(IsRPCRunning());
    EXPECT_FALSE(m_node->shutdownRequested());

    m_harness.node.shutdown_request = [this] { return m_harness.chain.interrupt(); };
    m_node->startShutdown();
    EXPECT_TRUE(m_node->shutdownRequested());
}

TEST_F(NodeInterfaceTest, FailedStartSetsTheExitStatus)
{
    SelectChainParams(ChainType::CHAIN_REGTEST);
    m_harness.args.AddArg("-maxuploadtarget=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    m_harness.args.ForceSetOption("-maxuploadtarget", "plenty");
    EXPECT_EQ(m_node->getExitStatus(), 0);
    EXPECT_FALSE(m_node->appInitMain());
    EXPECT_EQ(m_node->getExitStatus(), 1);
}

TEST_F(NodeInterfaceTest, SubscriptionsLastAsLongAsTheirHandlers)
{
    std::vector<std::string> events;
    auto block_tip{m_node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip tip, double) {
        events.push_back("block " + std::to_string(tip.block_height) + " " + tip.block_hash.GetHex());
    })};
    auto header_tip{m_node->handleNotifyHeaderTip([&](SynchronizationState, interfaces::BlockTip tip, bool presync) {
        events.push_back("header " + std::to_string(tip.block_height) + " " + tip.block_hash.GetHex() +
                         (presync ? " presync" : ""));
    })};
    auto init_message{m_node->handleInitMessage([&](const std::string& message) { events.push_back(message); })};
    const auto question{m_node->handleQuestion([](const bilingual_str&, const std::string&, unsigned int) { return true; })};

    const CBlockIndex& tip{m_harness.chain.Tip()};
    g_ui_signals.NotifyBlockTip(SynchronizationState::SYNC_COMPLETE, tip, 0.5);
    g_ui_signals.NotifyHeaderTip(SynchronizationState::SYNC_INITIAL_DOWNLOAD, 7, 1234, true);
    g_ui_signals.InitMessage("hello");
    EXPECT_TRUE(g_ui_signals.ThreadSafeQuestion(bilingual_str{"q", "q"}, "q", 0));
    EXPECT_EQ(events, (std::vector<std::string>{"block 3 " + tip.GetBlockHash().GetHex(),
                                                "header 7 " + uint256{}.GetHex() + " presync", "hello"}));

    block_tip->disconnect();
    header_tip.reset();
    init_message.reset();
    g_ui_signals.NotifyBlockTip(SynchronizationState::SYNC_COMPLETE, tip, 0.5);
    g_ui_signals.NotifyHeaderTip(SynchronizationState::SYNC_INITIAL_DOWNLOAD, 8, 1234, false);
    g_ui_signals.InitMessage("again");
    EXPECT_EQ(events.size(), 3u);
}

/** The settings of a regtest data directory given on a command line. */
class NodeSettingsTest : public NodeInterfaceTest
{
protected:
    NodeSettingsTest() { m_harness.ParseCommandLine(m_datadir, {"-prune=5"}); }

    std::map<std::string, common::SettingValue> OnDisk(const fs::path& file)
    {
        std::map<std::string, common::SettingValue> values;
        std::vector<std::string> errors;
        EXPECT_TRUE(common::ReadSettingsJson(file, values, errors));
        return values;
    }

    test::TempDir m_temp;
    const fs::path m_datadir{m_temp.path() / "data"};
    const fs::path m_file{m_datadir / "regtest" / "settings.json"};
};

TEST_F(NodeSettingsTest, ReadWriteForceAndReset)
{
    EXPECT_TRUE(m_node->isSettingIgnored("prune"));
    EXPECT_FALSE(m_node->isSettingIgnored("dbcache"));

    EXPECT_TRUE(m_node->updateRwSetting("dbcache", UniValue{"300"}));
    EXPECT_EQ(OnDisk(m_file).at("dbcache").GetText(), "300");
    EXPECT_EQ(m_node->getPersistentSetting("dbcache").GetText(), "300");
    // The command line is not persistent.
    EXPECT_TRUE(m_node->getPersistentSetting("prune").IsNull());

    // A forced value wins for this run and is never written.
    m_node->forceSetting("dbcache", UniValue{"500"});
    EXPECT_EQ(m_harness.args.QuerySetting("-dbcache").GetText(), "500");
    EXPECT_EQ(m_node->getPersistentSetting("dbcache").GetText(), "300");
    m_node->forceSetting("dbcache", UniValue{});
    EXPECT_EQ(m_harness.args.QuerySetting("-dbcache").GetText(), "300");
    EXPECT_EQ(OnDisk(m_file).at("dbcache").GetText(), "300");

    // Reset: the backup keeps the old settings, the file is empty.
    m_node->resetSettings();
    EXPECT_EQ(OnDisk(fs::path{m_file} += ".bak").at("dbcache").GetText(), "300");
    EXPECT_TRUE(OnDisk(m_file).empty());
    EXPECT_TRUE(m_node->getPersistentSetting("dbcache").IsNull());

    // Null erases the entry and still writes the file.
    EXPECT_TRUE(m_node->updateRwSetting("dbcache", UniValue{"1"}));
    EXPECT_TRUE(m_node->updateRwSetting("dbcache", UniValue{}));
    EXPECT_TRUE(OnDisk(m_file).empty());
}

} // namespace
