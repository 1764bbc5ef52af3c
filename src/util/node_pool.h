// Single-object allocations of one size, carved from large blocks.
//
// A node-based container whose nodes all come from one `NodePool` keeps them
// packed in a few large blocks instead of scattered over the heap, so walking
// it touches few pages; a freed node goes on a free list and is handed out
// again. The pool returns its memory only when it is destroyed, so it must
// outlive every container and node that uses it. `NodePoolAllocator` is the
// standard-allocator face of a pool, for one object at a time; other requests
// go to the ordinary heap.
//
// Thread-safety: none; a pool belongs to the owner of its containers.
#ifndef QUENTA_UTIL_NODE_POOL_H
#define QUENTA_UTIL_NODE_POOL_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

class NodePool
{
    static constexpr size_t NODES_PER_BLOCK{1024};

    size_t m_node_size{0};
    std::vector<std::unique_ptr<std::byte[]>> m_blocks;
    /** Unused space at the end of the last block, in nodes. */
    size_t m_untouched{0};
    /** Freed nodes, each holding the next one's address. */
    void* m_free{nullptr};

public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    /** Room for one object of `size` bytes (aligned for any scalar); the first call fixes the size. */
    void* Allocate(size_t size)
    {
        constexpr size_t ALIGN{alignof(std::max_align_t)};
        if (m_node_size == 0) m_node_size = (std::max(size, sizeof(void*)) + ALIGN - 1) & ~(ALIGN - 1);
        if (size > m_node_size) return ::operator new(size);
        if (m_free != nullptr) {
            void* const node{m_free};
            m_free = *static_cast<void**>(node);
            return node;
        }
        if (m_untouched == 0) {
            m_blocks.emplace_back(new std::byte[m_node_size * NODES_PER_BLOCK]);
            m_untouched = NODES_PER_BLOCK;
        }
        return m_blocks.back().get() + m_node_size * (NODES_PER_BLOCK - m_untouched--);
    }

    void Free(void* node, size_t size) noexcept
    {
        if (size > m_node_size) return ::operator delete(node);
        *static_cast<void**>(node) = m_free;
        m_free = node;
    }
};

template <typename T>
class NodePoolAllocator
{
    template <typename U>
    friend class NodePoolAllocator;

    NodePool* m_pool;

public:
    using value_type = T;

    explicit NodePoolAllocator(NodePool& pool) noexcept : m_pool{&pool} {}
    template <typename U>
    NodePoolAllocator(const NodePoolAllocator<U>& other) noexcept : m_pool{other.m_pool}
    {
    }

    T* allocate(size_t n)
    {
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(m_pool->Allocate(sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n != 1) return ::operator delete(p);
        m_pool->Free(p, sizeof(T));
    }

    template <typename U>
    friend bool operator==(const NodePoolAllocator& a, const NodePoolAllocator<U>& b) noexcept
    {
        return a.m_pool == b.m_pool;
    }
};

#endif // QUENTA_UTIL_NODE_POOL_H
