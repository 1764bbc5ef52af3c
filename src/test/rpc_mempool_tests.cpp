// The mempool command table on a regtest chain with a pool its chainstate
// keeps: submission, acceptance tests, the entry object, the listings and the
// pool information, with results held against their descriptions.
#include <rpc/mempool.h>

#include <common/args.h>
#include <core_io.h>
#include <netbase.h>
#include <node/context.h>
#include <policy/policy.h>
#include <rpc/mempool_methods.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <streams.h>
#include <test/util/mempool_accept_fixture.h>
#include <test/util/peer_manager.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <memory>
#include <string>
#include <vector>

namespace {

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.Parse(text)) << text;
    return value;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ToHex(const CTransaction& tx)
{
    DataStream stream;
    stream << TX_WITH_WITNESS(tx);
    return HexStr(stream);
}

std::vector<std::string> Keys(const UniValue& object) { return object.Keys(); }

/** The RPC table over the acceptance fixture's chain and pool, with a recording peer manager. */
class MempoolRPCTest : public ::testing::Test
{
protected:
    MempoolRPCTest()
    {
        RegisterMempoolRPCCommands(m_rpc.table);
        // The context borrows the fixture's manager and pool; the destructor hands them back.
        m_node.chainman.reset(m_fixture.harness.chainman.get());
        m_node.mempool.reset(m_fixture.pool.get());
        auto peerman{std::make_unique<test::RecordingPeerManager>()};
        m_peers = peerman.get();
        m_node.peerman = std::move(peerman);
    }
    ~MempoolRPCTest() override
    {
        (void)m_node.chainman.release();
        (void)m_node.mempool.release();
        for (const Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) {
            g_reachable_networks.Add(net);
        }
    }

    UniValue CallWith(const std::any& context, const std::string& method, const std::string& params)
    {
        return m_rpc.Call(method, params, context);
    }
    UniValue Call(const std::string& method, const std::string& params) { return CallWith(&m_node, method, params); }
    std::string Help(const std::string& method) { return m_rpc.table.helpText(method, JSONRPCRequest{}); }

    /** A spend of a fresh mature coinbase paying `fee`, as hex. */
    CTransactionRef NewTx(CAmount fee = 1000, size_t outputs = 1) { return m_fixture.SpendRef({m_fixture.Coin()}, fee, outputs); }

    std::vector<std::string> PoolTxids() { return Keys(Call("getrawmempool", "[true]")); }

    test::AcceptFixture m_fixture;
    node::NodeContext m_node;
    test::RecordingPeerManager* m_peers{nullptr};
    test::RPCTestTable m_rpc;
};

TEST_F(MempoolRPCTest, TableHoldsTheMethodsInOrderWithTheirCategories)
{
    JSONRPCRequest request;
    const std::string listing{m_rpc.table.helpText("", request)};
    EXPECT_NE(listing.find("== Blockchain ==\ngetmempoolancestors \"txid\" ( verbose )\n"
                           "getmempooldescendants \"txid\" ( verbose )\ngetmempoolentry \"txid\"\ngetmempoolinfo\n"
                           "getrawmempool ( verbose mempool_sequence )\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("== Rawtransactions ==\nsendrawtransaction \"hexstring\" ( maxfeerate maxburnamount )\n"
                           "testmempoolaccept [\"rawtx\",...] ( maxfeerate )"),
              std::string::npos)
        << listing;

    // The help defaults are the amount texts, shown as JSON strings.
    const std::string send_help{Help("sendrawtransaction")};
    EXPECT_NE(send_help.find("2. maxfeerate       (numeric or string, optional, default=\"0.10\") Reject transactions whose "
                             "fee rate is higher than the specified value, expressed in QTA/kvB.\n"),
              std::string::npos)
        << send_help;
    EXPECT_NE(send_help.find("3. maxburnamount    (numeric or string, optional, default=\"0.00\") Reject transactions with "
                             "provably unspendable outputs"),
              std::string::npos)
        << send_help;
    EXPECT_TRUE(send_help.starts_with("sendrawtransaction \"hexstring\" ( maxfeerate maxburnamount )\n\n"
                                      "Submit a raw transaction (serialized, hex-encoded) to the network.\n"));
    EXPECT_NE(send_help.find("\nRelated RPCs: createrawtransaction, signrawtransactionwithkey\n"), std::string::npos);
    EXPECT_EQ(sendrawtransaction().m_description.size(), 1321u);
    const std::string test_help{Help("testmempoolaccept")};
    EXPECT_NE(test_help.find("The maximum number of transactions allowed is 25.\n"), std::string::npos) << test_help;
    EXPECT_NE(test_help.find("2. maxfeerate      (numeric or string, optional, default=\"0.10\")"), std::string::npos) << test_help;

    // Once the server runs nothing more is registered.
    CRPCTable late;
    StartRPC();
    const std::vector<std::string> names_before{late.commandNames()};
    try {
        RegisterMempoolRPCCommands(late);
        ADD_FAILURE() << "registered while running";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("!IsRPCRunning()"), std::string::npos) << e.what();
    }
    EXPECT_EQ(late.commandNames(), names_before);
}

TEST_F(MempoolRPCTest, MissingComponentsAnswerWithErrors)
{
    const std::string hex{Quoted(ToHex(*NewTx()))};
    struct Case {
        std::string method;
        std::string params;
        void (*strip)(node::NodeContext&);
        int code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"sendrawtransaction", "[" + hex + "]", [](node::NodeContext& n) { (void)n.chainman.release(); }, -32603,
         "Node chainman not found"},
        {"sendrawtransaction", "[" + hex + "]", [](node::NodeContext& n) { (void)n.mempool.release(); }, -33,
         "Mempool disabled or instance not found"},
        {"sendrawtransaction", "[" + hex + "]", [](node::NodeContext& n) { n.peerman.reset(); }, -31,
         "Error: Peer-to-peer functionality missing or disabled"},
        {"testmempoolaccept", "[[" + hex + "]]", [](node::NodeContext& n) { (void)n.mempool.release(); }, -33,
         "Mempool disabled or instance not found"},
        {"testmempoolaccept", "[[" + hex + "]]", [](node::NodeContext& n) { (void)n.chainman.release(); }, -32603,
         "Node chainman not found"},
        {"getrawmempool", "[]", [](node::NodeContext& n) { (void)n.mempool.release(); }, -33,
         "Mempool disabled or instance not found"},
        {"getmempoolinfo", "[]", [](node::NodeContext& n) { (void)n.mempool.release(); }, -33,
         "Mempool disabled or instance not found"},
    };
    for (const Case& c : cases) {
        node::NodeContext partial;
        partial.chainman.reset(m_fixture.harness.chainman.get());
        partial.mempool.reset(m_fixture.pool.get());
        partial.peerman = std::make_unique<test::RecordingPeerManager>();
        c.strip(partial);
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { CallWith(&partial, c.method, c.params); }, c.code, c.message)) << c.method;
        (void)partial.chainman.release();
        (void)partial.mempool.release();
    }
    for (const char* method : {"getrawmempool", "getmempoolinfo"}) {
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { CallWith(std::any{}, method, "[]"); }, -32603, "Node context not found"));
    }
    EXPECT_EQ(m_fixture.pool->size(), 0u);
}

TEST_F(MempoolRPCTest, BurnTestByScriptKind)
{
    const auto filled{[](size_t size) {
        const std::vector<uint8_t> ops(size, OP_TRUE);
        return CScript(ops.begin(), ops.end());
    }};
    const std::vector<uint8_t> cut_short{OP_TRUE, 0x05, 0x01};
    CScript over_push;
    over_push << OP_0 << std::vector<uint8_t>(521, 0x01);
    struct Case {
        const char* name;
        CScript script;
        bool burn;
    };
    const std::vector<Case> cases{
        {"empty", CScript{}, false},
        {"P2WSH", test::OpTrueOutputScript(), false},
        {"OP_RETURN", CScript{} << OP_RETURN << std::vector<uint8_t>{0xab}, true},
        {"bare OP_RETURN", CScript{} << OP_RETURN, true},
        {"opcode above OP_NOP10", CScript{} << OP_TRUE << static_cast<opcodetype>(0xba), true},
        {"push above 520 bytes", over_push, true},
        {"push cut short", CScript{cut_short.begin(), cut_short.end()}, true},
        {"longer than 10,000 bytes", filled(10'001), true},
        {"10,000 bytes", filled(10'000), false},
    };
    for (const Case& c : cases) {
        const CTxOut out{1, c.script};
        EXPECT_EQ(IsBurnOutput(out), c.burn) << c.name;
        CMutableTransaction tx;
        tx.vout = {CTxOut{0, test::OpTrueOutputScript()}, out};
        // The ceiling is inclusive; only a burn above it fails.
        CheckBurnCeiling(tx, 1);
        if (c.burn) {
            EXPECT_TRUE(test::ThrowsJSONRPCError([&] { CheckBurnCeiling(tx, 0); }, -25,
                                                 "Unspendable output exceeds maximum configured by user (maxburnamount)"))
                << c.name;
        } else {
            CheckBurnCeiling(tx, 0);
        }
    }
    EXPECT_EQ(ParseBurnCeiling(UniValue{}), 0);
    EXPECT_EQ(ParseBurnCeiling(Json("\"0.00000001\"")), 1);
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { ParseBurnCeiling(Json("-1")); }, -3, "Amount out of range"));
}

TEST_F(MempoolRPCTest, SendRawTransaction)
{
    const CTransactionRef tx{NewTx()};
    const std::string hex{ToHex(*tx)};
    EXPECT_EQ(Call("sendrawtransaction", "[" + Quoted(hex) + "]").GetText(), tx->GetHash().GetHex());
    EXPECT_EQ(PoolTxids(), std::vector<std::string>{tx->GetHash().GetHex()});
    EXPECT_EQ(m_peers->announced, std::vector<Wtxid>{tx->GetWitnessHash()});
    EXPECT_TRUE(Call("getmempoolentry", "[" + Quoted(tx->GetHash().GetHex()) + "]").LookupKey("unbroadcast").IsTrue());
    EXPECT_EQ(Call("getmempoolinfo", "[]").LookupKey("unbroadcastcount").GetInteger<int>(), 1);
    // Resending answers the same txid and announces again, whatever the ceiling.
    EXPECT_EQ(Call("sendrawtransaction", "[" + Quoted(hex) + ", 0.00000001]").GetText(), tx->GetHash().GetHex());
    EXPECT_EQ(m_peers->announced.size(), 2u);

    const std::string other{ToHex(*NewTx())};
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    const std::string decode_failed{"TX decode failed. Make sure the tx has at least one input."};
    const std::vector<Case> errors{
        {"[" + Quoted(other + "00") + "]", -22, decode_failed},
        {"[\"\"]", -22, decode_failed},
        {"[" + Quoted(other.substr(1)) + "]", -22, decode_failed},
        {"[" + Quoted("zz" + other) + "]", -22, decode_failed},
        {"[" + Quoted(other) + ", 1]", -8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"},
        {"[" + Quoted(other) + ", \"1\"]", -8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"},
        {"[" + Quoted(other) + ", -0.1]", -3, "Amount out of range"},
        {"[" + Quoted(other) + ", \"abc\"]", -3, "Invalid amount"},
        {"[" + Quoted(other) + ", null, true]", -3, "Amount is not a number or string"},
        // The burn ceiling is read before anything is decoded.
        {"[\"\", null, \"x\"]", -3, "Invalid amount"},
        {"[" + Quoted(ToHex(*m_fixture.blocks.back().vtx[0])) + "]", -27, "Transaction outputs already in utxo set"},
        {"[" + Quoted(other) + ", 0.00000001]", -25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
    };
    for (const Case& c : errors) {
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("sendrawtransaction", c.params); }, c.code, c.message)) << c.params;
    }
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("sendrawtransaction", "[1]"); }, -3,
                                         "Wrong type passed:\n{\n    \"Position 1 (hexstring)\": \"JSON value of type number is not of expected type string\"\n}"));

    // Missing inputs carry the validation state's text.
    CMutableTransaction orphan{*NewTx()};
    orphan.vin[0].prevout.n = 7;
    try {
        Call("sendrawtransaction", "[" + Quoted(ToHex(CTransaction{orphan})) + "]");
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), -25);
        EXPECT_TRUE(error.LookupKey("message").GetText().starts_with("bad-txns-inputs-missingorspent")) << error.WriteText();
    }
    EXPECT_EQ(PoolTxids(), std::vector<std::string>{tx->GetHash().GetHex()});
    EXPECT_EQ(m_peers->announced.size(), 2u);
}

TEST_F(MempoolRPCTest, BurnCeilingOfSubmissions)
{
    const test::SpendableOutput coin{m_fixture.Coin()};
    const CTransactionRef burn{MakeTransactionRef(test::SpendOpTrue(
        {coin}, {CTxOut{coin.out.nValue - 10'000, test::OpTrueOutputScript()}, CTxOut{1, CScript{} << OP_RETURN}}))};
    const std::string hex{Quoted(ToHex(*burn))};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("sendrawtransaction", "[" + hex + "]"); }, -25,
                                         "Unspendable output exceeds maximum configured by user (maxburnamount)"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("sendrawtransaction", "[" + hex + ", null, 0]"); }, -25,
                                         "Unspendable output exceeds maximum configured by user (maxburnamount)"));
    EXPECT_EQ(m_fixture.pool->size(), 0u);
    EXPECT_EQ(Call("sendrawtransaction", "[" + hex + ", null, 0.00000001]").GetText(), burn->GetHash().GetHex());

    // A zero-value data output is no burn above the default ceiling.
    const test::SpendableOutput coin2{m_fixture.Coin()};
    const CTransactionRef data{MakeTransactionRef(test::SpendOpTrue(
        {coin2}, {CTxOut{coin2.out.nValue - 10'000, test::OpTrueOutputScript()}, CTxOut{0, CScript{} << OP_RETURN << 7}}))};
    EXPECT_EQ(Call("sendrawtransaction", "[" + Quoted(ToHex(*data)) + "]").GetText(), data->GetHash().GetHex());
}

TEST_F(MempoolRPCTest, FeeCeilingOnTheBIP141Size)
{
    const CTransactionRef tx{NewTx()};
    const int64_t vsize{TransactionVirtualSize(*tx, 0, 0)};
    EXPECT_EQ(FeeCeilingForBIP141Size(DEFAULT_MAX_RAW_TX_FEE_RATE, *tx), vsize * 10'000);
    EXPECT_EQ(FeeCeilingForBIP141Size(CFeeRate{3}, *tx), (vsize * 3 + 999) / 1000);
    EXPECT_EQ(FeeCeilingForBIP141Size(CFeeRate{0}, *tx), 0);
    // The ceiling is inclusive: a rate equal to the fee over that size passes.
    const std::string exact{AmountToUniv((1000 * 1000 + vsize - 1) / vsize).GetText()};
    EXPECT_EQ(Call("sendrawtransaction", "[" + Quoted(ToHex(*tx)) + ", " + exact + "]").GetText(), tx->GetHash().GetHex());
}

TEST_F(MempoolRPCTest, PrivateBroadcastNeedsTorOrI2P)
{
    g_option_registry.ForceSetOption("-privatebroadcast", "1");
    struct Case {
        const char* name;
        std::vector<Network> reachable;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"Tor only", {NET_ONION}, true},
        {"I2P only", {NET_I2P}, true},
        {"both", {NET_ONION, NET_I2P}, true},
        {"IPv4 only", {NET_IPV4}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        g_reachable_networks.RemoveAll();
        for (const Network net : c.reachable) g_reachable_networks.Add(net);
        const CTransactionRef tx{NewTx()};
        const std::string params{"[" + Quoted(ToHex(*tx)) + "]"};
        if (c.allowed) {
            EXPECT_EQ(Call("sendrawtransaction", params).GetText(), tx->GetHash().GetHex()) << c.name;
            EXPECT_EQ(m_peers->privately.back(), tx->GetWitnessHash()) << c.name;
        } else {
            EXPECT_TRUE(test::ThrowsJSONRPCError(
                [&] { Call("sendrawtransaction", params); }, -1,
                "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location of the Tor "
                "proxy couldn't be retrieved from the Tor daemon at startup. Check whether the Tor daemon is running and that "
                "-torcontrol, -torpassword and -i2psam are configured properly."))
                << c.name;
        }
    }
    // Private broadcast never enters the local pool, and a refusal reaches nobody.
    EXPECT_EQ(m_fixture.pool->size(), 0u);
    EXPECT_EQ(m_peers->privately.size(), 3u);
    EXPECT_TRUE(m_peers->announced.empty());

    m_peers->private_result = node::TransactionError::PRIVATE_QUEUE_FULL;
    g_reachable_networks.Add(NET_ONION);
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("sendrawtransaction", "[" + Quoted(ToHex(*NewTx())) + "]"); }, -37,
                                         "Private broadcast queue is full"));
}

TEST_F(MempoolRPCTest, TestMempoolAccept)
{
    const CTransactionRef tx{NewTx(2000)};
    const std::string hex{Quoted(ToHex(*tx))};
    const UniValue allowed{Call("testmempoolaccept", "[[" + hex + "]]")};
    ASSERT_EQ(allowed.Size(), 1u);
    const UniValue& result{allowed.ElementAt(0)};
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"txid", "wtxid", "allowed", "vsize_adjusted", "vsize", "vsize_bip141", "fees"}));
    EXPECT_EQ(result.LookupKey("txid").GetText(), tx->GetHash().GetHex());
    EXPECT_EQ(result.LookupKey("wtxid").GetText(), tx->GetWitnessHash().GetHex());
    EXPECT_TRUE(result.LookupKey("allowed").IsTrue());
    const int64_t vsize{TransactionVirtualSize(*tx, 0, 0)};
    for (const char* key : {"vsize_adjusted", "vsize", "vsize_bip141"}) EXPECT_EQ(result.LookupKey(key).GetInteger<int64_t>(), vsize);
    const UniValue& fees{result.LookupKey("fees")};
    EXPECT_EQ(fees.LookupKey("base").GetText(), "0.00002000");
    EXPECT_EQ(fees.LookupKey("effective-feerate").GetText(), AmountToUniv(2000 * 1000 / vsize).GetText());
    EXPECT_EQ(fees.LookupKey("effective-includes").WriteText(), "[" + Quoted(tx->GetWitnessHash().GetHex()) + "]");

    // Above the ceiling of its adjusted size: refused, and the transactions after it get no verdict.
    const CTransactionRef second{NewTx()};
    const CTransactionRef third{NewTx()};
    const UniValue capped{
        Call("testmempoolaccept", "[[" + hex + "," + Quoted(ToHex(*second)) + "," + Quoted(ToHex(*third)) + "], 0.00000001]")};
    ASSERT_EQ(capped.Size(), 3u);
    EXPECT_EQ(Keys(capped.ElementAt(0)), (std::vector<std::string>{"txid", "wtxid", "allowed", "reject-reason"}));
    EXPECT_EQ(capped.ElementAt(0).LookupKey("reject-reason").GetText(), "max-fee-exceeded");
    EXPECT_EQ(Keys(capped.ElementAt(1)), (std::vector<std::string>{"txid", "wtxid"}));
    EXPECT_EQ(Keys(capped.ElementAt(2)), (std::vector<std::string>{"txid", "wtxid"}));
    // A zero ceiling is none.
    EXPECT_TRUE(Call("testmempoolaccept", "[[" + hex + "], 0]").ElementAt(0).LookupKey("allowed").IsTrue());

    // Missing inputs give only the reason; a consensus failure its details; a valid one after it is still judged.
    CMutableTransaction orphan{*NewTx()};
    orphan.vin[0].prevout.n = 7;
    const UniValue missing{Call("testmempoolaccept", "[[" + Quoted(ToHex(CTransaction{orphan})) + "]]").ElementAt(0)};
    EXPECT_EQ(Keys(missing), (std::vector<std::string>{"txid", "wtxid", "allowed", "reject-reason"}));
    EXPECT_EQ(missing.LookupKey("reject-reason").GetText(), "missing-inputs");
    CMutableTransaction overspend{*NewTx()};
    overspend.vout[0].nValue = MAX_MONEY;
    const UniValue pair{Call("testmempoolaccept", "[[" + Quoted(ToHex(CTransaction{overspend})) + "," + hex + "]]")};
    EXPECT_EQ(Keys(pair.ElementAt(0)), (std::vector<std::string>{"txid", "wtxid", "allowed", "reject-reason", "reject-details"}));
    EXPECT_FALSE(pair.ElementAt(0).LookupKey("allowed").IsTrue());

    // A child before its parent breaks package policy: every element says so, none is judged.
    const CTransactionRef parent{NewTx(1000, 2)};
    const CTransactionRef child{m_fixture.SpendRef({test::OutputOf(parent, 1)}, 1000)};
    const UniValue unsorted{Call("testmempoolaccept", "[[" + Quoted(ToHex(*child)) + "," + Quoted(ToHex(*parent)) + "]]")};
    for (const UniValue& element : unsorted.Values()) {
        EXPECT_EQ(Keys(element), (std::vector<std::string>{"txid", "wtxid", "package-error"}));
        EXPECT_EQ(element.LookupKey("package-error").GetText(), "package-not-sorted");
    }
    const UniValue sorted{Call("testmempoolaccept", "[[" + Quoted(ToHex(*parent)) + "," + Quoted(ToHex(*child)) + "]]")};
    for (const UniValue& element : sorted.Values()) EXPECT_TRUE(element.LookupKey("allowed").IsTrue()) << sorted.WriteText();

    std::string many{"["};
    for (int i{0}; i < 26; ++i) many += (i ? "," : "") + hex;
    many += "]";
    const std::string undecodable{Quoted(ToHex(*tx) + "00")};
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    const std::vector<Case> errors{
        {"[[]]", -8, "Array must contain between 1 and 25 transactions."},
        {"[" + many + "]", -8, "Array must contain between 1 and 25 transactions."},
        {"[[" + hex + ", 1]]", -3, "JSON value of type number is not of expected type string"},
        {"[[" + hex + ", " + undecodable + "]]", -22,
         "TX decode failed: " + ToHex(*tx) + "00 Make sure the tx has at least one input."},
        {"[[" + hex + "], 1]", -8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"},
    };
    for (const Case& c : errors) {
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("testmempoolaccept", c.params); }, c.code, c.message)) << c.params;
    }
    // Nothing was ever submitted.
    EXPECT_EQ(m_fixture.pool->size(), 0u);
}

TEST_F(MempoolRPCTest, AcceptanceAndSubmissionUseDifferentSizesForTheCeiling)
{
    // A 1-of-1 bare multisig output counts 80 sigop units, which at 20 bytes each outweigh the whole transaction.
    const test::SpendableOutput coin{m_fixture.Coin()};
    const CScript multisig{CScript{} << OP_1 << std::vector<uint8_t>(33, 0x02) << OP_1 << OP_CHECKMULTISIG};
    const CAmount fee{2'000'000};
    const CTransactionRef tx{MakeTransactionRef(test::SpendOpTrue(
        {coin}, {CTxOut{10'000, multisig}, CTxOut{coin.out.nValue - 10'000 - fee, test::OpTrueOutputScript()}}))};
    const int64_t bip141{TransactionVirtualSize(*tx, 0, 0)};
    ASSERT_LT(bip141 * 10'000, fee);
    ASSERT_GE(400 * 10'000, fee);

    const UniValue result{Call("testmempoolaccept", "[[" + Quoted(ToHex(*tx)) + "]]").ElementAt(0)};
    EXPECT_TRUE(result.LookupKey("allowed").IsTrue()) << result.WriteText();
    EXPECT_EQ(result.LookupKey("vsize").GetInteger<int64_t>(), 400);
    EXPECT_EQ(result.LookupKey("vsize_bip141").GetInteger<int64_t>(), bip141);
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("sendrawtransaction", "[" + Quoted(ToHex(*tx)) + "]"); }, -25,
                                         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"));
    EXPECT_EQ(m_fixture.pool->size(), 0u);
}

TEST_F(MempoolRPCTest, EntryObject)
{
    const CTransactionRef lone{m_fixture.Accept(NewTx(3000))};
    const UniValue entry{Call("getmempoolentry", "[" + Quoted(lone->GetHash().GetHex()) + "]")};
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"vsize_adjusted", "vsize", "vsize_bip141", "weight", "time", "height",
                                                     "descendantcount", "descendantsize", "ancestorcount", "ancestorsize",
                                                     "wtxid", "chunkweight", "fees", "depends", "spentby", "unbroadcast"}));
    const int64_t vsize{TransactionVirtualSize(*lone, 0, 0)};
    for (const char* key : {"vsize_adjusted", "vsize", "vsize_bip141", "descendantsize", "ancestorsize"}) {
        EXPECT_EQ(entry.LookupKey(key).GetInteger<int64_t>(), vsize) << key;
    }
    EXPECT_EQ(entry.LookupKey("weight").GetInteger<int64_t>(), GetTransactionWeight(*lone));
    EXPECT_EQ(entry.LookupKey("chunkweight").GetInteger<int64_t>(), GetTransactionWeight(*lone));
    EXPECT_EQ(entry.LookupKey("height").GetInteger<int>(), m_fixture.TipHeight());
    EXPECT_EQ(entry.LookupKey("descendantcount").GetInteger<int>(), 1);
    EXPECT_EQ(entry.LookupKey("ancestorcount").GetInteger<int>(), 1);
    EXPECT_EQ(entry.LookupKey("wtxid").GetText(), lone->GetWitnessHash().GetHex());
    EXPECT_EQ(entry.LookupKey("fees").WriteText(),
              "{\"base\":0.00003000,\"modified\":0.00003000,\"ancestor\":0.00003000,\"descendant\":0.00003000,"
              "\"chunk\":0.00003000}");
    EXPECT_EQ(entry.LookupKey("depends").WriteText(), "[]");
    EXPECT_EQ(entry.LookupKey("spentby").WriteText(), "[]");
    EXPECT_FALSE(entry.LookupKey("unbroadcast").IsTrue());

    // A prioritisation shows in the modified fee and in every sum, not in the base fee.
    m_fixture.pool->PrioritiseTransaction(lone->GetHash(), 500);
    const UniValue fees{Call("getmempoolentry", "[" + Quoted(lone->GetHash().GetHex()) + "]").LookupKey("fees")};
    EXPECT_EQ(fees.WriteText(), "{\"base\":0.00003000,\"modified\":0.00003500,\"ancestor\":0.00003500,\"descendant\":0.00003500,"
                                "\"chunk\":0.00003500}");
}

TEST_F(MempoolRPCTest, ParentsByHexTextChildrenByStoredBytes)
{
    constexpr size_t N{8};
    const CTransactionRef parent{m_fixture.Accept(NewTx(1000, N))};
    std::vector<CTransactionRef> children;
    for (uint32_t i{0}; i < N; ++i) children.push_back(m_fixture.Accept(m_fixture.SpendRef({test::OutputOf(parent, i)}, 1000, 2)));
    std::vector<test::SpendableOutput> inputs;
    for (const CTransactionRef& child : children) {
        inputs.push_back(test::OutputOf(child, 0));
        inputs.push_back(test::OutputOf(child, 1));
    }
    const CTransactionRef grandchild{m_fixture.Accept(m_fixture.SpendRef(inputs, 1000))};

    std::vector<Txid> by_bytes;
    std::vector<std::string> by_text;
    for (const CTransactionRef& child : children) {
        by_bytes.push_back(child->GetHash());
        by_text.push_back(child->GetHash().GetHex());
    }
    std::ranges::sort(by_bytes);
    std::ranges::sort(by_text);
    std::vector<std::string> bytes_order;
    for (const Txid& txid : by_bytes) bytes_order.push_back(txid.GetHex());
    // Eight random ids all in the same order both ways would be a one-in-40,320 chance.
    ASSERT_NE(bytes_order, by_text);

    UniValue expected_spentby{UniValue::VARR};
    for (const std::string& txid : bytes_order) expected_spentby.Append(txid);
    UniValue expected_depends{UniValue::VARR};
    for (const std::string& txid : by_text) expected_depends.Append(txid);
    EXPECT_EQ(Call("getmempoolentry", "[" + Quoted(parent->GetHash().GetHex()) + "]").LookupKey("spentby").WriteText(),
              expected_spentby.WriteText());
    const UniValue last{Call("getmempoolentry", "[" + Quoted(grandchild->GetHash().GetHex()) + "]")};
    // Two outputs of each parent are spent, yet each parent is listed once.
    EXPECT_EQ(last.LookupKey("depends").WriteText(), expected_depends.WriteText());
    EXPECT_EQ(last.LookupKey("ancestorcount").GetInteger<int>(), static_cast<int>(N + 2));
    EXPECT_EQ(Call("getmempoolentry", "[" + Quoted(parent->GetHash().GetHex()) + "]").LookupKey("descendantcount").GetInteger<int>(),
              static_cast<int>(N + 2));
}

TEST_F(MempoolRPCTest, DeprecatedReplaceabilityFlag)
{
    const test::SpendableOutput coin{m_fixture.Coin()};
    CMutableTransaction signalling{m_fixture.Spend({coin}, 1000)};
    signalling.vin[0].nSequence = 0xfffffffd;
    const CTransactionRef parent{m_fixture.Accept(MakeTransactionRef(signalling))};
    const CTransactionRef child{m_fixture.Accept(m_fixture.SpendRef({test::OutputOf(parent)}, 1000))};
    const CTransactionRef other{m_fixture.Accept(NewTx())};
    const std::string help_before{Help("getmempoolentry")};
    EXPECT_EQ(help_before.find("bip125-replaceable"), std::string::npos);
    EXPECT_FALSE(Call("getmempoolentry", "[" + Quoted(child->GetHash().GetHex()) + "]").FindKey("bip125-replaceable"));
    EXPECT_EQ(MempoolEntryResultDoc().size(), 16u);

    g_option_registry.ForceSetOption("-deprecatedrpc", "bip125");
    EXPECT_EQ(MempoolEntryResultDoc().size(), 17u);
    EXPECT_EQ(MempoolEntryResultDoc().back().m_key, "bip125-replaceable");
    for (const auto& [tx, replaceable] : {std::pair{parent, true}, {child, true}, {other, false}}) {
        const UniValue entry{Call("getmempoolentry", "[" + Quoted(tx->GetHash().GetHex()) + "]")};
        EXPECT_EQ(entry.Keys().back(), "bip125-replaceable");
        EXPECT_EQ(entry.LookupKey("bip125-replaceable").IsTrue(), replaceable);
    }
}

TEST_F(MempoolRPCTest, Listings)
{
    const uint64_t start{m_fixture.Sequence()};
    EXPECT_EQ(Call("getrawmempool", "[]").WriteText(), "[]");
    EXPECT_EQ(Call("getrawmempool", "[true]").WriteText(), "{}");
    EXPECT_EQ(Call("getrawmempool", "[false, true]").WriteText(),
              "{\"txids\":[],\"mempool_sequence\":" + std::to_string(start) + "}");
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getrawmempool", "[true, true]"); }, -8,
                                         "Verbose results cannot contain mempool sequence values."));

    const CTransactionRef a{m_fixture.Accept(NewTx(1000, 2))};
    const CTransactionRef b{m_fixture.Accept(m_fixture.SpendRef({test::OutputOf(a, 1)}, 1000, 2))};
    const CTransactionRef c{m_fixture.Accept(m_fixture.SpendRef({test::OutputOf(b, 1)}, 1000))};
    // A lone transaction paying far more per byte is mined, and so listed, first.
    const CTransactionRef rich{m_fixture.Accept(NewTx(100'000))};
    const std::vector<std::string> listed{Keys(Call("getrawmempool", "[true]"))};
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed.front(), rich->GetHash().GetHex());
    EXPECT_EQ(Call("getrawmempool", "[]").WriteText(), Call("getrawmempool", "[false, false]").WriteText());
    const UniValue sequenced{Call("getrawmempool", "[false, true]")};
    EXPECT_EQ(sequenced.LookupKey("txids").WriteText(), Call("getrawmempool", "[]").WriteText());
    EXPECT_EQ(sequenced.LookupKey("mempool_sequence").GetInteger<uint64_t>(), start + 4);
    {
        LOCK(::cs_main);
        LOCK(m_fixture.pool->cs_mempool);
        m_fixture.pool->RemoveWithDescendants(*rich, MemPoolRemovalReason::EXPIRY);
    }
    EXPECT_EQ(Call("getrawmempool", "[false, true]").LookupKey("mempool_sequence").GetInteger<uint64_t>(), start + 5);

    const auto ids{[](std::vector<CTransactionRef> txs) {
        std::ranges::sort(txs, {}, [](const CTransactionRef& tx) { return tx->GetHash(); });
        UniValue array{UniValue::VARR};
        for (const CTransactionRef& tx : txs) array.Append(tx->GetHash().GetHex());
        return array.WriteText();
    }};
    const std::string a_id{Quoted(a->GetHash().GetHex())};
    const std::string c_id{Quoted(c->GetHash().GetHex())};
    EXPECT_EQ(Call("getmempoolancestors", "[" + c_id + "]").WriteText(), ids({a, b}));
    EXPECT_EQ(Call("getmempooldescendants", "[" + a_id + "]").WriteText(), ids({b, c}));
    EXPECT_EQ(Call("getmempoolancestors", "[" + a_id + "]").WriteText(), "[]");
    EXPECT_EQ(Call("getmempooldescendants", "[" + c_id + ", true]").WriteText(), "{}");
    const UniValue verbose{Call("getmempoolancestors", "[" + c_id + ", true]")};
    UniValue verbose_keys{UniValue::VARR};
    for (const std::string& key : verbose.Keys()) verbose_keys.Append(key);
    EXPECT_EQ(verbose_keys.WriteText(), ids({a, b}));
    EXPECT_EQ(verbose.LookupKey(a->GetHash().GetHex()).WriteText(), Call("getmempoolentry", "[" + a_id + "]").WriteText());

    const std::string confirmed{Quoted(m_fixture.blocks.back().vtx[0]->GetHash().GetHex())};
    const std::string short_id{std::string(63, 'a')};
    for (const char* method : {"getmempoolancestors", "getmempooldescendants", "getmempoolentry"}) {
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call(method, "[" + confirmed + "]"); }, -5, "Transaction not in mempool"))
            << method;
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call(method, "[" + Quoted(short_id) + "]"); }, -8,
                                             "txid must be of length 64 (not 63, for '" + short_id + "')"))
            << method;
    }
}

TEST_F(MempoolRPCTest, MempoolInformation)
{
    const std::vector<std::string> keys{"loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee",
                                        "minrelaytxfee", "incrementalrelayfee", "unbroadcastcount", "permitbaremultisig",
                                        "maxdatacarriersize", "limitclustercount", "limitclustersize", "optimal"};
    const UniValue empty{Call("getmempoolinfo", "[]")};
    EXPECT_EQ(Keys(empty), keys);
    EXPECT_EQ(empty.WriteText(),
              "{\"loaded\":false,\"size\":0,\"bytes\":0,\"usage\":" + empty.LookupKey("usage").GetText() +
                  ",\"total_fee\":0.00000000,\"maxmempool\":300000000,\"mempoolminfee\":0.00000100,"
                  "\"minrelaytxfee\":0.00000100,\"incrementalrelayfee\":0.00000100,\"unbroadcastcount\":0,"
                  "\"permitbaremultisig\":true,\"maxdatacarriersize\":100000,\"limitclustercount\":64,"
                  "\"limitclustersize\":101000,\"optimal\":true}");

    m_fixture.pool->SetLoaded(true);
    const CTransactionRef tx{m_fixture.Accept(NewTx(4321))};
    const UniValue one{Call("getmempoolinfo", "[]")};
    EXPECT_TRUE(one.LookupKey("loaded").IsTrue());
    EXPECT_EQ(one.LookupKey("size").GetInteger<int>(), 1);
    EXPECT_EQ(one.LookupKey("bytes").GetInteger<int64_t>(), TransactionVirtualSize(*tx, 0, 0));
    EXPECT_EQ(one.LookupKey("total_fee").GetText(), "0.00004321");

    // "fullrbf" only on request, then last, in the result and in the help.
    EXPECT_EQ(Help("getmempoolinfo").find("fullrbf"), std::string::npos);
    g_option_registry.ForceSetOption("-deprecatedrpc", "fullrbf");
    const UniValue deprecated{Call("getmempoolinfo", "[]")};
    EXPECT_EQ(deprecated.Keys().back(), "fullrbf");
    EXPECT_EQ(deprecated.Size(), keys.size() + 1);
    EXPECT_TRUE(deprecated.LookupKey("fullrbf").IsTrue());
    EXPECT_NE(Help("getmempoolinfo").find("\"fullrbf\" : true|false"), std::string::npos);

    // Without data-carrier outputs the limit reads 0; the rates come from the pool's own options.
    kernel::MemPoolOptions opts;
    opts.max_datacarrier_size = std::nullopt;
    opts.min_relay_tx_fee = CFeeRate{1, 3};
    bilingual_str error;
    CTxMemPool pool{opts, error};
    const UniValue other{MempoolInfoToJSON(pool)};
    EXPECT_EQ(other.LookupKey("maxdatacarriersize").GetInteger<int>(), 0);
    EXPECT_EQ(other.LookupKey("minrelaytxfee").GetText(), "0.00000333");
    EXPECT_EQ(other.LookupKey("mempoolminfee").GetText(), "0.00000333");
}

} // namespace
