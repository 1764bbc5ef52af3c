// Doubles as IEEE-754 binary64 bit patterns, for storing them in files.
//
// The pattern is fixed whatever the host does with NaN payloads: every NaN is
// written as the one quiet NaN 0x7FF8000000000000, so equal data always gives
// equal bytes. Thread-safety: pure functions.
#ifndef QUENTA_UTIL_SERFLOAT_H
#define QUENTA_UTIL_SERFLOAT_H

#include <cstdint>

/** The binary64 pattern of v (subnormals and infinities included); any NaN gives 0x7FF8000000000000. */
uint64_t DoubleToBits(double v);

/** The double with that binary64 pattern; a NaN pattern gives a NaN. */
double BitsToDouble(uint64_t bits);

#endif // QUENTA_UTIL_SERFLOAT_H
