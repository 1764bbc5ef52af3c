// A double-ended sequence of bits at about one bit of memory per element.
//
// Bits live in blocks of 32,768 (4,096 bytes) kept in a double-ended queue of
// blocks; only the first and the last block can be partly vacant. Appending at
// the back, reading and removing at the front and the size are constant time
// apart from adding or freeing a whole block, and adding or freeing a block at
// one end never moves the other blocks.
//
// Element i lives at overall position m_front_gap + i: block (position / 32,768),
// bit (position % 32,768) of that block, stored as bit (position % 64) of word
// (position % 32,768) / 64. Every position that holds no element is zero, so the
// positions that grow_back exposes read as false without being written; the one
// exception is the word of the first element, whose vacated positions are
// cleared when removal leaves the word, which keeps removal free of a
// read-modify-write per element (those positions are never read or reused).
// The container may keep one block that holds no element: a block is freed
// only when removal passes its last position.
//
// Thread-safety: none; the owner serialises every use.
#ifndef QUENTA_UTIL_PACKED_BIT_DEQUE_H
#define QUENTA_UTIL_PACKED_BIT_DEQUE_H

#include <array>
#include <cassert>
#include <cstdint>
#include <deque>
#include <utility>

class PackedBitDeque
{
public:
    static constexpr int32_t BLOCK_BITS{32'768};

    PackedBitDeque() = default;
    PackedBitDeque(const PackedBitDeque&) = delete;
    PackedBitDeque& operator=(const PackedBitDeque&) = delete;

    uint64_t size() const
    {
        return m_block_count * BLOCK_BITS - static_cast<uint64_t>(m_front_gap) - static_cast<uint64_t>(m_back_gap);
    }

    /** The first element. Requires: not empty. */
    bool front() const
    {
        assert(size() > 0);
        return ((*m_first)[WordIndex(m_front_gap)] >> BitIndex(m_front_gap)) & 1;
    }

    /** Appends `value`. On allocation failure throws std::bad_alloc and keeps every element. */
    void push_back(bool value)
    {
        if (m_back_gap == 0) {
            grow_back(1);
        } else {
            --m_back_gap;
        }
        const int32_t position{BLOCK_BITS - 1 - m_back_gap};
        // The new position reads zero already, so writing the value is an or.
        (*m_last)[WordIndex(position)] |= uint64_t{value} << BitIndex(position);
    }

    /** Removes the first element. Requires: not empty. */
    void pop_front()
    {
        assert(size() > 0);
        if (BitIndex(m_front_gap) != 63) [[likely]] {
            ++m_front_gap;
        } else {
            // Assigned here rather than inside, so the caller's loop can keep the gap in a register.
            m_front_gap = LeaveFrontWord();
        }
    }

    /** Appends `n` false elements. On allocation failure throws std::bad_alloc and keeps every element. */
    void grow_back(uint64_t n)
    {
        if (n <= static_cast<uint64_t>(m_back_gap)) {
            m_back_gap -= static_cast<int32_t>(n);
            return;
        }
        const uint64_t beyond{n - static_cast<uint64_t>(m_back_gap) - 1};
        const uint64_t new_blocks{1 + beyond / BLOCK_BITS};
        for (uint64_t added{0}; added < new_blocks; ++added) {
            try {
                m_blocks.emplace_back(); // value-initialised: all zero
            } catch (...) {
                for (; added > 0; --added) m_blocks.pop_back();
                throw;
            }
        }
        m_back_gap = BLOCK_BITS - 1 - static_cast<int32_t>(beyond % BLOCK_BITS);
        UpdateEnds();
    }

    /** Removes the first `n` elements. Requires: n <= size(). */
    void shrink_front(uint64_t n)
    {
        assert(n <= size());
        const uint64_t left_in_first{static_cast<uint64_t>(BLOCK_BITS - m_front_gap)};
        if (n >= left_in_first) {
            const uint64_t beyond{n - left_in_first};
            for (uint64_t freed{0}, count{1 + beyond / BLOCK_BITS}; freed < count; ++freed) m_blocks.pop_front();
            m_front_gap = 0;
            n = beyond % BLOCK_BITS;
            UpdateEnds();
        }
        // The removal now ends inside the first block.
        const int32_t new_front_gap{m_front_gap + static_cast<int32_t>(n)};
        for (int32_t word{WordIndex(m_front_gap)}; word < WordIndex(new_front_gap); ++word) (*m_first)[word] = 0;
        m_front_gap = new_front_gap;
    }

    /** Exchanges the contents with `other` without allocating or copying blocks. */
    void swap(PackedBitDeque& other) noexcept
    {
        m_blocks.swap(other.m_blocks);
        std::swap(m_front_gap, other.m_front_gap);
        std::swap(m_back_gap, other.m_back_gap);
        std::swap(m_first, other.m_first);
        std::swap(m_last, other.m_last);
        std::swap(m_block_count, other.m_block_count);
    }

private:
    friend struct PackedBitDequeTestAccess;

    using Block = std::array<uint64_t, BLOCK_BITS / 64>;
    static_assert(sizeof(Block) == 4096);

    static constexpr int32_t WordIndex(int32_t position) { return position >> 6; }
    static constexpr int32_t BitIndex(int32_t position) { return position & 63; }

    /** Removes the first element, the last of its word; returns the new front gap. Kept out of line: rare. */
    [[gnu::noinline]] int32_t LeaveFrontWord()
    {
        if (m_front_gap == BLOCK_BITS - 1) {
            shrink_front(1);
            return m_front_gap;
        }
        (*m_first)[WordIndex(m_front_gap)] = 0;
        return m_front_gap + 1;
    }

    /** Called whenever blocks are added or freed; blocks never move while they are kept. */
    void UpdateEnds()
    {
        m_first = m_blocks.empty() ? nullptr : &m_blocks.front();
        m_last = m_blocks.empty() ? nullptr : &m_blocks.back();
        m_block_count = m_blocks.size();
    }

    std::deque<Block> m_blocks;
    /** Vacant positions before the first element, in the first block: 0..32,767. */
    int32_t m_front_gap{0};
    /** Vacant positions after the last element, in the last block: 0..32,767. */
    int32_t m_back_gap{0};
    // Cached from m_blocks, so that the ends and the size are reached without walking the queue.
    Block* m_first{nullptr};
    Block* m_last{nullptr};
    uint64_t m_block_count{0};
};

#endif // QUENTA_UTIL_PACKED_BIT_DEQUE_H
