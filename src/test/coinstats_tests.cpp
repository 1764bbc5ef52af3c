// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <test/util/block_storage.h>
#include <test/util/coins.h>
#include <test/util/log_capture.h>
#include <txdb_coins.h>
#include <util/strencodings.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using kernel::CCoinsStats;
using testing::Contains;
using testing::HasSubstr;
using kernel::CoinStatsHashType;

constexpr CoinStatsHashType ALL_HASH_TYPES[]{CoinStatsHashType::HASH_SERIALIZED, CoinStatsHashType::MUHASH,
                                              CoinStatsHashType::NONE};

const uint256 BLOCK_HASH{[] {
    uint256 hash;
    hash.data()[3] = 0x77;
    return hash;
}()};

Txid TxidOf(unsigned char byte)
{
    uint256 id;
    id.data()[0] = byte;
    id.data()[31] = 0x5a;
    return Txid::FromUint256(id);
}

/** A cursor over a list of records in the order given; a record may be marked unreadable. */
class ListCursor : public CCoinsViewCursor
{
public:
    struct Record {
        COutPoint outpoint;
        Coin coin;
        bool readable{true};
    };

    explicit ListCursor(std::vector<Record> records) : CCoinsViewCursor{uint256{}}, m_records{std::move(records)} {}

    bool GetKey(COutPoint& key) const override
    {
        if (!Valid()) return false;
        key = m_records[m_next].outpoint;
        return true;
    }
    bool GetValue(Coin& coin) const override
    {
        if (!Valid() || !m_records[m_next].readable) return false;
        coin = m_records[m_next].coin;
        return true;
    }
    bool Valid() const override { return m_next < m_records.size(); }
    void Next() override { ++m_next; }

private:
    std::vector<Record> m_records;
    size_t m_next{0};
};

CCoinsStats Compute(CoinStatsHashType type, std::vector<ListCursor::Record> records)
{
    ListCursor cursor{std::move(records)};
    CCoinsStats stats{7, BLOCK_HASH};
    EXPECT_TRUE(kernel::ComputeUTXOStats(type, cursor, stats));
    return stats;
}

std::vector<unsigned char> Serialized(const COutPoint& outpoint, const Coin& coin)
{
    DataStream stream;
    kernel::TxOutSer(stream, outpoint, coin);
    return {reinterpret_cast<const unsigned char*>(stream.data()),
            reinterpret_cast<const unsigned char*>(stream.data()) + stream.size()};
}

TEST(CoinStatsTest, PerCoinSerialization)
{
    // A coinbase output at height 100: height code 201.
    const COutPoint outpoint{TxidOf(0xab), 0x01020304};
    const Coin coinbase{CTxOut{0x1122334455667788, CScript{} << OP_TRUE}, 100, true};
    EXPECT_EQ(HexStr(Serialized(outpoint, coinbase)),
              HexStr(TxidOf(0xab).ToUint256()) + "04030201" "c9000000" "8877665544332211" "01" "51");

    const Coin plain{CTxOut{5, test::FilledScript(252, 0x51)}, 100, false};
    EXPECT_EQ(HexStr(Serialized(outpoint, plain)).substr(64 + 8, 8 + 16 + 2), "c8000000" "0500000000000000" "fc");
    const Coin long_script{CTxOut{5, test::FilledScript(253, 0x51)}, 0, false};
    EXPECT_EQ(HexStr(Serialized(outpoint, long_script)).substr(64 + 8, 8 + 16 + 6), "00000000" "0500000000000000" "fdfd00");
    EXPECT_EQ(Serialized(outpoint, long_script).size(), 32U + 4 + 4 + 8 + 3 + 253);

    EXPECT_EQ(kernel::GetBogoSize(CScript{}), 50U);
    EXPECT_EQ(kernel::GetBogoSize(test::FilledScript(253, 0x51)), 303U);
}

TEST(CoinStatsTest, EmptySet)
{
    for (const auto type : ALL_HASH_TYPES) {
        const CCoinsStats stats{Compute(type, {})};
        EXPECT_EQ(stats.nHeight, 7);
        EXPECT_EQ(stats.hashBlock, BLOCK_HASH);
        EXPECT_EQ(stats.nTransactions, 0U);
        EXPECT_EQ(stats.nTransactionOutputs, 0U);
        EXPECT_EQ(stats.nBogoSize, 0U);
        EXPECT_EQ(stats.coins_count, 0U);
        EXPECT_EQ(stats.total_amount, CAmount{0});
        EXPECT_FALSE(stats.index_used);
    }
    // The double SHA-256 of no bytes, in stored byte order.
    EXPECT_EQ(HexStr(Compute(CoinStatsHashType::HASH_SERIALIZED, {}).hashSerialized),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    uint256 empty_muhash;
    MuHash3072{}.Finalize(empty_muhash);
    EXPECT_EQ(Compute(CoinStatsHashType::MUHASH, {}).hashSerialized, empty_muhash);
    EXPECT_EQ(Compute(CoinStatsHashType::NONE, {}).hashSerialized, uint256{});
}

// Three transactions; the second has outputs 0 and 2 unspent.
std::vector<ListCursor::Record> SampleSet()
{
    return {
        {COutPoint{TxidOf(1), 0}, Coin{CTxOut{1000, CScript{} << OP_TRUE}, 1, true}},
        {COutPoint{TxidOf(2), 2}, Coin{CTxOut{20, test::FilledScript(30, 0x51)}, 5, false}},
        {COutPoint{TxidOf(2), 0}, Coin{CTxOut{22, test::FilledScript(300, 0x51)}, 5, false}},
        {COutPoint{TxidOf(3), 1}, Coin{CTxOut{MAX_MONEY, test::FilledScript(2, 0x51)}, 9, false}},
    };
}

TEST(CoinStatsTest, CountsAndTotals)
{
    for (const auto type : ALL_HASH_TYPES) {
        const CCoinsStats stats{Compute(type, SampleSet())};
        EXPECT_EQ(stats.nTransactions, 3U);
        EXPECT_EQ(stats.nTransactionOutputs, 4U);
        EXPECT_EQ(stats.coins_count, 4U);
        EXPECT_EQ(stats.nBogoSize, 4 * 50U + 1 + 30 + 300 + 2);
        EXPECT_EQ(stats.total_amount, CAmount{1000 + 20 + 22 + MAX_MONEY});
    }
    EXPECT_EQ(Compute(CoinStatsHashType::NONE, SampleSet()).hashSerialized, uint256{});
}

TEST(CoinStatsTest, SerializedHashFollowsOutputIndexWithinATransaction)
{
    // Outputs of one transaction are hashed by ascending index, whatever order they are read in.
    auto records{SampleSet()};
    HashWriter expected;
    for (const size_t i : {0, 2, 1, 3}) {
        const auto bytes{Serialized(records[i].outpoint, records[i].coin)};
        expected.write(std::as_bytes(std::span{bytes}));
    }
    EXPECT_EQ(Compute(CoinStatsHashType::HASH_SERIALIZED, records).hashSerialized, expected.GetHash());

    std::swap(records[1], records[2]);
    EXPECT_EQ(Compute(CoinStatsHashType::HASH_SERIALIZED, records).hashSerialized, expected.GetHash());
}

TEST(CoinStatsTest, MuHashIgnoresOrder)
{
    auto records{SampleSet()};
    const CCoinsStats forward{Compute(CoinStatsHashType::MUHASH, records)};
    std::reverse(records.begin(), records.end());
    const CCoinsStats backward{Compute(CoinStatsHashType::MUHASH, records)};
    EXPECT_EQ(forward.hashSerialized, backward.hashSerialized);
    EXPECT_NE(forward.hashSerialized, Compute(CoinStatsHashType::HASH_SERIALIZED, SampleSet()).hashSerialized);

    // The index's rolling hash: apply every coin, remove one, and the set without it results.
    MuHash3072 rolling;
    for (const auto& r : SampleSet()) kernel::ApplyCoinHash(rolling, r.outpoint, r.coin);
    uint256 all;
    MuHash3072{rolling}.Finalize(all);
    EXPECT_EQ(all, forward.hashSerialized);
    const auto last{SampleSet().back()};
    kernel::RemoveCoinHash(rolling, last.outpoint, last.coin);
    uint256 without_last;
    rolling.Finalize(without_last);
    auto fewer{SampleSet()};
    fewer.pop_back();
    EXPECT_EQ(without_last, Compute(CoinStatsHashType::MUHASH, fewer).hashSerialized);
}

TEST(CoinStatsTest, TotalAmountOverflowMakesTheTotalAbsent)
{
    std::vector<ListCursor::Record> records{
        {COutPoint{TxidOf(1), 0}, Coin{CTxOut{std::numeric_limits<CAmount>::max(), CScript{} << OP_TRUE}, 1, false}},
        {COutPoint{TxidOf(2), 0}, Coin{CTxOut{1, CScript{} << OP_TRUE}, 1, false}},
        {COutPoint{TxidOf(3), 0}, Coin{CTxOut{-5, CScript{} << OP_TRUE}, 1, false}},
    };
    const CCoinsStats stats{Compute(CoinStatsHashType::NONE, records)};
    EXPECT_FALSE(stats.total_amount.has_value());
    // Counting goes on after the overflow.
    EXPECT_EQ(stats.nTransactionOutputs, 3U);
}

TEST(CoinStatsTest, UnreadableRecordEndsTheWalk)
{
    test::LogCapture log;
    auto records{SampleSet()};
    records[2].readable = false;
    ListCursor cursor{records};
    CCoinsStats stats;
    EXPECT_FALSE(kernel::ComputeUTXOStats(CoinStatsHashType::MUHASH, cursor, stats));
    const auto lines{log.Lines()};
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ComputeUTXOStats: unable to read value"), std::string::npos) << lines.back();
}

TEST(CoinStatsTest, InterruptionReachesTheCaller)
{
    ListCursor cursor{SampleSet()};
    CCoinsStats stats;
    int calls{0};
    const auto interrupt{[&] {
        if (++calls == 3) throw kernel::StopHashingException{};
    }};
    try {
        (void)kernel::ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, cursor, stats, interrupt);
        ADD_FAILURE() << "no exception";
    } catch (const kernel::StopHashingException& e) {
        EXPECT_STREQ(e.what(), "ComputeUTXOStats interrupted.");
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(stats.coins_count, 2U);
}

// Statistics of a chainstate coins database at its best block.
class CoinStatsDatabaseTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    void SetUp() override
    {
        m_blockman = Make();
        LOCK(::cs_main);
        CBlockIndex* best{nullptr};
        CBlockIndex* genesis{m_blockman->AddToBlockIndex(test::MakeBlock(uint256{}, 1, 10), best)};
        m_tip = m_blockman->AddToBlockIndex(test::MakeBlock(genesis->GetBlockHash(), 2, 10), best);
    }

    static DBParams MemoryParams(const std::string& name)
    {
        return DBParams{.path = name, .cache_size_bytes = 1 << 20, .memory_only = true, .obfuscate_values = true};
    }

    /** Adds and spends coins through a cache in the order given, then writes them down at `block`. */
    static void WriteDown(CCoinsView& db, const std::vector<ListCursor::Record>& add, const std::vector<COutPoint>& spend,
                          const uint256& block)
    {
        CCoinsViewCache cache{&db};
        for (const auto& r : add) cache.AddCoin(r.outpoint, Coin{r.coin}, /*possible_overwrite=*/true);
        for (const auto& outpoint : spend) cache.SpendCoin(outpoint);
        cache.SetBestBlock(block);
        cache.Flush(/*reallocate=*/false);
    }

    std::unique_ptr<node::BlockManager> m_blockman;
    CBlockIndex* m_tip{nullptr};
};

TEST_F(CoinStatsDatabaseTest, SameSetBuiltInDifferentOrdersGivesTheSameStatistics)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<ListCursor::Record> coins;
    for (unsigned char tx = 1; tx <= 40; ++tx) {
        for (uint32_t n = 0; n < 1U + tx % 4; ++n) {
            std::vector<unsigned char> script(rng.NextBelow(40) + 1);
            for (auto& byte : script) byte = static_cast<unsigned char>(rng.NextBits(8) | 1);
            script[0] = OP_TRUE;
            coins.push_back({COutPoint{TxidOf(tx), n * 3},
                             Coin{CTxOut{static_cast<CAmount>(rng.NextBelow(1'000'000)), CScript(script.begin(), script.end())},
                                  static_cast<uint32_t>(rng.NextBelow(1000)), tx % 5 == 0}});
        }
    }
    const uint256 tip_hash{m_tip->GetBlockHash()};

    // In one write-down, in order.
    CCoinsViewDB forward{MemoryParams("forward"), {}};
    WriteDown(forward, coins, {}, tip_hash);

    // Backwards over three write-downs, with coins that come and go in between.
    CCoinsViewDB backward{MemoryParams("backward"), {}};
    std::vector<ListCursor::Record> reversed(coins.rbegin(), coins.rend());
    std::vector<ListCursor::Record> transient{{COutPoint{TxidOf(200), 0}, Coin{CTxOut{7, CScript{} << OP_TRUE}, 3, false}},
                                              {COutPoint{TxidOf(3), 99}, Coin{CTxOut{8, CScript{} << OP_TRUE}, 3, false}}};
    const auto half{reversed.begin() + static_cast<std::ptrdiff_t>(reversed.size() / 2)};
    WriteDown(backward, std::vector<ListCursor::Record>(reversed.begin(), half), {}, uint256{std::vector<unsigned char>(32, 1)});
    WriteDown(backward, transient, {}, uint256{std::vector<unsigned char>(32, 2)});
    std::vector<ListCursor::Record> rest(half, reversed.end());
    WriteDown(backward, rest, {transient[0].outpoint, transient[1].outpoint}, tip_hash);

    CAmount total{0};
    for (const auto& r : coins) total += r.coin.out.nValue;
    for (const auto type : ALL_HASH_TYPES) {
        const auto a{kernel::ComputeUTXOStats(type, forward, *m_blockman)};
        const auto b{kernel::ComputeUTXOStats(type, backward, *m_blockman)};
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->hashSerialized, b->hashSerialized);
        EXPECT_EQ(a->nHeight, 1);
        EXPECT_EQ(a->hashBlock, tip_hash);
        EXPECT_EQ(b->hashBlock, tip_hash);
        EXPECT_EQ(a->nTransactions, 40U);
        EXPECT_EQ(b->nTransactions, 40U);
        EXPECT_EQ(a->nTransactionOutputs, coins.size());
        EXPECT_EQ(b->nTransactionOutputs, coins.size());
        EXPECT_EQ(a->coins_count, coins.size());
        EXPECT_EQ(a->nBogoSize, b->nBogoSize);
        EXPECT_EQ(a->total_amount, total);
        EXPECT_EQ(b->total_amount, total);
        EXPECT_EQ(a->nDiskSize, forward.EstimateSize());
    }
    // The serialized hash follows the database's order: the same as this list's, sorted by outpoint.
    auto sorted{coins};
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.outpoint < y.outpoint; });
    EXPECT_EQ(kernel::ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, forward, *m_blockman)->hashSerialized,
              Compute(CoinStatsHashType::HASH_SERIALIZED, sorted).hashSerialized);
}

TEST_F(CoinStatsDatabaseTest, EmptySetAtAKnownBlock)
{
    CCoinsViewDB db{MemoryParams("empty"), {}};
    WriteDown(db, {}, {}, m_tip->GetBlockHash());
    const auto stats{kernel::ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, db, *m_blockman)};
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->nHeight, 1);
    EXPECT_EQ(stats->nTransactionOutputs, 0U);
    EXPECT_EQ(stats->total_amount, CAmount{0});
    EXPECT_EQ(HexStr(stats->hashSerialized), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

TEST_F(CoinStatsDatabaseTest, NoStatisticsWithoutAKnownBestBlock)
{
    const test::LogCapture capture;
    // Never written: no best block at all.
    CCoinsViewDB fresh{MemoryParams("fresh"), {}};
    EXPECT_FALSE(kernel::ComputeUTXOStats(CoinStatsHashType::MUHASH, fresh, *m_blockman));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("ComputeUTXOStats: best block " + uint256{}.ToString() +
                                                    " of the coins database is not in the block index")));

    // A best block the block index does not know.
    CCoinsViewDB ahead{MemoryParams("ahead"), {}};
    const uint256 unknown{std::vector<unsigned char>(32, 0xee)};
    WriteDown(ahead, SampleSet(), {}, unknown);
    EXPECT_FALSE(kernel::ComputeUTXOStats(CoinStatsHashType::NONE, ahead, *m_blockman));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("ComputeUTXOStats: best block " + unknown.ToString() +
                                                    " of the coins database is not in the block index")));
}

} // namespace
