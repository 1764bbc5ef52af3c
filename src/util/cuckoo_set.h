// A fixed-size set of hashed entries with cuckoo placement and generational
// eviction, for caches of facts that are expensive to recompute (verified
// signatures, executed scripts). A lookup never blocks another lookup; an
// insertion always completes, possibly dropping an old entry.
//
// Each entry has eight candidate slots, the i-th being (w_i * size) >> 32 for
// the i-th 32-bit word w_i that the hasher gives. A slot whose collection bit is
// set may be overwritten. Entries belong to generations: once the current
// generation holds m_epoch_size live entries, the previous generation's entries
// become collectable in one pass.
//
// Thread-safety: Contains may run on many threads at once (it only sets
// collection bits, atomically); Setup, SetupBytes and Insert need exclusive
// access. The owner provides the lock.
#ifndef QUENTA_UTIL_CUCKOO_SET_H
#define QUENTA_UTIL_CUCKOO_SET_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

/** Hasher: a callable giving eight 32-bit words of an Element; Element: regular, default is the empty value. */
template <typename Element, typename Hash>
class CuckooSet
{
    std::vector<Element> m_table;
    uint32_t m_size{0};
    /** One bit per slot, eight to a byte: the slot is empty or collectable. */
    std::unique_ptr<std::atomic<uint8_t>[]> m_collection_flags;
    /** One bit per slot: the slot's entry belongs to the current generation. */
    std::vector<bool> m_epoch_flags;
    /** Insertions left before the next generation check. */
    uint32_t m_epoch_heat{0};
    /** Target number of live entries per generation. */
    uint32_t m_epoch_size{0};
    /** Evictions one insertion may perform. */
    uint8_t m_depth_limit{0};
    const Hash m_hasher;

    static constexpr uint32_t NO_SLOT{std::numeric_limits<uint32_t>::max()};

    void SetCollectable(uint32_t slot) const
    {
        m_collection_flags[slot >> 3].fetch_or(static_cast<uint8_t>(1U << (slot & 7)), std::memory_order_relaxed);
    }
    void SetKept(uint32_t slot) const
    {
        m_collection_flags[slot >> 3].fetch_and(static_cast<uint8_t>(~(1U << (slot & 7))), std::memory_order_relaxed);
    }
    bool IsCollectable(uint32_t slot) const
    {
        return (m_collection_flags[slot >> 3].load(std::memory_order_relaxed) & (1U << (slot & 7))) != 0;
    }

    std::array<uint32_t, 8> Locations(const Element& e) const
    {
        const std::array<uint32_t, 8> words{m_hasher(e)};
        std::array<uint32_t, 8> locations;
        for (size_t i{0}; i < 8; ++i) {
            // A multiply and shift maps a word onto the slots without a division.
            locations[i] = static_cast<uint32_t>((static_cast<uint64_t>(words[i]) * m_size) >> 32);
        }
        return locations;
    }

    /** Before each insertion: when the current generation is full, release the previous one. */
    void EpochCheck()
    {
        if (m_epoch_heat != 0) {
            --m_epoch_heat;
            return;
        }
        uint32_t live{0};
        for (uint32_t i{0}; i < m_size; ++i) live += m_epoch_flags[i] && !IsCollectable(i);
        if (live >= m_epoch_size) {
            for (uint32_t i{0}; i < m_size; ++i) {
                if (m_epoch_flags[i]) {
                    m_epoch_flags[i] = false;
                } else {
                    SetCollectable(i);
                }
            }
            m_epoch_heat = m_epoch_size;
        } else {
            m_epoch_heat = std::max(m_epoch_size - live, m_epoch_size / 16);
        }
    }

public:
    explicit CuckooSet(Hash hasher = Hash{}) : m_hasher{std::move(hasher)} {}

    /** Sizes the set to max(2, slots) empty slots and returns that number. */
    uint32_t Setup(uint32_t slots)
    {
        m_size = std::max<uint32_t>(2, slots);
        m_depth_limit = static_cast<uint8_t>(std::log2(static_cast<float>(m_size)));
        m_table.assign(m_size, Element{});
        const size_t flag_bytes{(static_cast<size_t>(m_size) + 7) / 8};
        m_collection_flags = std::make_unique<std::atomic<uint8_t>[]>(flag_bytes);
        for (size_t i{0}; i < flag_bytes; ++i) m_collection_flags[i].store(0xFF, std::memory_order_relaxed);
        m_epoch_flags.assign(m_size, false);
        m_epoch_size = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{45} * m_size / 100));
        m_epoch_heat = m_epoch_size;
        return m_size;
    }

    /** Sizes the set from a byte budget; returns the slot count and the bytes the slots take. */
    std::pair<uint32_t, size_t> SetupBytes(size_t bytes)
    {
        const size_t requested{std::min<size_t>(bytes / sizeof(Element), std::numeric_limits<uint32_t>::max())};
        const uint32_t slots{Setup(static_cast<uint32_t>(requested))};
        return {slots, static_cast<size_t>(slots) * sizeof(Element)};
    }

    /** Whether e is held; with erase it stays until overwritten but becomes collectable. */
    bool Contains(const Element& e, bool erase) const
    {
        for (const uint32_t slot : Locations(e)) {
            if (m_table[slot] == e) {
                if (erase) SetCollectable(slot);
                return true;
            }
        }
        return false;
    }

    /** Adds e, evicting along its candidate slots up to the depth limit; the last evicted entry is dropped. */
    void Insert(Element e)
    {
        EpochCheck();
        std::array<uint32_t, 8> locations{Locations(e)};
        for (const uint32_t slot : locations) {
            if (m_table[slot] == e) {
                SetKept(slot);
                m_epoch_flags[slot] = true;
                return;
            }
        }

        bool current_epoch{true};
        uint32_t last_slot{NO_SLOT};
        for (uint8_t depth{0}; depth < m_depth_limit; ++depth) {
            for (const uint32_t slot : locations) {
                if (!IsCollectable(slot)) continue;
                m_table[slot] = std::move(e);
                SetKept(slot);
                m_epoch_flags[slot] = current_epoch;
                return;
            }
            // Every candidate is taken: displace the one after the slot just filled, and move on with its entry.
            const size_t next{static_cast<size_t>(std::find(locations.begin(), locations.end(), last_slot) -
                                                  locations.begin()) + 1};
            last_slot = locations[next & 7];
            std::swap(m_table[last_slot], e);
            const bool displaced_epoch{m_epoch_flags[last_slot]};
            m_epoch_flags[last_slot] = current_epoch;
            current_epoch = displaced_epoch;
            locations = Locations(e);
        }
    }

    uint32_t size() const { return m_size; }
    uint8_t depth_limit() const { return m_depth_limit; }
    uint32_t epoch_size() const { return m_epoch_size; }
};

#endif // QUENTA_UTIL_CUCKOO_SET_H
