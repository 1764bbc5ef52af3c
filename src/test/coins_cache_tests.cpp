// The coins cache: its pool, its operations and merge rules, and a model-based
// randomized test of stacked caches against a plain map.
#include <coins.h>
#include <support/allocators/pool.h>
#include <test/util/coins.h>
#include <txdb_coins.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test::CoinsCacheInspector;

constexpr uint8_t DIRTY{CCoinsCacheEntry::DIRTY};
constexpr uint8_t FRESH{CCoinsCacheEntry::FRESH};

uint256 Hash(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

COutPoint Outpoint(unsigned char fill, uint32_t n = 0) { return COutPoint{Txid::FromUint256(Hash(fill)), n}; }

Coin MakeCoin(CAmount value, size_t script_size = 25, uint32_t height = 1)
{
    return Coin{CTxOut{value, test::FilledScript(script_size, 0x51)}, height, false};
}

/** A base view over a plain map that counts the lookups reaching it. */
class MapView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    uint256 best_block;
    mutable size_t get_calls{0};
    mutable size_t peek_calls{0};
    bool throw_on_get{false};

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++get_calls;
        if (throw_on_get) throw std::runtime_error("read failed");
        return Find(outpoint);
    }
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override
    {
        ++peek_calls;
        return Find(outpoint);
    }
    uint256 GetBestBlock() const override { return best_block; }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) override
    {
        for (auto* it{cursor.Begin()}; it != cursor.End(); it = cursor.NextAndMaybeErase(*it)) {
            if (!it->second.IsDirty()) continue;
            if (it->second.coin.IsSpent()) {
                coins.erase(it->first);
            } else {
                coins.insert_or_assign(it->first, it->second.coin);
            }
        }
        best_block = block_hash;
    }

private:
    std::optional<Coin> Find(const COutPoint& outpoint) const
    {
        const auto it{coins.find(outpoint)};
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
};

//
// Pool
//

TEST(PoolResourceTest, BlocksAndChunks)
{
    PoolResource<152, 8> pool{1024};
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);

    // Sizes round up to multiples of 8 (0 counts as 8); a freed block is reused for its size.
    void* const a{pool.Allocate(1, 1)};
    void* const b{pool.Allocate(8, 8)};
    EXPECT_EQ(static_cast<std::byte*>(b) - static_cast<std::byte*>(a), 8);
    void* const c{pool.Allocate(0, 1)};
    EXPECT_EQ(static_cast<std::byte*>(c) - static_cast<std::byte*>(b), 8);
    pool.Deallocate(b, 8, 8);
    EXPECT_EQ(pool.Allocate(5, 4), b);

    // Blocks larger than 152 bytes or more strictly aligned come from the general allocator.
    void* const big{pool.Allocate(153, 8)};
    void* const aligned{pool.Allocate(16, 16)};
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);
    pool.Deallocate(big, 153, 8);
    pool.Deallocate(aligned, 16, 16);

    // 24 bytes used; 1000 remain. Six 152-byte blocks fit (912), the seventh opens a chunk and
    // the 88 bytes left over serve an 88-byte request.
    for (int i{0}; i < 6; ++i) (void)pool.Allocate(152, 8);
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);
    void* const opener{pool.Allocate(152, 8)};
    EXPECT_EQ(pool.NumAllocatedChunks(), 2u);
    void* const leftover{pool.Allocate(88, 8)};
    EXPECT_EQ(static_cast<std::byte*>(leftover) - static_cast<std::byte*>(c), 8 + 6 * 152);
    EXPECT_NE(leftover, opener);
    EXPECT_EQ(pool.NumAllocatedChunks(), 2u);
}

TEST(CoinsCacheTest, MapNodesComeFromThePool)
{
    CoinsCacheInspector cache{&CoinsViewEmpty::Get()};
    // A new cache: one chunk already taken, one bucket.
    EXPECT_EQ(cache.Chunks(), 1u);
    EXPECT_EQ(cache.DynamicMemoryUsage(), 262208u + memusage::MallocUsage(8 * cache.Buckets()));

    FastRandomContext rng{/*deterministic=*/true};
    constexpr size_t COUNT{10'000};
    for (size_t i{0}; i < COUNT; ++i) {
        cache.AddCoin(test::RandomOutpoint(rng), MakeCoin(1), /*possible_overwrite=*/true);
    }
    // Nodes are carved from whole chunks: no more chunks than the nodes need.
    EXPECT_LE(cache.Chunks(), COUNT * COINS_MAP_POOL_BLOCK_BYTES / 262144 + 1);
    EXPECT_GE(cache.Chunks(), COUNT * sizeof(CoinsCachePair) / 262144);
    EXPECT_TRUE(cache.CheckInvariants(false));

    // Flushing with reallocation gives the chunks back; without it they stay.
    cache.SetBestBlock(Hash(1));
    CoinsCacheInspector parent{&CoinsViewEmpty::Get()};
    CoinsCacheInspector child{&parent};
    for (size_t i{0}; i < COUNT; ++i) child.AddCoin(test::RandomOutpoint(rng), MakeCoin(1), true);
    const size_t grown{child.Chunks()};
    child.SetBestBlock(Hash(1));
    child.Flush(/*reallocate=*/false);
    EXPECT_EQ(child.Chunks(), grown);
    EXPECT_EQ(parent.Chunks(), grown);
    parent.Flush(/*reallocate=*/true);
    EXPECT_EQ(parent.Chunks(), 1u);
    EXPECT_EQ(parent.DynamicMemoryUsage(), 262208u + memusage::MallocUsage(8 * parent.Buckets()));
    EXPECT_TRUE(parent.CheckInvariants(false));
}

TEST(CoinsCacheDeathTest, ReallocateNeedsEmptyMap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CCoinsViewCache cache{&CoinsViewEmpty::Get()};
    cache.AddCoin(Outpoint(1), MakeCoin(1), false);
    EXPECT_DEATH(cache.ReallocateCache(), "cacheCoins.size\\(\\) == 0");
}

//
// Operations
//

TEST(CoinsCacheTest, UnspendableOutputsAreNeverCached)
{
    CoinsCacheInspector cache{&CoinsViewEmpty::Get()};
    cache.AddCoin(Outpoint(1), Coin{CTxOut{1, CScript() << OP_RETURN << 7}, 1, false}, false);
    cache.AddCoin(Outpoint(2), Coin{CTxOut{1, test::FilledScript(10'001, 0x51)}, 1, false}, false);
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    // 10,000 bytes is still spendable.
    cache.AddCoin(Outpoint(3), Coin{CTxOut{1, test::FilledScript(10'000, 0x51)}, 1, false}, false);
    EXPECT_EQ(cache.GetCacheSize(), 1u);
    EXPECT_TRUE(cache.CheckInvariants(false));
}

TEST(CoinsCacheTest, FreshCoinSpentInPlaceLeavesNothing)
{
    MapView base;
    CoinsCacheInspector cache{&base};
    cache.AddCoin(Outpoint(1), MakeCoin(10, 50), /*possible_overwrite=*/false);
    EXPECT_EQ(cache.Flags(Outpoint(1)), DIRTY | FRESH);
    EXPECT_GT(cache.CoinsUsage(), 0u);
    Coin moved;
    EXPECT_TRUE(cache.SpendCoin(Outpoint(1), &moved));
    EXPECT_EQ(moved, MakeCoin(10, 50));
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    EXPECT_EQ(cache.CoinsUsage(), 0u);
    cache.SetBestBlock(Hash(1));
    cache.Flush(false);
    EXPECT_TRUE(base.coins.empty());
}

TEST(CoinsCacheTest, OverwriteRules)
{
    MapView base;
    base.coins.emplace(Outpoint(9), MakeCoin(9));
    CoinsCacheInspector cache{&base};

    cache.AddCoin(Outpoint(1), MakeCoin(1), false);
    const size_t usage{cache.CoinsUsage()};
    try {
        cache.AddCoin(Outpoint(1), MakeCoin(2, 60), false);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
    }
    EXPECT_EQ(cache.AccessCoin(Outpoint(1)), MakeCoin(1));
    EXPECT_EQ(cache.Flags(Outpoint(1)), DIRTY | FRESH);
    EXPECT_EQ(cache.CoinsUsage(), usage);
    EXPECT_TRUE(cache.CheckInvariants(true));

    // With possible_overwrite the coin is replaced and the entry keeps FRESH.
    cache.AddCoin(Outpoint(1), MakeCoin(2, 60), true);
    EXPECT_EQ(cache.AccessCoin(Outpoint(1)), MakeCoin(2, 60));
    EXPECT_EQ(cache.Flags(Outpoint(1)), DIRTY | FRESH);
    EXPECT_EQ(cache.DirtyCount(), 1u);

    // AddCoin never looks at the base: a coin only the base knows gets a FRESH entry.
    const size_t calls{base.get_calls};
    cache.AddCoin(Outpoint(9), MakeCoin(99), false);
    EXPECT_EQ(base.get_calls, calls);
    EXPECT_EQ(cache.Flags(Outpoint(9)), DIRTY | FRESH);

    // Over a spent DIRTY entry the new coin is not FRESH: the base may still hold the old one.
    base.coins.emplace(Outpoint(8), MakeCoin(8));
    EXPECT_TRUE(cache.SpendCoin(Outpoint(8)));
    EXPECT_EQ(cache.Flags(Outpoint(8)), DIRTY);
    cache.AddCoin(Outpoint(8), MakeCoin(80), false);
    EXPECT_EQ(cache.Flags(Outpoint(8)), DIRTY);
    EXPECT_TRUE(cache.CheckInvariants(false));
}

TEST(CoinsCacheTest, SpendAndUncache)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(1, 60));
    base.coins.emplace(Outpoint(2), MakeCoin(2, 60));
    CoinsCacheInspector cache{&base};

    // Unknown everywhere: false, and no entry is left.
    EXPECT_FALSE(cache.SpendCoin(Outpoint(7)));
    EXPECT_EQ(cache.GetCacheSize(), 0u);

    // A fetched coin is clean; spending it makes it DIRTY and spent; Uncache keeps it.
    EXPECT_TRUE(cache.HaveCoin(Outpoint(1)));
    EXPECT_EQ(cache.Flags(Outpoint(1)), 0);
    EXPECT_TRUE(cache.SpendCoin(Outpoint(1)));
    EXPECT_EQ(cache.Flags(Outpoint(1)), DIRTY);
    EXPECT_TRUE(cache.AccessCoin(Outpoint(1)).IsSpent());
    cache.Uncache(Outpoint(1));
    EXPECT_EQ(cache.Flags(Outpoint(1)), DIRTY);
    EXPECT_FALSE(cache.HaveCoin(Outpoint(1)));

    // Uncache of a clean entry removes it and its script memory.
    EXPECT_TRUE(cache.HaveCoinInCache(Outpoint(2)) == false);
    EXPECT_EQ(cache.AccessCoin(Outpoint(2)), MakeCoin(2, 60));
    EXPECT_TRUE(cache.HaveCoinInCache(Outpoint(2)));
    const size_t with_coin{cache.CoinsUsage()};
    cache.Uncache(Outpoint(2));
    EXPECT_FALSE(cache.Flags(Outpoint(2)));
    EXPECT_EQ(with_coin - cache.CoinsUsage(), MakeCoin(2, 60).DynamicMemoryUsage());
    EXPECT_TRUE(cache.CheckInvariants(true));

    // Lookups that miss leave no entry.
    EXPECT_TRUE(cache.AccessCoin(Outpoint(5)).IsSpent());
    EXPECT_FALSE(cache.GetCoin(Outpoint(5)));
    EXPECT_EQ(cache.GetCacheSize(), 1u);
}

TEST(CoinsCacheTest, PeekChangesNothing)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(1));
    CoinsCacheInspector cache{&base};
    cache.AddCoin(Outpoint(2), MakeCoin(2), false);
    base.coins.emplace(Outpoint(3), MakeCoin(3));
    EXPECT_TRUE(cache.SpendCoin(Outpoint(3)));

    EXPECT_EQ(cache.PeekCoin(Outpoint(1)), MakeCoin(1)); // from the base
    EXPECT_EQ(cache.PeekCoin(Outpoint(2)), MakeCoin(2)); // from the map
    EXPECT_FALSE(cache.PeekCoin(Outpoint(3)));           // spent in the map, unspent below
    EXPECT_FALSE(cache.PeekCoin(Outpoint(4)));
    EXPECT_EQ(cache.GetCacheSize(), 2u);
    EXPECT_FALSE(cache.Flags(Outpoint(1)));
    EXPECT_EQ(base.get_calls, 1u); // only SpendCoin's fetch
}

TEST(CoinsCacheTest, EmplaceUnchecked)
{
    CoinsCacheInspector cache{&CoinsViewEmpty::Get()};
    cache.EmplaceCoinUnchecked(Outpoint(1), MakeCoin(1, 40));
    EXPECT_EQ(cache.Flags(Outpoint(1)), DIRTY);
    cache.EmplaceCoinUnchecked(Outpoint(1), MakeCoin(2));
    EXPECT_EQ(cache.AccessCoin(Outpoint(1)), MakeCoin(1, 40));
    EXPECT_TRUE(cache.CheckInvariants(false));
}

TEST(CoinsCacheTest, SyncAndFlush)
{
    MapView base;
    base.coins.emplace(Outpoint(1), MakeCoin(1));
    base.coins.emplace(Outpoint(2), MakeCoin(2));
    CoinsCacheInspector cache{&base};
    cache.AddCoin(Outpoint(3), MakeCoin(3, 50), false);
    EXPECT_TRUE(cache.SpendCoin(Outpoint(1)));
    EXPECT_TRUE(cache.HaveCoin(Outpoint(2)));
    cache.SetBestBlock(Hash(4));

    cache.Sync();
    EXPECT_EQ(base.best_block, Hash(4));
    EXPECT_EQ(base.coins.count(Outpoint(1)), 0u);
    EXPECT_EQ(base.coins.at(Outpoint(3)), MakeCoin(3, 50));
    // Exactly the unspent coins stay, none flagged.
    EXPECT_EQ(cache.GetCacheSize(), 2u);
    EXPECT_EQ(cache.Flags(Outpoint(2)), 0);
    EXPECT_EQ(cache.Flags(Outpoint(3)), 0);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    EXPECT_TRUE(cache.CheckInvariants(true));

    cache.SpendCoin(Outpoint(3));
    cache.Flush(false);
    EXPECT_EQ(base.coins.count(Outpoint(3)), 0u);
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.CoinsUsage(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    EXPECT_EQ(cache.GetBestBlock(), Hash(4));
    base.best_block = Hash(5);
    EXPECT_EQ(cache.GetBestBlock(), Hash(4));
}

TEST(CoinsCacheTest, BestBlockAndReset)
{
    MapView base;
    base.best_block = Hash(1);
    CoinsCacheInspector cache{&base};
    EXPECT_EQ(cache.GetBestBlock(), Hash(1));
    base.best_block = Hash(2);
    EXPECT_EQ(cache.GetBestBlock(), Hash(1)); // kept
    cache.AddCoin(Outpoint(1), MakeCoin(1, 50), false);
    cache.Reset();
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    EXPECT_EQ(cache.CoinsUsage(), 0u);
    EXPECT_TRUE(cache.CheckInvariants(false));
    EXPECT_EQ(cache.GetBestBlock(), Hash(2)); // asked again
    EXPECT_TRUE(base.coins.empty());
}

/** The flagged entries of a child cache, built directly so that any flag combination can be merged. */
class ChildEntries
{
public:
    ChildEntries() { m_sentinel.second.SelfRef(m_sentinel); }

    void Add(const COutPoint& outpoint, Coin coin, uint8_t flags)
    {
        auto [it, inserted]{m_map.try_emplace(outpoint, std::move(coin))};
        CCoinsCacheEntry::AddFlags(flags, *it, m_sentinel);
        if (flags & DIRTY) ++m_dirty;
    }

    CoinsViewCacheCursor Cursor(bool will_erase) { return CoinsViewCacheCursor{m_dirty, m_sentinel, m_map, will_erase}; }

    size_t Dirty() const { return m_dirty; }
    const CCoinsMap& Map() const { return m_map; }
    bool ListEmpty() const { return m_sentinel.second.Next() == &m_sentinel; }

private:
    CCoinsMapMemoryResource m_resource;
    CoinsCachePair m_sentinel{std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple()};
    CCoinsMap m_map{0, SaltedCoinsCacheHasher{}, CCoinsMap::key_equal{}, &m_resource};
    size_t m_dirty{0};
};

enum class Parent { ABSENT, CLEAN, DIRTY_UNSPENT, FRESH_UNSPENT, DIRTY_SPENT };
constexpr uint8_t ABSENT_FLAGS{0xFF};
constexpr CAmount PARENT_VALUE{100};
constexpr CAmount CHILD_VALUE{200};

/** Puts the outpoint into the parent in the given state through the cache's own operations. */
void SetUpParent(MapView& base, CoinsCacheInspector& parent, const COutPoint& outpoint, Parent state)
{
    switch (state) {
    case Parent::ABSENT: break;
    case Parent::CLEAN:
        base.coins.emplace(outpoint, MakeCoin(PARENT_VALUE, 60));
        (void)parent.AccessCoin(outpoint);
        break;
    case Parent::DIRTY_UNSPENT:
        base.coins.emplace(outpoint, MakeCoin(1));
        parent.AddCoin(outpoint, MakeCoin(PARENT_VALUE, 60), /*possible_overwrite=*/true);
        break;
    case Parent::FRESH_UNSPENT: parent.AddCoin(outpoint, MakeCoin(PARENT_VALUE, 60), false); break;
    case Parent::DIRTY_SPENT:
        base.coins.emplace(outpoint, MakeCoin(PARENT_VALUE, 60));
        ASSERT_TRUE(parent.SpendCoin(outpoint));
        break;
    }
}

TEST(CoinsCacheTest, MergeRules)
{
    constexpr CAmount SPENT{-1};
    constexpr CAmount THROWS{-2};
    const struct {
        Parent parent;
        uint8_t child_flags;
        CAmount child_value; // SPENT for a spent child coin
        CAmount result_value; // SPENT, or THROWS
        uint8_t result_flags; // ABSENT_FLAGS when the parent ends without an entry
    } cases[]{
        {Parent::ABSENT, DIRTY, CHILD_VALUE, CHILD_VALUE, DIRTY},
        {Parent::ABSENT, DIRTY | FRESH, CHILD_VALUE, CHILD_VALUE, DIRTY | FRESH},
        {Parent::ABSENT, DIRTY, SPENT, SPENT, DIRTY},
        {Parent::ABSENT, DIRTY | FRESH, SPENT, 0, ABSENT_FLAGS},
        {Parent::CLEAN, DIRTY, CHILD_VALUE, CHILD_VALUE, DIRTY},
        {Parent::CLEAN, DIRTY | FRESH, CHILD_VALUE, THROWS, 0},
        {Parent::CLEAN, DIRTY, SPENT, SPENT, DIRTY},
        {Parent::CLEAN, DIRTY | FRESH, SPENT, THROWS, 0},
        {Parent::DIRTY_UNSPENT, DIRTY, CHILD_VALUE, CHILD_VALUE, DIRTY},
        {Parent::DIRTY_UNSPENT, DIRTY | FRESH, CHILD_VALUE, THROWS, 0},
        {Parent::DIRTY_UNSPENT, DIRTY, SPENT, SPENT, DIRTY},
        {Parent::FRESH_UNSPENT, DIRTY, CHILD_VALUE, CHILD_VALUE, DIRTY | FRESH},
        {Parent::FRESH_UNSPENT, DIRTY | FRESH, CHILD_VALUE, THROWS, 0},
        {Parent::FRESH_UNSPENT, DIRTY, SPENT, 0, ABSENT_FLAGS},
        {Parent::FRESH_UNSPENT, DIRTY | FRESH, SPENT, THROWS, 0},
        {Parent::DIRTY_SPENT, DIRTY, CHILD_VALUE, CHILD_VALUE, DIRTY},
        {Parent::DIRTY_SPENT, DIRTY | FRESH, CHILD_VALUE, CHILD_VALUE, DIRTY},
        {Parent::DIRTY_SPENT, DIRTY, SPENT, SPENT, DIRTY},
        {Parent::DIRTY_SPENT, DIRTY | FRESH, SPENT, SPENT, DIRTY},
    };
    const COutPoint outpoint{Outpoint(1)};
    for (const bool will_erase : {true, false}) {
        for (size_t i{0}; i < std::size(cases); ++i) {
            const auto& c{cases[i]};
            SCOPED_TRACE(testing::Message() << "case " << i << (will_erase ? " flush" : " sync"));
            MapView base;
            CoinsCacheInspector parent{&base};
            SetUpParent(base, parent, outpoint, c.parent);
            ChildEntries child;
            Coin child_coin{c.child_value == SPENT ? Coin{} : MakeCoin(c.child_value, 70)};
            child.Add(outpoint, std::move(child_coin), c.child_flags);
            // A second, plain entry shows that the merge goes on past the first.
            child.Add(Outpoint(2), MakeCoin(3), DIRTY);
            auto cursor{child.Cursor(will_erase)};
            if (c.result_value == THROWS) {
                try {
                    parent.BatchWrite(cursor, Hash(9));
                    ADD_FAILURE() << "no exception";
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
                }
                EXPECT_NE(parent.GetBestBlock(), Hash(9));
                continue;
            }
            parent.BatchWrite(cursor, Hash(9));
            EXPECT_EQ(parent.GetBestBlock(), Hash(9));
            EXPECT_EQ(parent.Flags(outpoint).value_or(ABSENT_FLAGS), c.result_flags);
            if (c.result_flags != ABSENT_FLAGS) {
                const Coin& got{parent.AccessCoin(outpoint)};
                if (c.result_value == SPENT) {
                    EXPECT_TRUE(got.IsSpent());
                } else {
                    EXPECT_EQ(got, MakeCoin(c.result_value, 70));
                }
            }
            EXPECT_EQ(parent.AccessCoin(Outpoint(2)), MakeCoin(3));
            EXPECT_TRUE(parent.CheckInvariants(true));
            // The parent writes the result down in turn; a spent coin holds no script memory.
            parent.Sync();
            EXPECT_TRUE(parent.CheckInvariants(true));
            if (c.result_value == SPENT || c.result_flags == ABSENT_FLAGS) {
                EXPECT_FALSE(base.coins.contains(outpoint));
            } else {
                EXPECT_EQ(base.coins.at(outpoint), MakeCoin(c.result_value, 70));
            }
            // The cursor lowered the child's counter; a sync also tidied the child's map.
            EXPECT_EQ(child.Dirty(), 0u);
            if (!will_erase) {
                EXPECT_TRUE(child.ListEmpty());
                for (const auto& [op, entry] : child.Map()) {
                    EXPECT_FALSE(entry.coin.IsSpent());
                    EXPECT_EQ(entry.GetFlags(), 0);
                }
                EXPECT_EQ(child.Map().size(), c.child_value == SPENT ? 1u : 2u);
            } else {
                EXPECT_EQ(child.Map().size(), 2u);
            }
        }
    }
}

TEST(CoinsCacheTest, FreshMisappliedPoisonsBothCaches)
{
    MapView base;
    CoinsCacheInspector parent{&base};
    parent.AddCoin(Outpoint(1), MakeCoin(1), false);
    // Build the faulty stack: the child never saw the parent's coin.
    CoinsCacheInspector faulty{&parent};
    faulty.Uncache(Outpoint(1));
    faulty.AddCoin(Outpoint(1), MakeCoin(2), false); // FRESH: the child does not look below
    faulty.SetBestBlock(Hash(1));
    try {
        faulty.Flush(false);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
    }
    // Neither cache may be written down again: the merge stopped half-way.
    EXPECT_THROW(faulty.Flush(false), std::logic_error);
    EXPECT_THROW(faulty.Sync(), std::logic_error);
    parent.SetBestBlock(Hash(2));
    EXPECT_THROW(parent.Flush(false), std::logic_error);
    EXPECT_TRUE(base.coins.empty());
    // Reads still work, and Reset makes the cache usable again.
    EXPECT_EQ(parent.AccessCoin(Outpoint(1)), MakeCoin(1));
    parent.Reset();
    parent.SetBestBlock(Hash(2));
    EXPECT_NO_THROW(parent.Flush(false));
}

TEST(CoinsCacheTest, FailedBaseReadLeavesNoEntry)
{
    MapView base;
    base.throw_on_get = true;
    CoinsCacheInspector cache{&base};
    EXPECT_THROW((void)cache.HaveCoin(Outpoint(1)), std::runtime_error);
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    base.throw_on_get = false;
    base.coins.emplace(Outpoint(1), MakeCoin(1));
    EXPECT_TRUE(cache.HaveCoin(Outpoint(1)));
}

TEST(CoinsCacheTest, SyncLeavesNoFlaggedEntries)
{
    // A base that consumes the cursor without stepping through it breaks the contract.
    class SkippingView : public CCoinsView
    {
    public:
        void BatchWrite(CoinsViewCacheCursor&, const uint256&) override {}
    };
    SkippingView base;
    CCoinsViewCache cache{&base};
    cache.AddCoin(Outpoint(1), MakeCoin(1), false);
    try {
        cache.Sync();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not all unspent flagged entries were cleared");
    }
}

//
// Helpers over transactions
//

CTransaction MakeTx(const std::vector<COutPoint>& inputs, size_t outputs)
{
    CMutableTransaction tx;
    for (const auto& in : inputs) tx.vin.emplace_back(in);
    for (size_t i{0}; i < outputs; ++i) tx.vout.emplace_back(static_cast<CAmount>(i + 1), test::FilledScript(1, 0x51));
    return CTransaction{tx};
}

TEST(CoinsCacheTest, AddCoinsAndHaveInputs)
{
    MapView base;
    CCoinsViewCache cache{&base};
    const CTransaction coinbase{MakeTx({COutPoint{}}, 2)};
    ASSERT_TRUE(coinbase.IsCoinBase());
    AddCoins(cache, coinbase, 7);
    const Coin& first{cache.AccessCoin(COutPoint{coinbase.GetHash(), 0})};
    EXPECT_TRUE(first.IsCoinBase());
    EXPECT_EQ(first.nHeight, 7u);
    EXPECT_TRUE(cache.HaveInputs(coinbase));
    // A coinbase may overwrite its own outputs without the check.
    EXPECT_NO_THROW(AddCoins(cache, coinbase, 8));

    const CTransaction spend{MakeTx({COutPoint{coinbase.GetHash(), 0}, COutPoint{coinbase.GetHash(), 1}}, 3)};
    EXPECT_TRUE(cache.HaveInputs(spend));
    const CTransaction missing{MakeTx({COutPoint{coinbase.GetHash(), 0}, Outpoint(9)}, 1)};
    EXPECT_FALSE(cache.HaveInputs(missing));

    AddCoins(cache, spend, 9);
    EXPECT_THROW(AddCoins(cache, spend, 9), std::logic_error);
    // With the check an existing coin, here or only in the base, is overwritten.
    EXPECT_NO_THROW(AddCoins(cache, spend, 10, /*check_for_overwrite=*/true));
    EXPECT_EQ(cache.AccessCoin(COutPoint{spend.GetHash(), 2}).nHeight, 10u);
    const CTransaction in_base{MakeTx({Outpoint(3)}, 1)};
    base.coins.emplace(COutPoint{in_base.GetHash(), 0}, MakeCoin(1));
    AddCoins(cache, in_base, 11, true);
    EXPECT_FALSE(test::CoinsCacheInspector{&cache}.Flags(COutPoint{in_base.GetHash(), 0}));
}

TEST(CoinsCacheTest, AccessByTxid)
{
    MapView base;
    const Txid txid{Txid::FromUint256(Hash(4))};
    base.coins.emplace(COutPoint{txid, 5}, MakeCoin(5));
    base.coins.emplace(COutPoint{txid, 9}, MakeCoin(9));
    CCoinsViewCache cache{&base};
    EXPECT_EQ(AccessByTxid(cache, txid), MakeCoin(5));
    // Probes that find nothing leave no entry.
    EXPECT_EQ(cache.GetCacheSize(), 1u);

    base.get_calls = 0;
    const Coin& none{AccessByTxid(cache, Txid::FromUint256(Hash(5)))};
    EXPECT_TRUE(none.IsSpent());
    EXPECT_EQ(base.get_calls, 111'111u);
    EXPECT_EQ(cache.GetCacheSize(), 1u);
}

//
// Model-based randomized test
//

/**
 * Three caches stacked on `bottom`; random changes at the top, random lookups, uncaching,
 * syncs and flushes at every level, compared after every step with one plain map per level.
 * A bottom that keeps nothing (the empty view) loses what reaches it, so then the lowest cache
 * is only flushed together with everything above it and is never uncached.
 */
void RunCacheModel(CCoinsView& bottom, bool bottom_keeps, uint64_t seed, int steps)
{
    FastRandomContext rng{uint256{std::vector<unsigned char>(32, static_cast<unsigned char>(seed))}};
    constexpr int LEVELS{3};
    std::vector<std::unique_ptr<CoinsCacheInspector>> caches;
    CCoinsView* below{&bottom};
    for (int i{0}; i < LEVELS; ++i) {
        caches.push_back(std::make_unique<CoinsCacheInspector>(below));
        below = caches.back().get();
    }
    CoinsCacheInspector& top{*caches.back()};
    // views[0] is the bottom; views[i] is what cache i - 1 answers.
    std::array<std::map<COutPoint, Coin>, LEVELS + 1> views;
    const auto view_of = [&](int level) -> CCoinsView& { return level == 0 ? bottom : *caches[level - 1]; };

    std::vector<COutPoint> outpoints;
    for (int i{0}; i < 300; ++i) outpoints.push_back(test::RandomOutpoint(rng));
    const auto pick = [&] { return outpoints[rng.NextBelow(outpoints.size())]; };
    const auto random_hash = [&] {
        uint256 h;
        for (int i{0}; i < 32; ++i) h.data()[i] = static_cast<unsigned char>(rng.NextBits(8));
        h.data()[0] |= 1;
        return h;
    };
    const auto write_down = [&](int level, bool flush) {
        CoinsCacheInspector& cache{*caches[level - 1]};
        if (cache.GetBestBlock().IsNull() || rng.NextBits(1)) cache.SetBestBlock(random_hash());
        const uint256 best{cache.GetBestBlock()};
        if (flush) {
            cache.Flush(/*reallocate=*/rng.NextBits(1) == 1);
            ASSERT_EQ(cache.GetCacheSize(), 0u);
            ASSERT_EQ(cache.DirtyCount(), 0u);
        } else {
            cache.Sync();
            ASSERT_EQ(cache.DirtyCount(), 0u);
        }
        if (level > 1 || bottom_keeps) {
            ASSERT_EQ(view_of(level - 1).GetBestBlock(), best);
            views[level - 1] = views[level];
        }
    };

    size_t adds{0}, spends{0}, flushes{0}, syncs{0}, throws{0};
    for (int step{0}; step < steps; ++step) {
        const uint64_t op{rng.NextBelow(100)};
        if (op < 35) {
            // Add at the top, overwriting only where the truth holds a coin (or by choice).
            const COutPoint outpoint{pick()};
            Coin coin{test::RandomCoin(rng)};
            if (rng.NextBelow(20) == 0) coin.out.scriptPubKey = CScript() << OP_RETURN;
            const bool exists{views[LEVELS].contains(outpoint)};
            const bool overwrite{exists || rng.NextBits(1) == 1};
            const bool unspendable{coin.out.scriptPubKey.IsUnspendable()};
            const Coin copy{coin};
            top.AddCoin(outpoint, std::move(coin), overwrite);
            if (!unspendable) views[LEVELS].insert_or_assign(outpoint, copy);
            ++adds;
        } else if (op < 40) {
            // Adding over an unspent coin without possible_overwrite throws and changes nothing.
            if (views[LEVELS].empty()) continue;
            auto pos{views[LEVELS].lower_bound(pick())};
            if (pos == views[LEVELS].end()) pos = views[LEVELS].begin();
            const COutPoint outpoint{pos->first};
            if (!top.HaveCoinInCache(outpoint)) (void)top.AccessCoin(outpoint);
            const size_t size{top.GetCacheSize()};
            const auto flags{top.Flags(outpoint)};
            EXPECT_THROW(top.AddCoin(outpoint, test::RandomCoin(rng), false), std::logic_error);
            EXPECT_EQ(top.GetCacheSize(), size);
            EXPECT_EQ(top.Flags(outpoint), flags);
            ++throws;
        } else if (op < 62) {
            // Spend at the top, mostly coins that exist.
            COutPoint outpoint{pick()};
            if (!views[LEVELS].empty() && rng.NextBelow(4) != 0) {
                auto it{views[LEVELS].lower_bound(outpoint)};
                if (it == views[LEVELS].end()) it = views[LEVELS].begin();
                outpoint = it->first;
            }
            Coin moved;
            const bool spent{top.SpendCoin(outpoint, &moved)};
            const auto it{views[LEVELS].find(outpoint)};
            if (it != views[LEVELS].end()) {
                ASSERT_TRUE(spent);
                ASSERT_EQ(moved, it->second);
                views[LEVELS].erase(it);
            }
            ++spends;
        } else if (op < 80) {
            // Look up at any level.
            const int level{1 + static_cast<int>(rng.NextBelow(LEVELS))};
            const COutPoint outpoint{pick()};
            const auto it{views[level].find(outpoint)};
            const std::optional<Coin> expected{it == views[level].end() ? std::nullopt : std::optional{it->second}};
            CoinsCacheInspector& cache{*caches[level - 1]};
            switch (rng.NextBelow(4)) {
            case 0: ASSERT_EQ(cache.GetCoin(outpoint), expected); break;
            case 1: ASSERT_EQ(cache.HaveCoin(outpoint), expected.has_value()); break;
            case 2: {
                const Coin& coin{cache.AccessCoin(outpoint)};
                ASSERT_EQ(coin.IsSpent(), !expected.has_value());
                if (expected) {
                    ASSERT_EQ(coin, *expected);
                }
                break;
            }
            default: ASSERT_EQ(cache.PeekCoin(outpoint), expected); break;
            }
        } else if (op < 88) {
            const int level{(bottom_keeps ? 1 : 2) + static_cast<int>(rng.NextBelow(bottom_keeps ? LEVELS : LEVELS - 1))};
            caches[level - 1]->Uncache(pick());
        } else if (op < 94) {
            const int level{(bottom_keeps ? 1 : 2) + static_cast<int>(rng.NextBelow(bottom_keeps ? LEVELS : LEVELS - 1))};
            const bool flush{rng.NextBits(1) == 1};
            write_down(level, flush);
            flush ? ++flushes : ++syncs;
        } else if (op < 97) {
            const int level{1 + static_cast<int>(rng.NextBelow(LEVELS))};
            write_down(level, /*flush=*/false);
            ++syncs;
        } else {
            // Everything down to the bottom.
            for (int level{LEVELS}; level >= 1; --level) write_down(level, /*flush=*/true);
            if (!bottom_keeps) {
                for (auto& view : views) view.clear();
            }
            ++flushes;
        }
        if (::testing::Test::HasFatalFailure()) return;

        for (int level{1}; level <= LEVELS; ++level) {
            ASSERT_TRUE(caches[level - 1]->CheckInvariants(level > 1 || bottom_keeps)) << "step " << step << " level " << level;
        }
        // Spot checks of every level without changing any cache.
        for (int i{0}; i < 4; ++i) {
            const COutPoint outpoint{pick()};
            for (int level{1}; level <= LEVELS; ++level) {
                const auto it{views[level].find(outpoint)};
                const auto got{caches[level - 1]->PeekCoin(outpoint)};
                ASSERT_EQ(got.has_value(), it != views[level].end()) << "step " << step << " level " << level;
                if (got) {
                    ASSERT_EQ(*got, it->second);
                }
            }
        }
    }
    // The whole set at every level.
    for (int level{0}; level <= LEVELS; ++level) {
        if (level == 0 && !bottom_keeps) continue;
        std::map<COutPoint, Coin> seen;
        for (const auto& outpoint : outpoints) {
            if (auto coin{view_of(level).PeekCoin(outpoint)}) seen.emplace(outpoint, *coin);
        }
        EXPECT_EQ(seen, views[level]) << "level " << level;
    }
    // Every kind of step ran.
    EXPECT_GT(adds, 0u);
    EXPECT_GT(spends, 0u);
    EXPECT_GT(flushes, 0u);
    EXPECT_GT(syncs, 0u);
    EXPECT_GT(throws, 0u);
}

TEST(CoinsCacheModelTest, OverEmptyView)
{
    for (uint64_t seed{1}; seed <= 3; ++seed) {
        RunCacheModel(CoinsViewEmpty::Get(), /*bottom_keeps=*/false, seed, 4000);
        if (HasFatalFailure()) return;
    }
}

TEST(CoinsCacheModelTest, OverMemoryOnlyDatabase)
{
    CCoinsViewDB db{DBParams{.path = "coinsdb-model", .cache_size_bytes = 1 << 20, .memory_only = true, .obfuscate_values = true},
                    CoinsViewOptions{.batch_write_bytes = 2048}};
    RunCacheModel(db, /*bottom_keeps=*/true, 21, 6000);
}

TEST(CoinsCacheModelTest, OverMapView)
{
    MapView bottom;
    RunCacheModel(bottom, /*bottom_keeps=*/true, 11, 8000);
}

} // namespace
