// Containers and owning pointers whose memory comes from the process-wide
// locked pool and is wiped before it is given back.
//
// Thread-safety: the allocator is stateless and may be used from any thread;
// the pool it draws from is thread-safe. The containers themselves follow the
// usual rules of their standard counterparts.
#ifndef QUENTA_SUPPORT_ALLOCATORS_SECURE_H
#define QUENTA_SUPPORT_ALLOCATORS_SECURE_H

#include <support/lockedpool.h>
#include <util/cleanse.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

/**
 * Standard allocator over `LockedPoolManager::Instance()`. Allocation fails
 * with std::bad_alloc; release wipes the whole block (n elements, which for
 * containers is their capacity) before returning it to the pool.
 */
template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* const p{LockedPoolManager::Instance().alloc(sizeof(T) * n)};
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p == nullptr) return;
        SecureErase(p, sizeof(T) * n);
        LockedPoolManager::Instance().free(p);
    }

    template <typename U>
    bool operator==(const secure_allocator<U>&) const noexcept { return true; }
};

/**
 * A string in locked memory, for passphrases. Note that very short strings
 * live inside the string object itself; reserve capacity up front (as the
 * passphrase code does) so that the characters are always in the pool.
 */
using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

/** A byte vector in locked memory; its whole capacity is wiped when released. */
template <typename T>
using secure_vector = std::vector<T, secure_allocator<T>>;

namespace detail {
template <typename T>
struct SecureDeleter {
    void operator()(T* p) const noexcept
    {
        p->~T();
        secure_allocator<T>{}.deallocate(p, 1);
    }
};
} // namespace detail

/** Owning pointer to one object in locked memory; wiped and returned when reset. */
template <typename T>
using secure_unique_ptr = std::unique_ptr<T, detail::SecureDeleter<T>>;

/** Constructs a T in locked memory; throws std::bad_alloc when the pool is exhausted. */
template <typename T, typename... Args>
secure_unique_ptr<T> make_secure_unique(Args&&... args)
{
    T* const p{secure_allocator<T>{}.allocate(1)};
    try {
        return secure_unique_ptr<T>(new (p) T(std::forward<Args>(args)...));
    } catch (...) {
        secure_allocator<T>{}.deallocate(p, 1);
        throw;
    }
}

#endif // QUENTA_SUPPORT_ALLOCATORS_SECURE_H
