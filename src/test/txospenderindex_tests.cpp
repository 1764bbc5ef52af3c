// The spent-output index on the chain harness: spender records and lookups,
// reorganisations, hash collisions through an injected hash, unreadable
// candidates, the key pair, and the records an unclean stop leaves above the
// committed position.
#include <chain.h>
#include <dbwrapper.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <primitives/block.h>
#include <streams.h>
#include <sync.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/** A hash no block or transaction of the tests has. */
uint256 OtherHash() { return *uint256::FromHex(std::string(63, '0') + "1"); }

/** A spent-output index whose database and hash the test can reach. */
class TestSpenderIndex : public TxoSpenderIndex
{
public:
    using TxoSpenderIndex::TxoSpenderIndex;
    ~TestSpenderIndex() override
    {
        InterruptSync();
        StopSync();
        // Unregistered, but an event may still be running on it.
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }
    BaseIndex::DB& Db() const { return IndexDB(); }
    uint64_t Hash(const COutPoint& outpoint) const { return OutpointHash(outpoint); }
};

/** Every outpoint hashes alike. */
class CollidingSpenderIndex final : public TestSpenderIndex
{
public:
    using TestSpenderIndex::TestSpenderIndex;

protected:
    uint64_t OutpointHash(const COutPoint&) const override { return 42; }
};

/** Every spender record of the database, in key order. */
std::vector<SpenderKey> SpenderKeys(CDBWrapper& db)
{
    // The key pair's record starts with 's' as well (a spender record cannot have its 12 bytes).
    SpenderKey key_record;
    DataStream{std::as_bytes(std::span{"siphash_key", 12})} >> key_record;
    std::vector<SpenderKey> keys;
    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    for (it->Seek(SpenderKey::PREFIX); it->Valid(); it->Next()) {
        SpenderKey key;
        if (!it->GetKey(key)) break;
        if (key != key_record) keys.push_back(key);
    }
    return keys;
}

class SpenderIndexTest : public ::testing::Test
{
protected:
    template <typename Index = TestSpenderIndex>
    std::unique_ptr<Index> NewIndex(const fs::path& dir = {})
    {
        return std::make_unique<Index>(m_node.MakeChain(), dir.empty() ? m_node.IndexesDir() : dir, 1 << 20);
    }
    /** A transaction spending `ins` into `outputs` outputs of 1000 each. */
    static CTransactionRef Spend(const std::vector<test::SpendableOutput>& ins, int outputs = 1)
    {
        return MakeTransactionRef(test::SpendOpTrue(ins, std::vector<CTxOut>(outputs, CTxOut{1000, test::OpTrueOutputScript()})));
    }
    static std::optional<TxoSpender> Found(const TxoSpenderIndex& index, const COutPoint& outpoint)
    {
        const auto result{index.FindSpender(outpoint)};
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        return result ? *result : std::nullopt;
    }
    void ExpectSpender(const TxoSpenderIndex& index, const COutPoint& outpoint, const CTransactionRef& tx, const uint256& block)
    {
        const std::optional<TxoSpender> found{Found(index, outpoint)};
        ASSERT_TRUE(found.has_value()) << outpoint.ToString();
        EXPECT_EQ(found->tx->GetWitnessHash(), tx->GetWitnessHash());
        EXPECT_EQ(found->block_hash, block);
    }

    test::LogCapture m_log;
    test::IndexNode m_node;
};

TEST_F(SpenderIndexTest, RecordsEveryInputOfEveryOrdinaryTransaction)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(4)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    // Coinbases and the genesis block leave no record.
    EXPECT_TRUE(SpenderKeys(index->Db()).empty());

    const CTransactionRef three{Spend({outs[0], outs[1], outs[2]}, 2)};
    const CTransactionRef child{Spend({{COutPoint{three->GetHash(), 1}, three->vout[1]}})};
    const CBlock block{m_node.harness.Mine({three, child})};
    m_node.SyncQueue();
    for (int i{0}; i < 3; ++i) ExpectSpender(*index, outs[i].outpoint, three, block.GetHash());
    ExpectSpender(*index, COutPoint{three->GetHash(), 1}, child, block.GetHash());
    // Unspent, or never existing: no spender and no error.
    EXPECT_FALSE(Found(*index, outs[3].outpoint));
    EXPECT_FALSE(Found(*index, COutPoint{three->GetHash(), 0}));
    EXPECT_FALSE(Found(*index, COutPoint{block.vtx[0]->GetHash(), 0}));

    const std::vector<SpenderKey> keys{SpenderKeys(index->Db())};
    ASSERT_EQ(keys.size(), 4U);
    const CBlockIndex* const entry{m_node.Lookup(block.GetHash())};
    const FlatFilePos pos{WITH_LOCK(::cs_main, return entry->GetBlockPosition())};
    // The first ordinary transaction follows the transaction count and the coinbase.
    const SpenderPosition first{pos.nFile, pos.nPos, 1 + block.vtx[0]->GetTotalSize()};
    const SpenderPosition second{pos.nFile, pos.nPos, first.tx_offset + three->GetTotalSize()};
    for (int i{0}; i < 3; ++i) {
        EXPECT_EQ(std::ranges::count(keys, SpenderKey{index->Hash(outs[i].outpoint), first}), 1);
    }
    EXPECT_EQ(std::ranges::count(keys, SpenderKey{index->Hash(COutPoint{three->GetHash(), 1}), second}), 1);
}

TEST_F(SpenderIndexTest, ReorganisationsHideAndReplaceSpenders)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CBlockIndex* const fork{&m_node.harness.Tip()};
    const CTransactionRef first{Spend({outs[0]})};
    const CBlock first_block{m_node.MineOn(fork, {first})};
    m_node.SyncQueue();
    ExpectSpender(*index, outs[0].outpoint, first, first_block.GetHash());

    // A longer branch without the spend: the record stays with its block, which lookups pass over.
    const CBlock empty{m_node.MineOn(fork)};
    m_node.MineOn(m_node.Lookup(empty.GetHash()));
    m_node.SyncQueue();
    EXPECT_FALSE(Found(*index, outs[0].outpoint));
    EXPECT_EQ(SpenderKeys(index->Db()).size(), 1U);

    // The new branch spends the output another way.
    const CTransactionRef second{Spend({outs[0]}, 2)};
    const CBlock second_block{m_node.harness.Mine({second})};
    m_node.SyncQueue();
    ExpectSpender(*index, outs[0].outpoint, second, second_block.GetHash());
}

TEST_F(SpenderIndexTest, HashCollisionsReturnTheRealSpender)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(3)};
    const auto index{NewIndex<CollidingSpenderIndex>()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    std::vector<CTransactionRef> spends;
    for (const auto& out : outs) spends.push_back(Spend({out}));
    const CBlock block{m_node.harness.Mine(spends)};
    m_node.SyncQueue();
    for (size_t i{0}; i < outs.size(); ++i) ExpectSpender(*index, outs[i].outpoint, spends[i], block.GetHash());
    EXPECT_FALSE(Found(*index, COutPoint{spends[0]->GetHash(), 0}));
}

TEST_F(SpenderIndexTest, UnreadableCandidateIsAnError)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CBlock block{m_node.harness.Mine({Spend({outs[0]})})};
    m_node.SyncQueue();
    const FlatFilePos pos{WITH_LOCK(::cs_main, return m_node.Lookup(block.GetHash())->GetBlockPosition())};

    const fs::path file{m_node.harness.chainman->m_blockman.BlockFilePath(pos)};
    const fs::path moved{file.string() + ".moved"};
    fs::rename(file, moved);
    const auto result{index->FindSpender(outs[0].outpoint)};
    fs::rename(moved, file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), strprintf("IO error finding spending tx for outpoint %s:%d.", outs[0].outpoint.hash.GetHex(),
                                        outs[0].outpoint.n));
    EXPECT_EQ(m_log.LinesWith("Deserialize or I/O error - cannot open block").size(), 1U);
    EXPECT_TRUE(index->FindSpender(outs[0].outpoint).has_value());
}

TEST_F(SpenderIndexTest, KeyPairIsKeptPerDatabase)
{
    const COutPoint outpoint{Txid::FromUint256(OtherHash()), 3};
    uint64_t hash;
    {
        const auto index{NewIndex()};
        hash = index->Hash(outpoint);
    }
    EXPECT_EQ(NewIndex()->Hash(outpoint), hash);
    EXPECT_NE(NewIndex(m_node.IndexesDir() / "other")->Hash(outpoint), hash);
    const std::array<uint8_t, 12> key_record{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', '\0'};
    {
        // A key record that does not decode starts the index over with a new pair.
        const auto index{NewIndex()};
        CDBBatch batch{index->Db()};
        batch.Write(key_record, uint8_t{1});
        batch.Write(SpenderKey{hash, SpenderPosition{0, 8, 1}}, std::span<const std::byte>{});
        index->Db().WriteBatch(batch);
    }
    const auto index{NewIndex()};
    EXPECT_EQ(m_log.LinesWith("txospenderindex key record does not decode").size(), 1U);
    EXPECT_NE(index->Hash(outpoint), hash);
    EXPECT_TRUE(SpenderKeys(index->Db()).empty());
}

TEST_F(SpenderIndexTest, RecordsAboveTheCommittedBlockOnAnAbandonedBranchAreSkipped)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
    m_node.Flush();
    const CBlockIndex* const fork{&m_node.harness.Tip()};
    const CTransactionRef spend{Spend({outs[0]})};
    {
        const auto index{NewIndex()};
        ASSERT_TRUE(m_node.SyncIndex(*index));
        m_node.Flush();
        m_node.SyncQueue();
        // Indexed, but never committed: the node stops before the next flush.
        m_node.MineOn(fork, {spend});
        m_node.SyncQueue();
        ExpectSpender(*index, outs[0].outpoint, spend, m_node.harness.Tip().GetBlockHash());
    }
    // While the index is down the chain takes another branch.
    const CBlock other{m_node.MineOn(fork)};
    m_node.MineOn(m_node.Lookup(other.GetHash()));
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    EXPECT_EQ(SpenderKeys(index->Db()).size(), 1U);
    EXPECT_FALSE(Found(*index, outs[0].outpoint));
}

} // namespace
