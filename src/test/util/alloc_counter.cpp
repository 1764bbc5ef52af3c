#include <test/util/alloc_counter.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_count_allocations{false};
thread_local size_t g_allocations{0};
thread_local size_t g_allocated_bytes{0};

void* CountedAlloc(size_t size)
{
    if (g_count_allocations) {
        ++g_allocations;
        g_allocated_bytes += size;
    }
    if (void* p{std::malloc(size == 0 ? 1 : size)}) return p;
    throw std::bad_alloc{};
}
} // namespace

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace test {

AllocationCounter::AllocationCounter()
{
    g_allocations = 0;
    g_allocated_bytes = 0;
    g_count_allocations = true;
}

AllocationCounter::~AllocationCounter() { g_count_allocations = false; }

size_t AllocationCounter::Count() const { return g_allocations; }

size_t AllocationCounter::Bytes() const { return g_allocated_bytes; }

} // namespace test
