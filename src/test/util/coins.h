// Test helpers for coins and coins caches: random outpoints and coins, and a
// cache that can check its own invariants.
//
// Thread-safety: none; each helper belongs to one test thread.
#ifndef QUENTA_TEST_UTIL_COINS_H
#define QUENTA_TEST_UTIL_COINS_H

#include <coins.h>
#include <random.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test {

inline COutPoint RandomOutpoint(FastRandomContext& rng)
{
    uint256 hash;
    for (int i{0}; i < 4; ++i) {
        const uint64_t word{rng.Next64()};
        for (int b{0}; b < 8; ++b) hash.data()[i * 8 + b] = static_cast<unsigned char>(word >> (8 * b));
    }
    return COutPoint{Txid::FromUint256(hash), static_cast<uint32_t>(rng.NextBelow(8))};
}

/** A script of `size` copies of one byte. */
inline CScript FilledScript(size_t size, unsigned char byte)
{
    const std::vector<unsigned char> bytes(size, byte);
    return CScript(bytes.begin(), bytes.end());
}

/** A script of `size` random bytes whose first byte is never OP_RETURN (so it is spendable). */
inline CScript RandomSpendableScript(FastRandomContext& rng, size_t size)
{
    CScript script;
    for (size_t i{0}; i < size; ++i) {
        auto byte{static_cast<unsigned char>(rng.NextBits(8))};
        if (i == 0 && byte == OP_RETURN) byte = OP_NOP;
        script.push_back(byte);
    }
    return script;
}

/** An unspent coin; scripts up to 60 bytes, so some live on the heap. */
inline Coin RandomCoin(FastRandomContext& rng)
{
    CTxOut out{static_cast<CAmount>(rng.NextBelow(21'000'000'000'000'000)), RandomSpendableScript(rng, rng.NextBelow(61))};
    return Coin{std::move(out), static_cast<uint32_t>(rng.NextBelow(1'000'000)), rng.NextBits(1) == 1};
}

/** A cache that exposes its internals to tests. */
class CoinsCacheInspector : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

    size_t DirtyCount() const { return m_dirty_count; }
    size_t CoinsUsage() const { return cachedCoinsUsage; }
    size_t Chunks() const { return m_cache_coins_memory_resource.NumAllocatedChunks(); }
    size_t Buckets() const { return cacheCoins.bucket_count(); }
    const CCoinsMap& Map() const { return cacheCoins; }
    CCoinsView* Base() const { return base; }

    /** The entry's flags, or none when the map has no entry. */
    std::optional<uint8_t> Flags(const COutPoint& outpoint) const
    {
        const auto it{cacheCoins.find(outpoint)};
        if (it == cacheCoins.end()) return std::nullopt;
        return it->second.GetFlags();
    }

    /**
     * The cache's invariants: spent entries are DIRTY and not FRESH; FRESH implies DIRTY; the
     * list holds exactly the DIRTY entries with consistent links; the counters match. With
     * `check_clean_against_base`, every unflagged entry holds the base's coin.
     */
    testing::AssertionResult CheckInvariants(bool check_clean_against_base) const
    {
        size_t dirty{0};
        size_t usage{0};
        for (const auto& [outpoint, entry] : cacheCoins) {
            if (entry.coin.IsSpent() && (!entry.IsDirty() || entry.IsFresh())) {
                return testing::AssertionFailure() << "spent entry not DIRTY-only: " << outpoint.ToString();
            }
            if (!entry.IsDirty() && entry.IsFresh()) return testing::AssertionFailure() << "FRESH without DIRTY";
            if (entry.IsDirty()) ++dirty;
            usage += entry.coin.DynamicMemoryUsage();
            if (check_clean_against_base && entry.GetFlags() == 0) {
                const auto below{base->PeekCoin(outpoint)};
                if (!below || !(*below == entry.coin)) {
                    return testing::AssertionFailure() << "clean entry differs from the base: " << outpoint.ToString();
                }
            }
        }
        size_t listed{0};
        for (const CoinsCachePair* it{m_sentinel.second.Next()}; it != &m_sentinel; it = it->second.Next()) {
            if (!it->second.IsDirty()) return testing::AssertionFailure() << "listed entry not DIRTY";
            if (it->second.Next()->second.Prev() != it || it->second.Prev()->second.Next() != it) {
                return testing::AssertionFailure() << "broken list links";
            }
            if (++listed > cacheCoins.size()) return testing::AssertionFailure() << "list longer than the map";
        }
        if (m_sentinel.second.GetFlags() != 0) return testing::AssertionFailure() << "flagged sentinel";
        if (listed != dirty) return testing::AssertionFailure() << "listed " << listed << " != dirty " << dirty;
        if (dirty != m_dirty_count) return testing::AssertionFailure() << "dirty " << dirty << " != counter " << m_dirty_count;
        if (usage != cachedCoinsUsage) return testing::AssertionFailure() << "usage " << usage << " != counter " << cachedCoinsUsage;
        const size_t expected_memory{Chunks() * (memusage::MallocUsage(262144) + memusage::MallocUsage(24)) +
                                     memusage::MallocUsage(8 * Buckets()) + usage};
        if (DynamicMemoryUsage() != expected_memory) {
            return testing::AssertionFailure() << "memory " << DynamicMemoryUsage() << " != " << expected_memory;
        }
        return testing::AssertionSuccess();
    }
};

} // namespace test

#endif // QUENTA_TEST_UTIL_COINS_H
