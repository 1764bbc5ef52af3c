// Bloom filters over byte strings, hashed with the 32-bit MurmurHash3 under
// the seed i * 0xFBA4C795 + tweak for hash function i.
//
// - CPeerBloomFilter: the filter a light client loads into its connection
//   ("filterload"), extends ("filteradd") and drops ("filterclear"). Its bit
//   array, hash function count, tweak and flags are the "filterload" payload.
//   It decides which transactions the peer wants and, depending on its update
//   mode, learns the outpoints of the outputs it matched so that their spends
//   match too.
// - CGenerationalBloomFilter: the node's own approximate set of recently seen
//   items. It keeps the last one to one and a half times its element count of
//   insertions, in three generations of half that count: every position
//   carries the 2-bit number of the generation that last set it (0: none), and
//   starting a new generation wipes the positions of the one three back.
//
// Thread-safety: neither class locks; each owner guards its filters.
#ifndef QUENTA_COMMON_BLOOM_H
#define QUENTA_COMMON_BLOOM_H

#include <serialize.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class COutPoint;
class CTransaction;

/** Largest bit array of a peer's filter, in bytes (288000 bits). */
inline constexpr unsigned int MAX_BLOOM_FILTER_SIZE{36000};
/** Most hash functions a peer's filter may use. */
inline constexpr unsigned int MAX_HASH_FUNCS{50};
/** Longest element one "filteradd" may carry. */
inline constexpr unsigned int MAX_FILTERADD_SIZE{520};

/** The update mode, the low two bits of a peer filter's flags: what a matched output adds to the filter. */
enum BloomUpdateFlags : uint8_t {
    BLOOM_UPDATE_NONE = 0,
    BLOOM_UPDATE_ALL = 1,
    /** Only pay-to-pubkey and bare multisig outputs, whose spends do not repeat the matched data. */
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

class CPeerBloomFilter
{
public:
    /** An empty filter, which matches everything; the state a "filterload" is read into. */
    CPeerBloomFilter() = default;
    /**
     * A filter sized for `elements` insertions at false-positive rate `fp_rate`, bounded by
     * MAX_BLOOM_FILTER_SIZE and MAX_HASH_FUNCS. Sized for no elements it is empty.
     */
    CPeerBloomFilter(uint32_t elements, double fp_rate, uint32_t tweak, uint8_t flags);

    SERIALIZE_METHODS(CPeerBloomFilter, obj) { READWRITE(obj.m_data, obj.m_hash_funcs, obj.m_tweak, obj.m_flags); }

    void insert(std::span<const unsigned char> key);
    /** Inserts the outpoint's 36 bytes: transaction id, then the output index little-endian. */
    void insert(const COutPoint& outpoint);
    bool contains(std::span<const unsigned char> key) const;
    bool contains(const COutPoint& outpoint) const;

    /** A loaded filter must keep to these before it is used. */
    bool IsWithinSizeConstraints() const;

    /**
     * Whether the peer wants the transaction: its id, a data push of one of its output scripts,
     * an outpoint it spends or a data push of one of its signature scripts is in the filter.
     * Matched outputs are inserted as the update mode says.
     */
    bool IsRelevantAndUpdate(const CTransaction& tx);

private:
    std::vector<unsigned char> m_data;
    uint32_t m_hash_funcs{0};
    uint32_t m_tweak{0};
    uint8_t m_flags{0};
};

class CGenerationalBloomFilter
{
public:
    /**
     * Remembers at least the last `elements` insertions with false-positive rate about `fp_rate`.
     * Built for 0 elements it holds nothing: insert does nothing and contains is false.
     * Requires: 0 < fp_rate < 1.
     */
    CGenerationalBloomFilter(uint32_t elements, double fp_rate);

    void insert(std::span<const unsigned char> key);
    bool contains(std::span<const unsigned char> key) const;
    /** Forgets everything and draws a new tweak. */
    void reset();

    /** Sizing, as chosen at construction. */
    int HashFunctionCount() const { return m_hash_funcs; }
    int EntriesPerGeneration() const { return m_entries_per_generation; }
    size_t WordCount() const { return m_data.size(); }

private:
    int m_entries_per_generation;
    int m_entries_this_generation{0};
    /** The generation being filled: 1, 2 or 3. */
    int m_generation{1};
    /** Pairs of words: word 2j holds the low bit of each position's generation, word 2j + 1 the high bit. */
    std::vector<uint64_t> m_data;
    uint32_t m_tweak{0};
    int m_hash_funcs;
};

#endif // QUENTA_COMMON_BLOOM_H
