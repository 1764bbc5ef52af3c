// Coins (unspent transaction outputs) and the views through which the node
// reads and changes the set of them.
//
// Views stack from the bottom up: the chainstate database, the error catcher
// that turns a failed read into a stop, the long-lived cache of the chain tip,
// and short-lived caches above it. A view answers from its own state or asks
// the view below (its base); a cache hands its changed entries down in one
// BatchWrite, through a cursor over its list of flagged entries.
//
// Thread-safety: views have no locks of their own. A stack is used by one
// thread at a time under its owner's lock (cs_main for a chainstate's views).
// The exception is PeekCoin, which only reads: while a block's inputs are
// prefetched, worker threads call it on the tip cache and the views below it
// at the same time, and no thread changes those views meanwhile.
#ifndef QUENTA_COINS_H
#define QUENTA_COINS_H

#include <coins_hasher.h>
#include <compressor.h>
#include <memusage.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

/**
 * An unspent transaction output with the height of the block that created it and whether a
 * coinbase created it. A coin whose output is null is spent.
 */
class Coin
{
public:
    CTxOut out;
    //! Set when a coinbase transaction created the output.
    unsigned int fCoinBase : 1;
    //! Height of the creating block, kept modulo 2^31.
    uint32_t nHeight : 31;

    /** A spent coin: null output, flag clear, height 0. */
    Coin() : fCoinBase{false}, nHeight{0} {}
    Coin(CTxOut&& out_in, uint32_t height, bool coinbase) : out{std::move(out_in)}, fCoinBase{coinbase}, nHeight{height} {}
    Coin(const CTxOut& out_in, uint32_t height, bool coinbase) : out{out_in}, fCoinBase{coinbase}, nHeight{height} {}

    /** Makes the coin spent and releases the script's heap storage. */
    void Clear()
    {
        out.SetNull();
        out.scriptPubKey.shrink_to_fit();
        fCoinBase = false;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    /** Heap bytes of the script (0 while it is stored inline). */
    size_t DynamicMemoryUsage() const { return memusage::MallocUsage(out.scriptPubKey.allocated_memory()); }

    friend bool operator==(const Coin& a, const Coin& b)
    {
        return a.out == b.out && a.fCoinBase == b.fCoinBase && a.nHeight == b.nHeight;
    }

    /** The coin record: VarInt of height * 2 + coinbase flag, then the compressed output. Unspent coins only. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        const uint32_t code{static_cast<uint32_t>(nHeight) * 2 + static_cast<uint32_t>(fCoinBase)};
        ::Serialize(s, Using<VarIntFormatter<>>(code));
        ::Serialize(s, Using<TxOutCompression>(out));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t code{0};
        ::Unserialize(s, Using<VarIntFormatter<>>(code));
        nHeight = code >> 1;
        fCoinBase = code & 1;
        ::Unserialize(s, Using<TxOutCompression>(out));
    }
};

struct CCoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CCoinsCacheEntry>;

/**
 * A cached coin with its flags. Entries with a flag are threaded, in the order in which they
 * became flagged, on a doubly linked list whose head is a sentinel pair owned by the cache; a
 * write-down visits only those. An entry never moves once in the map, so the links stay valid;
 * destroying a flagged entry unlinks it first.
 */
struct CCoinsCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

public:
    //! A spent coin records that the outpoint is known to be spent.
    Coin coin;

    enum Flags : uint8_t {
        //! Differs from the base.
        DIRTY = (1 << 0),
        //! The base has no unspent coin here: spending it here needs no write-down.
        FRESH = (1 << 1),
    };

    CCoinsCacheEntry() noexcept = default;
    explicit CCoinsCacheEntry(Coin&& coin_in) noexcept : coin{std::move(coin_in)} {}
    ~CCoinsCacheEntry() { ClearFlags(); }

    CCoinsCacheEntry(const CCoinsCacheEntry&) = delete;
    CCoinsCacheEntry& operator=(const CCoinsCacheEntry&) = delete;

    /** Appends the pair at the list's tail (before the sentinel) when it had no flag, then ORs in the flags. */
    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept;

    /** Unlinks the entry from the list when it is flagged and clears its flags. */
    void ClearFlags() noexcept;

    /** Makes `pair` (this entry's own pair) an empty list head: both links point to itself. */
    void SelfRef(CoinsCachePair& pair) noexcept { m_prev = m_next = &pair; }

    uint8_t GetFlags() const noexcept { return m_flags; }
    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }

    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }
};

/** Largest block the map's pool serves: one map node (outpoint, entry, link and cached hash). */
inline constexpr size_t COINS_MAP_POOL_BLOCK_BYTES{152};
static_assert(sizeof(CoinsCachePair) + 2 * sizeof(void*) <= COINS_MAP_POOL_BLOCK_BYTES);

using CCoinsMapMemoryResource = PoolResource<COINS_MAP_POOL_BLOCK_BYTES, alignof(void*)>;
using CCoinsMap = std::unordered_map<COutPoint, CCoinsCacheEntry, SaltedCoinsCacheHasher, std::equal_to<COutPoint>,
                                     PoolAllocator<CoinsCachePair, COINS_MAP_POOL_BLOCK_BYTES, alignof(void*)>>;

/**
 * What a cache hands to its base's BatchWrite: its flagged entries, in list order. A consumer
 * visits every entry from Begin() up to End() and steps only through NextAndMaybeErase, which
 * keeps the cache's dirty counter and (in a sync) its map in order.
 */
struct CoinsViewCacheCursor {
    //! will_erase: the cache empties its whole map after the write (a flush), so coins may be moved out.
    CoinsViewCacheCursor(size_t& dirty_count, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase) noexcept
        : m_dirty_count{dirty_count}, m_sentinel{sentinel}, m_map{map}, m_will_erase{will_erase}
    {
    }

    CoinsCachePair* Begin() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* End() const noexcept { return &m_sentinel; }

    /**
     * The entry's successor. Lowers the dirty counter for a DIRTY entry; in a sync also removes
     * a spent entry from the map and clears the flags of an unspent one.
     */
    CoinsCachePair* NextAndMaybeErase(CoinsCachePair& current) noexcept;

    /** When true, the consumer may move the coin out of the entry instead of copying it. */
    bool WillErase(const CoinsCachePair& current) const noexcept;

    /** The cache's DIRTY entries not yet visited. */
    size_t GetDirtyCount() const noexcept { return m_dirty_count; }
    /** All entries of the cache's map. */
    size_t GetTotalCount() const noexcept { return m_map.size(); }

private:
    size_t& m_dirty_count;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    const bool m_will_erase;
};

/** A cursor over all coins of a stored view, in key order. */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& best_block) : m_best_block{best_block} {}
    virtual ~CCoinsViewCursor() = default;

    CCoinsViewCursor(const CCoinsViewCursor&) = delete;
    CCoinsViewCursor& operator=(const CCoinsViewCursor&) = delete;

    /** The record's outpoint; false when the cursor is not valid or the stored key does not decode. */
    virtual bool GetKey(COutPoint& key) const = 0;
    /** The record's coin; false when the stored value does not decode. */
    virtual bool GetValue(Coin& coin) const = 0;
    /** Whether the cursor stands on a coin record. */
    virtual bool Valid() const = 0;
    /** Moves to the next coin record; not valid after the last one. */
    virtual void Next() = 0;

    /** The view's best block when the cursor was made. */
    const uint256& GetBestBlock() const { return m_best_block; }

private:
    const uint256 m_best_block;
};

/**
 * The interface every view offers, with the behaviour of a view that holds nothing: no coins,
 * a null best block, and a BatchWrite that drops what it is given.
 */
class CCoinsView
{
public:
    virtual ~CCoinsView() = default;

    /** The unspent coin at the outpoint, or none. No view returns a spent coin. */
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const;
    /** GetCoin's answer without changing any view on the way down (safe for concurrent readers). */
    virtual std::optional<Coin> PeekCoin(const COutPoint& outpoint) const;
    /** Whether an unspent coin exists at the outpoint. */
    virtual bool HaveCoin(const COutPoint& outpoint) const;
    /** The block up to which the view's coins are current; null when unknown. */
    virtual uint256 GetBestBlock() const;
    /** Empty, except in a database whose last write did not finish: (new block, old block). */
    virtual std::vector<uint256> GetHeadBlocks() const;
    /** Takes over every DIRTY entry the cursor yields and makes `block_hash` the best block. */
    virtual void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash);
    /** Approximate bytes the view's coins take in storage. */
    virtual size_t EstimateSize() const;

protected:
    CCoinsView() = default;
    CCoinsView(const CCoinsView&) = default;
    CCoinsView& operator=(const CCoinsView&) = default;
};

/** A view that forwards every operation to the view below it (not owned, never null). */
class CCoinsViewBacked : public CCoinsView
{
public:
    explicit CCoinsViewBacked(CCoinsView* view_in) : base{Assert(view_in)} {}

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) override;
    size_t EstimateSize() const override;
    /** Makes `view_in` the view below; it must outlive its use here. */
    void SetBackend(CCoinsView& view_in) { base = &view_in; }

protected:
    CCoinsView* base;
};

/** The view that holds nothing; the base of temporary caches. */
class CoinsViewEmpty : public CCoinsView
{
public:
    /** The one process-wide empty view, created on first use. */
    static CoinsViewEmpty& Get();

    CoinsViewEmpty() = default;
};

/**
 * The in-memory layer: a hash map from outpoint to cached coin over a base view. Misses load
 * the coin from the base and keep it; changes stay in the map, flagged, until Flush or Sync
 * writes them down to the base in one BatchWrite.
 *
 * Misuse throws std::logic_error with a fixed text. When a write-down fails part-way (in this
 * cache's BatchWrite, or in the base's while this cache writes down), the caches concerned hold
 * half-merged or moved-out coins; each of them then refuses every later write-down, so that a
 * broken state never reaches the database. Only Reset makes such a cache usable again.
 *
 * Thread-safety: one thread at a time, except PeekCoin (see the file comment).
 */
class CCoinsViewCache : public CCoinsViewBacked
{
public:
    explicit CCoinsViewCache(CCoinsView* base_in);
    ~CCoinsViewCache() override;

    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Looks at the map only and then at the base's PeekCoin; never inserts, fetches or marks. */
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** The best block; asks the base once while it is null. */
    uint256 GetBestBlock() const override;
    /** Merges the DIRTY entries of a child cache into this one. */
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) override;

    /** Throws everything away, the best block included, without writing. */
    virtual void Reset();

    /**
     * Writes every change down to the base and empties the cache; with `reallocate` the map's
     * memory is given back to the system as well. The best block is kept.
     */
    virtual void Flush(bool reallocate);

    /** Writes every change down to the base; the cache keeps its unspent coins, unflagged. */
    void Sync();

    /** Whether an unspent coin is in the map; never fetches. */
    bool HaveCoinInCache(const COutPoint& outpoint) const;

    /**
     * The coin at the outpoint, fetched from the base when needed; it may be spent. A coin the
     * views do not know reads as a spent coin. The reference is valid until the entry is removed.
     */
    const Coin& AccessCoin(const COutPoint& outpoint) const;

    /**
     * Adds an unspent coin. An unspendable output is ignored. Without `possible_overwrite`, an
     * unspent coin already in the map is an error ("Attempted to overwrite an unspent coin (when
     * possible_overwrite is false)") and the cache stays unchanged.
     */
    void AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);

    /** Inserts a coin (DIRTY, never FRESH) when the outpoint has no entry; checks nothing. For snapshot loading. */
    void EmplaceCoinUnchecked(const COutPoint& outpoint, Coin&& coin);

    /** Spends the coin, moving it into `moveout` when given. False when no view knows the outpoint. */
    bool SpendCoin(const COutPoint& outpoint, Coin* moveout = nullptr);

    void SetBestBlock(const uint256& block_hash);

    /** Removes the entry when it is not DIRTY, to free memory. */
    void Uncache(const COutPoint& outpoint);

    /** Rebuilds the empty map and its memory pool with a new salt. The map must be empty. */
    void ReallocateCache();

    /** Number of entries in the map. */
    size_t GetCacheSize() const;

    /** Estimated bytes of memory, whole pool chunks included. O(1). */
    size_t DynamicMemoryUsage() const;

    /** A coinbase, or every input's coin exists. */
    bool HaveInputs(const CTransaction& tx) const;

    /** Calls Reset on a cache when it goes out of scope. */
    class ResetGuard
    {
    public:
        explicit ResetGuard(CCoinsViewCache& cache) noexcept : m_cache{&cache} {}
        ResetGuard(ResetGuard&& other) noexcept : m_cache{std::exchange(other.m_cache, nullptr)} {}
        ResetGuard(const ResetGuard&) = delete;
        ResetGuard& operator=(const ResetGuard&) = delete;
        ResetGuard& operator=(ResetGuard&&) = delete;
        ~ResetGuard()
        {
            if (m_cache) m_cache->Reset();
        }

    private:
        CCoinsViewCache* m_cache;
    };

protected:
    /** The miss path of FetchCoin: the base's GetCoin. */
    virtual std::optional<Coin> GetCoinFromBase(const COutPoint& outpoint) const;

    /** The entry of the outpoint, fetched from the base on a miss; end() when nothing was found. */
    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;

    mutable uint256 hashBlock;
    mutable CCoinsMapMemoryResource m_cache_coins_memory_resource{};
    //! Head of the list of flagged entries: a null outpoint and an unflagged spent coin.
    mutable CoinsCachePair m_sentinel;
    mutable CCoinsMap cacheCoins;
    //! Sum of the entries' Coin::DynamicMemoryUsage.
    mutable size_t cachedCoinsUsage{0};
    //! Number of DIRTY entries.
    size_t m_dirty_count{0};
    //! Set when a write-down failed part-way; the cache then refuses to be written down.
    bool m_write_failed{false};

private:
    void RequireWritable() const;
    /** Hands the flagged entries to the base's BatchWrite; a failure leaves the cache refusing write-downs. */
    void WriteDownToBase(bool will_erase);
};

/**
 * Adds every output of a transaction at the given height. With `check_for_overwrite`, an output
 * whose coin exists (in the cache or below) may be overwritten; without it only a coinbase's.
 */
void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check_for_overwrite = false);

/**
 * The first unspent output of a transaction in index order, probing every index a block could
 * hold; a spent coin when there is none. Slow for unknown transactions.
 */
const Coin& AccessByTxid(const CCoinsViewCache& cache, const Txid& txid);

/**
 * Stops the process on a failed database read, so that a read error is never taken for a
 * missing coin: runs the registered callbacks, logs "Error reading from database: %s" and
 * aborts. Other exceptions pass through.
 */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}

    /** Register during start-up, before any concurrent read. */
    void AddReadErrorCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;

private:
    std::vector<std::function<void()>> m_err_callbacks;
};

#endif // QUENTA_COINS_H
