// The chain's proof-of-work hash: yespower 1.0 (and the older 0.5, which the
// same routine accepts) over a byte string, bit-exact with the published
// algorithm.
//
// Plain records and free functions: results are 0 on success and -1 on
// failure with `errno` set, and nothing throws. The hash needs a scratch
// region of about 8 MiB with the chain's parameters; `yespower_hash_tls`
// keeps one per thread and reuses it for every hash of that thread.
// Thread-safety: any thread may hash at any time; a `yespower_scratch` must be
// used by one thread at a time. The parameter records are constants.
#ifndef QUENTA_CRYPTO_YESPOWER_H
#define QUENTA_CRYPTO_YESPOWER_H

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t YESPOWER_OUTPUT_SIZE{32};
/** The length of a serialized block header, the input of the proof-of-work hash. */
inline constexpr size_t YESPOWER_POW_INPUT_SIZE{80};

inline constexpr uint32_t YESPOWER_0_5{5};
inline constexpr uint32_t YESPOWER_1_0{10};

/** Parameters of one yespower instance (read only). */
struct yespower_params {
    uint32_t version;         //!< YESPOWER_0_5 or YESPOWER_1_0
    uint32_t N;               //!< blocks in the large memory area; a power of two, 1024..524288
    uint32_t r;               //!< block size factor, 8..32; one block is 128*r bytes
    const unsigned char* pers; //!< personalization; may be null when perslen is 0
    size_t perslen;
};

/** The chain's proof-of-work parameters: yespower 1.0, N 2048, r 32, "Varnel-Yespower-2026". */
extern const yespower_params pow_yespower_params;

/**
 * A scratch region, all zero when empty. `aligned` is `base` rounded up to 64
 * bytes; `base_size` and `aligned_size` are the usable size. A region only grows.
 */
struct yespower_scratch {
    void* base;
    void* aligned;
    size_t base_size;
    size_t aligned_size;
};

/**
 * Hashes `input` with `params` into `output`, growing `scratch` when needed.
 * On failure (EINVAL for bad parameters, or memory exhaustion) fills the
 * output with 0xFF and returns -1. Bad parameters leave the scratch as it
 * was; a failed allocation leaves it empty, so the next call tries again.
 */
[[nodiscard]] int yespower_hash(yespower_scratch& scratch, std::span<const unsigned char> input,
                                const yespower_params& params, std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output);

/** yespower_hash with the calling thread's own scratch region. */
[[nodiscard]] int yespower_hash_tls(std::span<const unsigned char> input, const yespower_params& params,
                                    std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output);

/** The proof-of-work hash of a serialized block header with the chain's parameters. */
[[nodiscard]] int yespower_pow_hash(std::span<const unsigned char, YESPOWER_POW_INPUT_SIZE> input,
                                    std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output);

/** Releases a scratch region and leaves the record empty. */
void yespower_free_scratch(yespower_scratch& scratch);

/** Test hook: the calling thread's next scratch allocation fails as if memory were exhausted. */
void yespower_fail_next_allocation_for_testing();

#endif // QUENTA_CRYPTO_YESPOWER_H
