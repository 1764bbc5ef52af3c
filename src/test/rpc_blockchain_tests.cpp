// The blockchain command table, the block lookup by height or hash and the
// header and height queries, run through an RPC table on the chain harness.
#include <rpc/blockchain.h>

#include <chain.h>
#include <common/args.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <streams.h>
#include <sync.h>
#include <test/util/chain_harness.h>
#include <test/util/hex.h>
#include <test/util/regtest_headers.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <string>
#include <vector>

namespace {

const std::string GENESIS_HASH{"c9808f2f710cc6370b8d4c5692235fcf5e86d9af3e6cd742af0212f06da23d80"};

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.Parse(text)) << text;
    return value;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

/**
 * A regtest chain of ten blocks above genesis, a two-block side branch forking at height 5 and a header
 * whose block never arrived, served by a fresh RPC table whose node context borrows the harness's
 * chainstate manager. Results are held against their descriptions.
 */
class BlockchainRPCTest : public ::testing::Test
{
protected:
    BlockchainRPCTest()
    {
        RegisterBlockchainCommands(m_rpc.table);

        m_harness.MineCoinbases(10);
        const CBlockIndex* const fork{Entry(5)};
        const CBlock branch1{m_harness.MakeBlock({}, {}, fork)};
        EXPECT_TRUE(m_harness.Store(branch1).IsValid());
        const CBlock branch2{m_harness.MakeBlock({}, {}, Lookup(branch1.GetHash()))};
        EXPECT_TRUE(m_harness.Store(branch2).IsValid());
        m_branch = {Lookup(branch1.GetHash()), Lookup(branch2.GetHash())};

        const std::vector<CBlockHeader> headers{
            test::HeaderChain(m_harness.Tip().GetBlockHeader(), m_harness.params->GetConsensus(), 1)};
        BlockValidationState state;
        EXPECT_TRUE(m_harness.chainman->ProcessNewBlockHeaders(headers, true, state));
        m_header_only = Lookup(headers.back().GetHash());

        m_node.chainman.reset(m_harness.chainman.get());
    }
    ~BlockchainRPCTest() override
    {
        (void)m_node.chainman.release();
    }

    const CBlockIndex* Lookup(const uint256& hash) const
    {
        LOCK(::cs_main);
        return m_harness.chainman->m_blockman.LookupBlockIndex(hash);
    }
    const CBlockIndex* Entry(int height) const
    {
        LOCK(::cs_main);
        return m_harness.chainman->CurrentChainstate().m_chain[height];
    }
    std::string HashAt(int height) const { return Entry(height)->GetBlockHash().GetHex(); }

    UniValue Call(const std::string& method, const std::string& params) { return m_rpc.Call(method, params, &m_node); }

    test::RPCTestTable m_rpc;
    test::ChainHarness m_harness;
    node::NodeContext m_node;
    std::vector<const CBlockIndex*> m_branch;
    const CBlockIndex* m_header_only{nullptr};
};

TEST_F(BlockchainRPCTest, RegistersTheHeightQueriesUnderBlockchain)
{
    const std::vector<std::string> names{m_rpc.table.commandNames()};
    for (const char* method : {"getbestblockhash", "getblockcount", "getblockhash", "getblockheader"}) {
        EXPECT_EQ(std::ranges::count(names, method), 1) << method;
    }
    JSONRPCRequest request;
    const std::string listing{m_rpc.table.helpText("", request)};
    EXPECT_NE(listing.find("== Blockchain ==\ngetbestblockhash\ngetblockcount\ngetblockhash height\n"
                           "getblockheader \"blockhash\" ( verbose )\n"),
              std::string::npos)
        << listing;
}

TEST_F(BlockchainRPCTest, HeightQueries)
{
    EXPECT_EQ(HashAt(0), GENESIS_HASH);
    EXPECT_EQ(Call("getblockcount", "[]").GetInteger<int>(), 10);
    EXPECT_EQ(Call("getbestblockhash", "[]").GetText(), HashAt(10));
    EXPECT_EQ(Call("getblockhash", "[0]").GetText(), GENESIS_HASH);
    EXPECT_EQ(Call("getblockhash", "[10]").GetText(), HashAt(10));
    EXPECT_EQ(Call("getblockhash", "{\"height\": 7}").GetText(), HashAt(7));

    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    const std::vector<Case> errors{
        {"[-1]", -8, "Block height out of range"},
        {"[11]", -8, "Block height out of range"},
        {"[1.5]", -1, "JSON integer out of range"},
        {"[4294967296]", -1, "JSON integer out of range"},
        {"[\"1\"]", -3, "Wrong type passed:\n{\n    \"Position 1 (height)\": \"JSON value of type string is not of expected type number\"\n}"},
        {"[]", -1, ""},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.params);
        if (c.message.empty()) {
            // Too few arguments: the help text is the message.
            try {
                Call("getblockhash", c.params);
                ADD_FAILURE() << "no error";
            } catch (const UniValue& error) {
                EXPECT_EQ(error.MemberAt("code").GetInteger<int>(), c.code);
                EXPECT_EQ(error.MemberAt("message").GetText().rfind("getblockhash height\n", 0), 0u) << error.WriteText();
            }
            continue;
        }
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getblockhash", c.params); }, c.code, c.message));
    }
}

TEST_F(BlockchainRPCTest, HeaderHexIsTheIndexedHeader)
{
    const std::string genesis_hex{Call("getblockheader", "[" + Quoted(GENESIS_HASH) + ", false]").GetText()};
    ASSERT_EQ(genesis_hex.size(), 160u);
    const std::vector<uint8_t> bytes{test::Hex(genesis_hex)};
    EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.begin() + 36, [](uint8_t b) { return b == 0; }));

    // Any indexed entry answers, whether on the chain, on a branch or a bare header; each re-hashes to its hash.
    for (const CBlockIndex* index : {Entry(0), Entry(6), m_branch[1], m_header_only}) {
        const std::string hash{index->GetBlockHash().GetHex()};
        const std::vector<uint8_t> header{test::Hex(Call("getblockheader", "[" + Quoted(hash) + ", false]").GetText())};
        ASSERT_EQ(header.size(), 80u);
        EXPECT_EQ(Hash(header).GetHex(), hash);
    }
}

TEST_F(BlockchainRPCTest, VerboseHeaderSeenFromTheTip)
{
    const UniValue genesis{Call("getblockheader", "[" + Quoted(GENESIS_HASH) + "]")};
    EXPECT_EQ(genesis.WriteText(), Call("getblockheader", "[" + Quoted(GENESIS_HASH) + ", null]").WriteText());
    const std::vector<std::string> keys{"hash",  "confirmations", "height", "version",    "versionHex", "merkleroot",
                                        "time",  "mediantime",    "nonce",  "bits",       "target",     "difficulty",
                                        "chainwork", "nTx",       "nextblockhash"};
    EXPECT_EQ(genesis.Keys(), keys);
    EXPECT_EQ(genesis.MemberAt("hash").GetText(), GENESIS_HASH);
    EXPECT_EQ(genesis.MemberAt("confirmations").GetInteger<int>(), 11);
    EXPECT_EQ(genesis.MemberAt("height").GetInteger<int>(), 0);
    EXPECT_EQ(genesis.MemberAt("bits").GetText(), "207fffff");
    EXPECT_EQ(genesis.MemberAt("target").GetText(), "7fffff" + std::string(58, '0'));
    EXPECT_EQ(genesis.MemberAt("difficulty").WriteText(), "4.656542373906925e-10");
    EXPECT_EQ(genesis.MemberAt("chainwork").GetText(), std::string(63, '0') + "2");
    EXPECT_EQ(genesis.MemberAt("nTx").GetInteger<int>(), 1);
    EXPECT_EQ(genesis.MemberAt("time").GetInteger<int64_t>(), 1795448016);
    EXPECT_EQ(genesis.MemberAt("mediantime").GetInteger<int64_t>(), 1795448016);
    EXPECT_EQ(genesis.MemberAt("nonce").GetInteger<uint32_t>(), m_harness.params->GenesisBlock().nNonce);
    EXPECT_EQ(genesis.MemberAt("nextblockhash").GetText(), HashAt(1));

    struct Case {
        const char* name;
        const CBlockIndex* index;
        int confirmations;
        const CBlockIndex* next;
        uint32_t n_tx;
    };
    const std::vector<Case> cases{
        {"tip", Entry(10), 1, nullptr, 1},
        {"nine below the tip", Entry(1), 10, Entry(2), 1},
        {"branch block with a branch child", m_branch[0], -1, nullptr, 1},
        {"header without its block", m_header_only, -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue header{Call("getblockheader", "[" + Quoted(c.index->GetBlockHash().GetHex()) + ", true]")};
        EXPECT_EQ(header.MemberAt("confirmations").GetInteger<int>(), c.confirmations);
        EXPECT_EQ(header.MemberAt("height").GetInteger<int>(), c.index->nHeight);
        EXPECT_EQ(header.MemberAt("previousblockhash").GetText(), c.index->pprev->GetBlockHash().GetHex());
        EXPECT_EQ(header.FindKey("nextblockhash"), c.next != nullptr);
        if (c.next) {
            EXPECT_EQ(header.MemberAt("nextblockhash").GetText(), c.next->GetBlockHash().GetHex());
        }
        EXPECT_EQ(header.MemberAt("nTx").GetInteger<uint32_t>(), c.n_tx);
        EXPECT_EQ(header.MemberAt("versionHex").GetText(), strprintf("%08x", static_cast<uint32_t>(c.index->nVersion)));
    }
}

TEST_F(BlockchainRPCTest, HeaderArgumentErrors)
{
    const std::string unknown(64, 'a');
    const std::string short_hash(63, '1');
    const std::string not_hex{std::string(63, '1') + "g"};
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"[" + Quoted(unknown) + "]", -5, "Block not found"},
        {"[" + Quoted(short_hash) + "]", -8, "hash must be of length 64 (not 63, for '" + short_hash + "')"},
        {"[" + Quoted(not_hex) + "]", -8, "hash must be hexadecimal string (not '" + not_hex + "')"},
        {"[" + Quoted(GENESIS_HASH) + ", 1]", -3,
         "Wrong type passed:\n{\n    \"Position 2 (verbose)\": \"JSON value of type number is not of expected type bool\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getblockheader", c.params); }, c.code, c.message));
    }
}

TEST_F(BlockchainRPCTest, ParseHashOrHeight)
{
    ChainstateManager& chainman{*m_harness.chainman};
    EXPECT_EQ(ParseHashOrHeight(0, chainman), Entry(0));
    EXPECT_EQ(ParseHashOrHeight(10, chainman), Entry(10));
    EXPECT_EQ(ParseHashOrHeight(m_branch[1]->GetBlockHash().GetHex(), chainman), m_branch[1]);
    EXPECT_EQ(ParseHashOrHeight(m_header_only->GetBlockHash().GetHex(), chainman), m_header_only);

    struct Case {
        UniValue param;
        int code;
        std::string message;
    };
    const std::vector<Case> errors{
        {11, -8, "Target block height 11 after current tip 10"},
        {-1, -8, "Target block height -1 is negative"},
        {std::string(64, 'a'), -5, "Block not found"},
        {"abc", -8, "hash_or_height must be of length 64 (not 3, for 'abc')"},
        {Json("1.5"), -1, "JSON integer out of range"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.param.WriteText());
        try {
            ParseHashOrHeight(c.param, chainman);
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(error.MemberAt("code").GetInteger<int>(), c.code);
            EXPECT_EQ(error.MemberAt("message").GetText(), c.message);
        } catch (const std::runtime_error& error) {
            // Integer range errors leave as they are; the dispatcher reports them as -1.
            EXPECT_EQ(c.code, -1);
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST_F(BlockchainRPCTest, MissingNodeComponents)
{
    m_node.chainman.release();
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getblockcount", "[]"); }, -32603, "Node chainman not found"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { (void)EnsureAnyNodeChainman(std::any{}); }, -32603, "Node context not found"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { (void)EnsureAnyNodeChainman(std::any{42}); }, -32603, "Node context not found"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { (void)EnsureAnyNodeChainman(static_cast<node::NodeContext*>(nullptr)); },
                                         -32603, "Node context not found"));
}

TEST(BlockchainRPCHeader, DifficultyFromCompactBits)
{
    struct Case {
        uint32_t bits;
        std::string difficulty;
    };
    const std::vector<Case> cases{
        {0x1d00ffff, "1"},
        {0x1b0404cb, "16307.42093852398"},
        {0x207fffff, "4.656542373906925e-10"},
        {0x1e00ffff, "0.00390625"}, // an exponent above 29 divides by 256 per step
    };
    for (const Case& c : cases) {
        CBlockIndex index;
        index.nBits = c.bits;
        EXPECT_EQ(UniValue{ComputeDifficulty(index)}.WriteText(), c.difficulty) << std::hex << c.bits;
    }
}

TEST(BlockchainRPCHeader, StandaloneEntry)
{
    // A negative version prints as its two's complement; without a tip (an empty chain) nothing is dereferenced.
    const uint256 hash{uint256::FromHex(std::string(63, '0') + "1").value()};
    CBlockIndex index;
    index.phashBlock = &hash;
    index.nVersion = -1;
    index.nBits = 0x207fffff;
    const uint256 pow_limit{uint256::FromHex("7fffff0000000000000000000000000000000000000000000000000000000000").value()};
    for (const CBlockIndex* tip : {static_cast<const CBlockIndex*>(nullptr), static_cast<const CBlockIndex*>(&index)}) {
        const UniValue header{headerToJSON(tip, index, pow_limit)};
        EXPECT_EQ(header.MemberAt("versionHex").GetText(), "ffffffff");
        EXPECT_EQ(header.MemberAt("confirmations").GetInteger<int>(), tip ? 1 : -1);
        EXPECT_FALSE(header.FindKey("previousblockhash"));
        EXPECT_FALSE(header.FindKey("nextblockhash"));
    }
}

} // namespace
