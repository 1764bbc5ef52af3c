// An in-memory block tree for tests: entries created and linked the way the
// block manager links them (parent, height, skip pointer, chain work, maximum
// time), each with a distinct made-up hash.
//
// Thread-safety: a tree belongs to one test thread.
#ifndef QUENTA_TEST_UTIL_BLOCK_TREE_H
#define QUENTA_TEST_UTIL_BLOCK_TREE_H

#include <chain.h>
#include <crypto/common.h>
#include <uint256.h>

#include <cstdint>
#include <deque>

namespace test {

class BlockTree
{
public:
    /** Adds an entry on `parent` (null for a genesis entry); entries and their addresses live as long as the tree. */
    CBlockIndex& Add(CBlockIndex* parent, uint32_t time, uint32_t bits)
    {
        uint256& hash{m_hashes.emplace_back()};
        WriteLE64(hash.data(), m_hashes.size());
        hash.data()[31] = 0xb7;
        CBlockIndex& entry{m_entries.emplace_back()};
        entry.phashBlock = &hash;
        entry.nTime = time;
        entry.nBits = bits;
        entry.pprev = parent;
        entry.nHeight = parent ? parent->nHeight + 1 : 0;
        entry.DeriveFromParent();
        return entry;
    }

    size_t size() const { return m_entries.size(); }
    CBlockIndex& operator[](size_t i) { return m_entries[i]; }

private:
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_BLOCK_TREE_H
