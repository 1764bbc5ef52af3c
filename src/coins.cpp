#include <coins.h>

#include <consensus/consensus.h>
#include <logging.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace {

/** The spent coin that lookups finding nothing return a reference to. */
const Coin coinEmpty;

/** The most outputs a block can hold: each costs at least the 9 bytes of a null output. */
const size_t MAX_OUTPUTS_PER_BLOCK{MAX_BLOCK_WEIGHT / (WITNESS_SCALE_FACTOR * SerializedSize(CTxOut{}))};

/** Lowers a counter, never below 0; a decrement that would go below flags an accounting bug. */
void DecrementCounter(size_t& counter, size_t amount)
{
    Assume(counter >= amount);
    counter = counter >= amount ? counter - amount : 0;
}

/**
 * Gives `dest` the coin of a child's entry: moved out when the child is about to empty its map,
 * else copied. A spent coin is copied by clearing, since a copy would keep the script buffer
 * `dest` had, and a spent entry must hold no script memory.
 */
void TakeCoin(Coin& dest, CoinsCachePair& source, const CoinsViewCacheCursor& cursor)
{
    if (cursor.WillErase(source)) {
        dest = std::move(source.second.coin);
    } else if (source.second.coin.IsSpent()) {
        dest.Clear();
    } else {
        dest = source.second.coin;
    }
}

} // namespace

//
// Flagged-list links
//

void CCoinsCacheEntry::AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
{
    Assume(flags & (DIRTY | FRESH));
    CCoinsCacheEntry& entry{pair.second};
    if (entry.m_flags == 0) {
        entry.m_prev = sentinel.second.m_prev;
        entry.m_next = &sentinel;
        sentinel.second.m_prev = &pair;
        entry.m_prev->second.m_next = &pair;
    }
    entry.m_flags |= flags;
}

void CCoinsCacheEntry::ClearFlags() noexcept
{
    if (m_flags == 0) return;
    m_next->second.m_prev = m_prev;
    m_prev->second.m_next = m_next;
    m_prev = m_next = nullptr;
    m_flags = 0;
}

//
// Cursor
//

CoinsCachePair* CoinsViewCacheCursor::NextAndMaybeErase(CoinsCachePair& current) noexcept
{
    // Read before the entry may be removed below.
    CoinsCachePair* const next{current.second.Next()};
    if (current.second.IsDirty()) DecrementCounter(m_dirty_count, 1);
    if (!m_will_erase) {
        if (current.second.coin.IsSpent()) {
            Assert(current.second.coin.DynamicMemoryUsage() == 0);
            m_map.erase(current.first);
        } else {
            current.second.ClearFlags();
        }
    }
    return next;
}

bool CoinsViewCacheCursor::WillErase(const CoinsCachePair&) const noexcept
{
    return m_will_erase;
}

//
// Default view behaviour
//

std::optional<Coin> CCoinsView::GetCoin(const COutPoint&) const { return std::nullopt; }
std::optional<Coin> CCoinsView::PeekCoin(const COutPoint& outpoint) const { return GetCoin(outpoint); }
bool CCoinsView::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
uint256 CCoinsView::GetBestBlock() const { return uint256{}; }
std::vector<uint256> CCoinsView::GetHeadBlocks() const { return {}; }
size_t CCoinsView::EstimateSize() const { return 0; }

void CCoinsView::BatchWrite(CoinsViewCacheCursor& cursor, const uint256&)
{
    for (auto* it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
    }
}

std::optional<Coin> CCoinsViewBacked::GetCoin(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }
std::optional<Coin> CCoinsViewBacked::PeekCoin(const COutPoint& outpoint) const { return base->PeekCoin(outpoint); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetHeadBlocks() const { return base->GetHeadBlocks(); }
void CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) { base->BatchWrite(cursor, block_hash); }
size_t CCoinsViewBacked::EstimateSize() const { return base->EstimateSize(); }

CoinsViewEmpty& CoinsViewEmpty::Get()
{
    static CoinsViewEmpty empty;
    return empty;
}

//
// Cache
//

CCoinsViewCache::CCoinsViewCache(CCoinsView* base_in)
    : CCoinsViewBacked(base_in),
      m_sentinel{std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple()},
      cacheCoins{0, SaltedCoinsCacheHasher{}, CCoinsMap::key_equal{}, &m_cache_coins_memory_resource}
{
    m_sentinel.second.SelfRef(m_sentinel);
}

// The entries go before the pool that holds them (member order); each flagged entry unlinks
// itself on the way.
CCoinsViewCache::~CCoinsViewCache() = default;

void CCoinsViewCache::RequireWritable() const
{
    if (m_write_failed) throw std::logic_error("Coins cache not written down: an earlier write-down failed part-way");
}

std::optional<Coin> CCoinsViewCache::GetCoinFromBase(const COutPoint& outpoint) const
{
    return base->GetCoin(outpoint);
}

CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const
{
    const auto [ret, inserted]{cacheCoins.try_emplace(outpoint)};
    if (!inserted) return ret;
    std::optional<Coin> coin;
    try {
        coin = GetCoinFromBase(outpoint);
    } catch (...) {
        // Leave no unflagged spent entry behind: it would claim the base has no coin here.
        cacheCoins.erase(ret);
        throw;
    }
    if (!coin) {
        cacheCoins.erase(ret);
        return cacheCoins.end();
    }
    ret->second.coin = std::move(*coin);
    cachedCoinsUsage += ret->second.coin.DynamicMemoryUsage();
    Assert(!ret->second.coin.IsSpent());
    return ret;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    if (it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

std::optional<Coin> CCoinsViewCache::PeekCoin(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    if (it == cacheCoins.end()) return base->PeekCoin(outpoint);
    if (it->second.coin.IsSpent()) return std::nullopt;
    return it->second.coin;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

bool CCoinsViewCache::HaveCoinInCache(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

const Coin& CCoinsViewCache::AccessCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    if (it == cacheCoins.end()) return coinEmpty;
    return it->second.coin;
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

void CCoinsViewCache::SetBestBlock(const uint256& block_hash)
{
    hashBlock = block_hash;
}

void CCoinsViewCache::AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    if (coin.out.scriptPubKey.IsUnspendable()) return;
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
    bool fresh{false};
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A spent DIRTY entry may hide an unspent coin of the base, so it stays non-FRESH.
        fresh = !it->second.IsDirty();
    }
    if (it->second.IsDirty()) DecrementCounter(m_dirty_count, 1);
    DecrementCounter(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    it->second.coin = std::move(coin);
    CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::DIRTY, *it, m_sentinel);
    ++m_dirty_count;
    if (fresh) CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::FRESH, *it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceCoinUnchecked(const COutPoint& outpoint, Coin&& coin)
{
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint, std::move(coin))};
    if (!inserted) return;
    CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::DIRTY, *it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    ++m_dirty_count;
}

bool CCoinsViewCache::SpendCoin(const COutPoint& outpoint, Coin* moveout)
{
    const auto it{FetchCoin(outpoint)};
    if (it == cacheCoins.end()) return false;
    if (it->second.IsDirty()) DecrementCounter(m_dirty_count, 1);
    DecrementCounter(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    if (moveout) *moveout = std::move(it->second.coin);
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::DIRTY, *it, m_sentinel);
        ++m_dirty_count;
        it->second.coin.Clear();
    }
    return true;
}

void CCoinsViewCache::Uncache(const COutPoint& outpoint)
{
    const auto it{cacheCoins.find(outpoint)};
    if (it == cacheCoins.end() || it->second.IsDirty()) return;
    DecrementCounter(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    cacheCoins.erase(it);
}

void CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash)
{
    RequireWritable();
    try {
        for (auto* it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
            CCoinsCacheEntry& child{it->second};
            if (!child.IsDirty()) continue;
            const auto ours{cacheCoins.find(it->first)};
            if (ours == cacheCoins.end()) {
                // Created and spent above this cache: the base never needs to hear of it.
                if (child.IsFresh() && child.coin.IsSpent()) continue;
                const auto inserted{cacheCoins.try_emplace(it->first).first};
                CCoinsCacheEntry& entry{inserted->second};
                Assert(entry.coin.DynamicMemoryUsage() == 0);
                TakeCoin(entry.coin, *it, cursor);
                CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::DIRTY, *inserted, m_sentinel);
                ++m_dirty_count;
                cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
                // A coin FRESH in the child is FRESH here too: neither this cache nor its base knows it.
                if (child.IsFresh()) CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::FRESH, *inserted, m_sentinel);
                continue;
            }
            CCoinsCacheEntry& entry{ours->second};
            if (child.IsFresh() && !entry.coin.IsSpent()) {
                throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
            }
            if (entry.IsFresh() && child.coin.IsSpent()) {
                // Created here and spent in the child: it vanishes without reaching the base.
                if (entry.IsDirty()) DecrementCounter(m_dirty_count, 1);
                DecrementCounter(cachedCoinsUsage, entry.coin.DynamicMemoryUsage());
                cacheCoins.erase(ours);
                continue;
            }
            DecrementCounter(cachedCoinsUsage, entry.coin.DynamicMemoryUsage());
            TakeCoin(entry.coin, *it, cursor);
            cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
            if (!entry.IsDirty()) {
                CCoinsCacheEntry::AddFlags(CCoinsCacheEntry::DIRTY, *ours, m_sentinel);
                ++m_dirty_count;
            }
        }
    } catch (...) {
        m_write_failed = true;
        throw;
    }
    hashBlock = block_hash;
}

void CCoinsViewCache::WriteDownToBase(bool will_erase)
{
    RequireWritable();
    CoinsViewCacheCursor cursor{m_dirty_count, m_sentinel, cacheCoins, will_erase};
    try {
        base->BatchWrite(cursor, hashBlock);
    } catch (...) {
        m_write_failed = true;
        throw;
    }
}

void CCoinsViewCache::Flush(bool reallocate)
{
    WriteDownToBase(/*will_erase=*/true);
    cacheCoins.clear();
    if (reallocate) ReallocateCache();
    cachedCoinsUsage = 0;
}

void CCoinsViewCache::Sync()
{
    WriteDownToBase(/*will_erase=*/false);
    if (m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
}

void CCoinsViewCache::Reset()
{
    cacheCoins.clear();
    cachedCoinsUsage = 0;
    m_dirty_count = 0;
    hashBlock.SetNull();
    m_write_failed = false;
}

void CCoinsViewCache::ReallocateCache()
{
    Assert(cacheCoins.size() == 0);
    // The map and its pool are rebuilt in place so that the memory they had grown to goes back
    // to the system; the map goes first, as its nodes live in the pool.
    cacheCoins.~CCoinsMap();
    m_cache_coins_memory_resource.~CCoinsMapMemoryResource();
    ::new (&m_cache_coins_memory_resource) CCoinsMapMemoryResource{};
    ::new (&cacheCoins) CCoinsMap{0, SaltedCoinsCacheHasher{}, CCoinsMap::key_equal{}, &m_cache_coins_memory_resource};
}

size_t CCoinsViewCache::GetCacheSize() const
{
    return cacheCoins.size();
}

size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    // The chunk list holds one 24-byte node per chunk.
    const size_t per_chunk{memusage::MallocUsage(m_cache_coins_memory_resource.ChunkSizeBytes()) + memusage::MallocUsage(24)};
    return m_cache_coins_memory_resource.NumAllocatedChunks() * per_chunk +
           memusage::MallocUsage(sizeof(void*) * cacheCoins.bucket_count()) + cachedCoinsUsage;
}

bool CCoinsViewCache::HaveInputs(const CTransaction& tx) const
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& input : tx.vin) {
        if (!HaveCoin(input.prevout)) return false;
    }
    return true;
}

void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check_for_overwrite)
{
    const bool coinbase{tx.IsCoinBase()};
    const Txid& txid{tx.GetHash()};
    for (uint32_t i{0}; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, i};
        const bool overwrite{check_for_overwrite ? cache.HaveCoin(outpoint) : coinbase};
        cache.AddCoin(outpoint, Coin{tx.vout[i], static_cast<uint32_t>(height), coinbase}, overwrite);
    }
}

const Coin& AccessByTxid(const CCoinsViewCache& cache, const Txid& txid)
{
    for (uint32_t n{0}; n < MAX_OUTPUTS_PER_BLOCK; ++n) {
        const Coin& coin{cache.AccessCoin(COutPoint{txid, n})};
        if (!coin.IsSpent()) return coin;
    }
    return coinEmpty;
}

//
// Error catcher
//

namespace {

template <typename Func>
auto ExecuteBackedWrapper(Func func, const std::vector<std::function<void()>>& err_callbacks)
{
    try {
        return func();
    } catch (const std::runtime_error& e) {
        for (const auto& f : err_callbacks) f();
        LogError("Error reading from database: %s\n", e.what());
        // Carrying on could take a read error for a missing coin and split the chain.
        std::abort();
    }
}

} // namespace

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::GetCoin(outpoint); }, m_err_callbacks);
}

std::optional<Coin> CCoinsViewErrorCatcher::PeekCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::PeekCoin(outpoint); }, m_err_callbacks);
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::HaveCoin(outpoint); }, m_err_callbacks);
}
