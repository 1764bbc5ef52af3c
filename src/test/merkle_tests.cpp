#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

/** The parent of two nodes, computed with the plain incremental hasher. */
uint256 Parent(const uint256& left, const uint256& right)
{
    unsigned char once[32];
    CSHA256().Write(left.data(), 32).Write(right.data(), 32).Finalize(once);
    uint256 twice;
    CSHA256().Write(once, 32).Finalize(twice.data());
    return twice;
}

uint256 Leaf(unsigned int n)
{
    uint256 h;
    h.data()[0] = static_cast<unsigned char>(n);
    h.data()[1] = static_cast<unsigned char>(n >> 8);
    h.data()[31] = 0x5a;
    return h;
}

std::vector<uint256> Leaves(unsigned int count)
{
    std::vector<uint256> leaves;
    for (unsigned int i{0}; i < count; ++i) leaves.push_back(Leaf(i));
    return leaves;
}

/** The root by the textbook recursion: pair up, duplicating an odd last node. */
uint256 ReferenceRoot(std::vector<uint256> level)
{
    if (level.empty()) return uint256{};
    while (level.size() > 1) {
        if (level.size() % 2 != 0) level.push_back(level.back());
        std::vector<uint256> next;
        for (size_t i{0}; i < level.size(); i += 2) next.push_back(Parent(level[i], level[i + 1]));
        level = std::move(next);
    }
    return level[0];
}

/** Folds a leaf with its path, taking left or right from the position's bits. */
uint256 Fold(uint256 hash, uint32_t position, const std::vector<uint256>& path)
{
    for (const uint256& sibling : path) {
        hash = (position & 1) != 0 ? Parent(sibling, hash) : Parent(hash, sibling);
        position >>= 1;
    }
    return hash;
}

TEST(MerkleTest, RootsAndMutation)
{
    const uint256 a{Leaf(1)}, b{Leaf(2)}, c{Leaf(3)};
    struct Case {
        std::vector<uint256> leaves;
        uint256 root;
        bool mutated;
    };
    const Case cases[]{
        {{}, uint256{}, false},
        {{a}, a, false},
        {{a, b}, Parent(a, b), false},
        {{a, a}, Parent(a, a), true},
        {{a, b, c}, Parent(Parent(a, b), Parent(c, c)), false},
        // The same root as a, b, c: the duplicated run is what the flag catches.
        {{a, b, c, c}, Parent(Parent(a, b), Parent(c, c)), true},
        // No equal pair among the leaves, but the two nodes above them are equal.
        {{a, b, a, b}, Parent(Parent(a, b), Parent(a, b)), true},
        // An odd last node's own copy does not count.
        {{a, b, c, a, b}, ReferenceRoot({a, b, c, a, b}), false},
    };
    for (size_t i{0}; i < std::size(cases); ++i) {
        const auto& c{cases[i]};
        bool mutated{!c.mutated};
        EXPECT_EQ(ComputeMerkleRoot(c.leaves, &mutated), c.root) << i;
        EXPECT_EQ(mutated, c.mutated) << i;
        EXPECT_EQ(ComputeMerkleRoot(c.leaves), c.root) << i;
    }
}

TEST(MerkleTest, RootMatchesTheReferenceForManySizes)
{
    for (unsigned int count{0}; count <= 70; ++count) {
        const auto leaves{Leaves(count)};
        bool mutated{true};
        EXPECT_EQ(ComputeMerkleRoot(leaves, &mutated), ReferenceRoot(leaves)) << count;
        EXPECT_FALSE(mutated) << count;
    }
}

TEST(MerkleTest, PathsFoldToTheRoot)
{
    for (unsigned int count{1}; count <= 69; ++count) {
        const auto leaves{Leaves(count)};
        const uint256 root{ComputeMerkleRoot(leaves)};
        std::vector<uint256> path;
        for (uint32_t position{0}; position < count; ++position) {
            ComputeMerklePath(leaves, position, path);
            EXPECT_EQ(Fold(leaves[position], position, path), root) << count << " " << position;
        }
        // A position past the last leaf has no path; the output is cleared first.
        path.assign(3, uint256{});
        ComputeMerklePath(leaves, count, path);
        EXPECT_TRUE(path.empty()) << count;
        ComputeMerklePath(leaves, count + 5, path);
        EXPECT_TRUE(path.empty()) << count;
    }
    std::vector<uint256> path{Leaf(1)};
    ComputeMerklePath({}, 0, path);
    EXPECT_TRUE(path.empty());
}

TEST(MerkleTest, PathExamples)
{
    const uint256 a{Leaf(1)}, b{Leaf(2)}, c{Leaf(3)};
    std::vector<uint256> path;
    ComputeMerklePath({a, b, c}, 2, path);
    EXPECT_EQ(path, (std::vector<uint256>{c, Parent(a, b)}));
    ComputeMerklePath({a, b, c}, 0, path);
    EXPECT_EQ(path, (std::vector<uint256>{b, Parent(c, c)}));
    ComputeMerklePath({a}, 0, path);
    EXPECT_TRUE(path.empty());
}

CTransactionRef Tx(unsigned int n, bool witness)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(Leaf(n)), n));
    if (witness) mtx.vin[0].scriptWitness.stack = {{static_cast<unsigned char>(n)}};
    mtx.vout.emplace_back(n, CScript{});
    return MakeTransactionRef(mtx);
}

TEST(MerkleTest, BlockRoots)
{
    CBlock block;
    EXPECT_EQ(BlockMerkleRoot(block), uint256{});
    EXPECT_EQ(BlockWitnessMerkleRoot(block), uint256{});

    block.vtx.push_back(Tx(0, false));
    EXPECT_EQ(BlockMerkleRoot(block), block.vtx[0]->GetHash().ToUint256());
    EXPECT_EQ(BlockWitnessMerkleRoot(block), uint256{});

    block.vtx.push_back(Tx(1, true));
    block.vtx.push_back(Tx(2, false));
    const uint256 id0{block.vtx[0]->GetHash().ToUint256()};
    const uint256 id1{block.vtx[1]->GetHash().ToUint256()};
    const uint256 id2{block.vtx[2]->GetHash().ToUint256()};
    bool mutated{true};
    EXPECT_EQ(BlockMerkleRoot(block, &mutated), Parent(Parent(id0, id1), Parent(id2, id2)));
    EXPECT_FALSE(mutated);
    const uint256 wid1{block.vtx[1]->GetWitnessHash().ToUint256()};
    ASSERT_NE(wid1, id1);
    EXPECT_EQ(BlockWitnessMerkleRoot(block), Parent(Parent(uint256{}, wid1), Parent(id2, id2)));

    // A repeated last transaction keeps the root but is flagged.
    CBlock repeated{block};
    repeated.vtx.push_back(block.vtx[2]);
    EXPECT_EQ(BlockMerkleRoot(repeated, &mutated), BlockMerkleRoot(block));
    EXPECT_TRUE(mutated);

    for (uint32_t position{0}; position < 3; ++position) {
        EXPECT_EQ(Fold(block.vtx[position]->GetHash().ToUint256(), position, TransactionMerklePath(block, position)),
                  BlockMerkleRoot(block));
    }
}

} // namespace
