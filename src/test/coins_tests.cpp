// Coins, their stored form, and the views other than the cache.
#include <coins.h>
#include <logging.h>
#include <streams.h>
#include <test/util/coins.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string HASH20{"000102030405060708090a0b0c0d0e0f10111213"};

CScript KeyHashScript()
{
    const auto bytes{ParseHexBytes("76a914" + HASH20 + "88ac").value()};
    return CScript(bytes.begin(), bytes.end());
}

std::string Serialized(const Coin& coin)
{
    DataStream s;
    s << coin;
    return HexStr(std::span{s.data(), s.size()});
}

Coin Deserialized(const std::string& hex)
{
    DataStream s{ParseHexBytes(hex).value()};
    Coin coin;
    s >> coin;
    EXPECT_TRUE(s.empty());
    return coin;
}

TEST(CoinTest, DefaultIsSpent)
{
    const Coin coin;
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_FALSE(coin.IsCoinBase());
    EXPECT_EQ(coin.nHeight, 0u);
    EXPECT_EQ(coin.DynamicMemoryUsage(), 0u);
}

TEST(CoinTest, RecordCodes)
{
    // Height 0, not from a coinbase: code 0. Coinbase at height 1: code 3. 50 tovins encode as 42.
    const Coin plain{CTxOut{50, KeyHashScript()}, 0, false};
    EXPECT_EQ(Serialized(plain), "00" "2a" "00" + HASH20);
    const Coin coinbase{CTxOut{50, KeyHashScript()}, 1, true};
    EXPECT_EQ(Serialized(coinbase), "03" "2a" "00" + HASH20);
    // A code above 127 takes a two-byte VarInt: height 100 coinbase is code 201.
    const Coin high{CTxOut{50, KeyHashScript()}, 100, true};
    EXPECT_EQ(Serialized(high), "8049" "2a" "00" + HASH20);

    const Coin back{Deserialized(Serialized(high))};
    EXPECT_EQ(back, high);
    EXPECT_TRUE(back.IsCoinBase());
    EXPECT_EQ(back.nHeight, 100u);
}

TEST(CoinTest, RandomRoundTrip)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int i{0}; i < 2000; ++i) {
        const Coin coin{test::RandomCoin(rng)};
        EXPECT_EQ(Deserialized(Serialized(coin)), coin);
    }
}

TEST(CoinTest, HeightKeptModulo31Bits)
{
    const Coin coin{CTxOut{1, CScript{}}, 0x80000005u, false};
    EXPECT_EQ(coin.nHeight, 5u);
    const Coin top{CTxOut{1, CScript{}}, 0x7FFFFFFFu, true};
    EXPECT_EQ(Deserialized(Serialized(top)).nHeight, 0x7FFFFFFFu);
}

TEST(CoinTest, MemoryUsageAndClear)
{
    Coin inline_coin{CTxOut{1, test::FilledScript(36, 0x51)}, 1, false};
    EXPECT_EQ(inline_coin.DynamicMemoryUsage(), 0u);

    Coin heap_coin{CTxOut{1, test::FilledScript(37, 0x51)}, 1, true};
    const size_t capacity{heap_coin.out.scriptPubKey.allocated_memory()};
    ASSERT_GE(capacity, 37u);
    EXPECT_EQ(heap_coin.DynamicMemoryUsage(), ((capacity + 31) / 16) * 16);

    heap_coin.Clear();
    EXPECT_TRUE(heap_coin.IsSpent());
    EXPECT_FALSE(heap_coin.IsCoinBase());
    EXPECT_EQ(heap_coin.nHeight, 0u);
    EXPECT_TRUE(heap_coin.out.scriptPubKey.empty());
    EXPECT_EQ(heap_coin.DynamicMemoryUsage(), 0u);

    // Moving a coin out leaves an empty script behind.
    Coin source{CTxOut{1, test::FilledScript(50, 0x51)}, 1, false};
    const Coin moved{std::move(source)};
    EXPECT_EQ(moved.out.scriptPubKey.size(), 50u);
    EXPECT_TRUE(source.out.scriptPubKey.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.DynamicMemoryUsage(), 0u);
}

TEST(CoinDeathTest, SerializingSpentCoin)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Serialized(Coin{}), "!IsSpent\\(\\)");
}

TEST(CoinTest, DamagedRecordsAreReadFailures)
{
    // Truncated output.
    EXPECT_THROW(Deserialized("00" "2a" "00" + HASH20.substr(4)), std::ios_base::failure);
    // A key script whose x coordinate is off the curve.
    EXPECT_THROW(Deserialized("00" "2a" "04" "0000000000000000000000000000000000000000000000000000000000000005"),
                 std::ios_base::failure);
    // An oversized VarInt code.
    EXPECT_THROW(Deserialized("ffffffffffffffffffff"), std::ios_base::failure);
}

/** A view that records its calls and can be told to throw. */
class RecordingView : public CCoinsView
{
public:
    mutable std::vector<std::string> calls;
    std::optional<Coin> coin;
    bool throw_runtime{false};
    bool throw_logic{false};

    std::optional<Coin> GetCoin(const COutPoint&) const override
    {
        calls.push_back("GetCoin");
        MaybeThrow();
        return coin;
    }
    std::optional<Coin> PeekCoin(const COutPoint&) const override
    {
        calls.push_back("PeekCoin");
        MaybeThrow();
        return coin;
    }
    bool HaveCoin(const COutPoint&) const override
    {
        calls.push_back("HaveCoin");
        MaybeThrow();
        return coin.has_value();
    }
    uint256 GetBestBlock() const override
    {
        calls.push_back("GetBestBlock");
        return uint256{std::vector<unsigned char>(32, 7)};
    }
    std::vector<uint256> GetHeadBlocks() const override
    {
        calls.push_back("GetHeadBlocks");
        return {uint256{}, uint256{}};
    }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash) override
    {
        calls.push_back("BatchWrite");
        CCoinsView::BatchWrite(cursor, hash);
    }
    size_t EstimateSize() const override
    {
        calls.push_back("EstimateSize");
        return 1234;
    }

private:
    void MaybeThrow() const
    {
        if (throw_runtime) throw std::runtime_error("boom");
        if (throw_logic) throw std::logic_error("logic");
    }
};

TEST(CoinsViewTest, EmptyView)
{
    CoinsViewEmpty& empty{CoinsViewEmpty::Get()};
    EXPECT_EQ(&empty, &CoinsViewEmpty::Get());
    FastRandomContext rng{/*deterministic=*/true};
    const COutPoint outpoint{test::RandomOutpoint(rng)};
    EXPECT_FALSE(empty.GetCoin(outpoint));
    EXPECT_FALSE(empty.PeekCoin(outpoint));
    EXPECT_FALSE(empty.HaveCoin(outpoint));
    EXPECT_TRUE(empty.GetBestBlock().IsNull());
    EXPECT_TRUE(empty.GetHeadBlocks().empty());
    EXPECT_EQ(empty.EstimateSize(), 0u);

    // A cache flushed into the empty view ends empty, and nothing is kept below.
    test::CoinsCacheInspector cache{&empty};
    for (int i{0}; i < 50; ++i) cache.AddCoin(test::RandomOutpoint(rng), test::RandomCoin(rng), true);
    cache.SetBestBlock(uint256{std::vector<unsigned char>(32, 1)});
    cache.Flush(/*reallocate=*/false);
    EXPECT_EQ(cache.GetCacheSize(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    EXPECT_EQ(cache.CoinsUsage(), 0u);
    EXPECT_TRUE(cache.CheckInvariants(false));
    EXPECT_TRUE(empty.GetBestBlock().IsNull());
}

TEST(CoinsViewTest, BackedViewForwardsEverything)
{
    RecordingView recorder;
    recorder.coin = Coin{CTxOut{5, CScript{}}, 3, false};
    CCoinsViewBacked backed{&recorder};
    const COutPoint outpoint;
    EXPECT_EQ(backed.GetCoin(outpoint), recorder.coin);
    EXPECT_EQ(backed.PeekCoin(outpoint), recorder.coin);
    EXPECT_TRUE(backed.HaveCoin(outpoint));
    EXPECT_EQ(backed.GetBestBlock(), recorder.GetBestBlock());
    EXPECT_EQ(backed.GetHeadBlocks().size(), 2u);
    EXPECT_EQ(backed.EstimateSize(), 1234u);
    recorder.calls.clear();
    CCoinsViewCache cache{&backed};
    cache.SetBestBlock(uint256{std::vector<unsigned char>(32, 1)});
    cache.Flush(/*reallocate=*/false);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"BatchWrite"});
}

TEST(CoinsViewDeathTest, BackedViewNeedsABase)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CCoinsViewBacked{nullptr}, "view_in");
    EXPECT_DEATH(CCoinsViewCache{nullptr}, "view_in");
}

TEST(CoinsViewTest, ErrorCatcherPassesResultsAndOtherExceptions)
{
    RecordingView recorder;
    recorder.coin = Coin{CTxOut{5, CScript{}}, 3, false};
    CCoinsViewErrorCatcher catcher{&recorder};
    int callbacks{0};
    catcher.AddReadErrorCallback([&] { ++callbacks; });
    const COutPoint outpoint;
    EXPECT_EQ(catcher.GetCoin(outpoint), recorder.coin);
    EXPECT_EQ(catcher.PeekCoin(outpoint), recorder.coin);
    EXPECT_TRUE(catcher.HaveCoin(outpoint));
    recorder.throw_logic = true;
    EXPECT_THROW(catcher.GetCoin(outpoint), std::logic_error);
    EXPECT_THROW(catcher.PeekCoin(outpoint), std::logic_error);
    EXPECT_THROW(catcher.HaveCoin(outpoint), std::logic_error);
    EXPECT_EQ(callbacks, 0);
}

TEST(CoinsViewDeathTest, ErrorCatcherStopsOnReadError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto read_with_error = [](int which) {
        GlobalLogger().m_show_time = false;
        GlobalLogger().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        (void)GlobalLogger().StartLogging();
        RecordingView recorder;
        recorder.throw_runtime = true;
        CCoinsViewErrorCatcher catcher{&recorder};
        catcher.AddReadErrorCallback([] { std::fputs("first callback\n", stderr); });
        catcher.AddReadErrorCallback([] { std::fputs("second callback\n", stderr); });
        const COutPoint outpoint;
        if (which == 0) (void)catcher.GetCoin(outpoint);
        if (which == 1) (void)catcher.PeekCoin(outpoint);
        if (which == 2) (void)catcher.HaveCoin(outpoint);
        std::fputs("returned to the caller\n", stderr);
    };
    // The callbacks run in order before the error line; the caller never sees a result.
    const char* const expected{"first callback\nsecond callback\n.*Error reading from database: boom"};
    for (int which{0}; which < 3; ++which) {
        EXPECT_DEATH(read_with_error(which), expected) << which;
    }
}

TEST(CoinsViewTest, CursorBaseKeepsBestBlock)
{
    class NoCoins : public CCoinsViewCursor
    {
    public:
        using CCoinsViewCursor::CCoinsViewCursor;
        bool GetKey(COutPoint&) const override { return false; }
        bool GetValue(Coin&) const override { return false; }
        bool Valid() const override { return false; }
        void Next() override {}
    };
    const uint256 best{std::vector<unsigned char>(32, 9)};
    const NoCoins cursor{best};
    EXPECT_EQ(cursor.GetBestBlock(), best);
}

} // namespace
