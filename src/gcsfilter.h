// A Golomb-coded set: a compact probabilistic set of byte strings. Elements
// are hashed into [0, N * M), sorted, and the gaps between neighbours are
// written as Golomb-Rice codes, so every member matches and a non-member
// matches with a probability of about 1/M.
//
// The encoded bytes are the filter's only stored form: N as a CompactSize,
// then one code per value (unary quotient, a 0-bit, P remainder bits), bits
// filling each byte from the top, the last byte padded with 0-bits.
//
// Thread-safety: a filter is an immutable value and may be read from any
// number of threads at once.
#ifndef QUENTA_GCSFILTER_H
#define QUENTA_GCSFILTER_H

#include <hash.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

class GolombCodedSetFilter
{
public:
    using Element = std::vector<unsigned char>;
    /** Distinct elements; their order does not matter as values are sorted after hashing. */
    using ElementSet = std::unordered_set<Element, ByteVectorSipHasher>;

    struct Params {
        uint64_t m_siphash_k0{0};
        uint64_t m_siphash_k1{0};
        uint8_t m_P{0};  //!< remainder bits of each Golomb-Rice code
        uint32_t m_M{1}; //!< inverse false-positive rate
    };

    /** The empty filter: N = 0 and the single encoded byte 0x00. */
    explicit GolombCodedSetFilter(const Params& params);
    /** The empty filter with default parameters (keys 0, P = 0, M = 1). */
    GolombCodedSetFilter();

    /**
     * Takes stored bytes as they are: only the leading count is read (range
     * checked, canonical); the bit stream is decoded when a match needs it.
     * Throws std::ios_base::failure on a bad or missing count.
     */
    GolombCodedSetFilter(const Params& params, std::vector<unsigned char> encoded_filter);

    /** Encodes the set. Throws std::invalid_argument for 2^32 or more elements. */
    GolombCodedSetFilter(const Params& params, const ElementSet& elements);

    const Params& GetParams() const { return m_params; }
    uint32_t GetN() const { return m_N; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /**
     * Whether the element may be in the set. Decoding a stream cut short
     * throws std::ios_base::failure. Allocates nothing.
     */
    bool MatchElement(std::span<const unsigned char> element) const;
    /** Whether any of the elements may be in the set; false for an empty query. */
    bool MatchAny(const ElementSet& elements) const;

private:
    uint64_t HashElement(std::span<const unsigned char> element) const;
    /** The hashed values in ascending order; coinciding values stay separate entries. */
    std::vector<uint64_t> HashElementSet(const ElementSet& elements) const;
    /** One forward walk over the codes and the ascending query values together. */
    bool MatchSortedHashes(const uint64_t* element_hashes, size_t size) const;

    Params m_params;
    uint32_t m_N{0};
    uint64_t m_F{0}; //!< hash range, N * M
    std::vector<unsigned char> m_encoded;
};

#endif // QUENTA_GCSFILTER_H
