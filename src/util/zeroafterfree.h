// An allocator that wipes memory before handing it back, for buffers that may
// hold key material.
#ifndef QUENTA_UTIL_ZEROAFTERFREE_H
#define QUENTA_UTIL_ZEROAFTERFREE_H

#include <util/cleanse.h>

#include <cstddef>
#include <memory>
#include <vector>

template <typename T>
struct zero_after_free_allocator {
    using value_type = T;

    zero_after_free_allocator() noexcept = default;
    template <typename U>
    zero_after_free_allocator(const zero_after_free_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) SecureErase(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    bool operator==(const zero_after_free_allocator<U>&) const noexcept { return true; }
};

/** Byte vector whose storage is wiped on release (backs DataStream). */
using SerializeData = std::vector<std::byte, zero_after_free_allocator<std::byte>>;

#endif // QUENTA_UTIL_ZEROAFTERFREE_H
