// Counts the heap allocations one thread makes and their bytes, for tests and benchmarks that
// show a path allocates nothing or no more than a bound.
//
// The counting needs alloc_counter.cpp linked straight into the program (not through a library):
// it replaces the global operator new and delete for the whole program, adding one thread-local
// check to each allocation.
//
// Thread safety: counts are per thread; a counter sees only the allocations of the thread that
// made it, and one thread uses one counter at a time.
#ifndef QUENTA_TEST_UTIL_ALLOC_COUNTER_H
#define QUENTA_TEST_UTIL_ALLOC_COUNTER_H

#include <cstddef>

namespace test {

/** Counts the calling thread's allocations from construction to destruction. */
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    /** Allocations so far. */
    size_t Count() const;
    /** Bytes those allocations asked for, freed or not. */
    size_t Bytes() const;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_ALLOC_COUNTER_H
