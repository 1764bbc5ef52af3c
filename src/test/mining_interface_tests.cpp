// The mining interface over a node context: templates, the round trip of a
// solved template, the tip waits and their interruption.
#include <interfaces/mining.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <subsidy.h>
#include <test/util/chain_harness.h>
#include <test/util/node_interfaces.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Options for a template that pays the harness's spendable script and needs no mempool. */
node::BlockAssembler::Options TemplateOptions()
{
    node::BlockAssembler::Options options;
    options.coinbase_payout_script = test::OpTrueOutputScript();
    return options;
}

class MiningInterfaceTest : public testing::Test
{
protected:
    explicit MiningInterfaceTest(test::ChainHarnessOptions options = {.fund_chain = true}, bool tip_known = true)
        : m_harness{std::move(options), /*with_mempool=*/false, tip_known}
    {
    }

    /** Solves `block` (a template's block with the miner's coinbase) by the harness's grinding. */
    CBlock Solve(CBlock block) const
    {
        m_harness.chain.Finish(block);
        return block;
    }

    uint256 TipHash() const { return m_harness.chain.Tip().GetBlockHash(); }

    test::NodeInterfaceHarness m_harness;
    std::unique_ptr<interfaces::Mining> m_mining{interfaces::MakeMining(m_harness.node, /*wait_loaded=*/false)};
};

TEST_F(MiningInterfaceTest, RoundTripAdvancesTheTip)
{
    m_harness.chain.MineCoinbases(2);
    const auto block_template{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    const CBlock block{block_template->getBlock()};
    EXPECT_EQ(block.hashPrevBlock, TipHash());
    EXPECT_EQ(block_template->getBlockHeader().GetHash(), block.GetBlockHeader().GetHash());
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_TRUE(block_template->getTxFees().empty());
    EXPECT_TRUE(block_template->getTxSigops().empty());
    EXPECT_TRUE(block_template->getCoinbaseMerklePath().empty());

    const CBlock solved{Solve(block)};
    std::string reason{"untouched"}, debug;
    EXPECT_TRUE(m_mining->checkBlock(solved, {}, reason, debug)) << reason << " " << debug;
    EXPECT_TRUE(reason.empty());
    ASSERT_TRUE(block_template->submitSolution(solved.nVersion, solved.nTime, solved.nNonce, solved.vtx[0], reason, debug))
        << reason << " " << debug;
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(TipHash(), solved.GetHash());
    EXPECT_EQ(m_mining->getTip(), (interfaces::BlockRef{solved.GetHash(), 3}));
    // The template keeps the submitted block.
    EXPECT_EQ(block_template->getBlock().GetHash(), solved.GetHash());

    // Submitted again: a duplicate.
    EXPECT_FALSE(m_mining->submitBlock(solved, reason, debug));
    EXPECT_EQ(reason, "duplicate");
}

TEST_F(MiningInterfaceTest, NullCoinbaseAndTheRetiredEntry)
{
    const auto block_template{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    const CBlock before{block_template->getBlock()};
    std::string reason{"r"}, debug{"d"};
    EXPECT_FALSE(block_template->submitSolution(1, 2, 3, nullptr, reason, debug));
    EXPECT_EQ(reason, "r");
    EXPECT_EQ(debug, "d");
    EXPECT_EQ(block_template->getBlock().GetHash(), before.GetHash());
    EXPECT_EQ(block_template->getBlock().hashMerkleRoot, before.hashMerkleRoot);
    try {
        block_template->submitSolutionOld7(1, 2, 3, before.vtx[0]);
        ADD_FAILURE() << "the retired entry returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old submitSolution (@7) not supported. Please update your client!");
    }
}

TEST_F(MiningInterfaceTest, CoinbaseTemplateOnTheFundChain)
{
    m_harness.chain.MineCoinbases(1);
    const auto block_template{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    const node::CoinbaseTemplate coinbase{block_template->getCoinbaseTx()};
    const CBlock block{block_template->getBlock()};
    const CTransaction& tx{*block.vtx[0]};
    // Miner's output, fund output, commitment: the fund's share is taken from the miner's value.
    ASSERT_EQ(tx.vout.size(), 3u);
    EXPECT_EQ(tx.vout[1].scriptPubKey, test::P2wpkhOutputScript(test::FundKey()));
    EXPECT_GT(tx.vout[1].nValue, 0);
    EXPECT_EQ(coinbase.spendable_value, tx.vout[0].nValue);
    EXPECT_EQ(coinbase.spendable_value + tx.vout[1].nValue,
              GetBlockSubsidy(2, m_harness.chain.params->GetConsensus()));
    ASSERT_LE(coinbase.required_outputs.size(), 1u);
    for (const CTxOut& out : coinbase.required_outputs) EXPECT_EQ(out, tx.vout.back());
    EXPECT_EQ(coinbase.lock_time, 1u);
}

TEST_F(MiningInterfaceTest, ChainAndMempoolQueries)
{
    EXPECT_TRUE(m_mining->isTestChain());
    EXPECT_EQ(m_mining->isInitialBlockDownload(), m_harness.chain.chainman->IsInitialBlockDownload());
    EXPECT_EQ(m_mining->getTip(), (interfaces::BlockRef{TipHash(), 0}));
    EXPECT_EQ(m_mining->context(), &m_harness.node);
    // Without a mempool: empty lists, whatever was asked.
    EXPECT_TRUE(m_mining->getTransactionsByTxID({Txid{}, Txid{}}).empty());
    EXPECT_TRUE(m_mining->getTransactionsByWitnessID({Wtxid{}}).empty());
}

} // namespace
