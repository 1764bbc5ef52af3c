#include <blockencodings.h>

#include <consensus/merkle.h>
#include <consensus/witness_commitment.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/alloc_counter.h>
#include <test/util/hex.h>
#include <test/util/ios_failure.h>
#include <test/util/mempool.h>
#include <test/util/transaction.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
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

namespace {

/** A block of a coinbase and `txs` with a matching Merkle root. */
CBlock MakeBlock(const std::vector<CTransactionRef>& txs)
{
    CBlock block{SampleHeader()};
    block.vtx.push_back(test::SimpleCoinbase());
    block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
    block.hashMerkleRoot = BlockMerkleRoot(block);
    return block;
}

/** A mempool harness and a block of `n` fresh transactions over its coins, none of them in the pool yet. */
struct ReconstructionFixture {
    test::MempoolHarness mempool{{}, /*record=*/false};
    std::vector<CTransactionRef> txs;
    CBlock block;

    explicit ReconstructionFixture(size_t n)
    {
        for (size_t i{0}; i < n; ++i) txs.push_back(mempool.MakeTx({mempool.NewCoin()}));
        block = MakeBlock(txs);
    }
    void AddToPool(size_t i) { ASSERT_TRUE(mempool.Add(txs.at(i))); }
    PartiallyDownloadedBlock Partial() const { return PartiallyDownloadedBlock{*mempool.pool}; }
};

/** A record of `short_ids` distinct short ids and the given prefilled entries, with a usable header. */
CBlockHeaderAndShortTxIDs Record(size_t short_ids, std::vector<PrefilledTxEntry> prefilled)
{
    CBlockHeaderAndShortTxIDs cmpct;
    cmpct.header = SampleHeader();
    for (size_t i{0}; i < short_ids; ++i) cmpct.short_ids.push_back(i);
    cmpct.prefilled = std::move(prefilled);
    cmpct.InitShortIdHasher();
    return cmpct;
}

} // namespace

TEST(CompactBlockTest, BuiltFromBlockPrefillsOnlyTheCoinbase)
{
    const ReconstructionFixture f{5};
    const CBlockHeaderAndShortTxIDs cmpct{f.block, 0x5eed};
    EXPECT_EQ(cmpct.header.GetHash(), f.block.GetHash());
    EXPECT_EQ(cmpct.nonce, 0x5eedu);
    ASSERT_EQ(cmpct.prefilled.size(), 1u);
    EXPECT_EQ(cmpct.prefilled[0].index, 0);
    EXPECT_EQ(cmpct.prefilled[0].tx, f.block.vtx[0]);
    ASSERT_EQ(cmpct.short_ids.size(), 5u);
    for (size_t i{0}; i < 5; ++i) {
        EXPECT_EQ(cmpct.short_ids[i], cmpct.GetShortID(f.block.vtx[i + 1]->GetWitnessHash()));
        EXPECT_EQ(cmpct.short_ids[i] >> 48, 0u);
    }
    // Another nonce keys other short ids.
    const CBlockHeaderAndShortTxIDs other{f.block, 0x5eee};
    EXPECT_NE(other.short_ids, cmpct.short_ids);
}

TEST(PartiallyDownloadedBlockTest, InitDataRejectsMalformedRecords)
{
    const ReconstructionFixture f{0};
    const PrefilledTxEntry coinbase{0, test::SimpleCoinbase()};
    const PrefilledTxEntry hollow{0, MakeTransactionRef(CMutableTransaction{})};
    CBlockHeaderAndShortTxIDs null_header{Record(1, {coinbase})};
    null_header.header.nBits = 0;

    struct Case {
        std::string name;
        CBlockHeaderAndShortTxIDs cmpct;
        ReadStatus status;
    };
    const Case cases[]{
        {"only the coinbase", Record(0, {coinbase}), ReadStatus::Ok},
        {"null header", null_header, ReadStatus::Invalid},
        {"no transactions", Record(0, {}), ReadStatus::Invalid},
        {"prefilled at the last position", Record(2, {PrefilledTxEntry{2, test::SimpleCoinbase()}}), ReadStatus::Ok},
        {"prefilled past the last position", Record(2, {PrefilledTxEntry{3, test::SimpleCoinbase()}}), ReadStatus::Invalid},
        {"second prefilled at the end", Record(1, {coinbase, PrefilledTxEntry{1, test::SimpleCoinbase()}}), ReadStatus::Ok},
        {"second prefilled past the end", Record(1, {coinbase, PrefilledTxEntry{2, test::SimpleCoinbase()}}), ReadStatus::Invalid},
        {"prefilled without inputs and outputs", Record(1, {coinbase, hollow}), ReadStatus::Invalid},
        {"largest offset", Record(0xFFFF, {PrefilledTxEntry{0xFFFF, test::SimpleCoinbase()}}), ReadStatus::Ok},
        {"100000 transactions", Record(99'999, {coinbase}), ReadStatus::Ok},
        {"100001 transactions", Record(100'000, {coinbase}), ReadStatus::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallyDownloadedBlock partial{f.Partial()};
        EXPECT_EQ(partial.InitData(c.cmpct, {}), c.status);
        if (c.status == ReadStatus::Ok) {
            EXPECT_EQ(partial.txn_available.size(), c.cmpct.BlockTxCount());
            EXPECT_EQ(partial.n_prefilled, c.cmpct.prefilled.size());
            // The prefilled transaction sits at its absolute position; every short id waits.
            size_t filled{0};
            for (size_t i{0}; i < partial.txn_available.size(); ++i) filled += partial.IsSlotFilled(i);
            EXPECT_EQ(filled, c.cmpct.prefilled.size());
            // A state in use takes no second record.
            EXPECT_EQ(partial.InitData(c.cmpct, {}), ReadStatus::Invalid);
        }
    }
}

TEST(PartiallyDownloadedBlockTest, ShortIdCollisionsFailWithoutBlame)
{
    const ReconstructionFixture f{0};
    const PrefilledTxEntry coinbase{0, test::SimpleCoinbase()};
    CBlockHeaderAndShortTxIDs equal{Record(3, {coinbase})};
    equal.short_ids[2] = equal.short_ids[0];
    EXPECT_EQ(f.Partial().InitData(equal, {}), ReadStatus::Failed);

    // Short ids that all land in one bucket of the lookup table: twelve are tolerated, thirteen are not.
    // The table hashes a short id to itself, as the standard hash of an integer does.
    for (const size_t count : {12u, 13u}) {
        std::unordered_map<uint64_t, uint32_t> probe;
        probe.reserve(count);
        CBlockHeaderAndShortTxIDs crowded{Record(0, {coinbase})};
        for (size_t i{0}; i < count; ++i) crowded.short_ids.push_back(i * probe.bucket_count());
        EXPECT_EQ(f.Partial().InitData(crowded, {}), count == 12 ? ReadStatus::Ok : ReadStatus::Failed);
    }
}

TEST(PartiallyDownloadedBlockTest, FillsFromMempoolAndExtraTransactions)
{
    ReconstructionFixture f{4};
    f.AddToPool(0);
    f.AddToPool(1);
    const CBlockHeaderAndShortTxIDs cmpct{f.block, 7};
    // tx 2 waits in the extra pool; so does tx 1, which the mempool supplies as well.
    const ExtraTransactions extra{{f.txs[2]->GetWitnessHash(), f.txs[2]}, {f.txs[1]->GetWitnessHash(), f.txs[1]}};

    PartiallyDownloadedBlock partial{f.Partial()};
    ASSERT_EQ(partial.InitData(cmpct, extra), ReadStatus::Ok);
    EXPECT_EQ(partial.n_prefilled, 1u);
    EXPECT_EQ(partial.n_from_mempool, 3u);
    EXPECT_EQ(partial.n_from_extra, 1u);
    const std::vector<bool> expected{true, true, true, true, false};
    for (size_t i{0}; i < expected.size(); ++i) EXPECT_EQ(partial.IsSlotFilled(i), expected[i]) << i;

    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {f.txs[3]}, /*segwit_active=*/false), ReadStatus::Ok);
    EXPECT_EQ(rebuilt.GetHash(), f.block.GetHash());
    ASSERT_EQ(rebuilt.vtx.size(), f.block.vtx.size());
    for (size_t i{0}; i < rebuilt.vtx.size(); ++i) EXPECT_EQ(rebuilt.vtx[i]->GetWitnessHash(), f.block.vtx[i]->GetWitnessHash());
    EXPECT_FALSE(rebuilt.m_checked);

    // Used up: a second fill is refused, and slots read as empty.
    CBlock again;
    EXPECT_EQ(partial.FillBlock(again, {f.txs[3]}, false), ReadStatus::Invalid);
    EXPECT_FALSE(partial.IsSlotFilled(0));
}

TEST(PartiallyDownloadedBlockTest, CompleteMempoolNeedsNothing)
{
    ReconstructionFixture f{30};
    for (size_t i{0}; i < f.txs.size(); ++i) f.AddToPool(i);
    // Unrelated pool transactions do not disturb the match.
    for (int i{0}; i < 20; ++i) f.mempool.AddSingle();
    PartiallyDownloadedBlock partial{f.Partial()};
    ASSERT_EQ(partial.InitData(CBlockHeaderAndShortTxIDs{f.block, 99}, {}), ReadStatus::Ok);
    EXPECT_EQ(partial.n_from_mempool, 30u);
    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {}, false), ReadStatus::Ok);
    EXPECT_EQ(rebuilt.GetHash(), f.block.GetHash());
}

TEST(PartiallyDownloadedBlockTest, FillBlockChecksTheSuppliedTransactions)
{
    ReconstructionFixture f{3};
    f.AddToPool(0);
    const CBlockHeaderAndShortTxIDs cmpct{f.block, 1};
    const CTransactionRef stranger{f.mempool.MakeTx({f.mempool.NewCoin()})};

    struct Case {
        std::string name;
        std::vector<CTransactionRef> missing;
        bool segwit_active;
        ReadStatus status;
    };
    const Case cases[]{
        {"exactly the missing ones", {f.txs[1], f.txs[2]}, false, ReadStatus::Ok},
        {"one too few", {f.txs[1]}, false, ReadStatus::Invalid},
        {"none", {}, false, ReadStatus::Invalid},
        {"one too many", {f.txs[1], f.txs[2], stranger}, false, ReadStatus::Invalid},
        {"wrong order: Merkle root differs", {f.txs[2], f.txs[1]}, false, ReadStatus::Failed},
        {"another transaction: Merkle root differs", {f.txs[1], stranger}, false, ReadStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallyDownloadedBlock partial{f.Partial()};
        ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
        CBlock rebuilt;
        EXPECT_EQ(partial.FillBlock(rebuilt, c.missing, c.segwit_active), c.status);
        // Whatever the outcome, the state cannot be filled twice.
        EXPECT_EQ(partial.FillBlock(rebuilt, c.missing, c.segwit_active), ReadStatus::Invalid);
    }
    CBlock never_initialised;
    EXPECT_EQ(f.Partial().FillBlock(never_initialised, {}, false), ReadStatus::Invalid);
}

TEST(PartiallyDownloadedBlockTest, WitnessDataMustMatchTheRules)
{
    test::MempoolHarness mempool{{}, /*record=*/false};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(mempool.NewCoin());
    mtx.vin[0].scriptWitness.stack.push_back({0x01});
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    const CBlock uncommitted{MakeBlock({MakeTransactionRef(std::move(mtx))})};

    // The same block with the witness commitment in its coinbase.
    CBlock committed{uncommitted};
    const std::vector<unsigned char> reserved(32, 0);
    const uint256 commitment{Hash(BlockWitnessMerkleRoot(committed), reserved)};
    CMutableTransaction coinbase{*committed.vtx[0]};
    CScript script(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
    script.insert(script.end(), commitment.begin(), commitment.end());
    coinbase.vout.emplace_back(0, script);
    coinbase.vin[0].scriptWitness.stack = {reserved};
    committed.vtx[0] = MakeTransactionRef(std::move(coinbase));
    committed.hashMerkleRoot = BlockMerkleRoot(committed);

    struct Case {
        const CBlock& block;
        bool segwit_active;
        ReadStatus status;
    };
    const Case cases[]{
        {committed, true, ReadStatus::Ok},
        {committed, false, ReadStatus::Failed},   // witness data before the rules allow it
        {uncommitted, true, ReadStatus::Failed},  // witness data nothing commits to
        {uncommitted, false, ReadStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (&c.block == &committed) << " " << c.segwit_active);
        PartiallyDownloadedBlock partial{*mempool.pool};
        ASSERT_EQ(partial.InitData(CBlockHeaderAndShortTxIDs{c.block, 3}, {}), ReadStatus::Ok);
        CBlock rebuilt;
        EXPECT_EQ(partial.FillBlock(rebuilt, {c.block.vtx[1]}, c.segwit_active), c.status);
    }
}

TEST(PartiallyDownloadedBlockTest, ExtraTransactionCollidingWithMempoolIsRequested)
{
    ReconstructionFixture f{2};
    f.AddToPool(0);
    f.AddToPool(1);
    const CBlockHeaderAndShortTxIDs cmpct{f.block, 11};
    const CTransactionRef impostor{f.mempool.MakeTx({f.mempool.NewCoin()})};
    // An extra transaction under tx 0's wtxid but with another body: two candidates for one slot. The
    // mempool already filled every slot, yet the first extra transaction is still looked at.
    const ExtraTransactions extra{{f.txs[0]->GetWitnessHash(), impostor}};
    PartiallyDownloadedBlock partial{f.Partial()};
    ASSERT_EQ(partial.InitData(cmpct, extra), ReadStatus::Ok);
    EXPECT_EQ(partial.n_from_mempool, 1u);
    EXPECT_EQ(partial.n_from_extra, 0u);
    EXPECT_FALSE(partial.IsSlotFilled(1));
    EXPECT_TRUE(partial.IsSlotFilled(2));

    // Two extra transactions competing for a slot the mempool does not fill: neither stays. (The
    // second short id keeps the walk going: it stops once every slot is filled.)
    ReconstructionFixture g{2};
    const CBlockHeaderAndShortTxIDs other{g.block, 12};
    const ExtraTransactions rivals{{g.txs[0]->GetWitnessHash(), impostor}, {g.txs[0]->GetWitnessHash(), g.txs[0]},
                                   {g.txs[0]->GetWitnessHash(), g.txs[0]}};
    PartiallyDownloadedBlock contested{g.Partial()};
    ASSERT_EQ(contested.InitData(other, rivals), ReadStatus::Ok);
    EXPECT_EQ(contested.n_from_mempool, 0u);
    EXPECT_EQ(contested.n_from_extra, 0u);
    EXPECT_FALSE(contested.IsSlotFilled(1));
}

TEST(PartiallyDownloadedBlockTest, TwoMempoolMatchesLeaveTheSlotToBeRequested)
{
    // Two transactions whose short ids collide under SampleHeader() and nonce 0: found by a search
    // over the first four bytes of the spent outpoint's hash (the rest 0x77), one output of 100000
    // to OP_TRUE. A birthday search of 40 million transactions finds such a pair of 48-bit ids.
    const auto colliding{[](uint32_t i) {
        CMutableTransaction mtx;
        mtx.version = 2;
        uint256 hash;
        std::fill(hash.begin(), hash.end(), 0x77);
        for (int b{0}; b < 4; ++b) hash.data()[b] = static_cast<uint8_t>(i >> (8 * b));
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0});
        mtx.vout.emplace_back(test::MempoolHarness::OUTPUT_VALUE, CScript{} << OP_TRUE);
        return MakeTransactionRef(std::move(mtx));
    }};
    const CTransactionRef first{colliding(27318982)};
    const CTransactionRef second{colliding(39501346)};
    CBlockHeaderAndShortTxIDs cmpct{Record(0, {PrefilledTxEntry{0, test::SimpleCoinbase()}})};
    cmpct.short_ids.push_back(cmpct.GetShortID(first->GetWitnessHash()));
    ASSERT_EQ(cmpct.short_ids[0], 0x69532412bb88u);
    // A transaction nobody has keeps the walk going past the first match.
    cmpct.short_ids.push_back(1);
    ASSERT_EQ(cmpct.GetShortID(second->GetWitnessHash()), cmpct.short_ids[0]);

    test::MempoolHarness mempool{{}, /*record=*/false};
    for (const auto& tx : {first, second}) {
        mempool.coins.AddCoin(tx->vin[0].prevout, Coin{CTxOut{10 * test::MempoolHarness::OUTPUT_VALUE, CScript{} << OP_TRUE}, 1, false}, false);
    }
    ASSERT_TRUE(mempool.Add(first));
    {
        PartiallyDownloadedBlock partial{*mempool.pool};
        ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
        EXPECT_TRUE(partial.IsSlotFilled(1));
    }
    ASSERT_TRUE(mempool.Add(second));
    for (const bool also_in_extra : {false, true}) {
        SCOPED_TRACE(also_in_extra);
        // A cleared slot stays empty whatever else matches it.
        const ExtraTransactions extra{also_in_extra ? ExtraTransactions{{first->GetWitnessHash(), first}} : ExtraTransactions{}};
        PartiallyDownloadedBlock partial{*mempool.pool};
        ASSERT_EQ(partial.InitData(cmpct, extra), ReadStatus::Ok);
        EXPECT_FALSE(partial.IsSlotFilled(1));
        EXPECT_EQ(partial.n_from_mempool, 0u);
        EXPECT_EQ(partial.n_from_extra, 0u);
    }
}
