#include <blockencodings.h>

#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/alloc_counter.h>
#include <test/util/hex.h>
#include <test/util/ios_failure.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using test::Hex;

namespace {

CTransactionRef SampleTx()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    mtx.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
    mtx.vout.emplace_back(1, CScript{});
    return MakeTransactionRef(std::move(mtx));
}

std::string TxHex(const CTransactionRef& tx)
{
    DataStream s;
    s << TX_WITH_WITNESS(tx);
    return HexStr(std::span{s});
}

CBlockHeader SampleHeader()
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashMerkleRoot = uint256{Hex(std::string(64, '1'))};
    header.nTime = 1700000000;
    header.nBits = 0x1d00ffff;
    header.nNonce = 42;
    return header;
}

std::string HeaderHex(const CBlockHeader& header)
{
    DataStream s;
    s << header;
    return HexStr(std::span{s});
}

/** A compact block with the given numbers of short ids (all zero) and prefilled entries at offset 0, as bytes. */
std::vector<unsigned char> CompactBlockBytes(size_t short_ids, size_t prefilled)
{
    CBlockHeaderAndShortTxIDs cmpct;
    cmpct.header = SampleHeader();
    cmpct.short_ids.assign(short_ids, 0);
    cmpct.prefilled.assign(prefilled, PrefilledTxEntry{0, SampleTx()});
    DataStream s;
    s << cmpct;
    std::vector<unsigned char> bytes;
    for (const std::byte b : s) bytes.push_back(std::to_integer<unsigned char>(b));
    return bytes;
}

} // namespace

TEST(DifferentialIndexesTest, ReadToTheLastPositionAndNoFurther)
{
    struct Case {
        std::string diffs; // the vector as sent
        std::vector<uint16_t> indexes;
        std::string error;
    };
    const Case cases[]{
        {"00", {}, ""},
        {"03" "00" "00" "05", {0, 1, 7}, ""},
        {"01" "fdffff", {65535}, ""},
        {"02" "00" "fdfeff", {0, 65535}, ""},
        {"02" "fdfeff" "00", {65534, 65535}, ""},
        // One step past the last position.
        {"01" "fe00000100", {}, "differential value overflow"},
        {"02" "fdffff" "00", {}, "differential value overflow"},
        {"02" "fdfeff" "01", {}, "differential value overflow"},
        {"02" "00" "fdffff", {}, "differential value overflow"},
        // The largest difference a compact size may carry, and a larger one.
        {"01" "fe00000002", {}, "differential value overflow"},
        {"01" "fe01000002", {}, "ReadCompactSize(): size too large"},
        {"02" "00", {}, "DataStream::read(): end of data"},
    };
    const std::string hash(64, 'a');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diffs);
        DataStream s{Hex(hash + c.diffs)};
        BlockTransactionsRequest req;
        if (c.error.empty()) {
            s >> req;
            EXPECT_TRUE(s.empty());
            EXPECT_EQ(HexStr(req.blockhash), hash);
            EXPECT_EQ(req.indexes, c.indexes);
            // The writer gives back the same differences.
            DataStream out;
            out << req;
            EXPECT_EQ(HexStr(std::span{out}), hash + c.diffs);
        } else {
            test::ExpectIosFailure([&] { s >> req; }, c.error);
        }
    }
}

TEST(DifferentialIndexesTest, WriterRejectsListsThatDoNotIncrease)
{
    for (const std::vector<uint16_t>& indexes : {std::vector<uint16_t>{5, 5}, std::vector<uint16_t>{5, 3},
                                                 std::vector<uint16_t>{0, 65535, 0}}) {
        const BlockTransactionsRequest req{uint256{}, indexes};
        DataStream s;
        test::ExpectIosFailure([&] { s << req; }, "differential value overflow");
    }
}

TEST(DifferentialIndexesTest, HugeCountWithFewBytesAllocatesLittle)
{
    DataStream s{Hex(std::string(64, '0') + "fe00000002" "00" "00")};
    BlockTransactionsRequest req;
    test::AllocationCounter counter;
    test::ExpectIosFailure([&] { s >> req; }, "DataStream::read(): end of data");
    EXPECT_LE(counter.Bytes(), 5'000'000u + 4096u);
}

TEST(CompactBlockTest, TransactionCountLimit)
{
    struct Case {
        size_t short_ids;
        size_t prefilled;
        std::string error;
    };
    const Case cases[]{
        {0, 0, ""},
        {65535, 0, ""},
        {65534, 1, ""},
        {65535, 1, "indexes overflowed 16 bits"},
        {65536, 0, "indexes overflowed 16 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.short_ids << " short ids, " << c.prefilled << " prefilled");
        const auto bytes{CompactBlockBytes(c.short_ids, c.prefilled)};
        DataStream s{bytes};
        CBlockHeaderAndShortTxIDs cmpct;
        if (c.error.empty()) {
            s >> cmpct;
            EXPECT_TRUE(s.empty());
            EXPECT_EQ(cmpct.BlockTxCount(), c.short_ids + c.prefilled);
        } else {
            test::ExpectIosFailure([&] { s >> cmpct; }, c.error);
        }
    }
}

TEST(CompactBlockTest, ReadsFieldsAndPrefilledOffsets)
{
    const CTransactionRef tx{SampleTx()};
    const std::string head{HeaderHex(SampleHeader()) + "efcdab8967452301"};
    const std::string short_ids{"02" "bc9a78563412" "ffffffffffff"};

    DataStream s{Hex(head + short_ids + "02" "00" + TxHex(tx) + "fdffff" + TxHex(tx))};
    CBlockHeaderAndShortTxIDs cmpct;
    s >> cmpct;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(cmpct.header.GetHash(), SampleHeader().GetHash());
    EXPECT_EQ(cmpct.nonce, 0x0123456789abcdefu);
    EXPECT_EQ(cmpct.short_ids, (std::vector<uint64_t>{0x123456789abc, 0xffffffffffff}));
    ASSERT_EQ(cmpct.prefilled.size(), 2u);
    EXPECT_EQ(cmpct.prefilled[0].index, 0);
    EXPECT_EQ(cmpct.prefilled[1].index, 65535);
    EXPECT_EQ(cmpct.prefilled[1].tx->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_TRUE(cmpct.prefilled[1].tx->HasWitness());

    struct Case {
        std::string tail;
        std::string error;
    };
    const Case cases[]{
        {short_ids + "01" "fe00000100" + TxHex(tx), "CompactSize exceeds limit of type"},
        {short_ids + "01" "00", "DataStream::read(): end of data"},
        {"01" "bc9a7856", "DataStream::read(): end of data"},
        {"fe01000002", "ReadCompactSize(): size too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        DataStream bad{Hex(head + c.tail)};
        test::ExpectIosFailure([&] { bad >> cmpct; }, c.error);
    }
}

TEST(CompactBlockTest, ShortIdsAreKeyedByHeaderAndNonce)
{
    // Expected values computed independently: SHA-256 of the 88 bytes gives the SipHash-2-4 keys.
    CBlockHeaderAndShortTxIDs written;
    written.header = SampleHeader();
    written.nonce = 0x0123456789abcdef;
    DataStream s;
    s << written;
    CBlockHeaderAndShortTxIDs cmpct;
    s >> cmpct;

    std::vector<unsigned char> counting(32);
    for (size_t i{0}; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(cmpct.GetShortID(Wtxid::FromUint256(uint256{})), 0x7e07dfd88eabu);
    EXPECT_EQ(cmpct.GetShortID(Wtxid::FromUint256(uint256{counting})), 0x2e8e78c8e9d0u);

    // Keys derived after building the record by hand agree with those of the read record.
    written.InitShortIdHasher();
    EXPECT_EQ(written.GetShortID(Wtxid::FromUint256(uint256{})), 0x7e07dfd88eabu);
}

TEST(BlockTransactionsTest, RoundTripInWitnessForm)
{
    const CTransactionRef tx{SampleTx()};
    const std::string hash(64, 'b');
    const BlockTransactions txs{uint256{Hex(hash)}, {tx, tx}};
    DataStream s;
    s << txs;
    EXPECT_EQ(HexStr(std::span{s}), hash + "02" + TxHex(tx) + TxHex(tx));

    BlockTransactions read;
    s >> read;
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(read.txn.size(), 2u);
    EXPECT_EQ(read.txn[1]->GetWitnessHash(), tx->GetWitnessHash());

    DataStream truncated{Hex(hash + "02" + TxHex(tx))};
    test::ExpectIosFailure([&] { truncated >> read; }, "DataStream::read(): end of data");
}
