// The coin-statistics index on the chain harness: its set hash, counts and
// amounts against a scan of the flushed coins database at several heights,
// after a reorganisation rewinds blocks and after the other branch comes back;
// the totals identity after every block; unspendable outputs and unclaimed
// rewards; damaged state; the record layout; and a restart after an unclean
// stop past a reorganisation.
#include <chain.h>
#include <crypto/muhash.h>
#include <dbwrapper.h>
#include <index/coinstatsindex.h>
#include <index/db_key.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <subsidy.h>
#include <sync.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <txdb_coins.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

/** A hash no block of the tests has. */
uint256 SomeHash() { return *uint256::FromHex(std::string(63, '0') + "1"); }

using kernel::CCoinsStats;

CScript ScriptOfSize(size_t size)
{
    const std::vector<unsigned char> bytes(size, OP_TRUE);
    return CScript(bytes.begin(), bytes.end());
}

uint256 EmptySetDigest()
{
    uint256 out;
    MuHash3072{}.Finalize(out);
    return out;
}

class CoinStatsIndexTest : public ::testing::Test
{
protected:
    test::IndexPtr<CoinStatsIndex> NewIndex() { return m_node.MakeIndex<CoinStatsIndex>(m_node.IndexesDir(), 0); }
    fs::path DBDir() const { return m_node.IndexesDir() / "coinstatsindex" / "db"; }

    const CBlockIndex& Tip() { return m_node.harness.Tip(); }
    const CBlockIndex& Entry(const CBlock& block) { return *m_node.Lookup(block.GetHash()); }

    /** A spend of `out` into `outputs` plus change, leaving 1000 as fee. */
    static CTransactionRef Spend(const test::SpendableOutput& out, std::vector<CTxOut> outputs = {})
    {
        CAmount rest{out.out.nValue - 1000};
        for (const CTxOut& o : outputs) rest -= o.nValue;
        outputs.emplace_back(rest, test::OpTrueOutputScript());
        return MakeTransactionRef(test::SpendOpTrue({out}, std::move(outputs)));
    }

    /** Flushes the chainstate and checks the index's statistics of the tip against a scan of the coins database. */
    void ExpectMatchesScan(const CoinStatsIndex& index)
    {
        m_node.Flush();
        m_node.SyncQueue();
        CCoinsViewDB& coins{WITH_LOCK(::cs_main, return m_node.harness.chainstate().CoinsDB())};
        const std::optional<CCoinsStats> scan{
            kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, coins, m_node.harness.chainman->m_blockman)};
        ASSERT_TRUE(scan);
        ASSERT_EQ(scan->hashBlock, Tip().GetBlockHash());
        const std::optional<CCoinsStats> indexed{index.LookupBlockStats(Tip())};
        ASSERT_TRUE(indexed);
        EXPECT_TRUE(indexed->index_used);
        EXPECT_EQ(indexed->nHeight, Tip().nHeight);
        EXPECT_EQ(indexed->hashSerialized, scan->hashSerialized);
        EXPECT_EQ(indexed->nTransactionOutputs, scan->nTransactionOutputs);
        EXPECT_EQ(indexed->nBogoSize, scan->nBogoSize);
        EXPECT_EQ(indexed->total_amount, scan->total_amount);
    }

    /** What entered the set equals what left it or was recorded as unspendable, at every block up to `stop`. */
    void ExpectTotalsIdentity(const CoinStatsIndex& index, const CBlockIndex& stop)
    {
        for (const CBlockIndex* entry{&stop}; entry; entry = entry->pprev) {
            SCOPED_TRACE(entry->nHeight);
            const std::optional<CCoinsStats> s{index.LookupBlockStats(*entry)};
            ASSERT_TRUE(s);
            EXPECT_EQ(s->total_prevout_spent_amount + static_cast<uint64_t>(s->total_subsidy),
                      s->total_new_outputs_ex_coinbase_amount + s->total_coinbase_amount +
                          static_cast<uint64_t>(s->total_unspendables_genesis_block + s->total_unspendables_bip30 +
                                                s->total_unspendables_scripts + s->total_unspendables_unclaimed_rewards));
        }
    }

    test::LogCapture m_log;
    test::IndexNode m_node;
};

TEST_F(CoinStatsIndexTest, StatisticsEqualAScanAtSeveralHeightsAfterARewindAndAfterTheOtherBranchReturns)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(6)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    ExpectMatchesScan(*index);

    m_node.harness.Mine({Spend(outs[0]), Spend(outs[1], {CTxOut{5000, CScript{} << OP_RETURN}})});
    m_node.SyncQueue();
    ExpectMatchesScan(*index);

    const CBlockIndex* const fork{&Tip()};
    const CBlock a1{m_node.MineOn(fork, {Spend(outs[2])})};
    const CBlock a2{m_node.MineOn(&Entry(a1), {Spend(outs[3])})};
    m_node.SyncQueue();
    ExpectMatchesScan(*index);
    const std::optional<CCoinsStats> a2_stats{index->LookupBlockStats(Entry(a2))};
    ASSERT_TRUE(a2_stats);

    // A longer branch rewinds both blocks; the rewound block keeps its statistics under its hash.
    const CBlock b1{m_node.MineOn(fork, {Spend(outs[3])})};
    const CBlock b2{m_node.MineOn(&Entry(b1), {Spend(outs[4])})};
    m_node.MineOn(&Entry(b2));
    m_node.SyncQueue();
    ExpectMatchesScan(*index);
    const std::optional<CCoinsStats> stale{index->LookupBlockStats(Entry(a2))};
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->hashSerialized, a2_stats->hashSerialized);
    EXPECT_EQ(stale->nTransactionOutputs, a2_stats->nTransactionOutputs);
    EXPECT_EQ(stale->total_prevout_spent_amount, a2_stats->total_prevout_spent_amount);

    // The first branch returns, longer.
    const CBlock a3{m_node.MineOn(&Entry(a2), {Spend(outs[5])})};
    const CBlock a4{m_node.MineOn(&Entry(a3))};
    m_node.MineOn(&Entry(a4));
    m_node.SyncQueue();
    ExpectMatchesScan(*index);
    ExpectTotalsIdentity(*index, Tip());
    ExpectTotalsIdentity(*index, *m_node.Lookup(b2.GetHash())->pprev);
    EXPECT_EQ(m_node.shutdown_requests, 0);
}

TEST_F(CoinStatsIndexTest, GenesisUnspendableScriptsAndUnclaimedRewards)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));

    const CBlockIndex& genesis{*Tip().GetAncestor(0)};
    const std::optional<CCoinsStats> g{index->LookupBlockStats(genesis)};
    ASSERT_TRUE(g);
    const CAmount genesis_subsidy{GetBlockSubsidy(0, m_node.harness.params->GetConsensus())};
    EXPECT_EQ(g->nTransactionOutputs, 0U);
    EXPECT_EQ(g->nBogoSize, 0U);
    EXPECT_EQ(g->total_amount, 0);
    EXPECT_EQ(g->total_subsidy, genesis_subsidy);
    EXPECT_EQ(g->total_unspendables_genesis_block, genesis_subsidy);
    EXPECT_EQ(g->total_unspendables_unclaimed_rewards, 0);
    EXPECT_EQ(g->total_prevout_spent_amount, arith_uint256{0});
    EXPECT_EQ(g->total_coinbase_amount, arith_uint256{0});
    EXPECT_EQ(g->hashSerialized, EmptySetDigest());

    // Outputs that can never be spent count as unspendable; an empty script and one of exactly
    // 10,000 bytes are ordinary outputs.
    const std::vector<CTxOut> outputs{CTxOut{1000, CScript{} << OP_RETURN},
                                      CTxOut{2000, ScriptOfSize(MAX_SCRIPT_SIZE + 1)},
                                      CTxOut{3000, CScript{}},
                                      CTxOut{4000, ScriptOfSize(MAX_SCRIPT_SIZE)}};
    const CCoinsStats before{*index->LookupBlockStats(Tip())};
    const CBlock with_outputs{m_node.harness.Mine({Spend(outs[0], outputs)})};
    m_node.SyncQueue();
    const CCoinsStats after{*index->LookupBlockStats(Tip())};
    uint64_t hashed_coinbase_outputs{0};
    for (const CTxOut& out : with_outputs.vtx[0]->vout) hashed_coinbase_outputs += !out.scriptPubKey.IsUnspendable();
    EXPECT_EQ(after.total_unspendables_scripts - before.total_unspendables_scripts, 3000);
    // Three new ordinary outputs (two listed and the change) for the one spent, and the coinbase's.
    EXPECT_EQ(after.nTransactionOutputs - before.nTransactionOutputs, 2 + hashed_coinbase_outputs);
    EXPECT_EQ(after.total_unspendables_unclaimed_rewards, before.total_unspendables_unclaimed_rewards);
    ExpectMatchesScan(*index);

    // A coinbase that leaves 777 unclaimed.
    const CBlock modest{m_node.harness.MakeBlock({}, [](CMutableTransaction& coinbase) { coinbase.vout[0].nValue -= 777; })};
    ASSERT_TRUE(m_node.harness.Connect(modest).IsValid());
    m_node.SyncQueue();
    EXPECT_EQ(index->LookupBlockStats(Tip())->total_unspendables_unclaimed_rewards,
              after.total_unspendables_unclaimed_rewards + 777);
    ExpectMatchesScan(*index);
    ExpectTotalsIdentity(*index, Tip());

    // A block the index never saw.
    CBlockIndex unknown;
    const uint256 unknown_hash{SomeHash()};
    unknown.phashBlock = &unknown_hash;
    unknown.nHeight = 1;
    EXPECT_FALSE(index->LookupBlockStats(unknown));
    unknown.nHeight = Tip().nHeight + 1;
    EXPECT_FALSE(index->LookupBlockStats(unknown));
}

TEST_F(CoinStatsIndexTest, DamagedOrMissingSetStateStopsTheStart)
{
    m_node.harness.MineCoinbases(3);
    {
        const auto index{NewIndex()};
        ASSERT_TRUE(m_node.SyncIndex(*index));
        m_node.Flush();
        m_node.SyncQueue();
    }
    struct Case {
        std::string name;
        std::function<void(CDBBatch&)> damage;
    };
    const std::vector<Case> cases{
        {"short state", [](CDBBatch& b) { b.Write(uint8_t{'M'}, std::vector<unsigned char>(700, 1)); }},
        {"no state with a best block whose set is not empty", [](CDBBatch& b) { b.Erase(uint8_t{'M'}); }},
        {"another set's state", [](CDBBatch& b) { b.Write(uint8_t{'M'}, MuHash3072{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            BaseIndex::DB db{DBDir(), 1 << 20};
            CDBBatch batch{db};
            c.damage(batch);
            db.WriteBatch(batch);
        }
        m_log.Clear();
        const auto index{NewIndex()};
        EXPECT_FALSE(index->Initialize());
        EXPECT_EQ(m_log.LinesWith("Cannot read current coinstatsindex state; index may be corrupted").size(), 1U);
    }
}

TEST_F(CoinStatsIndexTest, AnOlderIndexDirectoryOnlyWarns)
{
    fs::create_directories(m_node.IndexesDir() / "coinstats");
    const auto index{NewIndex()};
    EXPECT_EQ(m_log.LinesWith("Old version of coinstatsindex found at ").size(), 1U);
    EXPECT_TRUE(fs::exists(m_node.IndexesDir() / "coinstats"));
    ASSERT_TRUE(m_node.SyncIndex(*index));
}

TEST_F(CoinStatsIndexTest, ARestartAfterAnUncleanStopPastAReorganisationResumes)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(2)};
    uint256 committed;
    {
        const auto index{NewIndex()};
        committed = m_node.ReorganisePastCommit(*index, {Spend(outs[0])}, {Spend(outs[1])});
    }
    ASSERT_EQ((BaseIndex::DB{DBDir(), 1 << 20}.ReadIndexLocator().m_hashes.at(0)), committed);
    m_log.Clear();
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    // The rewind found the record below the committed block under its hash.
    EXPECT_EQ(m_log.LinesWith("previous block header belongs to unexpected block").size(), 1U);
    ExpectMatchesScan(*index);
    ExpectTotalsIdentity(*index, Tip());
    ExpectTotalsIdentity(*index, *m_node.Lookup(committed));
    EXPECT_EQ(m_node.shutdown_requests, 0);
}

TEST(CoinStatsRecordTest, RecordsAre192BytesWithLittleEndianTotals)
{
    CoinStatsIndex::DBVal value;
    value.muhash = SomeHash();
    value.transaction_output_count = 2;
    value.bogo_size = 3;
    value.total_amount = 4;
    value.total_subsidy = 5;
    value.total_prevout_spent_amount = arith_uint256{6} << 200;
    value.total_new_outputs_ex_coinbase_amount = 7;
    value.total_coinbase_amount = 8;
    value.total_unspendables_genesis_block = 9;
    value.total_unspendables_bip30 = 10;
    value.total_unspendables_scripts = 11;
    value.total_unspendables_unclaimed_rewards = -12;
    DataStream s;
    s << value;
    ASSERT_EQ(s.size(), 192U);
    const auto byte{[&](size_t i) { return std::to_integer<int>(s[i]); }};
    struct Field {
        size_t offset;
        int value;
    };
    for (const Field& f : {Field{0, 1}, Field{32, 2}, Field{40, 3}, Field{48, 4}, Field{56, 5}, Field{64 + 25, 6},
                           Field{96, 7}, Field{128, 8}, Field{160, 9}, Field{168, 10}, Field{176, 11}, Field{184, 0xf4}}) {
        EXPECT_EQ(byte(f.offset), f.value) << f.offset;
    }
    DataStream shorter{std::span<const std::byte>{s.data(), 191}};
    CoinStatsIndex::DBVal read;
    s >> read;
    EXPECT_EQ(read.total_prevout_spent_amount, value.total_prevout_spent_amount);
    EXPECT_EQ(read.total_unspendables_unclaimed_rewards, -12);
    EXPECT_THROW(shorter >> read, std::ios_base::failure);
}

} // namespace
