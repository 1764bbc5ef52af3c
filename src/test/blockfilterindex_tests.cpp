// The block-filter index on the chain harness: filters and headers against a
// chain recomputed from the blocks and their undo data, reorganisations and
// ranges ending on a stale branch, the 16 MiB file boundary, damaged records,
// a restart after an unclean stop past a reorganisation, the registry, and the
// height and hash records shared with the coin-statistics index.
#include <blockfilter.h>
#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <index/db_key.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <undo.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

/** A hash no block of the tests has. */
uint256 SomeHash() { return *uint256::FromHex(std::string(63, '0') + "1"); }

using DBVal = BlockFilterIndex::DBVal;
using index_util::HashKey;
using index_util::HeightKey;

/** A filter and its header as recomputed from a block and its undo data. */
struct Expected {
    BlockFilter filter;
    uint256 header;
};

class BlockFilterIndexTest : public ::testing::Test
{
protected:
    test::IndexPtr<BlockFilterIndex> NewIndex()
    {
        return m_node.MakeIndex<BlockFilterIndex>(BlockFilterType::Basic, m_node.IndexesDir(), size_t{1} << 20);
    }
    fs::path IndexDir() const { return m_node.IndexesDir() / "blockfilter" / "basic"; }

    /** The filters and headers of the chain from the genesis block to `stop`, built from the stored blocks. */
    std::vector<Expected> Recompute(const CBlockIndex& stop)
    {
        std::vector<Expected> chain(stop.nHeight + 1);
        for (const CBlockIndex* entry{&stop}; entry; entry = entry->pprev) {
            CBlock block;
            CBlockUndo undo;
            EXPECT_TRUE(m_node.harness.chainman->m_blockman.ReadBlock(block, *entry));
            if (entry->nHeight > 0) {
                EXPECT_TRUE(m_node.harness.chainman->m_blockman.ReadBlockUndo(undo, *entry));
            }
            chain[entry->nHeight].filter = BlockFilter{BlockFilterType::Basic, block, undo};
        }
        uint256 header;
        for (Expected& e : chain) e.header = header = e.filter.ChainFilterHeader(header);
        return chain;
    }

    /** Every lookup of the index agrees with the recomputed chain ending at `stop`. */
    void ExpectMatches(BlockFilterIndex& index, const CBlockIndex& stop, int start_height = 0)
    {
        const std::vector<Expected> expected{Recompute(stop)};
        for (const CBlockIndex* entry{&stop}; entry && entry->nHeight >= start_height; entry = entry->pprev) {
            SCOPED_TRACE(entry->nHeight);
            const Expected& e{expected[entry->nHeight]};
            BlockFilter filter;
            ASSERT_TRUE(index.ReadFilterForBlock(*entry, filter));
            EXPECT_EQ(filter.GetBlockHash(), entry->GetBlockHash());
            EXPECT_EQ(filter.GetEncodedFilter(), e.filter.GetEncodedFilter());
            uint256 header;
            ASSERT_TRUE(index.LookupFilterHeaderCached(*entry, header));
            EXPECT_EQ(header, e.header);
        }
        std::vector<BlockFilter> filters;
        ASSERT_TRUE(index.ReadFilterRange(start_height, stop, filters));
        std::vector<uint256> hashes;
        ASSERT_TRUE(index.ReadFilterHashRange(start_height, stop, hashes));
        ASSERT_EQ(filters.size(), static_cast<size_t>(stop.nHeight - start_height + 1));
        ASSERT_EQ(hashes.size(), filters.size());
        for (size_t i{0}; i < filters.size(); ++i) {
            const Expected& e{expected[start_height + i]};
            EXPECT_EQ(filters[i].GetEncodedFilter(), e.filter.GetEncodedFilter()) << i;
            EXPECT_EQ(filters[i].GetBlockHash(), e.filter.GetBlockHash()) << i;
            EXPECT_EQ(hashes[i], e.filter.ComputeFilterHash()) << i;
        }
    }

    /** A block spending `out` into two outputs, so that filters hold spent and new scripts. */
    CTransactionRef Spend(const test::SpendableOutput& out, const CScript& script = test::OpTrueOutputScript())
    {
        const CAmount half{out.out.nValue / 2 - 1000};
        return MakeTransactionRef(test::SpendOpTrue({out}, {CTxOut{half, script}, CTxOut{half, test::OpTrueOutputScript()}}));
    }

    const CBlockIndex& Tip() { return m_node.harness.Tip(); }
    const CBlockIndex& Entry(const CBlock& block) { return *m_node.Lookup(block.GetHash()); }

    test::LogCapture m_log;
    test::IndexNode m_node;
};

TEST_F(BlockFilterIndexTest, FiltersAndHeadersEqualTheChainRecomputedFromBlocksAndUndoData)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(3)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    // Blocks after the catch-up come through the notifications.
    m_node.harness.Mine({Spend(outs[0], CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2, 3})});
    m_node.harness.Mine({Spend(outs[1]), Spend(outs[2])});
    m_node.SyncQueue();

    ExpectMatches(*index, Tip());
    const std::vector<Expected> expected{Recompute(Tip())};
    // The genesis block's filter holds its output scripts only and chains onto 32 zero bytes.
    CBlock genesis{m_node.harness.params->GenesisBlock()};
    EXPECT_EQ(expected[0].filter.GetEncodedFilter(), (BlockFilter{BlockFilterType::Basic, genesis, CBlockUndo{}}.GetEncodedFilter()));
    EXPECT_EQ(expected[0].header, expected[0].filter.ChainFilterHeader(uint256{}));
    // A new index writes its first record at the start of file 0; the position names the record's block hash.
    BlockFilter first;
    ASSERT_TRUE(index->ReadFilterFromDisk(FlatFilePos{0, 0}, expected[0].filter.ComputeFilterHash(), first));
    EXPECT_EQ(first.GetBlockHash(), genesis.GetHash());
    EXPECT_TRUE(fs::exists(IndexDir() / "fltr00000.dat"));
    EXPECT_TRUE(fs::exists(IndexDir() / "db"));

    // Ranges of one block, from the middle, and from the genesis block.
    ExpectMatches(*index, Tip(), Tip().nHeight);
    ExpectMatches(*index, *Tip().pprev, 50);
    EXPECT_EQ(m_node.shutdown_requests, 0);
}

TEST_F(BlockFilterIndexTest, AfterReorganisationsBothBranchesAreFoundAlsoThroughRangesEndingOnTheStaleOne)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(4)};
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CBlockIndex* const fork{&Tip()};

    const CBlock a1{m_node.MineOn(fork, {Spend(outs[0])})};
    const CBlock a2{m_node.MineOn(&Entry(a1), {Spend(outs[1])})};
    const CBlock b1{m_node.MineOn(fork, {Spend(outs[2])})};
    const CBlock b2{m_node.MineOn(&Entry(b1))};
    const CBlock b3{m_node.MineOn(&Entry(b2), {Spend(outs[3])})};
    m_node.SyncQueue();
    ASSERT_EQ(Tip().GetBlockHash(), b3.GetHash());

    ExpectMatches(*index, Entry(b3));
    // The stale branch through its hash records, and ranges that start below or at the fork.
    ExpectMatches(*index, Entry(a2));
    ExpectMatches(*index, Entry(a2), fork->nHeight);
    ExpectMatches(*index, Entry(a1), fork->nHeight + 1);

    // The first branch comes back: its blocks are written again at the end of the files.
    const CBlock a3{m_node.MineOn(&Entry(a2))};
    const CBlock a4{m_node.MineOn(&Entry(a3))};
    m_node.SyncQueue();
    ASSERT_EQ(Tip().GetBlockHash(), a4.GetHash());
    ExpectMatches(*index, Entry(a4));
    ExpectMatches(*index, Entry(b3), fork->nHeight);
    EXPECT_EQ(m_node.shutdown_requests, 0);
}

TEST_F(BlockFilterIndexTest, RangeLookupErrors)
{
    m_node.harness.MineCoinbases(3);
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    std::vector<BlockFilter> filters{BlockFilter{}};
    std::vector<uint256> hashes{SomeHash()};

    struct Case {
        int start;
        std::string log;
    };
    const int tip{Tip().nHeight};
    for (const Case& c : {Case{-1, "start height (-1) is negative"},
                          Case{tip + 1, strprintf("start height (%d) is greater than stop height (%d)", tip + 1, tip)}}) {
        SCOPED_TRACE(c.start);
        m_log.Clear();
        EXPECT_FALSE(index->ReadFilterRange(c.start, Tip(), filters));
        EXPECT_FALSE(index->ReadFilterHashRange(c.start, Tip(), hashes));
        EXPECT_EQ(m_log.LinesWith(c.log).size(), 2U);
        // A failed lookup leaves the output as it was.
        EXPECT_EQ(filters.size(), 1U);
        EXPECT_EQ(hashes, std::vector<uint256>{SomeHash()});
    }

    // A height the index has not reached: no record, nothing logged.
    index->InterruptSync();
    index->StopSync();
    m_node.harness.Mine();
    m_node.SyncQueue();
    m_log.Clear();
    EXPECT_FALSE(index->ReadFilterHashRange(0, Tip(), hashes));
    EXPECT_TRUE(m_log.LinesWith("unable to read").empty());
    BlockFilter filter;
    EXPECT_FALSE(index->ReadFilterForBlock(Tip(), filter));
    uint256 header;
    EXPECT_FALSE(index->LookupFilterHeaderCached(Tip(), header));
    ASSERT_TRUE(index->LookupFilterHeaderCached(*Tip().pprev, header));
    EXPECT_EQ(header, Recompute(*Tip().pprev).back().header);
}

TEST_F(BlockFilterIndexTest, DamagedFilterRecordsFailTheirRead)
{
    m_node.harness.MineCoinbases(2);
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    const CBlockIndex& tip{Tip()};
    const Expected expected{Recompute(tip).back()};
    BlockFilter filter;
    ASSERT_TRUE(index->ReadFilterForBlock(tip, filter));

    // Find the tip's record: it is the last one of file 0.
    std::vector<uint256> hashes;
    ASSERT_TRUE(index->ReadFilterHashRange(0, tip, hashes));
    const fs::path file{IndexDir() / "fltr00000.dat"};
    uint64_t end{0};
    for (const CBlockIndex* entry{&tip}; entry; entry = entry->pprev) {
        const BlockFilter f{Recompute(*entry).back().filter};
        end += 32 + GetSizeOfCompactSize(f.GetEncodedFilter().size()) + f.GetEncodedFilter().size();
    }
    const uint64_t record_start{end - (32 + GetSizeOfCompactSize(expected.filter.GetEncodedFilter().size()) +
                                       expected.filter.GetEncodedFilter().size())};
    const FlatFilePos pos{0, record_start};
    ASSERT_TRUE(index->ReadFilterFromDisk(pos, expected.filter.ComputeFilterHash(), filter));

    // One altered filter byte.
    {
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        f.seekp(static_cast<std::streamoff>(end - 1));
        f.put(static_cast<char>(expected.filter.GetEncodedFilter().back() ^ 0x01));
    }
    m_log.Clear();
    EXPECT_FALSE(index->ReadFilterFromDisk(pos, expected.filter.ComputeFilterHash(), filter));
    EXPECT_FALSE(index->ReadFilterForBlock(tip, filter));
    EXPECT_EQ(m_log.LinesWith("Checksum mismatch in filter decode.").size(), 2U);

    // The file cut inside the record.
    fs::resize_file(file, end - 1);
    m_log.Clear();
    EXPECT_FALSE(index->ReadFilterFromDisk(pos, expected.filter.ComputeFilterHash(), filter));
    EXPECT_EQ(m_log.LinesWith("Failed to deserialize block filter from disk: ").size(), 1U);
    // A range fails on its last filter with the filters before it filled in.
    std::vector<BlockFilter> filters;
    EXPECT_FALSE(index->ReadFilterRange(0, tip, filters));
    ASSERT_EQ(filters.size(), static_cast<size_t>(tip.nHeight + 1));
    EXPECT_EQ(filters[tip.nHeight - 1].GetBlockHash(), tip.pprev->GetBlockHash());
    EXPECT_EQ(filters[tip.nHeight].GetFilterType(), BlockFilterType::Invalid);
}

TEST_F(BlockFilterIndexTest, ARecordEndingExactlyAtSixteenMebibytesStaysAndOneByteMoreRollsOver)
{
    const auto index{NewIndex()};
    const CBlock block{m_node.harness.params->GenesisBlock()};
    const BlockFilter filter{BlockFilterType::Basic, block, CBlockUndo{}};
    const uint64_t size{32 + GetSizeOfCompactSize(filter.GetEncodedFilter().size()) + filter.GetEncodedFilter().size()};
    struct Case {
        uint64_t offset;
        FlatFilePos written_at;
        uint64_t file0_size;
    };
    const uint64_t fit{MAX_FLTR_FILE_SIZE - size};
    for (const Case& c : {Case{fit, FlatFilePos{0, fit}, MAX_FLTR_FILE_SIZE},
                          Case{fit + 1, FlatFilePos{1, 0}, fit + 1}}) {
        SCOPED_TRACE(c.offset);
        for (const char* name : {"fltr00000.dat", "fltr00001.dat"}) fs::remove(IndexDir() / name);
        // Something before the offset, which the cut must keep.
        {
            std::ofstream f{IndexDir() / "fltr00000.dat", std::ios::binary};
            f << "earlier records";
        }
        FlatFilePos pos{0, c.offset};
        ASSERT_EQ(index->WriteFilterToDisk(pos, filter), size);
        EXPECT_EQ(pos, c.written_at);
        EXPECT_EQ(fs::file_size(IndexDir() / "fltr00000.dat"), c.file0_size);
        BlockFilter read;
        ASSERT_TRUE(index->ReadFilterFromDisk(c.written_at, filter.ComputeFilterHash(), read));
        EXPECT_EQ(read.GetEncodedFilter(), filter.GetEncodedFilter());
        EXPECT_EQ(read.GetBlockHash(), block.GetHash());
        if (c.written_at.nFile == 1) {
            EXPECT_EQ(fs::file_size(IndexDir() / "fltr00001.dat"), FLTR_FILE_CHUNK_SIZE);
        }
        std::ifstream f{IndexDir() / "fltr00000.dat", std::ios::binary};
        std::string head(15, '\0');
        f.read(head.data(), 15);
        EXPECT_EQ(head, "earlier records");
    }
}

TEST_F(BlockFilterIndexTest, StateAndHeaderRecordsThatDoNotFitStopTheStart)
{
    m_node.harness.MineCoinbases(3);
    {
        const auto index{NewIndex()};
        ASSERT_TRUE(m_node.SyncIndex(*index));
        // A height record read for another block's hash: none, with both hashes.
        m_log.Clear();
        EXPECT_FALSE(index->ReadFilterHeader(1, Tip().GetBlockHash()));
        EXPECT_EQ(m_log.LinesWith(strprintf("previous block header belongs to unexpected block %s; expected %s",
                                            Tip().GetAncestor(1)->GetBlockHash().ToString(), Tip().GetBlockHash().ToString()))
                      .size(),
                  1U);
        EXPECT_EQ(index->ReadFilterHeader(1, Tip().GetAncestor(1)->GetBlockHash()), Recompute(*Tip().GetAncestor(1)).back().header);
        EXPECT_FALSE(index->ReadFilterHeader(Tip().nHeight + 1, SomeHash()));
        m_node.Flush();
        m_node.SyncQueue();
    }
    struct Case {
        std::string name;
        std::function<void(CDBWrapper&)> damage;
        std::string log;
    };
    const std::vector<Case> cases{
        {"undecodable next position", [](CDBWrapper& db) {
             CDBBatch batch{db};
             batch.Write(uint8_t{'P'}, uint8_t{0x80});
             db.WriteBatch(batch);
         },
         "Cannot read current basic block filter index state; index may be corrupted"},
        {"no header for the best block", [&](CDBWrapper& db) {
             CDBBatch batch{db};
             batch.Write(uint8_t{'P'}, FlatFilePos{0, 0});
             batch.Erase(HeightKey{static_cast<uint32_t>(Tip().nHeight)});
             db.WriteBatch(batch);
         },
         "Cannot read last block filter header; index may be corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            BaseIndex::DB db{IndexDir() / "db", 1 << 20};
            c.damage(db);
        }
        m_log.Clear();
        const auto index{NewIndex()};
        EXPECT_FALSE(index->Initialize());
        EXPECT_EQ(m_log.LinesWith(c.log).size(), 1U);
    }
}

TEST_F(BlockFilterIndexTest, ARestartAfterAnUncleanStopPastAReorganisationResumes)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(2)};
    uint256 committed;
    {
        const auto index{NewIndex()};
        committed = m_node.ReorganisePastCommit(*index, {Spend(outs[0])}, {Spend(outs[1])});
    }
    ASSERT_EQ((BaseIndex::DB{IndexDir() / "db", 1 << 20}.ReadIndexLocator().m_hashes.at(0)), committed);
    const auto index{NewIndex()};
    ASSERT_TRUE(m_node.SyncIndex(*index));
    ExpectMatches(*index, Tip());
    ExpectMatches(*index, *m_node.Lookup(committed));
    EXPECT_EQ(m_node.shutdown_requests, 0);
}

TEST_F(BlockFilterIndexTest, RegistryHoldsOneIndexPerTypeAndServesTheChainInterface)
{
    const std::vector<test::SpendableOutput> outs{m_node.MatureOutputs(1)};
    const CScript paid{CScript{} << OP_TRUE << OP_DROP << OP_TRUE};
    const CBlock block{m_node.harness.Mine({Spend(outs[0], paid)})};
    const std::unique_ptr<interfaces::Chain> chain{m_node.MakeChain()};
    const GolombCodedSetFilter::ElementSet paid_set{GolombCodedSetFilter::Element(paid.begin(), paid.end())};
    EXPECT_FALSE(chain->hasBlockFilterIndex(BlockFilterType::Basic));
    EXPECT_EQ(chain->blockFilterMatchesAny(BlockFilterType::Basic, block.GetHash(), paid_set), std::nullopt);
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
    int chains_made{0};
    const auto make_chain{[&] {
        ++chains_made;
        return m_node.MakeChain();
    }};
    ASSERT_TRUE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, m_node.IndexesDir(), 1 << 20));
    EXPECT_FALSE(CreateBlockFilterIndex(make_chain, BlockFilterType::Basic, m_node.IndexesDir(), 1 << 20));
    EXPECT_EQ(chains_made, 1);
    EXPECT_THROW((void)CreateBlockFilterIndex(make_chain, BlockFilterType::Invalid, m_node.IndexesDir(), 1 << 20),
                 std::invalid_argument);
    BlockFilterIndex* const found{FindBlockFilterIndex(BlockFilterType::Basic)};
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->IndexName(), "basic block filter index");
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Invalid), nullptr);
    std::vector<std::string> visited;
    VisitBlockFilterIndexes([&](BlockFilterIndex& index) { visited.push_back(index.IndexName()); });
    EXPECT_EQ(visited, std::vector<std::string>{"basic block filter index"});

    ASSERT_TRUE(m_node.SyncIndex(*found));
    EXPECT_TRUE(chain->hasBlockFilterIndex(BlockFilterType::Basic));
    EXPECT_FALSE(chain->hasBlockFilterIndex(BlockFilterType::Invalid));
    EXPECT_EQ(chain->blockFilterMatchesAny(BlockFilterType::Basic, block.GetHash(), paid_set), true);
    const CScript unpaid{CScript{} << OP_2 << OP_DROP};
    EXPECT_EQ(chain->blockFilterMatchesAny(BlockFilterType::Basic, block.GetHash(),
                                           {GolombCodedSetFilter::Element(unpaid.begin(), unpaid.end())}),
              false);
    EXPECT_EQ(chain->blockFilterMatchesAny(BlockFilterType::Basic, SomeHash(), paid_set), std::nullopt);

    found->InterruptSync();
    found->StopSync();
    m_node.SyncQueue();
    DestroyBlockFilterIndexes();
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
    EXPECT_FALSE(chain->hasBlockFilterIndex(BlockFilterType::Basic));
    EXPECT_THROW(BlockFilterIndex(m_node.MakeChain(), BlockFilterType::Invalid, m_node.IndexesDir(), 0), std::invalid_argument);
}

TEST(IndexRecordsTest, CopyHeightIndexToHashIndexNeedsTheHeightsRecord)
{
    const uint256 block{SomeHash()};
    const DBVal value{.hash = SomeHash(), .header = SomeHash(), .pos = FlatFilePos{2, 7}};
    struct Case {
        std::string name;
        std::function<void(CDBBatch&)> setup;
        std::string log;
    };
    const std::vector<Case> cases{
        {"empty", [](CDBBatch&) {}, "unexpected key in idx: expected (t, 5)"},
        {"next height only", [&](CDBBatch& b) { b.Write(HeightKey{6}, std::pair{block, value}); }, "unexpected key in idx: expected (t, 5)"},
        {"another kind above", [&](CDBBatch& b) { b.Write(uint8_t{'u'}, 1); }, "unexpected key in idx: expected (t, 5)"},
        {"undecodable value", [&](CDBBatch& b) { b.Write(HeightKey{5}, block); }, "unable to read value in idx at key (t, 5)"},
        {"present", [&](CDBBatch& b) { b.Write(HeightKey{5}, std::pair{block, value}); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        CDBWrapper db{DBParams{.path = "unused", .cache_size_bytes = 1 << 20, .memory_only = true}};
        CDBBatch setup{db};
        c.setup(setup);
        db.WriteBatch(setup);
        CDBBatch batch{db};
        const std::unique_ptr<CDBIterator> it{db.NewIterator()};
        EXPECT_EQ(index_util::CopyHeightIndexToHashIndex<DBVal>(*it, batch, "idx", 5), c.log.empty());
        db.WriteBatch(batch);
        if (!c.log.empty()) {
            EXPECT_EQ(log.LinesWith(c.log).size(), 1U);
            continue;
        }
        DBVal copied;
        ASSERT_TRUE(index_util::ReadRecord(db, HashKey{block}, copied));
        EXPECT_EQ(copied.pos, value.pos);
        // Found through the hash record once another block holds the height.
        DBVal looked_up;
        EXPECT_TRUE(index_util::LookupBlockRecord(db, block, 5, looked_up));
        EXPECT_FALSE(index_util::LookupBlockRecord(db, uint256{}, 5, looked_up));
        EXPECT_FALSE(index_util::LookupBlockRecord(db, block, 6, looked_up));
    }
}

TEST(IndexRecordsTest, HeightKeysAreBigEndianAndChecked)
{
    DataStream s;
    s << HeightKey{0x01020304};
    EXPECT_EQ(s.str(), std::string("t\x01\x02\x03\x04", 5));
    HeightKey key;
    const std::string other_kind{"s\x01\x02\x03\x04", 5};
    DataStream other{std::as_bytes(std::span{other_kind})};
    try {
        other >> key;
        ADD_FAILURE() << "decoded a key of another kind";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("Invalid format for index DB height key"), std::string::npos) << e.what();
    }
    const std::string short_key{"t\x01\x02"};
    DataStream shorter{std::as_bytes(std::span{short_key})};
    EXPECT_THROW(shorter >> key, std::ios_base::failure);
}

} // namespace
