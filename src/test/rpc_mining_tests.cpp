#include <consensus/merkle.h>
#include <rpc/mining.h>
#include <test/util/chain_harness.h>
#include <test/util/rpc_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

} // namespace
