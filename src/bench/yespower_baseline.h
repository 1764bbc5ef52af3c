// The benchmark's baseline of the proof-of-work hash: the node's earlier
// routine, bit-exact with the current one.
//
// Thread-safety: any number of threads may hash, each in its own region.
#ifndef QUENTA_BENCH_YESPOWER_BASELINE_H
#define QUENTA_BENCH_YESPOWER_BASELINE_H

#include <crypto/yespower.h>

#include <cstddef>
#include <span>

namespace yespower_baseline {

/** Bytes of the scratch region PowHash needs (to be aligned to 64 bytes). */
std::size_t RegionBytes();

/** The proof-of-work hash of a header, with the chain's parameters, in `region`. */
void PowHash(unsigned char* region, std::span<const unsigned char, YESPOWER_POW_INPUT_SIZE> input,
             std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output);

} // namespace yespower_baseline

#endif // QUENTA_BENCH_YESPOWER_BASELINE_H
