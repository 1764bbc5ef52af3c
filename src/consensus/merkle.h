// Merkle roots of a block's transactions: the root over the transaction ids
// (committed in the header) with detection of the one malleation the tree
// shape allows, the root over the witness ids (committed in the coinbase),
// and the Merkle path that links one leaf to the root.
//
// A parent node is the double SHA-256 of its two children's 64 bytes; a level
// with an odd count pairs its last node with itself. Thread-safety: pure
// functions.
#ifndef QUENTA_CONSENSUS_MERKLE_H
#define QUENTA_CONSENSUS_MERKLE_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/**
 * The root of the tree over `hashes` (used as working storage); zero for no
 * hashes. When `mutated` is given it is set to whether some level held two
 * equal siblings before its odd node was duplicated: then another list of
 * leaves (with a duplicated run) has the same root.
 */
uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated = nullptr);

/** The root over the ids of the block's transactions, in order. */
uint256 BlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/** The root over a zero hash in the coinbase's place followed by the witness ids of the other transactions. */
uint256 BlockWitnessMerkleRoot(const CBlock& block);

/**
 * Fills `path` with the siblings of leaf `position` from the leaf level up:
 * folding the leaf with them (left or right by the bits of `position`) gives
 * the root. Empty for no leaves, one leaf, or a position past the last leaf.
 */
void ComputeMerklePath(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path);

/** The Merkle path of the transaction at `position` within the block's id tree. */
std::vector<uint256> TransactionMerklePath(const CBlock& block, uint32_t position);

#endif // QUENTA_CONSENSUS_MERKLE_H
