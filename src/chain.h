// The block tree and the chains through it.
//
// Every accepted header becomes one `CBlockIndex` entry. Entries are linked to
// their parent and, by a fixed skip rule, to one further ancestor, so any
// ancestor is reached in a number of steps logarithmic in the distance. An
// entry carries a copy of the header fields, the total work of its chain, the
// transaction counts, status flags and where its block and undo data are
// stored. A `CChain` is one path from genesis to a tip, held as a vector by
// height; it does not own its entries.
//
// Thread-safety: the tree and every chain are guarded by `cs_main`. The
// header fields, `phashBlock`, `pprev`, `pskip`, `nHeight`, `nChainWork` and
// `nMaxTime` are fixed once the block manager has created and linked an entry,
// so they may be read without the lock; everything else about an entry
// changes only under `cs_main`. Entries are never freed one by one: a pointer
// to an entry stays valid for the life of the block manager.
#ifndef QUENTA_CHAIN_H
#define QUENTA_CHAIN_H

#include <arith_uint256.h>
#include <flatfile.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <threadsafety.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Consensus {
struct Params;
} // namespace Consensus

/** Sequence id of the entries of the chain loaded from disk: they win ties against every other candidate. */
inline constexpr int32_t SEQ_ID_BEST_CHAIN_FROM_DISK{0};
/** Sequence id of an entry whose block data has not arrived during this run. */
inline constexpr int32_t SEQ_ID_INIT_FROM_DISK{1};

/**
 * `CBlockIndex::nStatus`: the low three bits hold the validity level, which
 * only rises; the other bits are independent flags.
 */
enum BlockStatus : uint32_t {
    BLOCK_VALID_NONE = 0,         //!< nothing checked yet
    BLOCK_VALID_TREE = 2,         //!< header checked and all parents known
    BLOCK_VALID_TRANSACTIONS = 3, //!< block data received and stored, block checks passed
    BLOCK_VALID_SPENDS = 4,       //!< never assigned on its own; implied by BLOCK_VALID_FULL
    BLOCK_VALID_FULL = 5,         //!< connected once, inputs and scripts checked
    BLOCK_VALID_MASK = 7,         //!< the level bits

    BLOCK_HAVE_DATA = 8,         //!< the full block is stored at (nBlockFile, nBlockPos)
    BLOCK_HAVE_UNDO_RECORD = 16, //!< the undo record is stored at (nBlockFile, nRevPos)
    BLOCK_FAILED_VALID = 32,     //!< the block, or after an invalidation one of its ancestors, failed validation

    BLOCK_WITNESS_CHECKED = 128, //!< the block data was stored under the segregated-witness rules
};

/** The height an entry at `height` links its skip pointer to (always below it; 0 below height 2). */
int SkipHeight(int height);

/** One node of the block tree. */
class CBlockIndex
{
public:
    //! The block hash; points at the key of this entry in the block-index map, which owns it. Null only before the entry is in the map.
    const uint256* phashBlock{nullptr};
    //! Parent entry; null for genesis.
    CBlockIndex* pprev{nullptr};
    //! The ancestor at SkipHeight(nHeight); null for genesis.
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};

    //! Number of the block file ("blk") and of the undo file ("rev") that hold this block's records.
    int32_t nBlockFile GUARDED_BY(::cs_main){0};
    //! Byte position of the serialized block in its block file: just past the record's 8-byte storage header.
    uint64_t nBlockPos GUARDED_BY(::cs_main){0};
    //! Byte position of the serialized undo data in the undo file: just past the record's 8-byte storage header.
    uint64_t nRevPos GUARDED_BY(::cs_main){0};

    //! Work of this entry's chain: GetBlockProof(nBits) summed over the entry and all its ancestors.
    arith_uint256 nChainWork;
    //! Transactions in the block; 0 until the block data has been received.
    uint32_t nTx{0};
    //! Transactions in the chain up to and including this block; 0 means unknown.
    uint64_t m_chain_tx_count{0};
    uint32_t nStatus GUARDED_BY(::cs_main){BLOCK_VALID_NONE};

    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    //! Order in which block data arrived; SEQ_ID_INIT_FROM_DISK while it has not arrived during this run.
    int32_t nSequenceId{SEQ_ID_INIT_FROM_DISK};
    //! Largest nTime of this entry and all its ancestors; never decreases along a chain.
    uint32_t nMaxTime{0};

    CBlockIndex() = default;
    explicit CBlockIndex(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime}, nBits{header.nBits}, nNonce{header.nNonce}
    {
    }

    /** The block hash. Requires the entry to be in the block-index map. */
    uint256 GetBlockHash() const;

    /** The 80-byte header rebuilt from the entry; the previous hash is the parent's, or zero for genesis. */
    CBlockHeader GetBlockHeader() const;

    /** Where the block data is stored; the null position without BLOCK_HAVE_DATA. */
    FlatFilePos GetBlockPosition() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        if (!(nStatus & BLOCK_HAVE_DATA)) return {};
        return {nBlockFile, nBlockPos};
    }

    /** Where the undo data is stored; the null position without BLOCK_HAVE_UNDO_RECORD. */
    FlatFilePos GetUndoPosition() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        if (!(nStatus & BLOCK_HAVE_UNDO_RECORD)) return {};
        return {nBlockFile, nRevPos};
    }

    bool HaveNumChainTxs() const { return m_chain_tx_count != 0; }

    /** False once the block failed validation; otherwise whether the validity level is at least `level`. */
    bool IsValid(BlockStatus level) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Raises the validity level to `level` unless the block failed or already reached it; true when it changed. */
    bool RaiseValidity(BlockStatus level) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The ancestor at `height` (this entry for its own height); null for a negative height or one above nHeight. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    /**
     * Derives what the entry takes from its parent (nothing for genesis): the skip pointer,
     * nChainWork and nMaxTime. Call once pprev and nHeight are set and the parent is derived.
     */
    void DeriveFromParent();

    /** Median of the timestamps of this entry and up to 10 ancestors (the upper middle of an even count). */
    int64_t MedianTimePast() const;

    std::string ToString() const;

protected:
    // Only derived records (the block-index database's) copy an entry; the tree refers to entries by address.
    CBlockIndex(const CBlockIndex&) = default;
    CBlockIndex& operator=(const CBlockIndex&) = default;
};

/** The work of one block with compact target `bits`: floor(2^256 / (target + 1)); 0 for a negative, overflowing or zero target. */
arith_uint256 GetBlockProof(uint32_t bits);

/**
 * The time the tip's difficulty would take to produce the work between `from`
 * and `to`, in seconds; negative when `to` has less work. Saturates at the
 * largest signed 64-bit magnitude.
 */
int64_t EquivalentWorkTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params);

/** The deepest entry that is `a` or `b` or an ancestor of both; null only for entries of different trees. */
const CBlockIndex* LastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b);

/** Hashes describing the chain ending at `index`, newest first: 12 one by one, then ever sparser, ending at genesis. Empty for null. */
std::vector<uint256> LocatorHashes(const CBlockIndex* index);

/** LocatorHashes wrapped as a locator. */
CBlockLocator GetLocator(const CBlockIndex* index);

/** One path through the block tree from genesis to a tip. Requires: cs_main for every use of a shared chain. */
class CChain
{
public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;

    CBlockIndex* Genesis() const { return m_entries.empty() ? nullptr : m_entries.front(); }
    CBlockIndex* Tip() const { return m_entries.empty() ? nullptr : m_entries.back(); }
    /** Height of the tip; -1 for an empty chain. */
    int Height() const { return static_cast<int>(m_entries.size()) - 1; }

    /** The entry at `height`, or null when the height is negative or above the tip. */
    CBlockIndex* operator[](int height) const
    {
        if (height < 0 || height >= static_cast<int>(m_entries.size())) return nullptr;
        return m_entries[height];
    }

    /** Whether `index` lies on this chain. */
    bool Includes(const CBlockIndex* index) const { return (*this)[index->nHeight] == index; }

    /** The entry after `index` on this chain; null at the tip or when the chain does not include `index`. */
    CBlockIndex* Successor(const CBlockIndex* index) const
    {
        if (!Includes(index)) return nullptr;
        return (*this)[index->nHeight + 1];
    }

    /** Makes `tip` the tip, rewriting positions only back to the point where the chain already agrees. */
    void AssignTip(CBlockIndex& tip);

    /** Makes the chain empty. */
    void Clear() { m_entries.clear(); }

    /** The highest entry of this chain that is `index` or one of its ancestors; null if none. `index` must not be null. */
    const CBlockIndex* FindFork(const CBlockIndex* index) const;

    /** The first entry with nMaxTime >= time and height >= height; null if none. */
    CBlockIndex* FindFirstAtOrAfterTime(int64_t time, int height) const;

private:
    std::vector<CBlockIndex*> m_entries;
};

#endif // QUENTA_CHAIN_H
