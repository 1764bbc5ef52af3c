// Wiping secrets from memory.
#ifndef QUENTA_UTIL_CLEANSE_H
#define QUENTA_UTIL_CLEANSE_H

#include <cstddef>

/** Zeroes n bytes at p in a way the compiler cannot optimise away. */
void SecureErase(void* p, std::size_t n);

#endif // QUENTA_UTIL_CLEANSE_H
