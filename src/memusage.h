// A model of how much heap memory a container costs, for memory limits.
//
// The model charges a heap block of n bytes as n plus allocator overhead,
// rounded to the allocator's 16-byte granularity: 0 for n = 0, else
// ((n + 31) / 16) * 16. It is an estimate used to compare against limits,
// not a measurement. Thread-safety: pure functions.
#ifndef QUENTA_MEMUSAGE_H
#define QUENTA_MEMUSAGE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace memusage {

/** Modelled cost of one heap block of n bytes. */
constexpr size_t MallocUsage(size_t n)
{
    return n == 0 ? 0 : ((n + 31) / 16) * 16;
}

/** Heap cost of a vector's buffer (its capacity, not its size). */
template <typename T, typename A>
size_t DynamicUsage(const std::vector<T, A>& v)
{
    return MallocUsage(v.capacity() * sizeof(T));
}

/** Heap cost of a string: 0 while its characters live inside the object itself. */
template <typename C, typename Traits, typename A>
size_t DynamicUsage(const std::basic_string<C, Traits, A>& s)
{
    const auto* const object = reinterpret_cast<const std::byte*>(&s);
    const auto* const chars = reinterpret_cast<const std::byte*>(s.data());
    const std::less<const std::byte*> before;
    if (!before(chars, object) && before(chars, object + sizeof(s))) return 0;
    return MallocUsage(s.capacity() * sizeof(C));
}

} // namespace memusage

#endif // QUENTA_MEMUSAGE_H
