// A pool of memory pages that the operating system is asked to keep out of
// swap, for secrets such as private keys, seeds and passphrases.
//
// The pool is a list of arenas; each arena manages one range of pages with a
// best-fit allocator that keeps its free chunks coalesced. Pages come from an
// abstract `LockedPageAllocator`, so the pool logic itself knows nothing of
// the platform and can be tested with a fake page source.
//
// The arena does not wipe memory: callers wipe before they free (the secure
// allocator in support/allocators/secure.h does).
//
// Thread-safety: `LockedPool` (and so `LockedPoolManager`) is safe to use from
// any thread; every operation holds the pool's one mutex. `Arena` has no lock
// of its own and is reached only through the pool.
#ifndef QUENTA_SUPPORT_LOCKEDPOOL_H
#define QUENTA_SUPPORT_LOCKEDPOOL_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/** Source of fresh pages that are locked in memory where the system allows it. */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;

    /**
     * Obtains fresh read-write pages covering `len` bytes (rounded up to whole
     * pages) and tries to lock them. Returns null when no pages were obtained;
     * then `locked_out` is left untouched. Otherwise `locked_out` tells
     * whether locking succeeded.
     */
    virtual void* lockPages(std::size_t len, bool* locked_out) = 0;

    /** Wipes, unlocks and releases the pages of a range returned by `lockPages`. */
    virtual void unlockPages(void* addr, std::size_t len) = 0;

    /** How many bytes this process may lock; the largest value when unlimited or unknown. */
    virtual std::size_t lockLimit() = 0;
};

/**
 * Page allocator over mmap + mlock. The pages are also excluded from core
 * dumps. Released pages are wiped, unlocked and unmapped.
 */
class PosixLockedPageAllocator final : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* lockPages(std::size_t len, bool* locked_out) override;
    void unlockPages(void* addr, std::size_t len) override;
    std::size_t lockLimit() override;

private:
    std::size_t m_page_size;
};

/**
 * Best-fit allocator over one fixed range of memory. Free and used chunks tile
 * the range; no two free chunks are adjacent.
 */
class Arena
{
public:
    Arena(void* base, std::size_t size, std::size_t alignment);
    virtual ~Arena() = default;

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Statistics {
        std::size_t used;
        std::size_t free;
        std::size_t total;
        std::size_t chunks_used;
        std::size_t chunks_free;
    };

    /**
     * Allocates `size` bytes rounded up to the alignment, cut from the end of
     * the smallest free chunk that fits. Returns null for size 0 or when
     * nothing fits.
     */
    [[nodiscard]] void* allocate(std::size_t size);

    /**
     * Returns a chunk and merges it with free neighbours. Null is ignored.
     * Throws std::runtime_error "Arena: invalid or double free" for a pointer
     * that is not the start of an allocated chunk; the arena is then unchanged.
     */
    void release(void* ptr);

    [[nodiscard]] Statistics statistics() const;

    /** Whether `ptr` lies inside the managed range. */
    [[nodiscard]] bool contains(void* ptr) const { return m_base <= ptr && ptr < m_end; }

private:
    using SizeToChunkMap = std::multimap<std::size_t, char*>;
    using ChunkIt = SizeToChunkMap::const_iterator;

    /** Every free chunk by size: the best-fit index. */
    SizeToChunkMap m_free_by_size;
    /** Every free chunk by its first byte. */
    std::unordered_map<char*, ChunkIt> m_free_by_start;
    /** Every free chunk by one past its last byte. */
    std::unordered_map<char*, ChunkIt> m_free_by_end;
    /** Every allocated chunk: start to size. */
    std::unordered_map<char*, std::size_t> m_used_by_start;

    char* const m_base;
    char* const m_end;
    const std::size_t m_alignment;
};

/**
 * A growable pool of locked memory: a list of arenas, a new one added when
 * the existing ones cannot serve a request. Arenas are never removed while
 * the pool lives.
 */
class LockedPool
{
public:
    /** Size of every arena after the first; also the largest single allocation. */
    static constexpr std::size_t ARENA_BYTES{256 * 1024};
    /** Chunk alignment in every arena. */
    static constexpr std::size_t ARENA_ALIGNMENT{16};

    /**
     * Asked when pages were obtained but could not be locked: true keeps them
     * unlocked, false gives them back and fails the allocation.
     */
    using LockFailureHandler = bool (*)();

    struct Statistics {
        std::size_t used;
        std::size_t free;
        std::size_t total;
        std::size_t locked;
        std::size_t chunks_used;
        std::size_t chunks_free;
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockFailureHandler lock_failure = nullptr);
    ~LockedPool();

    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /**
     * Allocates 1 to ARENA_BYTES bytes. Returns null for other sizes or when
     * no memory can be had; never throws for lack of memory.
     */
    [[nodiscard]] void* alloc(std::size_t size);

    /**
     * Returns a block to its arena. Throws std::runtime_error for an address
     * that lies in no arena ("LockedPool: invalid address not pointing to any
     * arena") or that is not an allocated block ("Arena: invalid or double free").
     */
    void free(void* ptr);

    [[nodiscard]] Statistics statistics() const;

private:
    /** An arena over pages from the page allocator; gives them back when destroyed. */
    class LockedPageArena : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* allocator, void* base, std::size_t size, std::size_t alignment);
        ~LockedPageArena() override;

    private:
        void* const m_pages;
        const std::size_t m_pages_length;
        LockedPageAllocator* const m_page_allocator;
    };

    /** Requires: m_mutex held. */
    bool addArena(std::size_t size, std::size_t alignment);

    std::unique_ptr<LockedPageAllocator> m_allocator;
    std::list<LockedPageArena> m_arenas;
    LockFailureHandler m_lock_failure;
    std::size_t m_bytes_locked{0};
    mutable std::mutex m_mutex;
};

/** The process-wide pool, created on first use, from which all secrets are allocated. */
class LockedPoolManager : public LockedPool
{
public:
    /** The one pool of the process; created thread-safely on first call. */
    static LockedPoolManager& Instance();

    /** Code uses Instance(); tests build their own over a fake page allocator. */
    explicit LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator);

private:
    /** Keeps unlocked pages in use, warning once that secrets may reach swap. */
    static bool onLockFailure();
};

#endif // QUENTA_SUPPORT_LOCKEDPOOL_H
