// InputGenerator: the deterministic input stream of the built-in fuzz run.
//
// Without coverage feedback the run relies on volume and on the target's
// seeds: it yields the empty input, each seed as given, and then a mix of
// random byte strings and seeds (or the previous input) changed by a few
// mutations: bit flips, byte overwrites, insertions, erasures, truncations,
// duplicated ranges and splices with another seed. The same seed value and
// seed inputs always give the same stream.
//
// Thread-safety: none; a generator belongs to one run.
#ifndef QUENTA_TEST_FUZZ_INPUT_GENERATOR_H
#define QUENTA_TEST_FUZZ_INPUT_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace fuzz {

class InputGenerator
{
public:
    /** Inputs never exceed max_size bytes (seeds longer than that are cut). */
    InputGenerator(uint64_t rng_seed, std::vector<std::vector<uint8_t>> seeds, size_t max_size);

    std::vector<uint8_t> Next();

private:
    /** Uniform in [0, n); requires n > 0. */
    size_t Below(size_t n);
    std::vector<uint8_t> RandomBytes(size_t length);
    const std::vector<uint8_t>& AnySeed();
    void Mutate(std::vector<uint8_t>& input);

    std::mt19937_64 m_rng;
    std::vector<std::vector<uint8_t>> m_seeds;
    const size_t m_max_size;
    size_t m_produced{0};
    std::vector<uint8_t> m_previous;
};

} // namespace fuzz

#endif // QUENTA_TEST_FUZZ_INPUT_GENERATOR_H
