#include <support/lockedpool.h>

#include <util/check.h>
#include <util/cleanse.h>
#include <util/log_hook.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

namespace {
std::size_t AlignUp(std::size_t x, std::size_t align)
{
    return (x + align - 1) & ~(align - 1);
}
} // namespace

// ---------------------------------------------------------------- Arena

Arena::Arena(void* base, std::size_t size, std::size_t alignment)
    : m_base{static_cast<char*>(base)}, m_end{static_cast<char*>(base) + size}, m_alignment{alignment}
{
    Assert(alignment != 0 && (alignment & (alignment - 1)) == 0);
    const auto it{m_free_by_size.emplace(size, m_base)};
    m_free_by_start.emplace(m_base, it);
    m_free_by_end.emplace(m_end, it);
}

void* Arena::allocate(std::size_t size)
{
    size = AlignUp(size, m_alignment);
    if (size == 0) return nullptr;

    // Equal sizes keep insertion order in the multimap, so the oldest of the
    // best-fitting chunks wins.
    const auto size_ptr_it{m_free_by_size.lower_bound(size)};
    if (size_ptr_it == m_free_by_size.end()) return nullptr;

    // Cut the allocation from the end so that the free chunk keeps its start.
    const std::size_t size_remaining{size_ptr_it->first - size};
    char* const free_start{size_ptr_it->second};
    char* const allocated{free_start + size_remaining};
    m_used_by_start.emplace(allocated, size);

    m_free_by_end.erase(free_start + size_ptr_it->first);
    if (size_remaining == 0) {
        m_free_by_start.erase(free_start);
    } else {
        const auto it_remaining{m_free_by_size.emplace(size_remaining, free_start)};
        m_free_by_start[free_start] = it_remaining;
        m_free_by_end.emplace(free_start + size_remaining, it_remaining);
    }
    m_free_by_size.erase(size_ptr_it);
    return allocated;
}

void Arena::release(void* ptr)
{
    if (ptr == nullptr) return;

    const auto used_it{m_used_by_start.find(static_cast<char*>(ptr))};
    if (used_it == m_used_by_start.end()) throw std::runtime_error("Arena: invalid or double free");
    char* start{used_it->first};
    std::size_t size{used_it->second};
    m_used_by_start.erase(used_it);

    if (const auto prev{m_free_by_end.find(start)}; prev != m_free_by_end.end()) {
        const auto prev_size_it{prev->second};
        start -= prev_size_it->first;
        size += prev_size_it->first;
        m_free_by_end.erase(prev);
        m_free_by_size.erase(prev_size_it);
    }
    if (const auto next{m_free_by_start.find(start + size)}; next != m_free_by_start.end()) {
        const auto next_size_it{next->second};
        size += next_size_it->first;
        m_free_by_start.erase(next);
        m_free_by_size.erase(next_size_it);
    }

    const auto it{m_free_by_size.emplace(size, start)};
    m_free_by_start[start] = it;
    m_free_by_end[start + size] = it;
}

Arena::Statistics Arena::statistics() const
{
    Statistics r{0, 0, 0, m_used_by_start.size(), m_free_by_size.size()};
    for (const auto& [start, size] : m_used_by_start) r.used += size;
    for (const auto& [size, start] : m_free_by_size) r.free += size;
    r.total = r.used + r.free;
    return r;
}

// ---------------------------------------------------------------- LockedPool

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator, void* base, std::size_t size, std::size_t alignment)
    : Arena(base, size, alignment), m_pages{base}, m_pages_length{size}, m_page_allocator{allocator}
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    m_page_allocator->unlockPages(m_pages, m_pages_length);
}

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockFailureHandler lock_failure)
    : m_allocator{std::move(allocator)}, m_lock_failure{lock_failure}
{
}

// The arenas go first, in creation order, while their page allocator still exists.
LockedPool::~LockedPool()
{
    while (!m_arenas.empty()) m_arenas.pop_front();
}

void* LockedPool::alloc(std::size_t size)
{
    const std::lock_guard lock{m_mutex};
    if (size == 0 || size > ARENA_BYTES) return nullptr;

    for (auto& arena : m_arenas) {
        if (void* addr{arena.allocate(size)}) return addr;
    }
    if (addArena(ARENA_BYTES, ARENA_ALIGNMENT)) return m_arenas.back().allocate(size);
    return nullptr;
}

void LockedPool::free(void* ptr)
{
    const std::lock_guard lock{m_mutex};
    for (auto& arena : m_arenas) {
        if (arena.contains(ptr)) {
            arena.release(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Statistics LockedPool::statistics() const
{
    const std::lock_guard lock{m_mutex};
    Statistics r{0, 0, 0, m_bytes_locked, 0, 0};
    for (const auto& arena : m_arenas) {
        const Arena::Statistics s{arena.statistics()};
        r.used += s.used;
        r.free += s.free;
        r.total += s.total;
        r.chunks_used += s.chunks_used;
        r.chunks_free += s.chunks_free;
    }
    return r;
}

bool LockedPool::addArena(std::size_t size, std::size_t alignment)
{
    // Only the first arena is shrunk to what may be locked, so that small
    // lock limits still give one fully locked arena.
    if (m_arenas.empty()) {
        const std::size_t limit{m_allocator->lockLimit()};
        if (limit > 0) size = std::min(size, limit);
    }
    bool locked{false};
    void* const addr{m_allocator->lockPages(size, &locked)};
    if (addr == nullptr) return false;
    if (locked) {
        m_bytes_locked += size;
    } else if (m_lock_failure && !m_lock_failure()) {
        m_allocator->unlockPages(addr, size);
        return false;
    }
    m_arenas.emplace_back(m_allocator.get(), addr, size, alignment);
    return true;
}

// ---------------------------------------------------------------- Page allocator

PosixLockedPageAllocator::PosixLockedPageAllocator()
{
    const long page_size{sysconf(_SC_PAGESIZE)};
    m_page_size = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    Assert((m_page_size & (m_page_size - 1)) == 0);
}

void* PosixLockedPageAllocator::lockPages(std::size_t len, bool* locked_out)
{
    len = AlignUp(len, m_page_size);
    void* const addr{mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)};
    if (addr == MAP_FAILED) return nullptr;
    *locked_out = mlock(addr, len) == 0;
#ifdef MADV_DONTDUMP
    // Best effort: keeps secrets out of core dumps; failure changes nothing else.
    (void)madvise(addr, len, MADV_DONTDUMP);
#endif
    return addr;
}

void PosixLockedPageAllocator::unlockPages(void* addr, std::size_t len)
{
    len = AlignUp(len, m_page_size);
    SecureErase(addr, len);
    munlock(addr, len);
    munmap(addr, len);
}

std::size_t PosixLockedPageAllocator::lockLimit()
{
    rlimit rlim{};
    if (getrlimit(RLIMIT_MEMLOCK, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::size_t>(rlim.rlim_cur);
    }
    return std::numeric_limits<std::size_t>::max();
}

// ---------------------------------------------------------------- LockedPoolManager

LockedPoolManager::LockedPoolManager(std::unique_ptr<LockedPageAllocator> allocator)
    : LockedPool(std::move(allocator), &LockedPoolManager::onLockFailure)
{
}

bool LockedPoolManager::onLockFailure()
{
    // Secrets in unlocked pages may reach swap; say so once rather than
    // silently, but keep working (a wallet must still open).
    static std::atomic_flag warned{};
    if (!warned.test_and_set()) {
        util::LogViaHook(util::LogLevel::Warning, "",
                         "Could not lock memory pages for secret data: private keys and passphrases may be "
                         "written to swap. Raise the locked-memory limit (ulimit -l, RLIMIT_MEMLOCK) to avoid this.");
    }
    return true;
}

LockedPoolManager& LockedPoolManager::Instance()
{
    // A function-local static: built once, thread-safely, destroyed at exit
    // after every object that allocated from it during its own construction.
    static LockedPoolManager instance{std::make_unique<PosixLockedPageAllocator>()};
    return instance;
}
