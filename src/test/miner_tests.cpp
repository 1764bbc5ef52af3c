#include <node/miner.h>

#include <block_checks.h>
#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <pow.h>
#include <subsidy.h>
#include <test/util/block_tree.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <test/util/transaction.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using node::BlockAssembler;
using node::CBlockTemplate;

std::vector<unsigned char> Bytes(const CScript& script) { return {script.begin(), script.end()}; }

/** Options for a template of the coinbase alone. */
BlockAssembler::Options CoinbaseOnly()
{
    BlockAssembler::Options options;
    options.include_mempool = false;
    return options;
}

class MinerTest : public testing::Test
{
protected:
    explicit MinerTest(bool fund_chain = true) : m_chain{test::ChainHarnessOptions{.fund_chain = fund_chain}} {}

    std::unique_ptr<CBlockTemplate> Template(const BlockAssembler::Options& options = CoinbaseOnly())
    {
        return BlockAssembler{m_chain.chainstate(), nullptr, options}.CreateNewBlock();
    }

    /** Completes a template the way a miner does: Merkle root and a nonce that meets the target. */
    CBlock Solve(const CBlockTemplate& block_template) const
    {
        CBlock block{block_template.block};
        block.hashMerkleRoot = BlockMerkleRoot(block);
        while (!CheckProofOfWork(block, m_chain.params->GetConsensus())) ++block.nNonce;
        return block;
    }

    test::ChainHarness m_chain;
};

class MinerNoFundTest : public MinerTest
{
protected:
    MinerNoFundTest() : MinerTest{/*fund_chain=*/false} {}
};

TEST_F(MinerTest, CoinbaseAtHeightFivePaysMinerFundAndCommitment)
{
    m_chain.MineCoinbases(4);
    const auto block_template{Template()};
    const CBlock& block{block_template->block};
    const Consensus::Params& consensus{m_chain.params->GetConsensus()};
    const CAmount subsidy{GetBlockSubsidy(5, consensus)};
    const CAmount fund{GetDevFundAmount(5, consensus)};
    ASSERT_GT(fund, 0);

    ASSERT_EQ(block.vtx.size(), 1u);
    const CTransaction& coinbase{*block.vtx[0]};
    EXPECT_EQ(coinbase.version, 2u);
    EXPECT_EQ(coinbase.nLockTime, 4u);
    ASSERT_EQ(coinbase.vin.size(), 1u);
    EXPECT_TRUE(coinbase.vin[0].prevout.IsNull());
    EXPECT_EQ(Bytes(coinbase.vin[0].scriptSig), (std::vector<unsigned char>{0x55, 0x00}));
    EXPECT_EQ(coinbase.vin[0].nSequence, 0xfffffffeu);
    ASSERT_EQ(coinbase.vin[0].scriptWitness.stack.size(), 1u);
    EXPECT_EQ(coinbase.vin[0].scriptWitness.stack[0], std::vector<unsigned char>(32, 0));

    ASSERT_EQ(coinbase.vout.size(), 3u);
    EXPECT_EQ(coinbase.vout[0].nValue, subsidy - fund);
    EXPECT_EQ(coinbase.vout[0].scriptPubKey, CScript{} << OP_TRUE);
    EXPECT_EQ(coinbase.vout[1].nValue, fund);
    EXPECT_EQ(Bytes(coinbase.vout[1].scriptPubKey), consensus.dev_fund_script);
    EXPECT_EQ(coinbase.vout[2].nValue, 0);

    const node::CoinbaseTemplate& record{block_template->coinbase};
    EXPECT_EQ(record.version, 2u);
    EXPECT_EQ(record.sequence, 0xfffffffeu);
    EXPECT_EQ(Bytes(record.input_script_prefix), (std::vector<unsigned char>{0x55}));
    EXPECT_EQ(record.input_witness, uint256{});
    EXPECT_EQ(record.spendable_value, subsidy - fund);
    ASSERT_EQ(record.required_outputs.size(), 1u);
    EXPECT_EQ(record.required_outputs[0], coinbase.vout[2]);
    EXPECT_EQ(record.lock_time, 4u);

    EXPECT_TRUE(block_template->tx_fees.empty());
    EXPECT_TRUE(block_template->tx_sigops_costs.empty());
    EXPECT_TRUE(block_template->chunk_feerates.empty());
    EXPECT_TRUE(block.hashMerkleRoot.IsNull());
    EXPECT_EQ(block.nNonce, 0u);
    EXPECT_EQ(block.hashPrevBlock, m_chain.Tip().GetBlockHash());
}

TEST_F(MinerTest, HeightPushOfEveryHeightUpToSeventeen)
{
    for (int height{1}; height <= 17; ++height) {
        SCOPED_TRACE(height);
        const auto block_template{Template()};
        const CScript& script_sig{block_template->block.vtx[0]->vin[0].scriptSig};
        const std::vector<unsigned char> prefix{height <= 16 ? std::vector<unsigned char>{static_cast<unsigned char>(0x50 + height)}
                                                             : std::vector<unsigned char>{0x01, 0x11}};
        std::vector<unsigned char> expected{prefix};
        if (height <= 16) expected.push_back(0x00);
        EXPECT_EQ(Bytes(script_sig), expected);
        EXPECT_EQ(Bytes(block_template->coinbase.input_script_prefix), prefix);
        EXPECT_EQ(block_template->coinbase.lock_time, static_cast<uint32_t>(height - 1));
        // Every template on the way is a block this chain accepts once it is solved.
        ASSERT_TRUE(m_chain.Connect(Solve(*block_template)).IsValid());
        EXPECT_EQ(m_chain.Tip().nHeight, height);
    }
}

TEST_F(MinerNoFundTest, WithoutFundTheCoinbaseHasPayoutAndCommitmentOnly)
{
    const auto block_template{Template()};
    const CTransaction& coinbase{*block_template->block.vtx[0]};
    ASSERT_EQ(coinbase.vout.size(), 2u);
    EXPECT_EQ(coinbase.vout[0].nValue, GetBlockSubsidy(1, m_chain.params->GetConsensus()));
    EXPECT_EQ(coinbase.vout[1].nValue, 0);
    EXPECT_EQ(block_template->coinbase.spendable_value, coinbase.vout[0].nValue);
    ASSERT_EQ(block_template->coinbase.required_outputs.size(), 1u);
    EXPECT_EQ(block_template->coinbase.required_outputs[0], coinbase.vout[1]);
}

TEST_F(MinerTest, PayoutScriptAndRegtestBlockVersionOverride)
{
    BlockAssembler::Options options{CoinbaseOnly()};
    options.coinbase_payout_script = test::OpTrueOutputScript();
    EXPECT_EQ(Template(options)->block.vtx[0]->vout[0].scriptPubKey, test::OpTrueOutputScript());
    EXPECT_EQ(Template()->block.nVersion, 0x20000000);

    g_option_registry.ForceSetOption("-blockversion", "7");
    const auto overridden{Template()};
    g_option_registry.ResetRegistry();
    EXPECT_EQ(overridden->block.nVersion, 7);
}

TEST_F(MinerTest, HeaderTimeFollowsTheClockAndTheMedianTimePast)
{
    m_chain.MineCoinbases(3);
    const int64_t tip_time{m_chain.Tip().nTime};
    SetMockTime(tip_time + 100);
    EXPECT_EQ(Template()->block.nTime, tip_time + 100);

    // A clock behind the chain gives the earliest allowed time instead.
    SetMockTime(m_chain.params->GenesisBlock().nTime);
    EXPECT_EQ(Template()->block.nTime, m_chain.Tip().MedianTimePast() + 1);
}

TEST_F(MinerTest, RecordsTheLastTemplateAndLogsWhenAsked)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::MINING);
    log.logger().EnableCategory(BCLog::BENCH);
    Template();
    EXPECT_EQ(WITH_LOCK(::cs_main, return BlockAssembler::m_last_template_tx_count), 0);
    EXPECT_EQ(WITH_LOCK(::cs_main, return BlockAssembler::m_last_template_weight), 8000);
    EXPECT_EQ(log.LinesWith("CreateNewBlock(): block weight: ").size(), 1u);
    EXPECT_EQ(log.LinesWith("txs: 0 fees: 0 sigops 400").size(), 1u);
    EXPECT_EQ(log.LinesWith("CreateNewBlock() chunks: ").size(), 1u);
}

TEST_F(MinerTest, OptionsOutsideTheirLimitsThrowInTheConstructor)
{
    BlockAssembler::Options options{CoinbaseOnly()};
    options.block_reserved_weight = 5000;
    options.block_max_weight = 4000;
    try {
        BlockAssembler{m_chain.chainstate(), nullptr, options};
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block_reserved_weight (5000) exceeds block_max_weight (4000)");
    }
}

TEST_F(MinerTest, InvalidTemplateThrowsAfterRecordingItsSelection)
{
    // Each checksig counts 4 against the block's 80000: this payout alone breaks the limit.
    BlockAssembler::Options options{CoinbaseOnly()};
    options.coinbase_payout_script = CScript{};
    for (int i{0}; i < 20'001; ++i) options.coinbase_payout_script << OP_CHECKSIG;
    WITH_LOCK(::cs_main, BlockAssembler::m_last_template_tx_count.reset());
    try {
        Template(options);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("TestBlockValidity failed: bad-blk-sigops", 0), 0u) << e.what();
    }
    EXPECT_EQ(WITH_LOCK(::cs_main, return BlockAssembler::m_last_template_tx_count), 0);

    options.check_template_validity = false;
    EXPECT_EQ(Template(options)->block.vtx.size(), 1u);
}

/**
 * A pool of made-up coins beside a chain; its templates skip the validity test, which those
 * coins would fail. Each transaction spends a fresh coin worth its fee more than its outputs.
 */
struct Scene {
    explicit Scene(bool fund_chain = false) : chain{test::ChainHarnessOptions{.fund_chain = fund_chain}} {}

    /** A transaction of exactly `weight` paying `fee`, spending a fresh coin and `parents`' first outputs. */
    CTransactionRef Add(CAmount fee, int64_t weight, const std::vector<CTransactionRef>& parents = {}, int64_t sigop_cost = 0,
                        uint32_t lock_time = 0)
    {
        std::vector<COutPoint> inputs{pool.NewCoin(test::MempoolHarness::OUTPUT_VALUE + fee)};
        for (const CTransactionRef& parent : parents) inputs.emplace_back(parent->GetHash(), 0);
        // Every input brings OUTPUT_VALUE beside the fee, and every output takes it.
        CMutableTransaction mtx{*pool.MakeTx(inputs, inputs.size())};
        if (lock_time != 0) {
            mtx.nLockTime = lock_time;
            mtx.vin[0].nSequence = 0;
        }
        Assert(test::PadWitnessToWeight(mtx, weight));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        Assert(pool.Add(tx, {.sigop_cost = sigop_cost}));
        return tx;
    }

    std::unique_ptr<CBlockTemplate> Template(BlockAssembler::Options options = {})
    {
        options.check_template_validity = false;
        return BlockAssembler{chain.chainstate(), pool.pool.get(), options}.CreateNewBlock();
    }

    test::ChainHarness chain;
    test::MempoolHarness pool;
};

/** The selected transactions, coinbase left out. */
std::vector<CTransactionRef> Selected(const CBlockTemplate& block_template)
{
    return {block_template.block.vtx.begin() + 1, block_template.block.vtx.end()};
}

TEST(BlockSelection, CoinbaseCollectsTheFeesAndPaysTheFund)
{
    Scene scene{/*fund_chain=*/true};
    scene.chain.MineCoinbases(4);
    scene.Add(1000, 800);
    const auto block_template{scene.Template()};
    const Consensus::Params& consensus{scene.chain.params->GetConsensus()};
    const CAmount subsidy{GetBlockSubsidy(5, consensus)};
    const CAmount fund{GetDevFundAmount(5, consensus)};
    const CTransaction& coinbase{*block_template->block.vtx[0]};
    ASSERT_EQ(coinbase.vout.size(), 3u);
    EXPECT_EQ(coinbase.vout[0].nValue, subsidy + 1000 - fund);
    EXPECT_EQ(coinbase.vout[1].nValue, fund);
    EXPECT_EQ(block_template->coinbase.spendable_value, subsidy + 1000 - fund);
    EXPECT_EQ(Bytes(coinbase.vin[0].scriptSig), (std::vector<unsigned char>{0x55, 0x00}));
    EXPECT_EQ(coinbase.nLockTime, 4u);
    EXPECT_EQ(block_template->tx_fees, std::vector<CAmount>{1000});
}

TEST(BlockSelection, LeavingThePoolOutGivesTheCoinbaseAlone)
{
    Scene scene;
    scene.Add(1000, 800);
    BlockAssembler::Options options;
    options.include_mempool = false;
    const auto block_template{scene.Template(options)};
    EXPECT_EQ(block_template->block.vtx.size(), 1u);
    EXPECT_TRUE(block_template->tx_fees.empty());
    EXPECT_TRUE(block_template->chunk_feerates.empty());
}

TEST(BlockSelection, FeeRateFloorTakesAChunkExactlyAtTheMinimum)
{
    Scene scene;
    // 1000 weight units are 250 vB: 250 tovins is exactly 1 tov/vB.
    const CTransactionRef high{scene.Add(300, 1000)};
    const CTransactionRef at_floor{scene.Add(250, 1000)};
    scene.Add(249, 1000);
    BlockAssembler::Options options;
    options.block_min_fee_rate = CFeeRate{1000};
    const auto block_template{scene.Template(options)};
    EXPECT_EQ(Selected(*block_template), (std::vector<CTransactionRef>{high, at_floor}));
    EXPECT_EQ(block_template->tx_fees, (std::vector<CAmount>{300, 250}));
    EXPECT_EQ(block_template->chunk_feerates, (std::vector<FeeFrac>{{300, 250}, {250, 250}}));
}

TEST(BlockSelection, ChunkReachingAWeightOrSigopLimitIsRejectedAndTheWalkGoesOn)
{
    struct Row {
        const char* name;
        uint64_t max_weight;
        uint64_t coinbase_sigops;
        int64_t big_sigops;
    };
    // Reserved 2000: the best chunk ends exactly at the limit, the next one just below it.
    for (const Row& row : {Row{"weight exactly at the maximum", 3000, 400, 0}, Row{"sigops exactly 80000", 4'000'000, 79'000, 1000}}) {
        SCOPED_TRACE(row.name);
        Scene scene;
        scene.Add(100'000, 1000, {}, row.big_sigops);
        const CTransactionRef fits{scene.Add(1000, 996, {}, row.big_sigops ? row.big_sigops - 1 : 0)};
        BlockAssembler::Options options;
        options.block_reserved_weight = 2000;
        options.block_max_weight = row.max_weight;
        options.coinbase_output_max_additional_sigops = row.coinbase_sigops;
        EXPECT_EQ(Selected(*scene.Template(options)), std::vector<CTransactionRef>{fits});
    }
}

TEST(BlockSelection, NearlyFullBlockGivesUpAfterMoreThanAThousandRejections)
{
    // Within 4000 of full, with chunks too heavy to fit ahead of one that would.
    for (const int heavy : {1000, 1001}) {
        SCOPED_TRACE(heavy);
        Scene scene;
        for (int i{0}; i < heavy; ++i) scene.Add(100'000 + i, 4000);
        const CTransactionRef light{scene.Add(100, 400)};
        BlockAssembler::Options options;
        options.block_reserved_weight = 2000;
        options.block_max_weight = 2000 + 3999;
        const auto selected{Selected(*scene.Template(options))};
        EXPECT_EQ(selected, heavy > 1000 ? std::vector<CTransactionRef>{} : std::vector<CTransactionRef>{light});
    }

    // With no room at all nothing is taken however long the pool is.
    Scene scene;
    for (int i{0}; i < 1005; ++i) scene.Add(1000, 400);
    BlockAssembler::Options options;
    options.block_reserved_weight = 8000;
    options.block_max_weight = 8000;
    EXPECT_EQ(scene.Template(options)->block.vtx.size(), 1u);
}

TEST(BlockSelection, NonFinalChunkIsRejected)
{
    Scene scene;
    scene.Add(100'000, 800, {}, 0, /*lock_time=*/1000);
    const CTransactionRef final_tx{scene.Add(1000, 800)};
    EXPECT_EQ(Selected(*scene.Template()), std::vector<CTransactionRef>{final_tx});
}

TEST(BlockSelection, ChildPaysForItsParentAsOneChunkParentFirst)
{
    Scene scene;
    const CTransactionRef other{scene.Add(2000, 800)};
    const CTransactionRef parent{scene.Add(100, 800)};
    const CTransactionRef child{scene.Add(9900, 800, {parent})};
    const auto block_template{scene.Template()};
    EXPECT_EQ(Selected(*block_template), (std::vector<CTransactionRef>{parent, child, other}));
    EXPECT_EQ(block_template->tx_fees, (std::vector<CAmount>{100, 9900, 2000}));
    EXPECT_EQ(block_template->chunk_feerates, (std::vector<FeeFrac>{{10'000, 400}, {2000, 200}}));
}

TEST(BlockSelection, PrioritisationOrdersButBaseFeesArePaid)
{
    Scene scene;
    const CTransactionRef rich{scene.Add(5000, 800)};
    const CTransactionRef favoured{scene.Add(1000, 800)};
    scene.pool.pool->PrioritiseTransaction(favoured->GetHash(), 10'000);
    BlockAssembler::Options options;
    options.log_selected_fees = true;
    test::LogCapture log;
    const auto block_template{scene.Template(options)};
    EXPECT_EQ(Selected(*block_template), (std::vector<CTransactionRef>{favoured, rich}));
    EXPECT_EQ(block_template->tx_fees, (std::vector<CAmount>{1000, 5000}));
    EXPECT_EQ(block_template->block.vtx[0]->vout[0].nValue, GetBlockSubsidy(1, scene.chain.params->GetConsensus()) + 6000);
    // The log shows the rate the order used.
    EXPECT_EQ(log.LinesWith("fee rate 0.00055000 QTA/kvB txid " + favoured->GetHash().ToString()).size(), 1u);
}

/** A chain of `count` blocks whose times rise by a minute from `start`, with `overrides` (height, time) applied. */
void BuildTimedChain(test::BlockTree& tree, int count, const std::vector<std::pair<int, uint32_t>>& overrides)
{
    CBlockIndex* parent{nullptr};
    for (int height{0}; height < count; ++height) {
        uint32_t time{1'700'000'000 + 60 * static_cast<uint32_t>(height)};
        for (const auto& [h, t] : overrides) {
            if (h == height) time = t;
        }
        parent = &tree.Add(parent, time, 0x207fffff);
    }
}

TEST(MinimumTime, DifficultyPeriodBoundaries)
{
    constexpr int64_t interval{60};
    constexpr uint32_t late{1'700'100'000};
    struct Row {
        const char* name;
        int prev_height;
        std::vector<std::pair<int, uint32_t>> overrides;
        /** None: one second past the median time past. */
        std::optional<int64_t> expected;
    };
    const std::vector<Row> rows{
        {"mid-period: one past the median time past", 30, {{30, late}}, std::nullopt},
        {"period start: no earlier than the tip less 600 s", 59, {{59, late}}, late - 600},
        {"period start: median time past when later", 59, {}, std::nullopt},
        {"period end: no earlier than the period's first block", 118, {{60, late}}, late},
        {"period end: median time past when later", 118, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::BlockTree tree;
        BuildTimedChain(tree, row.prev_height + 1, row.overrides);
        const CBlockIndex& prev{tree[row.prev_height]};
        const int64_t expected{row.expected.value_or(prev.MedianTimePast() + 1)};
        EXPECT_EQ(node::GetMinimumTime(&prev, interval), expected);
    }
}

TEST(MinimumTime, UpdateBlockTimeOnlyMovesForward)
{
    test::BlockTree tree;
    BuildTimedChain(tree, 20, {});
    const auto params{CChainParams::MakeRegTest({})};
    const CBlockIndex& prev{tree[19]};
    CBlockHeader header;
    header.nTime = static_cast<uint32_t>(prev.MedianTimePast());

    SetMockTime(prev.nTime + 50);
    EXPECT_EQ(node::UpdateBlockTime(&header, params->GetConsensus(), &prev), prev.nTime + 50 - prev.MedianTimePast());
    EXPECT_EQ(header.nTime, prev.nTime + 50);

    // A header already later than the clock keeps its time; the result is how far behind the clock is.
    header.nTime += 1000;
    EXPECT_EQ(node::UpdateBlockTime(&header, params->GetConsensus(), &prev), -1000);
    EXPECT_EQ(header.nTime, prev.nTime + 1050);
    SetMockTime(0);
}

} // namespace
