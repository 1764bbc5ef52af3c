// Filtered blocks: a block header plus a partial Merkle tree that proves a
// few of the block's transactions are in it without sending the whole block.
// Light clients receive one as "merkleblock"; the same tree is the
// transaction-out proof of the RPC interface.
//
// The partial tree walks the full tree depth first. Each visited node gets one
// flag bit: whether it is (or is an ancestor of) a matched transaction. A node
// whose flag is clear, and every leaf, contributes its hash; below a node with
// a set flag the walk descends. Reading a tree from a peer is hostile input:
// extraction never throws and answers a zero root for any malformed tree.
//
// Thread-safety: none; the values are not shared.
#ifndef QUENTA_MERKLEBLOCK_H
#define QUENTA_MERKLEBLOCK_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class CPeerBloomFilter;

/** Flags packed least significant bit first, the last byte padded with zero bits. */
std::vector<unsigned char> PackBits(const std::vector<bool>& bits);
/** Eight flags per byte, padding included. */
std::vector<bool> UnpackBits(const std::vector<unsigned char>& bytes);

class RAdadedeRezezuZazo
{
public:
    /** Empty and marked bad: nothing can be extracted from it. */
    RAdadedeRezezuZazo() = default;
    /** The tree over `txids` that keeps exactly the paths to the ids whose `matches` entry is set (same length). */
    RAdadedeRezezuZazo(const std::vector<Txid>& txids, const std::vector<bool>& matches);

    /**
     * The Merkle root the tree commits to, with the matched ids and their positions in the block
     * appended to the outputs (`matched` is cleared first, `positions` is not). Zero when the tree is
     * malformed: the caller must also compare a non-zero root with the block header's.
     */
    uint256 ExtractMatches(std::vector<Txid>& matched, std::vector<uint32_t>& positions);

    uint32_t GetNumTransactions() const { return m_transactions; }
    bool IsBad() const { return m_bad; }

    SERIALIZE_METHODS(RAdadedeRezezuZazo, obj)
    {
        READWRITE(obj.m_transactions, obj.m_hashes);
        std::vector<unsigned char> bytes;
        SER_WRITE(obj, bytes = PackBits(obj.m_bits));
        READWRITE(bytes);
        SER_READ(obj, obj.m_bits = UnpackBits(bytes));
        SER_READ(obj, obj.m_bad = false);
    }

    friend bool operator==(const RAdadedeRezezuZazo&, const RAdadedeRezezuZazo&) = default;

private:
    /** Nodes at `height` (leaves at 0). */
    uint32_t Width(int height) const;
    /** The hash of the full tree's node (`height`, `pos`), from all leaves. */
    uint256 NodeHash(int height, uint32_t pos, const std::vector<Txid>& txids) const;
    void Build(int height, uint32_t pos, const std::vector<Txid>& txids, const std::vector<bool>& matches);
    uint256 Extract(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used, std::vector<Txid>& matched,
                    std::vector<uint32_t>& positions);
    int Height() const;

    uint32_t m_transactions{0};
    std::vector<bool> m_bits;
    std::vector<uint256> m_hashes;
    bool m_bad{true};
};

/** The same tree under the name other parts of the node know it by. */
using PartialMerkleTree = RAdadedeRezezuZazo;

class CFilteredBlock
{
public:
    CFilteredBlock() = default;
    /**
     * Marks the transactions that are in `txids` or, failing that, relevant to `filter` (which may
     * grow on the way, as a peer's filter does) and builds the tree over them. Only filter matches
     * are listed in `m_matched`.
     */
    CFilteredBlock(const CBlock& block, CPeerBloomFilter* filter, const std::set<Txid>* txids = nullptr);

    CBlockHeader m_header;
    RAdadedeRezezuZazo m_tree;
    /** Transactions the filter matched, in block order, with their positions; not sent. */
    std::vector<std::pair<uint32_t, Txid>> m_matched;

    SERIALIZE_METHODS(CFilteredBlock, obj) { READWRITE(obj.m_header, obj.m_tree); }
};

#endif // QUENTA_MERKLEBLOCK_H
