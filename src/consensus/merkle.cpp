#include <consensus/merkle.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <util/check.h>

#include <array>
#include <limits>

static_assert(sizeof(uint256) == 32, "tree levels are hashed in place as packed 32-byte nodes");

uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated)
{
    bool mutation{false};
    while (hashes.size() > 1) {
        if (mutated != nullptr) {
            // Before the odd node is paired with its own copy, which must not count.
            for (size_t pos{0}; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
            }
        }
        if (hashes.size() % 2 != 0) hashes.push_back(hashes.back());
        // Each pair (2i, 2i+1) becomes node i of the next level, all in one batch.
        SHA256dBatch(hashes[0].data(), hashes[0].data(), hashes.size() / 2);
        hashes.resize(hashes.size() / 2);
    }
    if (mutated != nullptr) *mutated = mutation;
    if (hashes.empty()) return uint256{};
    return hashes[0];
}

uint256 BlockMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    // Room for the first level's duplicate of an odd last node.
    leaves.reserve((block.vtx.size() + 1) & ~size_t{1});
    for (const auto& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return ComputeMerkleRoot(std::move(leaves), mutated);
}

uint256 BlockWitnessMerkleRoot(const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve((block.vtx.size() + 1) & ~size_t{1});
    // The coinbase's witness id cannot be committed inside the coinbase itself: zero stands in for it.
    if (!block.vtx.empty()) leaves.emplace_back();
    for (size_t i{1}; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetWitnessHash().ToUint256());
    return ComputeMerkleRoot(std::move(leaves));
}

void ComputeMerklePath(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path)
{
    path.clear();
    if (leaves.empty()) return;
    // One pending subtree per level; a count that fits 32 bits never needs a 33rd.
    Assert(leaves.size() <= std::numeric_limits<uint32_t>::max());
    std::array<uint256, 32> inner{};
    uint64_t count{0};  // leaves consumed
    int matchlevel{-1}; // the level whose pending subtree holds the wanted leaf
    uint256 h;          // the subtree being carried up
    bool matchh{false}; // whether it holds the wanted leaf

    auto bit_clear = [&count](int level) { return (count & (uint64_t{1} << level)) == 0; };
    // Combines h with the pending subtree of `level`; the wanted branch records its sibling.
    auto combine = [&](int level) {
        if (matchh) {
            path.push_back(inner[level]);
        } else if (matchlevel == level) {
            path.push_back(h);
            matchh = true;
        }
        h = Hash(inner[level], h);
    };

    while (count < leaves.size()) {
        h = leaves[count];
        matchh = count == position;
        ++count;
        int level{0};
        for (; bit_clear(level); ++level) combine(level);
        inner[level] = h;
        if (matchh) matchlevel = level;
    }

    // Close the rightmost branch: an odd node at any level is paired with itself.
    int level{0};
    while (bit_clear(level)) ++level;
    h = inner[level];
    matchh = matchlevel == level;
    while (count != (uint64_t{1} << level)) {
        if (matchh) path.push_back(h);
        h = Hash(h, h);
        count += uint64_t{1} << level;
        ++level;
        for (; bit_clear(level); ++level) combine(level);
    }
}

std::vector<uint256> TransactionMerklePath(const CBlock& block, uint32_t position)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const auto& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    std::vector<uint256> path;
    ComputeMerklePath(leaves, position, path);
    return path;
}
