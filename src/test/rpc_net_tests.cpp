// The node-context accessors, the next-block index entry, and the network
// methods through an RPC table over a connection manager that is not
// started (peers on socket pairs) and a scripted peer manager.
#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <net_peer_stats.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <netbase.h>
#include <pow.h>
#include <rpc/net.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <test/util/connman.h>
#include <test/util/net.h>
#include <test/util/peer_manager.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using test::ThrowsJSONRPCError;

constexpr int P2P_DISABLED{-31};
constexpr int INTERNAL{-32603};

TEST(RPCAccessorTest, RequestWithoutNodeContextFailsBeforeAnyMemberIsLooked_at)
{
    const node::NodeContext* const const_pointer{nullptr};
    const std::vector<std::pair<std::string, std::any>> contexts{
        {"empty", std::any{}},
        {"another type", std::any{42}},
        {"null pointer", std::any{static_cast<node::NodeContext*>(nullptr)}},
        {"const pointer", std::any{const_pointer}},
    };
    const std::vector<std::pair<std::string, std::function<void(const std::any&)>>> accessors{
        {"context", [](const std::any& c) { EnsureAnyNodeContext(c); }},
        {"args", [](const std::any& c) { EnsureAnyNodeArgs(c); }},
        {"mempool", [](const std::any& c) { EnsureAnyNodeMempool(c); }},
        {"banman", [](const std::any& c) { EnsureAnyNodeBanman(c); }},
        {"chainman", [](const std::any& c) { EnsureAnyNodeChainman(c); }},
        {"fee estimator", [](const std::any& c) { EnsureAnyNodeFeeEstimator(c); }},
        {"addrman", [](const std::any& c) { EnsureAnyNodeAddrman(c); }},
    };
    for (const auto& context : contexts) {
        for (const auto& accessor : accessors) {
            EXPECT_TRUE(ThrowsJSONRPCError([&] { accessor.second(context.second); }, INTERNAL, "Node context not found"))
                << context.first << " / " << accessor.first;
        }
    }
}

TEST(RPCAccessorTest, EachMissingMemberGivesItsRowsError)
{
    node::NodeContext node;
    const std::any request{&node};
    struct Row {
        std::string name;
        std::function<void()> on_node;
        std::function<void()> on_request; // empty when the component has no request-context accessor
        int code;
        std::string message;
    };
    const std::vector<Row> rows{
        {"args", [&] { EnsureNodeArgs(node); }, [&] { EnsureAnyNodeArgs(request); }, INTERNAL, "Node args not found"},
        {"mempool", [&] { EnsureNodeMempool(node); }, [&] { EnsureAnyNodeMempool(request); }, -33,
         "Mempool disabled or instance not found"},
        {"banman", [&] { EnsureNodeBanman(node); }, [&] { EnsureAnyNodeBanman(request); }, -20, "Error: Ban database not loaded"},
        {"chainman", [&] { EnsureNodeChainman(node); }, [&] { EnsureAnyNodeChainman(request); }, INTERNAL, "Node chainman not found"},
        {"fee estimator", [&] { EnsureNodeFeeEstimator(node); }, [&] { EnsureAnyNodeFeeEstimator(request); }, INTERNAL,
         "Fee estimation disabled"},
        {"connman", [&] { EnsureNodeConnman(node); }, {}, P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled"},
        {"miner", [&] { EnsureNodeMiner(node); }, {}, INTERNAL, "Node miner not found"},
        {"peerman", [&] { EnsureNodePeerman(node); }, {}, P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled"},
        {"addrman", [&] { EnsureNodeAddrman(node); }, [&] { EnsureAnyNodeAddrman(request); }, P2P_DISABLED,
         "Error: Address manager functionality missing or disabled"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(ThrowsJSONRPCError(row.on_node, row.code, row.message)) << row.name;
        if (row.on_request) {
            EXPECT_TRUE(ThrowsJSONRPCError(row.on_request, row.code, row.message)) << row.name;
        }
    }

    // A present member is returned itself.
    ArgsManager args;
    node.args = &args;
    EXPECT_EQ(&EnsureAnyNodeArgs(request), &args);
    EXPECT_EQ(&EnsureAnyNodeContext(request), &node);
}

TEST(PrepareNextBlockIndexTest, BuildsOnTheTipWithTheClockNeverBeforeTheMinimum)
{
    SelectChainParams(ChainType::CHAIN_REGTEST);
    const Consensus::Params& params{CurrentChainParams().GetConsensus()};
    const uint256 tip_hash{*uint256::FromHexPadded("01")};
    CBlockIndex tip;
    tip.phashBlock = &tip_hash;
    tip.nHeight = 41;
    tip.nTime = 1'700'000'000;
    tip.nBits = 0x207fffff;

    struct Case {
        std::string name;
        int64_t mock_time;
        uint32_t expected_time;
    };
    const int64_t minimum{node::GetMinimumTime(&tip, params.nTargetTimespan / params.nTargetSpacing)};
    const std::vector<Case> cases{
        {"clock ahead", 1'700'000'500, 1'700'000'500},
        {"clock behind the minimum", 1'600'000'000, static_cast<uint32_t>(minimum)},
    };
    for (const Case& c : cases) {
        SetMockTime(c.mock_time);
        CBlockIndex next;
        next.nNonce = 7;
        PrepareNextBlockIndex(tip, params, next);
        EXPECT_EQ(next.nHeight, 42) << c.name;
        EXPECT_EQ(next.pprev, &tip) << c.name;
        EXPECT_EQ(next.nTime, c.expected_time) << c.name;
        EXPECT_EQ(next.nNonce, 0u) << c.name;
        CBlockHeader header;
        header.nTime = next.nTime;
        EXPECT_EQ(next.nBits, GetNextWorkRequired(&tip, header, params)) << c.name;
        EXPECT_EQ(next.phashBlock, nullptr) << c.name;
    }
    SetMockTime(0);
}

/** A peer manager whose per-peer records the test sets. */
class ScriptedPeerManager final : public test::RecordingPeerManager
{
public:
    bool GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const override
    {
        const auto found{records.find(id)};
        if (found == records.end()) return false;
        stats = found->second;
        return true;
    }
    void RequestPingAll() override { ++ping_requests; }

    std::map<NodeId, PeerSyncStats> records;
    int ping_requests{0};
};

/** A node context with a connection manager that is not started and the scripted peer manager. */
class NetRPCTest : public testing::Test
{
protected:
    NetRPCTest()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        RegisterNetworkRpcMethods(m_rpc.table);
        m_node.netgroupman = std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        m_node.addrman = std::make_unique<AddrMan>(*m_node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        m_node.connman = std::make_unique<CConnman>(1, 2, *m_node.addrman, *m_node.netgroupman, CurrentChainParams());
        auto peerman{std::make_unique<ScriptedPeerManager>()};
        m_peerman = peerman.get();
        m_node.peerman = std::move(peerman);
        ConnmanTestAccess::ApplyOptions(*m_node.connman, CConnman::Options{.msgproc = m_peerman});
    }
    ~NetRPCTest() override
    {
        if (m_node.connman) m_node.connman->StopNodes();
    }

    UniValue Call(const std::string& method, const std::string& params) { return m_rpc.Call(method, params, std::any{&m_node}); }
    testing::AssertionResult Fails(const std::string& method, const std::string& params, int code, std::string_view message)
    {
        return ThrowsJSONRPCError([&] { Call(method, params); }, code, message);
    }
    CNode* AddPeer(ConnectionType type, const std::string& address, uint16_t port, const std::string& name = "")
    {
        auto [ours, theirs]{SockPair()};
        m_far_ends.push_back(theirs);
        return ConnmanTestAccess::AddPeer(connman(), ours, type, CAddress{CService{test::NumericAddr(address), port}, NODE_NONE},
                                          NetPermissionFlags::None, name);
    }
    CConnman& connman() { return *m_node.connman; }

    test::RPCTestTable m_rpc;
    node::NodeContext m_node;
    ScriptedPeerManager* m_peerman{nullptr};
    std::vector<std::shared_ptr<Sock>> m_far_ends;
};

TEST_F(NetRPCTest, MethodsNeedTheirComponentsInOrder)
{
    struct Row {
        std::string method;
        std::string params;
        bool without_peerman_fails;
    };
    const std::vector<Row> rows{
        {"getconnectioncount", "[]", false}, {"getpeerinfo", "[]", true},
        {"addnode", R"(["1.2.3.4", "add"])", false}, {"getaddednodeinfo", "[]", false},
        {"disconnectnode", R"(["1.2.3.4"])", false}, {"getnettotals", "[]", false},
        {"setnetworkactive", "[true]", false}, {"addconnection", R"(["1.2.3.4:1", "feeler", false])", false},
        {"sendmsgtopeer", R"([0, "ping", ""])", false}, {"getnetworkinfo", "[]", true},
    };
    // Without any context every method fails on the context.
    for (const Row& row : rows) {
        EXPECT_TRUE(ThrowsJSONRPCError([&] { m_rpc.Call(row.method, row.params, std::any{}); }, INTERNAL, "Node context not found"))
            << row.method;
    }
    auto peerman{std::move(m_node.peerman)};
    for (const Row& row : rows) {
        if (row.without_peerman_fails) {
            EXPECT_TRUE(Fails(row.method, row.params, P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled"))
                << row.method;
        }
    }
    EXPECT_TRUE(Fails("ping", "[]", P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled"));
    m_node.peerman = std::move(peerman);
    connman().StopNodes();
    m_node.connman.reset();
    for (const Row& row : rows) {
        EXPECT_TRUE(Fails(row.method, row.params, P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled"))
            << row.method;
    }
    // ping asks only the peer manager.
    EXPECT_TRUE(Call("ping", "[]").IsNull());
    EXPECT_EQ(m_peerman->ping_requests, 1);
}

TEST_F(NetRPCTest, GetPeerInfoJoinsBothHalvesAndSkipsPeersWithoutState)
{
    CNode* known{AddPeer(ConnectionType::MANUAL, "10.0.0.1", 8333, "10.0.0.1:8333")};
    AddPeer(ConnectionType::INBOUND, "10.0.0.2", 50000);
    PeerSyncStats sync;
    sync.their_services = NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | (uint64_t{1} << 5));
    sync.heights_in_flight = {7, 5};
    sync.ping_wait = std::chrono::microseconds{1'500'000};
    m_peerman->records[known->GetId()] = sync;

    EXPECT_EQ(Call("getconnectioncount", "[]").GetInteger<int>(), 2);
    const UniValue peers{Call("getpeerinfo", "[]")};
    ASSERT_EQ(peers.Size(), 1u);
    const UniValue& entry{peers.ElementAt(0)};
    const std::vector<std::string> keys{
        "id", "addr", "network", "services", "servicesnames", "relaytxes", "last_inv_sequence", "inv_to_send", "lastsend",
        "lastrecv", "last_transaction", "last_block", "bytessent", "bytesrecv", "conntime", "timeoffset", "pingwait", "version",
        "subver", "inbound", "bip152_hb_to", "bip152_hb_from", "presynced_headers", "synced_headers", "synced_blocks",
        "inflight", "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions", "minfeefilter",
        "bytessent_per_msg", "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id"};
    EXPECT_EQ(entry.Keys(), keys);
    EXPECT_EQ(entry.LookupKey("addr").GetText(), "10.0.0.1:8333");
    EXPECT_EQ(entry.LookupKey("services").GetText(), "0000000000000029");
    EXPECT_EQ(entry.LookupKey("servicesnames").WriteText(), R"(["NETWORK","WITNESS","UNKNOWN[2^5]"])");
    EXPECT_EQ(entry.LookupKey("pingwait").WriteText(), "1.5");
    EXPECT_EQ(entry.LookupKey("inflight").WriteText(), "[7,5]");
    EXPECT_EQ(entry.LookupKey("minfeefilter").WriteText(), "0.00000000");
    EXPECT_EQ(entry.LookupKey("connection_type").GetText(), "manual");
    EXPECT_EQ(entry.LookupKey("session_id").GetText(), "");
}

TEST_F(NetRPCTest, PeerEntryConvertsTimesAndPingsAndListsOnlyNonZeroMessageCounts)
{
    PeerConnectionStats stats;
    stats.m_last_send = NodeClock::time_point{std::chrono::nanoseconds{1'700'000'000'999'999'999}};
    stats.m_last_ping = std::chrono::milliseconds{250};
    stats.m_min_ping = std::chrono::milliseconds{125};
    stats.m_mapped_as = 64512;
    stats.m_addr_bind = CService{test::NumericAddr("::1"), 8333};
    stats.m_addr_local = "127.0.0.1:18444";
    stats.m_permissions = NetPermissionFlags::NoBan;
    stats.m_bytes_sent_per_type = {{"version", 120}, {"addr", 0}, {"verack", 24}};
    stats.m_bytes_recv_per_type = {{"*other*", 30}, {"ping", 0}};
    const UniValue entry{PeerInfoEntry(stats, PeerSyncStats{})};
    EXPECT_EQ(entry.LookupKey("lastsend").GetInteger<int64_t>(), 1'700'000'000);
    EXPECT_EQ(entry.LookupKey("pingtime").WriteText(), "0.25");
    EXPECT_EQ(entry.LookupKey("minping").WriteText(), "0.125");
    EXPECT_FALSE(entry.FindKey("pingwait"));
    EXPECT_EQ(entry.LookupKey("mapped_as").GetInteger<int64_t>(), 64512);
    EXPECT_EQ(entry.LookupKey("addrbind").GetText(), "[::1]:8333");
    EXPECT_EQ(entry.LookupKey("addrlocal").GetText(), "127.0.0.1:18444");
    EXPECT_EQ(entry.LookupKey("permissions").WriteText(), R"(["noban","download"])");
    EXPECT_EQ(entry.LookupKey("bytessent_per_msg").WriteText(), R"({"verack":24,"version":120})");
    EXPECT_EQ(entry.LookupKey("bytesrecv_per_msg").WriteText(), R"({"*other*":30})");
    EXPECT_EQ(entry.LookupKey("synced_headers").GetInteger<int>(), -1);
    EXPECT_EQ(entry.LookupKey("presynced_headers").GetInteger<int>(), -1);
    // Every key but the absent ping wait.
    EXPECT_EQ(entry.Keys().size(), 40u);
}

TEST_F(NetRPCTest, ManualConnectionErrors)
{
    const std::string port{std::to_string(CurrentChainParams().GetDefaultPort())};
    const std::string addnode_help_prefix{"addnode \"node\" \"command\""};
    struct Row {
        std::string method;
        std::string params;
        int code; // 0: succeeds
        std::string message; // for code -1 and -8 with help: the help's first line
    };
    const std::vector<Row> rows{
        {"addnode", R"(["1.2.3.4", "Add"])", -1, addnode_help_prefix},
        {"addnode", R"(["1.2.3.4", ""])", -1, addnode_help_prefix},
        {"addnode", R"(["   ", "add"])", -8, "Error: Node address cannot be empty"},
        {"addnode", R"(["", "onetry"])", -8, "Error: Node address cannot be empty"},
        {"addnode", R"(["1.2.3.4", "remove", true])", -8, "Error: v2transport requested but not enabled (see -v2transport)"},
        {"addnode", R"(["1.2.3.4", "remove"])", -24, "Error: Node could not be removed. It has not been added previously."},
        {"getaddednodeinfo", R"(["1.2.3.4"])", -24, "Error: Node has not been added."},
        {"addnode", R"(["1.2.3.4:)" + port + R"(", "add"])", 0, ""},
        {"addnode", R"(["1.2.3.4", "add"])", -23, "Error: Node already added"},
        {"addnode", R"(["1.2.3.4:)" + port + R"(", "add"])", -23, "Error: Node already added"},
        {"addnode", R"([" 5.6.7.8 ", "add", null])", 0, ""},
        {"disconnectnode", "[]", -32602, "Only one of address and nodeid should be provided."},
        {"disconnectnode", R"(["1.2.3.4:1", 3])", -32602, "Only one of address and nodeid should be provided."},
        {"disconnectnode", R"(["9.9.9.9:1"])", -29, "Node not found in connected nodes"},
        {"disconnectnode", R"(["", 99])", -29, "Node not found in connected nodes"},
        {"addconnection", R"(["1.2.3.4:1", "manual", false])", -8, "addconnection \"address\""},
        {"addconnection", R"(["1.2.3.4:1", "inbound", false])", -8, "addconnection \"address\""},
        {"addconnection", R"(["1.2.3.4:1", "feeler", true])", -8,
         "Error: Adding v2transport connections requires -v2transport init flag to be set."},
        {"sendmsgtopeer", R"([0, "thirteenchars", ""])", -8, "Error: msg_type too long, max length is 12"},
        {"sendmsgtopeer", R"([0, "ping", "fff"])", -8, "Error parsing input for msg"},
        {"sendmsgtopeer", R"([0, "ping", "f f"])", -8, "Error parsing input for msg"},
        {"sendmsgtopeer", R"([99, "ping", ""])", -1, "Error: Could not send message to peer"},
    };
    for (const Row& row : rows) {
        const std::string where{row.method + " " + row.params};
        try {
            Call(row.method, row.params);
            EXPECT_EQ(row.code, 0) << where;
        } catch (const UniValue& error) {
            EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), row.code) << where;
            const std::string& message{error.LookupKey("message").GetText()};
            if (row.message.starts_with("addnode \"") || row.message.starts_with("addconnection \"")) {
                EXPECT_TRUE(message.starts_with(row.message)) << where << ": " << message;
            } else {
                EXPECT_EQ(message, row.message) << where;
            }
        }
    }
    // The list keeps the text as given, spaces included, in order.
    const UniValue added{Call("getaddednodeinfo", "[]")};
    ASSERT_EQ(added.Size(), 2u);
    EXPECT_EQ(added.ElementAt(1).LookupKey("addednode").GetText(), " 5.6.7.8 ");
    EXPECT_EQ(Call("getaddednodeinfo", R"([" 5.6.7.8 "])").WriteText(), R"([{"addednode":" 5.6.7.8 ","connected":false,"addresses":[]}])");
}

TEST_F(NetRPCTest, AddedNodeConnectedAndDisconnectionByNameOrId)
{
    const std::string port{std::to_string(CurrentChainParams().GetDefaultPort())};
    Call("addnode", R"(["10.0.0.1:)" + port + R"(", "add"])");
    CNode* manual{AddPeer(ConnectionType::MANUAL, "10.0.0.1", CurrentChainParams().GetDefaultPort(), "10.0.0.1:" + port)};
    CNode* inbound{AddPeer(ConnectionType::INBOUND, "10.0.0.2", 50000)};
    EXPECT_EQ(Call("getaddednodeinfo", "[]").WriteText(),
              R"([{"addednode":"10.0.0.1:)" + port + R"(","connected":true,"addresses":[{"address":"10.0.0.1:)" + port +
                  R"(","connected":"outbound"}]}])");

    // The name is compared as text: the address without its port names no peer.
    EXPECT_TRUE(Fails("disconnectnode", R"(["10.0.0.1"])", -29, "Node not found in connected nodes"));
    EXPECT_TRUE(Call("disconnectnode", R"(["10.0.0.1:)" + port + R"("])").IsNull());
    EXPECT_TRUE(manual->m_marked_for_disconnect);
    EXPECT_TRUE(Call("disconnectnode", R"(["", )" + std::to_string(inbound->GetId()) + "]").IsNull());
    EXPECT_TRUE(inbound->m_marked_for_disconnect);
}

TEST_F(NetRPCTest, SendMsgToPeerNeedsACompletedHandshake)
{
    CNode* peer{AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "10.0.0.3", 8333)};
    const std::string id{std::to_string(peer->GetId())};
    EXPECT_TRUE(Fails("sendmsgtopeer", "[" + id + R"(, "ping", "00"])", -1, "Error: Could not send message to peer"));
    peer->m_handshake_complete = true;
    const uint64_t before{connman().GetTotalBytesSent()};
    EXPECT_EQ(Call("sendmsgtopeer", "[" + id + R"(, "twelve_chars", "ff ff"])").WriteText(), "{}");
    // Sent at once on the idle socket: the 24-byte header and the two body bytes.
    EXPECT_EQ(connman().GetTotalBytesSent(), before + 24 + 2);
    peer->m_marked_for_disconnect = true;
    EXPECT_TRUE(Fails("sendmsgtopeer", "[" + id + R"(, "ping", ""])", -1, "Error: Could not send message to peer"));
}

TEST_F(NetRPCTest, AddConnectionIsForRegtestOnly)
{
    SelectChainParams(ChainType::CHAIN_MAIN);
    EXPECT_TRUE(Fails("addconnection", R"(["1.2.3.4:1", "nonsense", true])", -1,
                      "addconnection is for regression testing (-regtest mode) only."));
    SelectChainParams(ChainType::CHAIN_REGTEST);
}

TEST_F(NetRPCTest, NetTotalsWithoutTargetAndNetworkSwitch)
{
    const UniValue totals{Call("getnettotals", "[]")};
    EXPECT_EQ(totals.Keys(), (std::vector<std::string>{"totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"}));
    EXPECT_EQ(totals.LookupKey("uploadtarget").WriteText(),
              R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,"bytes_left_in_cycle":0,"time_left_in_cycle":0})");
    // The wall clock, whatever the mock time.
    SetMockTime(1'000'000);
    const int64_t millis{Call("getnettotals", "[]").LookupKey("timemillis").GetInteger<int64_t>()};
    SetMockTime(0);
    EXPECT_GT(millis, int64_t{1'600'000'000'000});

    AddPeer(ConnectionType::INBOUND, "10.0.0.2", 50000);
    EXPECT_FALSE(Call("setnetworkactive", "[false]").AsBool());
    EXPECT_FALSE(connman().IsNetworkActive());
    try {
        Call("setnetworkactive", R"(["true"])");
        ADD_FAILURE() << "a string was taken for the state";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), -3);
    }
    EXPECT_TRUE(Call("setnetworkactive", "[true]").AsBool());
}

TEST_F(NetRPCTest, NetworkInfoKeysProxiesAndFees)
{
    // Without a mempool the fee rates cannot be read.
    EXPECT_TRUE(Fails("getnetworkinfo", "[]", -33, "Mempool disabled or instance not found"));
    bilingual_str error;
    m_node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    m_node.warnings = std::make_unique<node::Warnings>();
    ASSERT_TRUE(SetNetworkProxy(NET_IPV6, Proxy{CService{test::NumericAddr("::1"), 9050}, /*randomize_credentials=*/true}));

    const UniValue info{Call("getnetworkinfo", "[]")};
    EXPECT_EQ(info.Keys(), (std::vector<std::string>{"version", "subversion", "protocolversion", "localservices",
                                                      "localservicesnames", "localrelay", "timeoffset", "tx_send_rate",
                                                      "inv_buckets", "networkactive", "connections", "connections_in",
                                                      "connections_out", "networks", "relayfee", "incrementalfee",
                                                      "localaddresses", "warnings"}));
    EXPECT_EQ(info.LookupKey("localservices").GetText(), "0000000000000000");
    EXPECT_EQ(info.LookupKey("localservicesnames").WriteText(), "[]");
    const UniValue& networks{info.LookupKey("networks")};
    ASSERT_EQ(networks.Size(), 5u);
    EXPECT_EQ(networks.ElementAt(0).WriteText(),
              R"({"name":"ipv4","limited":false,"reachable":true,"proxy":"","proxy_randomize_credentials":false})");
    EXPECT_EQ(networks.ElementAt(1).LookupKey("proxy").GetText(), "[::1]:9050");
    EXPECT_TRUE(networks.ElementAt(1).LookupKey("proxy_randomize_credentials").IsTrue());
    EXPECT_EQ(info.LookupKey("relayfee").WriteText().size(), std::string{"0.00000000"}.size());
    EXPECT_EQ(info.LookupKey("warnings").WriteText(), "[]");

    // Without the network-group manager an internal check fails (code -1), before the mempool is asked for.
    const NetGroupManager* const netgroupman{m_node.netgroupman.release()};
    m_node.mempool.reset();
    try {
        Call("getnetworkinfo", "[]");
        ADD_FAILURE() << "no internal check failed";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), -1);
        EXPECT_NE(error.LookupKey("message").GetText().find("node.netgroupman"), std::string::npos);
    }
    m_node.netgroupman.reset(netgroupman);
}

} // namespace
