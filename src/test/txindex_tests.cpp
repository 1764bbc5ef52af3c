// The transaction index on the chain harness: lookups of confirmed
// transactions across reorganisations, the records one block writes, prefix
// collisions through an injected hash, databases of the older format, and
// damaged salt and counter records.
#include <chain.h>
#include <dbwrapper.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <primitives/block.h>
#include <serialize.h>
#include <sync.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/** A hash no block or transaction of the tests has. */
uint256 OtherHash() { return *uint256::FromHex(std::string(63, '0') + "1"); }

const std::string SALT_KEY{"txid_hash_salt"};
const std::string NEXT_SEQ_KEY{"next_block_seq"};

/** A transaction index over a database the test keeps a hand on. */
class TestTxIndex final : public TxIndex
{
public:
    TestTxIndex(std::unique_ptr<interfaces::Chain> chain, std::unique_ptr<TxIndex::DB> db)
        : TxIndex{std::move(chain), std::move(db)}
    {
    }
    ~TestTxIndex() override
    {
        InterruptSync();
        StopSync();
        // Unregistered, but an event may still be running on it.
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }
};

/** Every txid hashes alike, so that all entries share one prefix. */
class CollidingDB final : public TxIndex::DB
{
public:
    using TxIndex::DB::DB;
    uint64_t TxidHash(const Txid&) const override { return 0x0123456789abcdefULL; }
};

/** Every transaction entry of the database, in key order. */
std::vector<TxEntryKey> EntryKeys(CDBWrapper& db)
{
    std::vector<TxEntryKey> keys;
    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    for (it->Seek(TxEntryKey::PREFIX); it->Valid(); it->Next()) {
        TxEntryKey key;
        if (!it->GetKey(key)) break;
        keys.push_back(key);
    }
    return keys;
}

std::optional<uint32_t> ReadU32(const CDBWrapper& db, const auto& key)
{
    uint32_t value;
    const CDBWrapper::ReadResult read{db.Read(key, value)};
    if (!read || !*read) return std::nullopt;
    return value;
}

class TxIndexTest : public ::testing::Test
{
protected:
    /** A transaction index over its own database in the node's indexes directory. */
    std::unique_ptr<TestTxIndex> NewIndex(std::unique_ptr<TxIndex::DB> db = {})
    {
        if (!db) db = std::make_unique<TxIndex::DB>(m_node.IndexesDir(), 1 << 20);
        m_db = db.get();
        return std::make_unique<TestTxIndex>(m_node.MakeChain(), std::move(db));
    }
    /** A spend of `out` into one output worth 1000 less. */
    static CTransactionRef Spend(const test::SpendableOutput& out)
    {
        return MakeTransactionRef(test::SpendOpTrue({out}, {CTxOut{out.out.nValue - 1000, test::OpTrueOutputScript()}}));
    }
    /** Checks that the index returns `tx` with `block`. */
    void ExpectFound(const TxIndex& index, const CTransactionRef& tx, const uint256& block)
    {
        const std::optional<TxIndexResult> found{index.FindTx(tx->GetHash())};
        ASSERT_TRUE(found.has_value()) << tx->GetHash().ToString();
        EXPECT_EQ(found->block_hash, block);
        EXPECT_EQ(found->tx->GetWitnessHash(), tx->GetWitnessHash());
    }

    test::LogCapture m_log;
    test::IndexNode m_node;
    TxIndex::DB* m_db{nullptr};
};

TEST_F(TxIndexTest, FindsConfirmedTransactionsInTheBlockThatHoldsThem)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(2)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CTransactionRef a{Spend(outs[0])};
    const CTransactionRef b{Spend(outs[1])};
    const CBlock with_two{m_node.harness.Mine({a, b})};
    m_node.SyncQueue();

    ExpectFound(*index, a, with_two.GetHash());
    ExpectFound(*index, b, with_two.GetHash());
    ExpectFound(*index, with_two.vtx[0], with_two.GetHash());
    const CBlockIndex* const first{WITH_LOCK(::cs_main, return m_node.harness.chainstate().m_chain[1])};
    CBlock first_block;
    ASSERT_TRUE(m_node.harness.chainman->m_blockman.ReadBlock(first_block, *first));
    ExpectFound(*index, first_block.vtx[0], first->GetBlockHash());
    // The genesis block is not indexed, and an unknown txid finds nothing.
    EXPECT_FALSE(index->FindTx(m_node.harness.params->GenesisBlock().vtx[0]->GetHash()));
    EXPECT_FALSE(index->FindTx(Txid::FromUint256(OtherHash())));

    // The first block indexed got sequence number 0; the counter follows the blocks written.
    EXPECT_EQ(ReadU32(*m_db, std::pair{uint8_t{'h'}, first->GetBlockHash()}), 0U);
    EXPECT_EQ(ReadU32(*m_db, NEXT_SEQ_KEY), static_cast<uint32_t>(m_node.harness.Tip().nHeight));
}

TEST_F(TxIndexTest, ReorganisationsKeepSequencesAndRankActiveBlocksFirst)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(2)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CTransactionRef both{Spend(outs[0])};
    const CTransactionRef only_first{Spend(outs[1])};
    const CBlockIndex* const fork{&m_node.harness.Tip()};

    const CBlock first{m_node.MineOn(fork, {both, only_first})};
    m_node.SyncQueue();
    const uint32_t first_seq{*ReadU32(*m_db, std::pair{uint8_t{'h'}, first.GetHash()})};

    // A longer branch holding one of the two transactions takes over.
    const CBlock second{m_node.MineOn(fork, {both})};
    const CBlock second_top{m_node.MineOn(m_node.Lookup(second.GetHash()))};
    m_node.SyncQueue();
    ExpectFound(*index, both, second.GetHash());
    // Only in a block that left the active chain, whose data is still stored: found there.
    ExpectFound(*index, only_first, first.GetHash());

    // The first branch comes back: its block keeps its sequence number and is not written again.
    const uint32_t counter{*ReadU32(*m_db, NEXT_SEQ_KEY)};
    const size_t entries{EntryKeys(*m_db).size()};
    const CBlock first_mid{m_node.MineOn(m_node.Lookup(first.GetHash()))};
    m_node.MineOn(m_node.Lookup(first_mid.GetHash()));
    m_node.SyncQueue();
    EXPECT_EQ(ReadU32(*m_db, std::pair{uint8_t{'h'}, first.GetHash()}), first_seq);
    EXPECT_EQ(ReadU32(*m_db, NEXT_SEQ_KEY), counter + 2);
    EXPECT_EQ(EntryKeys(*m_db).size(), entries + 2);
    ExpectFound(*index, both, first.GetHash());
}

TEST_F(TxIndexTest, PrefixCollisionsAreSettledByTheTxid)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(3)};
    const auto index{NewIndex(std::make_unique<CollidingDB>(m_node.IndexesDir(), 1 << 20))};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    std::vector<CTransactionRef> spends;
    for (const auto& out : outs) spends.push_back(Spend(out));
    const CBlock block{m_node.harness.Mine(spends)};
    m_node.SyncQueue();
    for (const CTransactionRef& tx : spends) ExpectFound(*index, tx, block.GetHash());
    const std::vector<TxEntryKey> keys{EntryKeys(*m_db)};
    EXPECT_TRUE(std::ranges::all_of(keys, [](const TxEntryKey& k) { return k.hash_prefix == 0x0123456789abcdefULL >> 24; }));
    EXPECT_FALSE(index->FindTx(Txid::FromUint256(OtherHash())));
}

TEST_F(TxIndexTest, EntryOffsetsCountFromTheBlockStart)
{
    TxIndex::DB db{m_node.IndexesDir() / "offsets", 1 << 20, /*memory_only=*/true};
    struct Case {
        size_t tx_count;
        uint32_t first_offset;
    };
    const std::vector<Case> cases{{1, 81}, {252, 81}, {253, 83}, {300, 83}};
    uint32_t seq{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tx_count);
        CBlock block;
        block.nNonce = seq;
        for (size_t i{0}; i < c.tx_count; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(OtherHash()), static_cast<uint32_t>(i)});
            tx.vout.emplace_back(1, CScript{} << static_cast<int64_t>(seq));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        const uint256 hash{block.GetHash()};
        interfaces::BlockInfo info{hash};
        info.data = &block;
        ASSERT_TRUE(db.WriteBlockEntries(info));
        ASSERT_TRUE(db.WriteBlockEntries(info)); // a second time writes nothing
        std::vector<uint32_t> offsets;
        for (const TxEntryKey& key : EntryKeys(db)) {
            if (key.block_seq == seq) offsets.push_back(key.offset);
        }
        std::ranges::sort(offsets);
        ASSERT_EQ(offsets.size(), c.tx_count);
        EXPECT_EQ(offsets.front(), c.first_offset);
        EXPECT_EQ(offsets.back(), c.first_offset + (c.tx_count - 1) * block.vtx[0]->GetTotalSize());
        ++seq;
        EXPECT_EQ(ReadU32(db, NEXT_SEQ_KEY), seq);
    }
}

TEST_F(TxIndexTest, SaltIsDrawnOnceAndKept)
{
    const Txid txid{Txid::FromUint256(OtherHash())};
    uint64_t hash;
    {
        TxIndex::DB db{m_node.IndexesDir(), 1 << 20};
        EXPECT_TRUE(db.Exists(SALT_KEY));
        EXPECT_FALSE(db.HasLegacyEntries());
        hash = db.TxidHash(txid);
    }
    EXPECT_EQ(TxIndex::DB(m_node.IndexesDir(), 1 << 20).TxidHash(txid), hash);
    EXPECT_NE(TxIndex::DB(m_node.IndexesDir() / "other", 1 << 20).TxidHash(txid), hash);
    EXPECT_NE(TxIndex::DB(m_node.IndexesDir(), 1 << 20, /*memory_only=*/false, /*wipe=*/true).TxidHash(txid), hash);
}

TEST_F(TxIndexTest, UndecodableSaltOrCounterRebuildsTheIndex)
{
    for (const std::string& damaged : {SALT_KEY, NEXT_SEQ_KEY}) {
        SCOPED_TRACE(damaged);
        const fs::path dir{m_node.IndexesDir() / damaged};
        const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
        m_node.Flush();
        {
            const auto index{NewIndex(std::make_unique<TxIndex::DB>(dir, 1 << 20))};
            ASSERT_TRUE(m_node.SyncIndex(*index));
            m_node.Flush();
            m_node.SyncQueue();
            EXPECT_FALSE(m_db->ReadIndexLocator().IsNull());
            CDBBatch batch{*m_db};
            batch.Write(damaged, uint8_t{7}); // too short for either record
            m_db->WriteBatch(batch);
        }
        m_log.Clear();
        const auto index{NewIndex(std::make_unique<TxIndex::DB>(dir, 1 << 20))};
        EXPECT_EQ(m_log.LinesWith("wiping it to rebuild the index from the genesis block").size(), 1U);
        EXPECT_TRUE(m_db->ReadIndexLocator().IsNull());
        EXPECT_TRUE(EntryKeys(*m_db).empty());
        ASSERT_TRUE(m_node.SyncIndex(*index));
        const CTransactionRef tx{Spend(outs[0])};
        const CBlock block{m_node.harness.Mine({tx})};
        m_node.SyncQueue();
        ExpectFound(*index, tx, block.GetHash());
        EXPECT_EQ(ReadU32(*m_db, NEXT_SEQ_KEY), static_cast<uint32_t>(m_node.harness.Tip().nHeight));
    }
}

TEST_F(TxIndexTest, OlderFormatDatabasesStayReadable)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(2)};
    const CTransactionRef old_tx{Spend(outs[0])};
    const CBlock old_block{m_node.harness.Mine({old_tx})};
    m_node.Flush();
    const fs::path dir{m_node.IndexesDir() / "txindex"};
    {
        // Written as the older format did: full txids with file positions, and the 'B' locator.
        CDBWrapper legacy{DBParams{.path = dir, .cache_size_bytes = 1 << 20}};
        CDBBatch batch{legacy};
        const CBlockIndex* const entry{m_node.Lookup(old_block.GetHash())};
        const FlatFilePos pos{WITH_LOCK(::cs_main, return entry->GetBlockPosition())};
        uint32_t offset{GetSizeOfCompactSize(old_block.vtx.size())};
        for (const CTransactionRef& tx : old_block.vtx) {
            batch.Write(std::pair{uint8_t{'t'}, tx->GetHash().ToUint256()}, LegacyTxPosition{pos.nFile, pos.nPos, offset});
            offset += tx->GetTotalSize();
        }
        // A record that names the wrong transaction is refused by the txid check.
        batch.Write(std::pair{uint8_t{'t'}, OtherHash()}, LegacyTxPosition{pos.nFile, pos.nPos, GetSizeOfCompactSize(old_block.vtx.size())});
        batch.Write(uint8_t{'B'}, GetLocator(entry));
        legacy.WriteBatch(batch);
    }
    const auto index{NewIndex(std::make_unique<TxIndex::DB>(m_node.IndexesDir(), 1 << 20))};
    EXPECT_TRUE(m_db->HasLegacyEntries());
    EXPECT_EQ(m_log.LinesWith("txindex contains entries in the legacy format, which uses excessive disk space. To reclaim "
                              "disk space, stop the node, delete " + PathToString(dir) + " and restart to rebuild the index.")
                  .size(),
              1U);
    ASSERT_TRUE(index->Initialize());
    EXPECT_EQ(index->Summarize().best_block_hash, old_block.GetHash());
    ASSERT_TRUE(index->StartBackgroundSync());
    const CTransactionRef new_tx{Spend(outs[1])};
    const CBlock new_block{m_node.harness.Mine({new_tx})};
    ASSERT_TRUE(m_node.WaitSynced(*index));

    ExpectFound(*index, old_tx, old_block.GetHash());
    ExpectFound(*index, new_tx, new_block.GetHash());
    EXPECT_FALSE(EntryKeys(*m_db).empty());
    EXPECT_FALSE(index->FindTx(Txid::FromUint256(OtherHash())));
    EXPECT_EQ(m_log.LinesWith("txid mismatch").size(), 1U);
    // Its locator now goes under the newer record; the older one stays as it was.
    m_node.Flush();
    m_node.SyncQueue();
    EXPECT_EQ(m_db->ReadIndexLocator().m_hashes.front(), new_block.GetHash());
    CBlockLocator old_locator;
    const CDBWrapper::ReadResult read{m_db->Read(uint8_t{'B'}, old_locator)};
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(old_locator.m_hashes.front(), old_block.GetHash());

    // Neither a wiped nor an in-memory database is of the older format.
    EXPECT_FALSE(TxIndex::DB(m_node.IndexesDir() / "mem", 1 << 20, /*memory_only=*/true).HasLegacyEntries());
}

TEST_F(TxIndexTest, BrokenSequenceRecordsAreSkipped)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CTransactionRef tx{Spend(outs[0])};
    const CBlock block{m_node.harness.Mine({tx})};
    m_node.SyncQueue();
    const uint32_t seq{*ReadU32(*m_db, std::pair{uint8_t{'h'}, block.GetHash()})};
    DataStream seq_key;
    seq_key << uint8_t{'s'} << Using<VarIntFormatter<>>(seq);
    CDBBatch batch{*m_db};
    batch.Erase(std::span<const std::byte>{seq_key});
    m_db->WriteBatch(batch);
    EXPECT_FALSE(index->FindTx(tx->GetHash()));
    EXPECT_EQ(m_log.LinesWith(strprintf("Block sequence %u not found for txid %s", seq, tx->GetHash().ToString())).size(), 1U);
}

} // namespace
