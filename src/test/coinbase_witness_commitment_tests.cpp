#include <block_checks.h>
#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/witness_commitment.h>
#include <test/util/chain_harness.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using test::ChainHarness;

/** A copy of `block` without the memory of earlier checks. */
CBlock Unchecked(const CBlock& block)
{
    CBlock copy{block.GetBlockHeader()};
    copy.vtx = block.vtx;
    return copy;
}

TEST(WitnessCommitmentTest, CommittedBlockPassesTheMalleationCheck)
{
    ChainHarness harness;
    const std::vector<CBlock> mined{harness.MineCoinbases(101)};
    const CTransactionRef spend{MakeTransactionRef(test::SpendOpTrue({ChainHarness::MinerOutput(mined[0])},
                                                                      {CTxOut{COIN, test::OpTrueOutputScript()}}))};
    CBlock block{harness.MakeBlock({spend})};
    EXPECT_FALSE(IsBlockMutated(Unchecked(block), /*check_witness_root=*/true));

    // Without the commitment the witness data is unbound.
    CMutableTransaction bare{*block.vtx[0]};
    bare.vout.pop_back();
    bare.vin[0].scriptWitness.SetNull();
    block.vtx[0] = MakeTransactionRef(bare);
    block.hashMerkleRoot = BlockMerkleRoot(block);
    EXPECT_TRUE(IsBlockMutated(Unchecked(block), true));

    const CBlockIndex* tip{WITH_LOCK(::cs_main, return &harness.Tip())};
    harness.chainman->AddWitnessCommitment(block, tip);
    block.hashMerkleRoot = BlockMerkleRoot(block);
    EXPECT_FALSE(IsBlockMutated(Unchecked(block), true));
    const int index{GetWitnessCommitmentIndex(block)};
    ASSERT_NE(index, NO_WITNESS_COMMITMENT);
    EXPECT_EQ(block.vtx[0]->vout[index].scriptPubKey.size(), 38u);
    EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack, std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(32, 0)});

    // A second call changes nothing: the commitment and the reserved value are there.
    const CBlock before{block};
    harness.chainman->AddWitnessCommitment(block, tip);
    EXPECT_EQ(block.vtx[0]->GetWitnessHash(), before.vtx[0]->GetWitnessHash());
}

TEST(WitnessCommitmentTest, ReservedValueOnlyUnderSegwitAndOnlyIntoAnEmptyWitness)
{
    CChainParams::RegressionTestOptions regtest;
    regtest.height_overrides[Consensus::BURIED_SEGWIT] = 5;
    ChainHarness harness{{.regtest = regtest}};
    harness.MineCoinbases(2);
    // A coinbase without commitment or witness, as a template starts.
    const auto bare{[&] {
        CBlock block{harness.MakeBlock()};
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.resize(1);
        coinbase.vin[0].scriptWitness.SetNull();
        block.vtx[0] = MakeTransactionRef(coinbase);
        return block;
    }};
    const auto tip{[&] { return WITH_LOCK(::cs_main, return &harness.Tip()); }};

    CBlock below{bare()};
    harness.chainman->AddWitnessCommitment(below, tip()); // height 3
    EXPECT_NE(GetWitnessCommitmentIndex(below), NO_WITNESS_COMMITMENT);
    EXPECT_TRUE(below.vtx[0]->vin[0].scriptWitness.IsNull());

    harness.MineCoinbases(2);
    CBlock at{bare()};
    harness.chainman->AddWitnessCommitment(at, tip()); // height 5
    EXPECT_EQ(at.vtx[0]->vin[0].scriptWitness.stack.size(), 1u);

    CMutableTransaction with_witness{*at.vtx[0]};
    with_witness.vin[0].scriptWitness.stack = {{1, 2, 3}, {4}};
    at.vtx[0] = MakeTransactionRef(with_witness);
    harness.chainman->FillWitnessReservedValue(at, tip());
    EXPECT_EQ(at.vtx[0]->vin[0].scriptWitness.stack, with_witness.vin[0].scriptWitness.stack);
}

} // namespace
