#include <util/cleanse.h>

#include <cstring>

void SecureErase(void* p, std::size_t n)
{
    if (n == 0) return;
    std::memset(p, 0, n);
    // The barrier tells the compiler the zeroed memory may still be read, so
    // the store above is never removed as dead.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
