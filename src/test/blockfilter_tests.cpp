#include <blockfilter.h>

#include <json/univalue.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/hex.h>
#include <test/util/vectors.h>
#include <uint256.h>
#include <undo.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint256 HashFromHex(const std::string& hex)
{
    const std::optional<uint256> hash{uint256::FromHex(hex)};
    EXPECT_TRUE(hash.has_value()) << hex;
    return hash.value_or(uint256{});
}

CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.begin(), bytes.end()); }

/** A block whose coinbase pays to the given scripts, and one spending transaction per undo record. */
CBlock BlockPayingTo(const std::vector<Bytes>& scripts, size_t spending_txs, uint32_t nonce = 0)
{
    CBlock block;
    block.nNonce = nonce;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    for (const Bytes& script : scripts) coinbase.vout.emplace_back(1, ScriptOf(script));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (size_t i{0}; i < spending_txs; ++i) {
        CMutableTransaction tx;
        tx.vin.resize(1);
        tx.vin[0].prevout.n = static_cast<uint32_t>(i);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

CBlockUndo UndoSpending(const std::vector<std::vector<Bytes>>& spent_per_tx)
{
    CBlockUndo undo;
    for (const std::vector<Bytes>& spent : spent_per_tx) {
        CTxUndo& tx_undo{undo.vtxundo.emplace_back()};
        for (const Bytes& script : spent) tx_undo.vprevout.emplace_back(CTxOut{1, ScriptOf(script)}, 1, false);
    }
    return undo;
}

// ---------------------------------------------------------------- published filters

TEST(BlockFilterTest, PublishedBasicFiltersAndHeaders)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip158_filters.json")));
    const std::vector<UniValue>& entries{vectors.MemberAt("vectors").Values()};
    ASSERT_FALSE(entries.empty());
    for (const UniValue& entry : entries) {
        const std::string name{"height " + std::to_string(entry.MemberAt("height").GetInteger<int>())};
        CBlock block;
        DataStream stream{test::Hex(entry.MemberAt("block").AsString())};
        stream >> TX_WITH_WITNESS(block);
        ASSERT_EQ(block.GetHash().GetHex(), entry.MemberAt("block_hash").AsString()) << name;

        // One coin per input of every transaction after the coinbase, in order.
        const std::vector<UniValue>& spent_scripts{entry.MemberAt("prev_output_scripts").Values()};
        CBlockUndo undo;
        size_t next{0};
        for (size_t t{1}; t < block.vtx.size(); ++t) {
            CTxUndo& tx_undo{undo.vtxundo.emplace_back()};
            for (size_t i{0}; i < block.vtx[t]->vin.size(); ++i) {
                ASSERT_LT(next, spent_scripts.size()) << name;
                tx_undo.vprevout.emplace_back(CTxOut{0, ScriptOf(test::Hex(spent_scripts[next++].AsString()))}, 1, false);
            }
        }
        EXPECT_EQ(next, spent_scripts.size()) << name;

        const BlockFilter filter{BlockFilterType::Basic, block, undo};
        EXPECT_EQ(filter.GetBlockHash(), block.GetHash()) << name;
        EXPECT_EQ(HexStr(filter.GetEncodedFilter()), entry.MemberAt("basic_filter").AsString()) << name;
        const uint256 header{filter.ChainFilterHeader(HashFromHex(entry.MemberAt("prev_basic_header").AsString()))};
        EXPECT_EQ(header.GetHex(), entry.MemberAt("basic_header").AsString()) << name;

        // Read back from the stored bytes, the filter hashes and chains the same.
        const BlockFilter stored{BlockFilterType::Basic, block.GetHash(), filter.GetEncodedFilter()};
        EXPECT_EQ(stored.ComputeFilterHash(), filter.ComputeFilterHash()) << name;
        EXPECT_EQ(stored.GetFilter().GetN(), filter.GetFilter().GetN()) << name;
    }
}

// ---------------------------------------------------------------- basic elements

TEST(BlockFilterTest, BasicElements)
{
    const Bytes pay_a{0x51, 0x20, 0xaa};
    const Bytes pay_b{0x00, 0x14, 0xbb};
    const Bytes pay_c{0x76, 0xa9, 0xcc};
    const Bytes op_return{0x6a};
    const Bytes op_return_data{0x6a, 0x04, 0x01, 0x02, 0x03, 0x04};
    const Bytes spent_op_return{0x6a, 0x01, 0x07};
    const CBlock block{BlockPayingTo({pay_a, {}, op_return, op_return_data, pay_a, pay_b}, 2)};
    // pay_b is paid and spent in the block; the second transaction also spends an empty script.
    const CBlockUndo undo{UndoSpending({{pay_b, spent_op_return}, {{}, pay_c}})};
    const BlockFilter filter{BlockFilterType::Basic, block, undo};

    const struct {
        const char* what;
        const Bytes& script;
        bool element;
    } cases[]{
        {"output script", pay_a, true},
        {"paid and spent", pay_b, true},
        {"spent coin's script", pay_c, true},
        {"spent coin's script starting with OP_RETURN", spent_op_return, true},
        {"OP_RETURN alone", op_return, false},
        {"output starting with OP_RETURN", op_return_data, false},
        {"empty script", {}, false},
    };
    for (const auto& c : cases) {
        // Non-elements here are deterministic misses: the keys come from this block's hash.
        EXPECT_EQ(filter.GetFilter().MatchElement(c.script), c.element) << c.what;
    }
    // Duplicates collapse: pay_a twice and pay_b paid and spent count once each.
    EXPECT_EQ(filter.GetFilter().GetN(), 4U);
}

TEST(BlockFilterTest, KeysFollowTheBlockHash)
{
    const Bytes script{0x51, 0x20, 0x01};
    const BlockFilter one{BlockFilterType::Basic, BlockPayingTo({script}, 0, 1), CBlockUndo{}};
    const BlockFilter two{BlockFilterType::Basic, BlockPayingTo({script}, 0, 2), CBlockUndo{}};
    ASSERT_NE(one.GetBlockHash(), two.GetBlockHash());
    EXPECT_NE(one.GetEncodedFilter(), two.GetEncodedFilter());

    const GolombCodedSetFilter::Params& params{one.GetFilter().GetParams()};
    EXPECT_EQ(params.m_P, 19);
    EXPECT_EQ(params.m_M, 784931U);
    const unsigned char* hash{one.GetBlockHash().begin()};
    uint64_t k0{0}, k1{0};
    for (int i{7}; i >= 0; --i) {
        k0 = (k0 << 8) | hash[i];
        k1 = (k1 << 8) | hash[8 + i];
    }
    EXPECT_EQ(params.m_siphash_k0, k0);
    EXPECT_EQ(params.m_siphash_k1, k1);
}

// ---------------------------------------------------------------- types, defaults, serialization

TEST(BlockFilterTest, UnknownTypeIsRefused)
{
    for (const BlockFilterType type : {BlockFilterType::Invalid, BlockFilterType{1}}) {
        for (const bool from_block : {false, true}) {
            try {
                if (from_block) {
                    BlockFilter{type, BlockPayingTo({}, 0), CBlockUndo{}};
                } else {
                    BlockFilter{type, uint256{}, Bytes{0x00}};
                }
                ADD_FAILURE() << "accepted type " << int(type);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "unknown filter_type");
            }
        }
    }
}

TEST(BlockFilterTest, DefaultFilterAndSerializedForm)
{
    const BlockFilter placeholder;
    EXPECT_EQ(placeholder.GetFilterType(), BlockFilterType::Invalid);
    EXPECT_EQ(placeholder.GetBlockHash(), uint256{});
    EXPECT_EQ(placeholder.GetEncodedFilter(), Bytes{0x00});
    DataStream out;
    out << placeholder;
    EXPECT_EQ(HexStr(out), "ff" + std::string(64, '0') + "0100");

    const uint256 hash{HashFromHex("00000000000000000000000000000000000000000000000000000000000000a1")};
    const BlockFilter stored{BlockFilterType::Basic, hash, Bytes{0x01, 0x12, 0x34, 0x50}};
    DataStream basic;
    basic << stored;
    EXPECT_EQ(HexStr(basic), "00" "a1" + std::string(62, '0') + "04" "01123450");
}

TEST(BlockFilterTest, HeaderChainsTheFilterHash)
{
    const BlockFilter filter{BlockFilterType::Basic, uint256{}, Bytes{0x00}};
    // Double SHA-256 of the single byte 0x00, and of it followed by 32 zero bytes.
    EXPECT_EQ(filter.ComputeFilterHash(), Hash(Bytes{0x00}));
    const uint256 prev{HashFromHex("11" + std::string(62, '0'))};
    const Bytes preimage{test::Hex(HexStr(filter.ComputeFilterHash()) + HexStr(prev))};
    EXPECT_EQ(filter.ChainFilterHeader(prev), Hash(preimage));
    EXPECT_NE(filter.ChainFilterHeader(prev), filter.ChainFilterHeader(uint256{}));
}

TEST(BlockFilterTypeTest, Names)
{
    BlockFilterType type{BlockFilterType::Invalid};
    EXPECT_TRUE(BlockFilterTypeFromName("basic", type));
    EXPECT_EQ(type, BlockFilterType::Basic);
    // Names are exact: no other case, no blanks; a miss leaves the output alone.
    for (const char* name : {"Basic", "basic ", " basic", "", "1", "extended"}) {
        type = BlockFilterType::Invalid;
        EXPECT_FALSE(BlockFilterTypeFromName(name, type)) << name;
        EXPECT_EQ(type, BlockFilterType::Invalid) << name;
    }
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Basic), "basic");
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Invalid), "");
    EXPECT_EQ(KnownBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::Basic});
    EXPECT_EQ(BlockFilterTypeList(), "basic");
}

} // namespace
