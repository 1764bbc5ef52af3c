// A memory resource for node-based containers that hands out small blocks
// carved from large chunks, and an allocator over it.
//
// Blocks of up to MAX_BLOCK_SIZE_BYTES (rounded up to multiples of ALIGN_BYTES)
// are served from free lists, one per block size, refilled by carving the
// newest chunk. Freed blocks go back onto their free list; chunks are given
// back to the system only when the resource is destroyed. Larger or more
// strictly aligned requests go to the general allocator. This saves one heap
// allocation (and its bookkeeping) per container node.
//
// Thread-safety: none. A resource and the containers allocating from it are
// used by one thread at a time.
#ifndef QUENTA_SUPPORT_ALLOCATORS_POOL_H
#define QUENTA_SUPPORT_ALLOCATORS_POOL_H

#include <util/check.h>

#include <array>
#include <cstddef>
#include <list>
#include <new>

template <size_t MAX_BLOCK_SIZE_BYTES, size_t ALIGN_BYTES>
class PoolResource
{
    static_assert(ALIGN_BYTES > 0 && (ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0, "alignment is a power of two");
    static_assert(MAX_BLOCK_SIZE_BYTES % ALIGN_BYTES == 0, "the largest block is a whole number of units");
    static_assert(ALIGN_BYTES >= sizeof(void*), "a free block holds the link to the next one");

    /** A free block: its first bytes link to the next free block of the same size. */
    struct ListNode {
        ListNode* m_next;
    };

    const size_t m_chunk_size_bytes;
    /** Every chunk taken, freed at destruction. */
    std::list<std::byte*> m_allocated_chunks{};
    /** Free lists by block size / ALIGN_BYTES (index 0 unused). */
    std::array<ListNode*, MAX_BLOCK_SIZE_BYTES / ALIGN_BYTES + 1> m_free_lists{};
    /** The unused range of the newest chunk. */
    std::byte* m_available_memory_it{nullptr};
    std::byte* m_available_memory_end{nullptr};

    static constexpr size_t NumUnits(size_t bytes)
    {
        return bytes == 0 ? 1 : (bytes + ALIGN_BYTES - 1) / ALIGN_BYTES;
    }

    static constexpr bool IsPooled(size_t bytes, size_t alignment)
    {
        return bytes <= MAX_BLOCK_SIZE_BYTES && alignment <= ALIGN_BYTES;
    }

    void PushFree(void* block, size_t units)
    {
        m_free_lists[units] = ::new (block) ListNode{m_free_lists[units]};
    }

    void AllocateChunk()
    {
        // What is left of the current chunk stays usable through its free list.
        const size_t remaining_units{static_cast<size_t>(m_available_memory_end - m_available_memory_it) / ALIGN_BYTES};
        if (remaining_units > 0) PushFree(m_available_memory_it, remaining_units);

        auto* const chunk{static_cast<std::byte*>(::operator new(m_chunk_size_bytes, std::align_val_t{ALIGN_BYTES}))};
        m_allocated_chunks.push_back(chunk);
        m_available_memory_it = chunk;
        m_available_memory_end = chunk + m_chunk_size_bytes;
    }

public:
    static constexpr size_t DEFAULT_CHUNK_SIZE_BYTES{262144};

    /** Takes the first chunk at once. */
    explicit PoolResource(size_t chunk_size_bytes = DEFAULT_CHUNK_SIZE_BYTES)
        : m_chunk_size_bytes{(chunk_size_bytes / ALIGN_BYTES) * ALIGN_BYTES}
    {
        Assert(m_chunk_size_bytes >= MAX_BLOCK_SIZE_BYTES);
        AllocateChunk();
    }

    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;

    ~PoolResource()
    {
        for (std::byte* chunk : m_allocated_chunks) ::operator delete(chunk, std::align_val_t{ALIGN_BYTES});
    }

    void* Allocate(size_t bytes, size_t alignment)
    {
        if (!IsPooled(bytes, alignment)) return ::operator new(bytes, std::align_val_t{alignment});
        const size_t units{NumUnits(bytes)};
        if (ListNode* const node{m_free_lists[units]}) {
            m_free_lists[units] = node->m_next;
            node->~ListNode();
            return node;
        }
        const size_t block_bytes{units * ALIGN_BYTES};
        if (static_cast<size_t>(m_available_memory_end - m_available_memory_it) < block_bytes) AllocateChunk();
        void* const block{m_available_memory_it};
        m_available_memory_it += block_bytes;
        return block;
    }

    void Deallocate(void* block, size_t bytes, size_t alignment) noexcept
    {
        if (!IsPooled(bytes, alignment)) {
            ::operator delete(block, std::align_val_t{alignment});
            return;
        }
        PushFree(block, NumUnits(bytes));
    }

    size_t NumAllocatedChunks() const { return m_allocated_chunks.size(); }
    size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }
};

/** A standard allocator that draws from a PoolResource; copies share the resource. */
template <typename T, size_t MAX_BLOCK_SIZE_BYTES, size_t ALIGN_BYTES = alignof(T)>
class PoolAllocator
{
    PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>* m_resource;

    template <typename U, size_t M, size_t A>
    friend class PoolAllocator;

public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;

    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    PoolAllocator(ResourceType* resource) noexcept : m_resource{resource} {}

    template <typename U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept : m_resource{other.m_resource}
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) noexcept { m_resource->Deallocate(p, n * sizeof(T), alignof(T)); }

    ResourceType* resource() const noexcept { return m_resource; }

    template <typename U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& b) noexcept
    {
        return a.m_resource == b.resource();
    }
};

#endif // QUENTA_SUPPORT_ALLOCATORS_POOL_H
