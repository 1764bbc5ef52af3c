#include <node/transaction.h>

#include <chain.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <net_processing.h>
#include <node/context.h>
#include <test/util/chain_harness.h>
#include <test/util/peer_manager.h>
#include <txmempool.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using node::TransactionError;
using node::TxBroadcastMethod;

using test::RecordingPeerManager;

/** A node context over a regtest chain of 110 blocks with a mempool and a recording peer manager. */
class SubmissionTest : public ::testing::Test
{
protected:
    SubmissionTest()
    {
        for (const CBlock& block : harness.MineCoinbases(110)) m_blocks.push_back(block);
        // The context owns the manager while the test runs; the harness takes it back to shut down.
        node.chainman.reset(harness.chainman.release());
        auto peerman{std::make_unique<RecordingPeerManager>()};
        peers = peerman.get();
        node.peerman = std::move(peerman);
    }
    ~SubmissionTest() override
    {
        g_transaction_index.reset();
        (void)node.validation_signals.release();
        harness.chainman.reset(node.chainman.release());
    }

    /** A spend of the next mature coinbase paying `fee`. */
    CMutableTransaction NewTx(CAmount fee = 1000)
    {
        const test::SpendableOutput coin{test::ChainHarness::MinerOutput(m_blocks.at(m_next_coin++))};
        return test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue - fee, test::OpTrueOutputScript()}});
    }

    /** Gives the context its mempool, which the harness's chainstate keeps in step. */
    static test::ChainHarnessOptions WithMempool(node::NodeContext& context)
    {
        bilingual_str error;
        context.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        test::ChainHarnessOptions options;
        options.mempool = context.mempool.get();
        return options;
    }

    TransactionError Submit(const CTransactionRef& tx, CAmount max_fee, TxBroadcastMethod method, std::string* err = nullptr)
    {
        std::string err_string;
        const TransactionError result{node::SubmitAndRelayTransaction(node, tx, err_string, max_fee, method, /*wait_callback=*/true)};
        if (err) *err = err_string;
        return result;
    }

    node::NodeContext node;
    RecordingPeerManager* peers{nullptr};
    test::ChainHarness harness{WithMempool(node)};
    std::vector<CBlock> m_blocks;

private:
    size_t m_next_coin{0};
};

TEST_F(SubmissionTest, RelayMethodsDecideWhereTheTransactionGoes)
{
    const CTransactionRef relayed{MakeTransactionRef(NewTx())};
    EXPECT_EQ(Submit(relayed, 0, TxBroadcastMethod::MEMPOOL_AND_RELAY), TransactionError::SUCCESS);
    EXPECT_TRUE(node.mempool->exists(relayed->GetHash()));
    EXPECT_EQ(node.mempool->GetUnbroadcastTxs(), std::set<Txid>{relayed->GetHash()});
    EXPECT_EQ(peers->announced, std::vector<Wtxid>{relayed->GetWitnessHash()});

    const CTransactionRef quiet{MakeTransactionRef(NewTx())};
    EXPECT_EQ(Submit(quiet, 0, TxBroadcastMethod::MEMPOOL_ONLY), TransactionError::SUCCESS);
    EXPECT_TRUE(node.mempool->exists(quiet->GetHash()));
    EXPECT_EQ(node.mempool->GetUnbroadcastTxs().count(quiet->GetHash()), 0u);
    EXPECT_EQ(peers->announced.size(), 1u);

    const CTransactionRef hidden{MakeTransactionRef(NewTx())};
    EXPECT_EQ(Submit(hidden, 0, TxBroadcastMethod::PRIVATE_ONLY), TransactionError::SUCCESS);
    EXPECT_EQ(peers->privately, std::vector<Wtxid>{hidden->GetWitnessHash()});
    peers->private_result = TransactionError::PRIVATE_QUEUE_FULL;
    const CTransactionRef refused{MakeTransactionRef(NewTx())};
    EXPECT_EQ(Submit(refused, 0, TxBroadcastMethod::PRIVATE_ONLY), TransactionError::PRIVATE_QUEUE_FULL);
    EXPECT_FALSE(node.mempool->exists(hidden->GetHash()));
    EXPECT_FALSE(node.mempool->exists(refused->GetHash()));
}

TEST_F(SubmissionTest, RefusalsLeaveThePoolAlone)
{
    // Its outputs are still unspent in the UTXO set.
    EXPECT_EQ(Submit(m_blocks.back().vtx[0], 0, TxBroadcastMethod::MEMPOOL_AND_RELAY), TransactionError::OUTPUTS_IN_UTXO_SET);

    // The cap is inclusive.
    const CTransactionRef at_cap{MakeTransactionRef(NewTx(1000))};
    EXPECT_EQ(Submit(at_cap, 1000, TxBroadcastMethod::MEMPOOL_AND_RELAY), TransactionError::SUCCESS);
    const CTransactionRef above_cap{MakeTransactionRef(NewTx(1001))};
    EXPECT_EQ(Submit(above_cap, 1000, TxBroadcastMethod::MEMPOOL_AND_RELAY), TransactionError::FEE_ABOVE_MAXIMUM);
    EXPECT_FALSE(node.mempool->exists(above_cap->GetHash()));
    // A private broadcast is refused on the same grounds, before the peer manager hears of it.
    EXPECT_EQ(Submit(above_cap, 1000, TxBroadcastMethod::PRIVATE_ONLY), TransactionError::FEE_ABOVE_MAXIMUM);

    CMutableTransaction missing{NewTx()};
    missing.vin[0].prevout.n = 5;
    std::string err;
    EXPECT_EQ(Submit(MakeTransactionRef(missing), 0, TxBroadcastMethod::MEMPOOL_AND_RELAY, &err), TransactionError::INPUTS_MISSING);
    EXPECT_EQ(err.rfind("bad-txns-inputs-missingorspent", 0), 0u) << err;
    EXPECT_EQ(Submit(MakeTransactionRef(missing), 500, TxBroadcastMethod::PRIVATE_ONLY, &err), TransactionError::INPUTS_MISSING);

    EXPECT_EQ(node.mempool->size(), 1u);
    EXPECT_EQ(peers->announced, std::vector<Wtxid>{at_cap->GetWitnessHash()});
    EXPECT_TRUE(peers->privately.empty());
}

TEST_F(SubmissionTest, TransactionAlreadyInThePoolIsAnnouncedAsThePoolHasIt)
{
    const CMutableTransaction original{NewTx()};
    ASSERT_EQ(Submit(MakeTransactionRef(original), 0, TxBroadcastMethod::MEMPOOL_ONLY), TransactionError::SUCCESS);
    CMutableTransaction other_witness{original};
    other_witness.vin[0].scriptWitness.stack.insert(other_witness.vin[0].scriptWitness.stack.begin(), {0x01});
    const CTransactionRef variant{MakeTransactionRef(other_witness)};
    ASSERT_EQ(variant->GetHash(), original.GetHash());
    ASSERT_NE(variant->GetWitnessHash(), CTransaction{original}.GetWitnessHash());
    EXPECT_EQ(Submit(variant, 1, TxBroadcastMethod::MEMPOOL_AND_RELAY), TransactionError::SUCCESS);
    EXPECT_EQ(peers->announced, std::vector<Wtxid>{CTransaction{original}.GetWitnessHash()});
}

TEST_F(SubmissionTest, ErrorsFromStates)
{
    std::string err;
    TxValidationState valid;
    EXPECT_EQ(node::TransactionErrorFromState(valid, err), TransactionError::MEMPOOL_INTERNAL_ERROR);
    EXPECT_EQ(err, "Valid");
    TxValidationState missing;
    missing.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    EXPECT_EQ(node::TransactionErrorFromState(missing, err), TransactionError::INPUTS_MISSING);
    EXPECT_EQ(err, "bad-txns-inputs-missingorspent");
    TxValidationState policy;
    policy.Invalid(TxValidationResult::TX_NONSTANDARD, "dust", "tx 1");
    EXPECT_EQ(node::TransactionErrorFromState(policy, err), TransactionError::REJECTED_BY_MEMPOOL);
    EXPECT_EQ(err, "dust, tx 1");
}

TEST_F(SubmissionTest, LookupFindsThePoolTheIndexOrTheNamedBlock)
{
    const CBlockIndex* const tip{WITH_LOCK(::cs_main, return node.chainman->ActiveTip())};
    const CBlockIndex* const earlier{tip->pprev};
    const CTransactionRef coinbase{m_blocks.back().vtx[0]};
    const CTransactionRef pooled{MakeTransactionRef(NewTx())};
    ASSERT_EQ(Submit(pooled, 0, TxBroadcastMethod::MEMPOOL_ONLY), TransactionError::SUCCESS);
    const node::BlockManager& blockman{node.chainman->m_blockman};
    const uint256 untouched{*uint256::FromHex(std::string(63, '0') + "5")};

    uint256 block_hash{untouched};
    EXPECT_EQ(node::LookupTransaction(nullptr, node.mempool.get(), pooled->GetHash(), blockman, block_hash), pooled);
    EXPECT_EQ(block_hash, untouched);
    EXPECT_EQ(node::LookupTransaction(nullptr, nullptr, coinbase->GetHash(), blockman, block_hash), nullptr);
    const CTransactionRef from_disk{node::LookupTransaction(tip, nullptr, coinbase->GetHash(), blockman, block_hash)};
    ASSERT_NE(from_disk, nullptr);
    EXPECT_EQ(from_disk->GetWitnessHash(), coinbase->GetWitnessHash());
    EXPECT_EQ(block_hash, tip->GetBlockHash());

    // A transaction index over the chain, lent the harness's validation signals.
    node.validation_signals.reset(harness.signals.get());
    g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), harness.DataDir() / "indexes", 1 << 20,
                                                    /*memory_only=*/true);
    ASSERT_TRUE(g_transaction_index->Initialize());
    ASSERT_TRUE(g_transaction_index->StartBackgroundSync());
    while (!g_transaction_index->Summarize().synced) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    block_hash = untouched;
    const CTransactionRef from_index{node::LookupTransaction(nullptr, nullptr, coinbase->GetHash(), blockman, block_hash)};
    ASSERT_NE(from_index, nullptr);
    EXPECT_EQ(from_index->GetWitnessHash(), coinbase->GetWitnessHash());
    EXPECT_EQ(block_hash, tip->GetBlockHash());
    // Found by the index in another block than the one asked for, and not in that block: nothing.
    block_hash = untouched;
    EXPECT_EQ(node::LookupTransaction(earlier, nullptr, coinbase->GetHash(), blockman, block_hash), nullptr);
    EXPECT_EQ(block_hash, untouched);
}

} // namespace
