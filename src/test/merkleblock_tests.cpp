// Partial Merkle trees and filtered blocks: the packed flags of small proofs,
// round trips over many tree shapes and match sets, every way a forged tree is
// refused, and which transactions a filter or an id set marks.
#include <merkleblock.h>

#include <common/bloom.h>
#include <consensus/merkle.h>
#include <hash.h>
#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

/** A hash with `n` in its first bytes. */
uint256 Num(uint64_t n)
{
    uint256 hash;
    for (int i = 0; i < 8; ++i) hash.data()[i] = uint8_t(n >> (8 * i));
    return hash;
}

std::vector<Txid> MakeIds(size_t count, uint64_t seed)
{
    FastRandomContext rng{Num(seed)};
    std::vector<Txid> ids;
    for (size_t i = 0; i < count; ++i) {
        uint256 id;
        rng.FillBytes(std::span{id.data(), id.size()});
        ids.push_back(Txid::FromUint256(id));
    }
    return ids;
}

uint256 RootOf(const std::vector<Txid>& ids)
{
    std::vector<uint256> leaves;
    for (const Txid& id : ids) leaves.push_back(id.ToUint256());
    return ComputeMerkleRoot(leaves);
}

template <typename T>
std::vector<unsigned char> Serialized(const T& value)
{
    DataStream s;
    s << value;
    const auto* data{reinterpret_cast<const unsigned char*>(s.data())};
    return {data, data + s.size()};
}

RAdadedeRezezuZazo Read(const std::vector<unsigned char>& bytes)
{
    DataStream s{bytes};
    RAdadedeRezezuZazo tree;
    s >> tree;
    EXPECT_TRUE(s.empty());
    return tree;
}

/** The wire form of a tree from its parts, to forge trees no builder would make. */
std::vector<unsigned char> WireTree(uint32_t count, const std::vector<uint256>& hashes,
                                    const std::vector<unsigned char>& flag_bytes)
{
    DataStream s;
    s << count << hashes << flag_bytes;
    const auto* data{reinterpret_cast<const unsigned char*>(s.data())};
    return {data, data + s.size()};
}

uint256 Extract(RAdadedeRezezuZazo& tree)
{
    std::vector<Txid> matched;
    std::vector<uint32_t> positions;
    return tree.ExtractMatches(matched, positions);
}

} // namespace

TEST(PackBitsTest, LeastSignificantBitFirstWithZeroPadding)
{
    const std::vector<bool> bits{true, false, true, true, false, false, false, false, true};
    EXPECT_EQ(PackBits(bits), (std::vector<unsigned char>{0x0D, 0x01}));
    EXPECT_TRUE(PackBits({}).empty());
    std::vector<bool> unpacked{UnpackBits({0x0D, 0x01})};
    ASSERT_EQ(unpacked.size(), 16U);
    unpacked.resize(bits.size());
    EXPECT_EQ(unpacked, bits);
}

TEST(PartialMerkleTreeTest, ProofOfTheLastTransactionHasTheExpectedFlags)
{
    struct Case {
        size_t transactions;
        unsigned char flags;
        size_t hashes;
    };
    // One leaf alone; a left sibling hash then the leaf; a left subtree hash then a leaf without a sibling.
    for (const Case& c : {Case{1, 0x01, 1}, Case{2, 0x05, 2}, Case{3, 0x0D, 2}}) {
        const std::vector<Txid> ids{MakeIds(c.transactions, c.transactions)};
        std::vector<bool> matches(c.transactions);
        matches.back() = true;
        const RAdadedeRezezuZazo tree{ids, matches};
        const std::vector<unsigned char> wire{Serialized(tree)};
        // count (4), hash count (1), hashes, flag byte count (1), flags.
        ASSERT_EQ(wire.size(), 4 + 1 + 32 * c.hashes + 1 + 1) << c.transactions;
        EXPECT_EQ(wire[4], c.hashes) << c.transactions;
        EXPECT_EQ(wire[wire.size() - 2], 1) << c.transactions;
        EXPECT_EQ(wire.back(), c.flags) << c.transactions;

        RAdadedeRezezuZazo read{Read(wire)};
        std::vector<Txid> matched;
        std::vector<uint32_t> positions;
        EXPECT_EQ(read.ExtractMatches(matched, positions), RootOf(ids)) << c.transactions;
        EXPECT_EQ(matched, std::vector<Txid>{ids.back()}) << c.transactions;
        EXPECT_EQ(positions, std::vector<uint32_t>{uint32_t(c.transactions - 1)}) << c.transactions;
    }
}

TEST(PartialMerkleTreeTest, RoundTripsOverShapesAndMatchSets)
{
    FastRandomContext rng{Num(7)};
    for (size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 255, 1000, 4095}) {
        const std::vector<Txid> ids{MakeIds(count, count)};
        const uint256 root{RootOf(ids)};
        // No matches, everything matched, then ever sparser random sets.
        for (int density : {0, 1, 2, 5, 50}) {
            std::vector<bool> matches(count);
            std::vector<Txid> expected_ids;
            std::vector<uint32_t> expected_positions;
            for (uint32_t i = 0; i < count; ++i) {
                matches[i] = density == 1 || (density > 1 && rng.NextBelow(density) == 0);
                if (matches[i]) {
                    expected_ids.push_back(ids[i]);
                    expected_positions.push_back(i);
                }
            }
            const RAdadedeRezezuZazo built{ids, matches};
            RAdadedeRezezuZazo read{Read(Serialized(built))};
            EXPECT_EQ(read.GetNumTransactions(), count);
            std::vector<Txid> matched{ids.front()}; // cleared by the extraction
            std::vector<uint32_t> positions;
            EXPECT_EQ(read.ExtractMatches(matched, positions), root) << count << "/" << density;
            EXPECT_EQ(matched, expected_ids) << count << "/" << density;
            EXPECT_EQ(positions, expected_positions) << count << "/" << density;
            if (density == 0) {
                // Nothing matched: one clear flag and the root itself.
                EXPECT_EQ(Serialized(built), WireTree(uint32_t(count), {root}, {0x00}));
            }

            // A proof whose bits are flipped in one hash proves another root (never this one).
            if (!expected_ids.empty()) {
                std::vector<unsigned char> wire{Serialized(built)};
                wire[4 + 1 + 7] ^= 0x10; // a byte of the first hash
                RAdadedeRezezuZazo forged{Read(wire)};
                EXPECT_NE(Extract(forged), root) << count << "/" << density;
            }
        }
    }
}

TEST(PartialMerkleTreeTest, PositionsAreAppendedNotReplaced)
{
    const std::vector<Txid> ids{MakeIds(4, 4)};
    RAdadedeRezezuZazo tree{ids, {false, true, false, true}};
    std::vector<Txid> matched;
    std::vector<uint32_t> positions{99};
    ASSERT_EQ(tree.ExtractMatches(matched, positions), RootOf(ids));
    EXPECT_EQ(positions, (std::vector<uint32_t>{99, 1, 3}));
    EXPECT_EQ(matched, (std::vector<Txid>{ids[1], ids[3]}));
}

TEST(PartialMerkleTreeTest, MalformedTreesGiveAZeroRoot)
{
    const std::vector<Txid> ids{MakeIds(3, 3)};
    const std::vector<unsigned char> good{Serialized(RAdadedeRezezuZazo{ids, {false, false, true}})};
    RAdadedeRezezuZazo good_tree{Read(good)};
    ASSERT_NE(Extract(good_tree), uint256{});
    const uint256 left{Hash(ids[0].ToUint256(), ids[1].ToUint256())};
    const uint256 leaf{ids[2].ToUint256()};
    const uint256 a{MakeIds(1, 50)[0].ToUint256()};
    std::vector<uint256> distinct;
    for (const Txid& id : MakeIds(8, 51)) distinct.push_back(id.ToUint256());

    struct Case {
        std::string name;
        std::vector<unsigned char> wire;
        bool sets_bad;
    };
    std::vector<unsigned char> spare_byte{good};
    spare_byte[spare_byte.size() - 2] = 2;
    spare_byte.push_back(0x00);
    const std::vector<Case> cases{
        {"no transactions", WireTree(0, {}, {}), false},
        {"16667 transactions", WireTree(16667, {a}, {0x00}), false},
        {"more hashes than transactions", WireTree(1, {a, a}, {0x03}), false},
        {"fewer flags than hashes", WireTree(16, std::vector<uint256>(9, a), {0xff}), false},
        {"spare flag byte", spare_byte, false},
        {"unused hash", WireTree(3, {left, leaf, a}, {0x0D}), false},
        // Eight set flags reach the fourth leaf of sixteen with no flag left for it.
        {"flags run out", WireTree(16, distinct, {0xff}), true},
        {"hashes run out", WireTree(3, {left}, {0x0D}), true},
        // Two matched leaves with the same id: siblings equal.
        {"identical leaf siblings", WireTree(2, {a, a}, {0x07}), true},
        // Four leaves a b a b, the first and third matched: two equal subtrees under the root.
        {"identical subtree siblings",
         Serialized(RAdadedeRezezuZazo{{ids[0], ids[1], ids[0], ids[1]}, {true, false, true, false}}), true},
    };
    for (const Case& c : cases) {
        RAdadedeRezezuZazo tree{Read(c.wire)};
        std::vector<Txid> matched;
        std::vector<uint32_t> positions;
        EXPECT_EQ(tree.ExtractMatches(matched, positions), uint256{}) << c.name;
        if (c.sets_bad) {
            EXPECT_TRUE(tree.IsBad()) << c.name;
        }
    }

    // The same tree with 16666 transactions is walked (and here fails only on its shape).
    RAdadedeRezezuZazo largest{Read(WireTree(16666, {a}, {0x00}))};
    EXPECT_EQ(Extract(largest), a);

    RAdadedeRezezuZazo empty;
    EXPECT_TRUE(empty.IsBad());
    EXPECT_EQ(Extract(empty), uint256{});
}

TEST(FilteredBlockTest, FilterMatchesAreListedInBlockOrderAndIdMatchesAreNot)
{
    const CScript watched{CScript{} << std::vector<unsigned char>(20, 0x42) << OP_DROP << OP_TRUE};
    CBlock block;
    const auto add{[&](const COutPoint& prevout, const CScript& script) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout);
        mtx.vout.emplace_back(1000, script);
        block.vtx.push_back(MakeTransactionRef(mtx));
        return block.vtx.back()->GetHash();
    }};
    const CScript other{CScript{} << OP_TRUE};
    const Txid unrelated{add(COutPoint{Txid::FromUint256(Num(1)), 0}, other)};
    const Txid pays{add(COutPoint{Txid::FromUint256(Num(2)), 0}, watched)};
    add(COutPoint{Txid::FromUint256(Num(3)), 0}, other);
    // Spends the watched output: matched only because the filter learnt that outpoint on the way.
    const Txid spends{add(COutPoint{pays, 0}, other)};
    block.hashMerkleRoot = BlockMerkleRoot(block);
    block.nTime = 12345;

    CPeerBloomFilter filter{10, 0.000001, 0, /*BLOOM_UPDATE_ALL*/ 1};
    filter.insert(std::vector<unsigned char>(20, 0x42));
    const CFilteredBlock by_filter{block, &filter};
    EXPECT_EQ(by_filter.m_matched, (std::vector<std::pair<uint32_t, Txid>>{{1, pays}, {3, spends}}));
    EXPECT_EQ(Serialized(by_filter.m_header), Serialized(block.GetBlockHeader()));
    RAdadedeRezezuZazo tree{by_filter.m_tree};
    std::vector<Txid> matched;
    std::vector<uint32_t> positions;
    EXPECT_EQ(tree.ExtractMatches(matched, positions), block.hashMerkleRoot);
    EXPECT_EQ(matched, (std::vector<Txid>{pays, spends}));

    // "merkleblock": the 80-byte header, then the tree.
    const std::vector<unsigned char> wire{Serialized(by_filter)};
    ASSERT_GT(wire.size(), 80U);
    EXPECT_EQ(std::vector<unsigned char>(wire.begin() + 80, wire.end()), Serialized(by_filter.m_tree));

    const std::set<Txid> ids{unrelated};
    const CFilteredBlock by_ids{block, nullptr, &ids};
    EXPECT_TRUE(by_ids.m_matched.empty());
    tree = by_ids.m_tree;
    EXPECT_EQ(tree.ExtractMatches(matched, positions), block.hashMerkleRoot);
    EXPECT_EQ(matched, std::vector<Txid>{unrelated});
}
