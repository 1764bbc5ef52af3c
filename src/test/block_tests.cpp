#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <crypto/yespower.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/hex.h>
#include <test/util/vectors.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::Hex;

std::string SerializedHex(const CBlock& block, const TransactionSerParams& params)
{
    DataStream ss;
    ss << params(block);
    return HexStr(std::span{ss});
}

CBlock ReadBlock(const std::string& hex)
{
    DataStream ss{test::Hex(hex)};
    CBlock block;
    ss >> TX_WITH_WITNESS(block);
    EXPECT_TRUE(ss.empty());
    return block;
}

TEST(BlockTest, ZeroHeaderIdAndProofOfWork)
{
    const CBlockHeader header;
    DataStream ss;
    ss << header;
    ASSERT_EQ(ss.size(), 80U);
    EXPECT_EQ(HexStr(std::span{ss}), std::string(160, '0'));
    EXPECT_EQ(header.GetHash().ToString(), "14508459b221041eab257d2baaa7459775ba748246c8403609eb708f0e57e74b");
    const uint256 pow{header.GetPoWHash()};
    EXPECT_EQ(HexStr(pow), "cf7f78928fc3939e93a50f6b19156027a79a6f995393d7b41d1bee16e2842db0");
    EXPECT_EQ(pow.ToString(), "b02d84e216ee1b1db4d79353996f9aa7276015196b0fa5939e93c38f92787fcf");
}

TEST(BlockTest, HeaderLayout)
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashPrevBlock.data()[0] = 0xaa;
    header.hashMerkleRoot.data()[31] = 0xbb;
    header.nTime = 0x01020304;
    header.nBits = 0x1d00ffff;
    header.nNonce = 0xfffffffe;
    DataStream ss;
    ss << header;
    EXPECT_EQ(HexStr(std::span{ss}), "00000020" "aa" + std::string(62, '0') + std::string(62, '0') + "bb" "04030201" "ffff001d" "feffffff");
    CBlockHeader back;
    ss >> back;
    EXPECT_EQ(back.GetHash(), header.GetHash());
    // The proof of work covers every header byte: the nonce changes it.
    CBlockHeader other{header};
    ++other.nNonce;
    EXPECT_NE(other.GetPoWHash(), header.GetPoWHash());
    other.SetNull();
    EXPECT_EQ(other.GetHash(), CBlockHeader{}.GetHash());
}

using BlockDeathTest = ::testing::Test;

TEST_F(BlockDeathTest, FailedProofOfWorkHashEndsTheProcess)
{
    // A fresh thread has no scratch region yet, so the injected failure hits its first hash.
    EXPECT_EXIT(
        {
            std::thread worker{[] {
                yespower_fail_next_allocation_for_testing();
                (void)CBlockHeader{}.GetPoWHash();
            }};
            worker.join();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

// Blocks of a public test chain with their published ids.
TEST(BlockTest, PublishedBlocks)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip158_filters.json")));
    const UniValue& blocks{vectors.MemberAt("vectors")};
    ASSERT_GT(blocks.Size(), 0U);
    for (size_t i{0}; i < blocks.Size(); ++i) {
        const std::string hex{blocks.ElementAt(i).MemberAt("block").AsString()};
        const CBlock block{ReadBlock(hex)};
        EXPECT_EQ(block.GetHash().ToString(), blocks.ElementAt(i).MemberAt("block_hash").AsString()) << i;
        bool mutated{true};
        EXPECT_EQ(BlockMerkleRoot(block, &mutated), block.hashMerkleRoot) << i;
        EXPECT_FALSE(mutated) << i;
        EXPECT_EQ(SerializedHex(block, TX_WITH_WITNESS), hex) << i;
        const size_t size{hex.size() / 2};
        const size_t stripped{SerializedSize(TX_NO_WITNESS(block))};
        EXPECT_EQ(GetBlockWeight(block), static_cast<int64_t>(3 * stripped + size)) << i;
        EXPECT_LE(GetBlockWeight(block), MAX_BLOCK_WEIGHT);
        ASSERT_FALSE(block.vtx.empty());
        EXPECT_TRUE(block.vtx[0]->IsCoinBase()) << i;
        EXPECT_FALSE(block.m_checked || block.m_merkle_root_checked || block.m_witness_commitment_checked);
    }
}

TEST(BlockTest, FlagsAreMemoryOnly)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), CScript{} << OP_1);
    coinbase.vout.emplace_back(50 * COIN, CScript{} << OP_TRUE);
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(coinbase));
    block.hashMerkleRoot = BlockMerkleRoot(block);
    block.m_checked = block.m_merkle_root_checked = block.m_witness_commitment_checked = true;

    const std::string hex{SerializedHex(block, TX_WITH_WITNESS)};
    CBlock unchecked{block};
    unchecked.m_checked = unchecked.m_merkle_root_checked = unchecked.m_witness_commitment_checked = false;
    EXPECT_EQ(SerializedHex(unchecked, TX_WITH_WITNESS), hex);

    const CBlock back{ReadBlock(hex)};
    EXPECT_FALSE(back.m_checked || back.m_merkle_root_checked || back.m_witness_commitment_checked);
    EXPECT_EQ(back.GetHash(), block.GetHash());

    block.SetNull();
    EXPECT_TRUE(block.vtx.empty());
    EXPECT_FALSE(block.m_checked || block.m_merkle_root_checked || block.m_witness_commitment_checked);
    EXPECT_EQ(block.GetHash(), CBlockHeader{}.GetHash());
}

TEST(BlockTest, Text)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), CScript{} << OP_1);
    coinbase.vout.emplace_back(COIN, CScript{});
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1234;
    block.nBits = 0x207fffff;
    block.nNonce = 7;
    block.vtx.push_back(MakeTransactionRef(coinbase));
    block.hashMerkleRoot = BlockMerkleRoot(block);
    EXPECT_EQ(block.ToString(),
              "CBlock(hash=" + block.GetHash().ToString() + ", ver=0x00000004, hashPrevBlock=" + std::string(64, '0') +
                  ", hashMerkleRoot=" + block.hashMerkleRoot.ToString() +
                  ", nTime=1234, nBits=207fffff, nNonce=7, vtx=1)\n"
                  "  " + block.vtx[0]->ToString() + "\n");
}

TEST(BlockTest, Locator)
{
    uint256 a;
    a.data()[0] = 1;
    uint256 b;
    b.data()[31] = 2;
    const CBlockLocator locator{std::vector<uint256>{a, b}};
    DataStream ss;
    ss << locator;
    EXPECT_EQ(HexStr(std::span{ss}), "80110100" "02" + HexStr(a) + HexStr(b));

    // The version is ignored when read.
    DataStream other{test::Hex("01000000" "01" + HexStr(b))};
    CBlockLocator back;
    other >> back;
    ASSERT_EQ(back.m_hashes.size(), 1U);
    EXPECT_EQ(back.m_hashes[0], b);
    EXPECT_FALSE(back.IsNull());
    back.SetNull();
    EXPECT_TRUE(back.IsNull());
    EXPECT_TRUE(CBlockLocator{}.IsNull());
}

} // namespace
