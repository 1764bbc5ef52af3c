#include <common/bloom.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/hex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using test::Hex;

namespace {

std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string FilterHex(const CPeerBloomFilter& filter)
{
    DataStream s;
    s << filter;
    return HexStr(std::span{s});
}

CPeerBloomFilter FilterFromHex(std::string_view hex)
{
    DataStream s{Hex(hex)};
    CPeerBloomFilter filter;
    s >> filter;
    EXPECT_TRUE(s.empty());
    return filter;
}

const std::vector<unsigned char> PUBKEY(Hex("02" + std::string(64, '5')));
const std::vector<unsigned char> PUBKEY_HASH(20, 0x77);

CScript PayToPubKeyHash()
{
    return CScript{} << OP_DUP << OP_HASH160 << PUBKEY_HASH << OP_EQUALVERIFY << OP_CHECKSIG;
}
CScript PayToPubKey() { return CScript{} << PUBKEY << OP_CHECKSIG; }
CScript BareMultisig() { return CScript{} << OP_1 << PUBKEY << OP_1 << OP_CHECKMULTISIG; }

/** A transaction with one input (spending `prevout`, with `script_sig`) and one output per script. */
CTransaction MakeTx(const COutPoint& prevout, const CScript& script_sig, const std::vector<CScript>& outputs)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(prevout);
    mtx.vin[0].scriptSig = script_sig;
    for (const CScript& script : outputs) mtx.vout.emplace_back(1000, script);
    return CTransaction{mtx};
}

const COutPoint UNRELATED_PREVOUT{Txid::FromUint256(uint256{Hex(std::string(64, '9'))}), 3};

} // namespace

TEST(PeerBloomFilterTest, SizingAndBitsMatchAnIndependentComputation)
{
    // Expected bytes computed by a separate script from the sizing formulas, MurmurHash3 and the seeds
    // i * 0xFBA4C795 + tweak.
    struct Case {
        uint32_t tweak;
        uint8_t flags;
        bool insert;
        std::string hex;
    };
    const Case cases[]{
        {0, BLOOM_UPDATE_ALL, true, "037c1603050000000000000001"},
        {2147483649, BLOOM_UPDATE_ALL, true, "033b8891050000000100008001"},
        {5, BLOOM_UPDATE_NONE, false, "03000000050000000500000000"},
    };
    const std::vector<std::vector<unsigned char>> keys{Bytes("quenta bloom key one"), Bytes("quenta bloom key two"),
                                                       Hex("000102030405060708090a0b0c0d0e0f10111213")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        CPeerBloomFilter filter{3, 0.01, c.tweak, c.flags};
        if (c.insert) {
            for (const auto& key : keys) filter.insert(key);
            for (const auto& key : keys) EXPECT_TRUE(filter.contains(key));
            EXPECT_FALSE(filter.contains(Bytes("quenta bloom key three")));
        }
        EXPECT_EQ(FilterHex(filter), c.hex);
        // The same bits loaded from the payload answer the same way.
        const CPeerBloomFilter loaded{FilterFromHex(c.hex)};
        EXPECT_EQ(loaded.contains(keys[2]), c.insert);
        EXPECT_TRUE(loaded.IsWithinSizeConstraints());
    }
}

TEST(PeerBloomFilterTest, SizeBounds)
{
    struct Case {
        uint32_t elements;
        double rate;
        size_t bytes;
        std::string funcs; // little-endian hex
    };
    const Case cases[]{
        // The functions stop at 50, the array at 36000 bytes.
        {1, 1e-100, 59, "32000000"},
        {3000, 1e-100, 36000, "32000000"},
        {100'000, 1e-4, 36000, "01000000"},
        {1'000'000, 1e-4, 36000, "00000000"},
        {3, 0.01, 3, "05000000"},
        // Nothing to hold, a rate of 0 or one that excludes nothing: an empty filter.
        {0, 0.01, 0, "00000000"},
        {0, 0.0, 0, "00000000"},
        {10, 1.0, 0, "00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elements << " at " << c.rate);
        const CPeerBloomFilter filter{c.elements, c.rate, 0, 0};
        const std::string hex{FilterHex(filter)};
        DataStream s{Hex(hex)};
        std::vector<unsigned char> data;
        s >> data;
        EXPECT_EQ(data.size(), c.bytes);
        EXPECT_EQ(hex.substr(hex.size() - 18, 8), c.funcs);
        EXPECT_TRUE(filter.IsWithinSizeConstraints());
    }

    // Loaded filters at and past the bounds.
    const auto loaded = [](size_t bytes, uint32_t funcs) {
        DataStream s;
        s << std::vector<unsigned char>(bytes, 0xff) << funcs << uint32_t{0} << uint8_t{0};
        CPeerBloomFilter filter;
        s >> filter;
        return filter;
    };
    EXPECT_TRUE(loaded(36000, 50).IsWithinSizeConstraints());
    EXPECT_FALSE(loaded(36001, 50).IsWithinSizeConstraints());
    EXPECT_FALSE(loaded(36000, 51).IsWithinSizeConstraints());
    EXPECT_TRUE(loaded(0, 0).IsWithinSizeConstraints());
}

TEST(PeerBloomFilterTest, EmptyFilterMatchesEverything)
{
    for (CPeerBloomFilter filter : {CPeerBloomFilter{}, CPeerBloomFilter{0, 0.01, 7, BLOOM_UPDATE_ALL}}) {
        filter.insert(Bytes("ignored"));
        EXPECT_TRUE(filter.contains(Bytes("anything")));
        EXPECT_TRUE(filter.contains(UNRELATED_PREVOUT));
        EXPECT_TRUE(filter.IsRelevantAndUpdate(MakeTx(UNRELATED_PREVOUT, CScript{}, {CScript{} << OP_TRUE})));
        EXPECT_EQ(FilterHex(filter).substr(0, 2), "00");
    }
}

TEST(PeerBloomFilterTest, WhatMakesATransactionRelevant)
{
    const std::vector<unsigned char> sig_push(71, 0x30);
    const CTransaction tx{MakeTx(UNRELATED_PREVOUT, CScript{} << sig_push, {PayToPubKeyHash()})};
    const uint256& txid{tx.GetHash().ToUint256()};
    const auto outpoint_key = [](const COutPoint& outpoint) {
        DataStream s;
        s << outpoint;
        std::vector<unsigned char> key;
        for (const std::byte b : s) key.push_back(std::to_integer<unsigned char>(b));
        return key;
    };
    struct Case {
        std::string name;
        std::vector<unsigned char> key;
        bool relevant;
    };
    const Case cases[]{
        {"transaction id", {txid.begin(), txid.end()}, true},
        {"output push", PUBKEY_HASH, true},
        {"spent outpoint", outpoint_key(UNRELATED_PREVOUT), true},
        {"signature script push", sig_push, true},
        {"nothing", Bytes("unrelated"), false},
        {"a push's prefix", std::vector<unsigned char>(PUBKEY_HASH.begin(), PUBKEY_HASH.begin() + 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_NONE};
        filter.insert(c.key);
        EXPECT_EQ(filter.IsRelevantAndUpdate(tx), c.relevant);
    }

    // A push cut short by the end of the script ends the walk and is not matched.
    CPeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_NONE};
    filter.insert(PUBKEY_HASH);
    CScript truncated{CScript{} << OP_DUP};
    truncated.push_back(0x4c); // OP_PUSHDATA1 announcing 40 bytes, of which 20 follow
    truncated.push_back(40);
    truncated.insert(truncated.end(), PUBKEY_HASH.begin(), PUBKEY_HASH.end());
    EXPECT_FALSE(filter.IsRelevantAndUpdate(MakeTx(UNRELATED_PREVOUT, CScript{}, {truncated})));
    EXPECT_FALSE(filter.IsRelevantAndUpdate(MakeTx(UNRELATED_PREVOUT, truncated, {})));
}

TEST(PeerBloomFilterTest, UpdateModesDecideWhichMatchedOutputsAreAdded)
{
    struct Case {
        uint8_t flags;
        CScript script;
        std::vector<unsigned char> key;
        bool outpoint_added;
    };
    const Case cases[]{
        {BLOOM_UPDATE_NONE, PayToPubKeyHash(), PUBKEY_HASH, false},
        {BLOOM_UPDATE_ALL, PayToPubKeyHash(), PUBKEY_HASH, true},
        {BLOOM_UPDATE_ALL, PayToPubKey(), PUBKEY, true},
        {BLOOM_UPDATE_P2PUBKEY_ONLY, PayToPubKeyHash(), PUBKEY_HASH, false},
        {BLOOM_UPDATE_P2PUBKEY_ONLY, PayToPubKey(), PUBKEY, true},
        {BLOOM_UPDATE_P2PUBKEY_ONLY, BareMultisig(), PUBKEY, true},
        // Mode 3 updates nothing; bits above the mode are ignored.
        {BLOOM_UPDATE_MASK, PayToPubKey(), PUBKEY, false},
        {0x80 | BLOOM_UPDATE_ALL, PayToPubKeyHash(), PUBKEY_HASH, true},
        {0x80 | BLOOM_UPDATE_P2PUBKEY_ONLY, PayToPubKeyHash(), PUBKEY_HASH, false},
    };
    for (size_t i{0}; i < std::size(cases); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(i);
        CPeerBloomFilter filter{10, 0.000001, 0, c.flags};
        filter.insert(c.key);
        // The matching output is the second one: the outpoint carries its index.
        const CTransaction funding{MakeTx(UNRELATED_PREVOUT, CScript{}, {CScript{} << OP_TRUE, c.script})};
        ASSERT_TRUE(filter.IsRelevantAndUpdate(funding));
        EXPECT_EQ(filter.contains(COutPoint{funding.GetHash(), 1}), c.outpoint_added);
        EXPECT_FALSE(filter.contains(COutPoint{funding.GetHash(), 0}));
        // A later spend matches by its input exactly when the outpoint was added.
        const CTransaction spend{MakeTx(COutPoint{funding.GetHash(), 1}, CScript{}, {CScript{} << OP_TRUE})};
        EXPECT_EQ(filter.IsRelevantAndUpdate(spend), c.outpoint_added);
    }

    // Every matching output is examined, not only the first.
    CPeerBloomFilter filter{10, 0.000001, 0, BLOOM_UPDATE_ALL};
    filter.insert(PUBKEY_HASH);
    const CTransaction two{MakeTx(UNRELATED_PREVOUT, CScript{}, {PayToPubKeyHash(), PayToPubKeyHash()})};
    ASSERT_TRUE(filter.IsRelevantAndUpdate(two));
    EXPECT_TRUE(filter.contains(COutPoint{two.GetHash(), 0}));
    EXPECT_TRUE(filter.contains(COutPoint{two.GetHash(), 1}));
}

TEST(GenerationalBloomFilterTest, Sizing)
{
    struct Case {
        uint32_t elements;
        double rate;
        int funcs;
        int per_generation;
        size_t words;
    };
    const Case cases[]{
        {5000, 0.001, 10, 2500, 3370},
        {50000, 0.000001, 20, 25000, 67396},
        {120000, 0.000001, 20, 60000, 161750},
        {2, 0.000001, 20, 1, 4},
        {1, 0.5, 1, 1, 2},
        {0, 0.001, 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elements << " at " << c.rate);
        const CGenerationalBloomFilter filter{c.elements, c.rate};
        EXPECT_EQ(filter.HashFunctionCount(), c.funcs);
        EXPECT_EQ(filter.EntriesPerGeneration(), c.per_generation);
        EXPECT_EQ(filter.WordCount(), c.words);
    }
}

TEST(GenerationalBloomFilterTest, ForgetsTheGenerationTwoBack)
{
    // One entry per generation: D starts generation 1 again and wipes A.
    CGenerationalBloomFilter filter{2, 0.000001};
    for (const char* key : {"A", "B", "C", "D"}) filter.insert(Bytes(key));
    EXPECT_FALSE(filter.contains(Bytes("A")));
    for (const char* key : {"B", "C", "D"}) EXPECT_TRUE(filter.contains(Bytes(key))) << key;
    // Inserting again revives a forgotten key.
    filter.insert(Bytes("A"));
    EXPECT_TRUE(filter.contains(Bytes("A")));
    EXPECT_FALSE(filter.contains(Bytes("B")));
}

TEST(GenerationalBloomFilterTest, KeepsTheRecentEntriesAtItsRate)
{
    CGenerationalBloomFilter filter{5000, 0.001};
    const auto key = [](uint32_t i) { return Bytes("key " + std::to_string(i)); };
    for (uint32_t i{0}; i < 20000; ++i) filter.insert(key(i));
    // The last 5000 are always there.
    for (uint32_t i{15000}; i < 20000; ++i) ASSERT_TRUE(filter.contains(key(i))) << i;
    // Older generations are gone and fresh keys rarely match: about 0.1 % each.
    int old_hits{0};
    int fresh_hits{0};
    for (uint32_t i{0}; i < 10000; ++i) {
        old_hits += filter.contains(key(i));
        fresh_hits += filter.contains(Bytes("fresh " + std::to_string(i)));
    }
    EXPECT_LT(old_hits, 50);
    EXPECT_LT(fresh_hits, 50);

    filter.reset();
    int after_reset{0};
    for (uint32_t i{15000}; i < 20000; ++i) after_reset += filter.contains(key(i));
    EXPECT_EQ(after_reset, 0);
}

TEST(GenerationalBloomFilterTest, BuiltForNothingHoldsNothing)
{
    CGenerationalBloomFilter filter{0, 0.001};
    filter.insert(Bytes("x"));
    EXPECT_FALSE(filter.contains(Bytes("x")));
    filter.reset();
    EXPECT_FALSE(filter.contains(Bytes("x")));
}
