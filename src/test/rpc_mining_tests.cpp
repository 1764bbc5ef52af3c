#include <consensus/merkle.h>
#include <interfaces/mining.h>
#include <chainparams.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <rpc/mining.h>
#include <rpc/register.h>
#include <streams.h>
#include <util/strencodings.h>
#include <subsidy.h>
#include <test/util/chain_harness.h>
#include <test/util/node_interfaces.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

/** A proof-of-work check that solves at chosen nonces and records every nonce it hashed. */
struct ScriptedPow {
    std::vector<uint32_t> solving;
    std::vector<uint32_t> hashed;
    std::function<void()> on_hash{};

    PowCheck Check()
    {
        return [this](const CBlockHeader& header, const Consensus::Params&) {
            hashed.push_back(header.nNonce);
            if (on_hash) on_hash();
            return std::find(solving.begin(), solving.end(), header.nNonce) != solving.end();
        };
    }
};

class GrindBlockTest : public testing::Test
{
protected:
    test::ChainHarness harness;

    /** A template-like block on the tip with its nonce reset and a stale Merkle root. */
    CBlock Template(uint32_t nonce = 0)
    {
        CBlock block{harness.MakeBlock()};
        block.nNonce = nonce;
        block.hashMerkleRoot.SetNull();
        return block;
    }
};

struct TryRow {
    const char* name;
    uint64_t tries;
    std::vector<uint32_t> solving_nonces; // one entry per block, each block starting at nonce 0
    size_t blocks_found;
    size_t hashes;
    uint64_t tries_left;
};

// One try counter serves several blocks, as a generation call passes it on.
TEST_F(GrindBlockTest, TryAccountingOverBlocks)
{
    const std::vector<TryRow> rows{
        {"no tries hashes nothing", 0, {0}, 0, 0, 0},
        {"a solving hash costs no try", 1, {0}, 1, 1, 1},
        {"7 then 3 failing hashes in 10 tries", 10, {7, 3}, 1, 8 + 3, 0},
        {"7 then 2 failing hashes in 10 tries", 10, {7, 2}, 2, 8 + 3, 1},
    };
    for (const TryRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPow pow;
        uint64_t tries{row.tries};
        size_t found{0};
        for (const uint32_t solving : row.solving_nonces) {
            pow.solving = {solving};
            std::shared_ptr<const CBlock> out{std::make_shared<const CBlock>()};
            if (!GrindBlock(*harness.chainman, Template(), tries, out, /*process_new_block=*/false, pow.Check())) {
                EXPECT_EQ(out, nullptr);
                break;
            }
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->nNonce, solving);
            ++found;
        }
        EXPECT_EQ(found, row.blocks_found);
        EXPECT_EQ(pow.hashed.size(), row.hashes);
        EXPECT_EQ(tries, row.tries_left);
    }
}

// The node's own check: the harness has already ground the nonce, so the first hash solves.
TEST_F(GrindBlockTest, SolvedBlockCarriesItsMerkleRootAndConnects)
{
    uint64_t tries{5};
    std::shared_ptr<const CBlock> out;
    CBlock block{harness.MakeBlock()};
    const uint256 root{block.hashMerkleRoot};
    block.hashMerkleRoot.SetNull();
    ASSERT_TRUE(GrindBlock(*harness.chainman, CBlock{block}, tries, out, /*process_new_block=*/true,
                           CheckHeaderProofOfWork));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->hashMerkleRoot, root);
    EXPECT_EQ(harness.Tip().GetBlockHash(), out->GetHash());
    EXPECT_EQ(tries, 5u);
}

TEST_F(GrindBlockTest, RefusedBlockIsAnRpcError)
{
    CBlock block{Template()};
    block.vtx.clear(); // no coinbase: validation refuses it
    ScriptedPow pow;
    pow.solving = {0};
    uint64_t tries{1};
    std::shared_ptr<const CBlock> out;
    EXPECT_TRUE(test::ThrowsJSONRPCError(
        [&] { GrindBlock(*harness.chainman, std::move(block), tries, out, /*process_new_block=*/true, pow.Check()); },
        -32603, "ProcessNewBlock, block not accepted"));
}

TEST_F(GrindBlockTest, ExhaustedNonceRangeEndsWithoutABlock)
{
    ScriptedPow pow;
    uint64_t tries{100};
    std::shared_ptr<const CBlock> out;
    EXPECT_TRUE(GrindBlock(*harness.chainman, Template(0xFFFFFFFD), tries, out, /*process_new_block=*/false, pow.Check()));
    EXPECT_EQ(out, nullptr);
    // 0xFFFFFFFF itself is never hashed.
    EXPECT_EQ(pow.hashed, (std::vector<uint32_t>{0xFFFFFFFD, 0xFFFFFFFE}));
    EXPECT_EQ(tries, 98u);

    // Running out of tries on the last nonce is still running out of tries.
    tries = 1;
    EXPECT_FALSE(GrindBlock(*harness.chainman, Template(0xFFFFFFFE), tries, out, /*process_new_block=*/false, pow.Check()));
}

TEST_F(GrindBlockTest, InterruptStopsTheSearchAndDropsASolution)
{
    ScriptedPow pow;
    pow.solving = {5};
    pow.on_hash = [&] {
        if (pow.hashed.size() == 3) harness.interrupt();
    };
    uint64_t tries{100};
    std::shared_ptr<const CBlock> out;
    EXPECT_FALSE(GrindBlock(*harness.chainman, Template(), tries, out, /*process_new_block=*/false, pow.Check()));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pow.hashed.size(), 3u);

    // A block solved while the interrupt is up is dropped.
    pow.hashed.clear();
    pow.on_hash = {};
    pow.solving = {0};
    EXPECT_FALSE(GrindBlock(*harness.chainman, Template(), tries, out, /*process_new_block=*/false, pow.Check()));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pow.hashed.size(), 1u);
}

/**
 * A mining interface that hands out the node's templates with their nonce moved to `start_nonce`, so
 * that a search runs out of nonces after a few hashes; `on_template` runs before each template.
 */
class ShiftedNonceMining : public interfaces::Mining
{
public:
    ShiftedNonceMining(interfaces::Mining& real, uint32_t start_nonce) : m_real{real}, m_start_nonce{start_nonce} {}

    int templates{0};
    std::function<void(int)> on_template{};

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockAssembler::Options& options, bool cooldown) override
    {
        if (on_template) on_template(templates);
        ++templates;
        return std::make_unique<Template>(m_real.createNewBlock(options, cooldown), m_start_nonce);
    }
    bool isTestChain() override { return m_real.isTestChain(); }
    bool isInitialBlockDownload() override { return m_real.isInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return m_real.getTip(); }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 tip, double timeout) override { return m_real.waitTipChanged(tip, timeout); }
    void interrupt() override { m_real.interrupt(); }
    bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason, std::string& debug) override
    {
        return m_real.checkBlock(block, options, reason, debug);
    }
    bool submitBlock(const CBlock& block, std::string& reason, std::string& debug) override
    {
        return m_real.submitBlock(block, reason, debug);
    }
    std::vector<CTransactionRef> getTransactionsByTxID(const std::vector<Txid>& ids) override { return m_real.getTransactionsByTxID(ids); }
    std::vector<CTransactionRef> getTransactionsByWitnessID(const std::vector<Wtxid>& ids) override
    {
        return m_real.getTransactionsByWitnessID(ids);
    }
    node::NodeContext* context() override { return m_real.context(); }

private:
    class Template : public interfaces::BlockTemplate
    {
    public:
        Template(std::unique_ptr<interfaces::BlockTemplate> real, uint32_t start_nonce) : m_real{std::move(real)}, m_start_nonce{start_nonce} {}
        CBlock getBlock() override
        {
            CBlock block{m_real->getBlock()};
            block.nNonce = m_start_nonce;
            return block;
        }
        CBlockHeader getBlockHeader() override { return getBlock().GetBlockHeader(); }
        std::vector<CAmount> getTxFees() override { return m_real->getTxFees(); }
        std::vector<int64_t> getTxSigops() override { return m_real->getTxSigops(); }
        node::CoinbaseTemplate getCoinbaseTx() override { return m_real->getCoinbaseTx(); }
        std::vector<uint256> getCoinbaseMerklePath() override { return m_real->getCoinbaseMerklePath(); }
        bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase, std::string& reason,
                            std::string& debug) override
        {
            return m_real->submitSolution(version, timestamp, nonce, std::move(coinbase), reason, debug);
        }
        bool submitSolutionOld7(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
        {
            return m_real->submitSolutionOld7(version, timestamp, nonce, std::move(coinbase));
        }
        std::unique_ptr<interfaces::BlockTemplate> waitNext(node::TemplateWaitOptions options) override { return m_real->waitNext(options); }
        void interruptWait() override { m_real->interruptWait(); }

    private:
        const std::unique_ptr<interfaces::BlockTemplate> m_real;
        const uint32_t m_start_nonce;
    };

    interfaces::Mining& m_real;
    const uint32_t m_start_nonce;
};

/** The node's interfaces over the chain harness, with a mempool and the node's mining interface. */
class GenerateBlocksTest : public testing::Test
{
protected:
    explicit GenerateBlocksTest(test::ChainHarnessOptions options = {}) : m_node{std::move(options), /*with_mempool=*/true}
    {
        m_miner = interfaces::MakeMining(m_node.node, /*wait_loaded=*/false);
    }
    ChainstateManager& chainman() { return *m_node.chain.chainman; }
    const Consensus::Params& consensus() { return m_node.chain.params->GetConsensus(); }

    test::NodeInterfaceHarness m_node;
    std::unique_ptr<interfaces::Mining> m_miner;
};

TEST_F(GenerateBlocksTest, CountsAndTries)
{
    const CScript script{test::OpTrueOutputScript()};
    for (const int count : {0, -1, std::numeric_limits<int>::min()}) {
        EXPECT_TRUE(generateBlocks(chainman(), *m_miner, script, count, 1000).Empty());
    }
    // No tries: one template, no hash, no block.
    ScriptedPow pow;
    EXPECT_TRUE(generateBlocks(chainman(), *m_miner, script, 1, 0, pow.Check()).Empty());
    EXPECT_TRUE(pow.hashed.empty());
    EXPECT_EQ(m_node.chain.Tip().nHeight, 0);

    const UniValue hashes{generateBlocks(chainman(), *m_miner, script, 3, 1000000)};
    ASSERT_EQ(hashes.Size(), 3u);
    for (int height{1}; height <= 3; ++height) {
        LOCK(::cs_main);
        EXPECT_EQ(hashes.ElementAt(height - 1).GetText(), chainman().CurrentChainstate().m_chain[height]->GetBlockHash().GetHex());
    }

    // The interrupt ends the call before its first template.
    m_node.chain.interrupt();
    EXPECT_TRUE(generateBlocks(chainman(), *m_miner, script, 1, 1000000).Empty());
}

// A template whose nonces ran out is not ground again while its header stays the same: the call waits
// for the clock to move and grinds the next template, whose time differs.
TEST_F(GenerateBlocksTest, ExhaustedTemplateIsNotGroundTwice)
{
    constexpr uint32_t START_NONCE{0xFFFFFFF0};
    ShiftedNonceMining miner{*m_miner, START_NONCE};
    const int64_t start_time{CurrentMockTime()};
    ASSERT_NE(start_time, 0);
    std::vector<std::pair<uint32_t, uint32_t>> hashed; // (time, nonce)
    const PowCheck pow{[&](const CBlockHeader& header, const Consensus::Params& params) {
        hashed.emplace_back(header.nTime, header.nNonce);
        // Nothing solves the first header; later ones meet the real target.
        return header.nTime != hashed.front().first && CheckHeaderProofOfWork(header, params);
    }};
    // The second template is made in the same second as the first, so it repeats its header; the clock
    // moves on only a little later.
    std::thread clock;
    miner.on_template = [&](int index) {
        if (index == 1) {
            clock = std::thread{[&] {
                std::this_thread::sleep_for(std::chrono::milliseconds{200});
                SetMockTime(start_time + 1);
            }};
        }
    };
    const UniValue hashes{generateBlocks(chainman(), miner, test::OpTrueOutputScript(), 1, 1000000, pow)};
    clock.join();
    ASSERT_EQ(hashes.Size(), 1u);
    EXPECT_EQ(miner.templates, 3);
    const uint32_t first_time{hashed.front().first};
    const auto first_header_hashes{std::ranges::count_if(hashed, [&](const auto& h) { return h.first == first_time; })};
    EXPECT_EQ(first_header_hashes, 0xFFFFFFFF - START_NONCE);
    EXPECT_EQ(m_node.chain.Tip().GetBlockHash().GetHex(), hashes.ElementAt(0).GetText());
    EXPECT_GT(m_node.chain.Tip().nTime, first_time);
}

/** The mining command group in an RPC table over the harness's node context. */
class MiningRPCTest : public GenerateBlocksTest
{
protected:
    MiningRPCTest()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        RegisterMiningRPCCommands(m_rpc.table);
    }

    UniValue Call(const std::string& method, const std::string& params) { return m_rpc.Call(method, params, &m_node.node); }

    test::RPCTestTable m_rpc;
};

TEST_F(MiningRPCTest, HiddenGroup)
{
    for (const char* method : {"generatetoaddress", "generateblock", "generate"}) {
        EXPECT_EQ(std::ranges::count(m_rpc.table.commandNames(), method), 1) << method;
    }
    JSONRPCRequest request;
    EXPECT_EQ(m_rpc.table.helpText("", request).find("generate"), std::string::npos);
    const std::string help{m_rpc.table.helpText("generate", request)};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("generate", "[]"); }, -32601, help));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("generate", "[1]"); }, -1, help));
}

TEST_F(MiningRPCTest, MissingComponents)
{
    const std::string address{FormatAddress(WitnessV0ScriptHash{test::OpTrueScript()})};
    const std::string to_address{"[1, \"" + address + "\"]"};
    const std::string block{"[\"" + address + "\", []]"};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("generatetoaddress", to_address); }, -32603, "Node miner not found"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("generateblock", block); }, -32603, "Node miner not found"));

    m_node.node.mining = std::move(m_miner);
    std::unique_ptr<CTxMemPool> mempool{std::move(m_node.node.mempool)};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("generateblock", block); }, -33, "Mempool disabled or instance not found"));
    m_node.node.mempool = std::move(mempool);

    EXPECT_EQ(Call("generatetoaddress", to_address).Size(), 1u);
    const UniValue generated{Call("generateblock", block)};
    EXPECT_EQ(generated.LookupKey("hash").GetText(), m_node.chain.Tip().GetBlockHash().GetHex());
    EXPECT_EQ(m_node.chain.Tip().nHeight, 2);
}

// The mempool's transaction named by its txid and a raw child after it, in the order given; the block's
// coinbase pays the subsidy alone, not their fees.
TEST_F(MiningRPCTest, GenerateBlockTakesMempoolTxidsAndRawTransactions)
{
    m_node.node.mining = std::move(m_miner);
    const std::vector<CBlock> blocks{m_node.chain.MineCoinbases(101)};
    const test::SpendableOutput coin{test::ChainHarness::MinerOutput(blocks.front())};
    const CTransactionRef parent{MakeTransactionRef(
        test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue - 10'000, test::OpTrueOutputScript()}}))};
    const CTransactionRef child{MakeTransactionRef(test::SpendOpTrue(
        {{COutPoint{parent->GetHash(), 0}, parent->vout[0]}}, {CTxOut{coin.out.nValue - 20'000, test::OpTrueOutputScript()}}))};
    {
        LOCK(::cs_main);
        ASSERT_EQ(chainman().ProcessTransaction(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }

    const std::string address{FormatAddress(WitnessV0ScriptHash{test::OpTrueScript()})};
    DataStream raw_child;
    raw_child << TX_WITH_WITNESS(*child);
    const UniValue result{Call("generateblock", "[\"" + address + "\", [\"" + parent->GetHash().GetHex() + "\", \"" +
                                                    HexStr(raw_child) + "\"]]")};
    EXPECT_EQ(result.LookupKey("hash").GetText(), m_node.chain.Tip().GetBlockHash().GetHex());
    CBlock block;
    ASSERT_TRUE(chainman().m_blockman.ReadBlock(block, m_node.chain.Tip()));
    ASSERT_EQ(block.vtx.size(), 3u);
    EXPECT_EQ(block.vtx[1]->GetWitnessHash(), parent->GetWitnessHash());
    EXPECT_EQ(block.vtx[2]->GetWitnessHash(), child->GetWitnessHash());
    EXPECT_EQ(block.vtx[0]->GetValueOut(), GetBlockSubsidy(102, consensus()));
}

class FundChainGenerateTest : public GenerateBlocksTest
{
protected:
    FundChainGenerateTest() : GenerateBlocksTest{{.fund_chain = true}} {}
};

TEST_F(FundChainGenerateTest, CoinbasesPayTheFund)
{
    const CScript fund_script(consensus().dev_fund_script.begin(), consensus().dev_fund_script.end());
    ASSERT_FALSE(fund_script.empty());
    const CScript payout{test::OpTrueOutputScript()};
    const UniValue hashes{generateBlocks(chainman(), *m_miner, payout, 3, 1000000)};
    ASSERT_EQ(hashes.Size(), 3u);
    for (int height{1}; height <= 3; ++height) {
        SCOPED_TRACE(height);
        const CBlockIndex* index{WITH_LOCK(::cs_main, return chainman().CurrentChainstate().m_chain[height])};
        EXPECT_EQ(index->GetBlockHash().GetHex(), hashes.ElementAt(height - 1).GetText());
        CBlock block;
        ASSERT_TRUE(chainman().m_blockman.ReadBlock(block, *index));
        const CTransaction& coinbase{*block.vtx.at(0)};
        const CAmount fund{GetDevFundAmount(height, consensus())};
        ASSERT_GT(fund, 0);
        ASSERT_GE(coinbase.vout.size(), 2u);
        EXPECT_EQ(coinbase.vout[0].scriptPubKey, payout);
        EXPECT_EQ(coinbase.vout[0].nValue, GetBlockSubsidy(height, consensus()) - fund);
        EXPECT_EQ(coinbase.vout[1].scriptPubKey, fund_script);
        EXPECT_EQ(coinbase.vout[1].nValue, fund);
    }

    // The same template without its fund output is refused.
    CBlock block{m_miner->createNewBlock({}, /*cooldown=*/false)->getBlock()};
    CMutableTransaction coinbase{*block.vtx[0]};
    ASSERT_EQ(coinbase.vout[1].scriptPubKey, fund_script);
    coinbase.vout.erase(coinbase.vout.begin() + 1);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    m_node.chain.Finish(block);
    EXPECT_EQ(m_node.chain.Connect(block).RejectReason(), "bad-cb-devfund");
}

} // namespace
