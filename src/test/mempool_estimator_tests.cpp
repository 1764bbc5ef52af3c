#include <policy/fees/mempool_estimator.h>

#include <chain.h>
#include <kernel/mempool_options.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <test/util/transaction.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Health = MemPoolFeeRateEstimator::MempoolHealth;

/** A hash no block has. */
uint256 SomeHash()
{
    return *uint256::FromHex(std::string(63, '0') + "1");
}

/** The bytes `estimator` writes. */
std::string Written(const MemPoolFeeRateEstimator& estimator)
{
    char* data{nullptr};
    size_t size{0};
    AutoFile file{open_memstream(&data, &size)};
    EXPECT_TRUE(estimator.Write(file));
    EXPECT_EQ(file.fclose(), 0);
    std::string bytes(data, size);
    std::free(data);
    return bytes;
}

/** A statistics file: version, records, hash. */
std::string StatsFile(const std::vector<MinedBlockStats>& stats, const uint256& hash, int32_t version = 1)
{
    DataStream s;
    s << version << stats << hash;
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::string ReadFileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteFileBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

class MempoolEstimatorTest : public ::testing::Test
{
protected:
    MempoolEstimatorTest() { log.logger().EnableCategory(BCLog::ESTIMATEFEE); }
    ~MempoolEstimatorTest() override { ClearMockSteadyTime(); }

    std::unique_ptr<MemPoolFeeRateEstimator> Make()
    {
        return std::make_unique<MemPoolFeeRateEstimator>(path, &pool, harness.chainman.get());
    }

    /** Reads `bytes` into `estimator`; the estimator's verdict. */
    static bool ReadBytes(MemPoolFeeRateEstimator& estimator, std::string bytes)
    {
        AutoFile file{fmemopen(bytes.data(), bytes.size(), "rb")};
        return estimator.Read(file);
    }

    /** A block with a coinbase and, when given, one transaction of `weight`. */
    std::shared_ptr<const CBlock> BlockOfWeight(int64_t weight)
    {
        auto block{std::make_shared<CBlock>()};
        block->vtx.push_back(MakeTransactionRef(CMutableTransaction{}));
        if (weight > 0) block->vtx.push_back(TxOfWeight(weight));
        return block;
    }

    CTransactionRef TxOfWeight(int64_t weight)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(SomeHash()), ++m_counter});
        mtx.vout.emplace_back(1, CScript{} << OP_TRUE);
        EXPECT_TRUE(test::PadWitnessToWeight(mtx, weight));
        return MakeTransactionRef(std::move(mtx));
    }

    static std::vector<uint64_t> Heights(const MemPoolFeeRateEstimator& estimator)
    {
        std::vector<uint64_t> heights;
        for (const MinedBlockStats& s : estimator.GetMinedBlockStats()) heights.push_back(s.block_height);
        return heights;
    }

    /** Six records ending at the harness tip, mined for real so their hashes match. */
    std::vector<MinedBlockStats> SixAtTip(uint64_t block_weight_each, uint64_t mempool_weight_each)
    {
        harness.MineCoinbases(6 - harness.Tip().nHeight);
        std::vector<MinedBlockStats> stats;
        for (uint64_t h{1}; h <= 6; ++h) stats.push_back({h, mempool_weight_each, block_weight_each});
        return stats;
    }

    /** The bytes of SixAtTip's records with the tip's hash. */
    std::string SixAtTipFile(uint64_t block_weight_each, uint64_t mempool_weight_each)
    {
        const std::vector<MinedBlockStats> stats{SixAtTip(block_weight_each, mempool_weight_each)};
        return StatsFile(stats, harness.Tip().GetBlockHash());
    }

    test::LogCapture log;
    test::ChainHarness harness;
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    fs::path path{harness.tmp.path() / "fees" / "mempool_policy_estimator.dat"};

private:
    uint32_t m_counter{0};
};

TEST(FeeRatesAtWeightMarks, MarksAreTheChunksCrossingTheWeights)
{
    struct Case {
        const char* name;
        std::vector<FeeFrac> rates;
        std::optional<CFeeRate> conservative;
        std::optional<CFeeRate> economical;
    };
    const std::vector<Case> cases{
        {"empty", {}, std::nullopt, std::nullopt},
        // 2,400,000 weight: only the conservative mark is reached.
        {"2.4M", {{5000, 250'000}, {3000, 250'000}, {1000, 100'000}}, CFeeRate{3000, 250'000}, std::nullopt},
        // 4 x 500,000 vB = 2,000,000 > 1,999,999: the chunk ending exactly on the mark is the mark.
        {"exact", {{900, 300'000}, {400, 200'000}, {300, 300'000}}, CFeeRate{400, 200'000}, CFeeRate{300, 300'000}},
        {"one chunk spans both", {{7000, 1'000'000}}, CFeeRate{7000, 1'000'000}, CFeeRate{7000, 1'000'000}},
        // 499,999 vB counts as 1,999,996 weight: not yet past the mark.
        {"just short", {{10, 499'999}, {5, 1}}, CFeeRate{5, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        const WeightMarkRates marks{FeeRatesAtWeightMarks(c.rates)};
        EXPECT_EQ(marks.conservative, c.conservative) << c.name;
        EXPECT_EQ(marks.economical, c.economical) << c.name;
    }
}

TEST_F(MempoolEstimatorTest, TrackedBlocksStayConsecutiveThroughReorganisationsAndGaps)
{
    struct Case {
        uint64_t next;
        std::vector<uint64_t> heights;
        const char* log_line;
    };
    const std::vector<Case> cases{
        {104, {100, 101, 102, 103, 104},
         "mempool_policy: connected block height=104 discards tracked mined-block stats from height=104 to height=105; stale_stats=2"},
        {107, {107}, "mempool_policy: clearing mined-block stats after height gap; tracked_stats=6 expected_height=106 received_height=107"},
        {106, {101, 102, 103, 104, 105, 106}, nullptr},
    };
    for (const Case& c : cases) {
        const auto estimator{Make()};
        for (unsigned int h{100}; h <= 105; ++h) estimator->MempoolTxsRemovedForBlock(BlockOfWeight(0), {}, h);
        log.Clear();
        estimator->MempoolTxsRemovedForBlock(BlockOfWeight(0), {}, c.next);
        EXPECT_EQ(Heights(*estimator), c.heights) << c.next;
        if (c.log_line) {
            EXPECT_EQ(log.LinesWith(c.log_line).size(), 1u) << c.next;
        }
    }
}

TEST_F(MempoolEstimatorTest, RecordsWeighBlockWithoutCoinbaseAndWhatLeftThePool)
{
    const auto estimator{Make()};
    auto block{std::make_shared<CBlock>(*BlockOfWeight(4000))};
    const CTransactionRef from_pool{TxOfWeight(1200)};
    block->vtx.push_back(from_pool);
    estimator->MempoolTxsRemovedForBlock(block, {{.info = {from_pool, 0, 0, 7}}}, 7);
    const std::vector<MinedBlockStats> expected{{7, 1200, 5200}};
    EXPECT_EQ(estimator->GetMinedBlockStats(), expected);
}

TEST_F(MempoolEstimatorTest, HealthNeedsSixBlocksAndEnoughCoverage)
{
    struct Case {
        uint64_t total_weight;
        uint64_t mempool_weight;
        Health health;
    };
    // Totals over six blocks; the weights are split evenly.
    const std::vector<Case> cases{
        {3'999'996, 0, Health::HEALTHY},
        {6'000'000, 4'500'000, Health::HEALTHY},
        {6'000'000, 0, Health::UNRELIABLE},
    };
    for (const Case& c : cases) {
        const auto estimator{Make()};
        ASSERT_TRUE(ReadBytes(*estimator, SixAtTipFile(c.total_weight / 6, c.mempool_weight / 6)));
        EXPECT_EQ(estimator->GetMempoolHealth(), c.health) << c.total_weight << " " << c.mempool_weight;
    }
}

TEST_F(MempoolEstimatorTest, HealthBoundariesAreExact)
{
    // 3,999,999 in total still counts as low activity; at exactly 4,000,000 the coverage decides, 0.75 passing.
    const auto with{[&](std::vector<MinedBlockStats> stats) {
        const auto estimator{Make()};
        EXPECT_TRUE(ReadBytes(*estimator, StatsFile(stats, harness.Tip().GetBlockHash())));
        return estimator->GetMempoolHealth();
    }};
    auto stats{SixAtTip(666'666, 0)};
    stats[0].block_weight += 3; // 3,999,999
    EXPECT_EQ(with(stats), Health::HEALTHY);
    stats[0].block_weight += 1; // 4,000,000
    EXPECT_EQ(with(stats), Health::UNRELIABLE);
    for (auto& s : stats) s.mempool_txs_weight = 500'000;
    EXPECT_EQ(with(stats), Health::HEALTHY);
    stats[0].mempool_txs_weight -= 1; // 2,999,999
    EXPECT_EQ(with(stats), Health::UNRELIABLE);
    EXPECT_EQ(log.LinesWith("coverage=0.75 required_coverage=0.75").size(), 2u);
}

TEST_F(MempoolEstimatorTest, EstimateErrorsCarryTheMempoolKindAndTargetTwo)
{
    const auto estimator{Make()};
    const auto check{[&](const std::string& message) {
        for (const bool conservative : {true, false}) {
            const auto result{estimator->EstimateFeeRate(conservative)};
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().estimator, FeeEstimatorKind::MEMPOOL_POLICY);
            EXPECT_EQ(result.error().target, 2);
            EXPECT_EQ(result.error().message, message);
        }
    }};
    check("mempool_policy: Mempool not loaded yet, no fee rate estimate available");
    pool.SetLoaded(true);
    check("mempool_policy: Not enough recent block data for fee rate estimation");
    ASSERT_TRUE(ReadBytes(*estimator, SixAtTipFile(800'000, 0)));
    check("mempool_policy: Mempool is unreliable for fee rate estimation");
}

TEST_F(MempoolEstimatorTest, EmptyTemplateGivesTheFloorAndIsCachedForSevenSecondsOnOneTip)
{
    pool.SetLoaded(true);
    const auto estimator{Make()};
    ASSERT_TRUE(ReadBytes(*estimator, SixAtTipFile(1000, 0)));
    const auto templates_built{[&] { return log.LinesWith("conservative/economical fee rate").size(); }};

    SetMockSteadyTime(std::chrono::seconds{100});
    for (const bool conservative : {true, false}) {
        const auto result{estimator->EstimateFeeRate(conservative)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->estimator, FeeEstimatorKind::MEMPOOL_POLICY);
        EXPECT_EQ(result->target, 2);
        EXPECT_EQ(result->feerate, pool.m_opts.min_relay_tx_fee);
    }
    EXPECT_EQ(templates_built(), 1u);
    EXPECT_EQ(log.LinesWith("mempool_policy: conservative/economical fee rate: 100/100 tov/kvB").size(), 1u);

    SetMockSteadyTime(std::chrono::seconds{107});
    ASSERT_TRUE(estimator->EstimateFeeRate(true));
    EXPECT_EQ(templates_built(), 1u);
    SetMockSteadyTime(std::chrono::milliseconds{107'001});
    ASSERT_TRUE(estimator->EstimateFeeRate(true));
    EXPECT_EQ(templates_built(), 2u);

    // A connected block clears the cache at once, even on the same tip.
    estimator->MempoolTxsRemovedForBlock(BlockOfWeight(0), {}, 7);
    estimator->MempoolTxsRemovedForBlock(BlockOfWeight(0), {}, 8); // keeps six records
    ASSERT_TRUE(estimator->EstimateFeeRate(true));
    EXPECT_EQ(templates_built(), 3u);

    // A new tip is another key: the pair computed on the old one is not used.
    harness.Mine();
    ASSERT_TRUE(estimator->EstimateFeeRate(true));
    EXPECT_EQ(templates_built(), 4u);
}

TEST_F(MempoolEstimatorTest, TemplateOfTwoPointFourMillionWeightGivesTheConservativeMarkAndTheFloor)
{
    // 24 chunks of 100,000 weight units, each paying one tov per virtual byte less than the one before.
    test::MempoolHarness filled;
    for (CAmount i{0}; i < 24; ++i) {
        const CAmount fee{(30 - i) * 25'000};
        ASSERT_TRUE(filled.Add(filled.MakeTx({filled.NewCoin(test::MempoolHarness::OUTPUT_VALUE + fee)}, 1, 100'000)));
    }
    filled.pool->SetLoaded(true);
    MemPoolFeeRateEstimator estimator{path, filled.pool.get(), harness.chainman.get()};
    ASSERT_TRUE(ReadBytes(estimator, SixAtTipFile(1000, 0)));
    const auto conservative{estimator.EstimateFeeRate(true)};
    const auto economical{estimator.EstimateFeeRate(false)};
    ASSERT_TRUE(conservative && economical);
    // The twentieth chunk brings the template to 2,000,000: past 1,999,999.
    EXPECT_EQ(conservative->feerate, CFeeRate{11'000});
    EXPECT_EQ(economical->feerate, filled.pool->m_opts.min_relay_tx_fee);
    EXPECT_EQ(log.LinesWith("mempool_policy: conservative/economical fee rate: 11000/100 tov/kvB").size(), 1u);
}

TEST_F(MempoolEstimatorTest, FileBytesRoundTrip)
{
    harness.MineCoinbases(5);
    const uint256 tip{harness.Tip().GetBlockHash()};
    const std::string one_record{StatsFile({{5, 800, 1000}}, tip)};
    std::string expected{"\x01\x00\x00\x00\x01"
                         "\x05\x00\x00\x00\x00\x00\x00\x00"
                         "\x20\x03\x00\x00\x00\x00\x00\x00"
                         "\xe8\x03\x00\x00\x00\x00\x00\x00",
                         29};
    expected.append(reinterpret_cast<const char*>(tip.data()), 32);
    ASSERT_EQ(one_record.size(), 61u);
    EXPECT_EQ(one_record, expected);

    const auto estimator{Make()};
    EXPECT_EQ(Written(*estimator).size(), 37u);
    ASSERT_TRUE(ReadBytes(*estimator, one_record));
    EXPECT_EQ(Written(*estimator), one_record);

    harness.MineCoinbases(1);
    const std::string six{SixAtTipFile(10, 5)};
    ASSERT_TRUE(ReadBytes(*estimator, six));
    EXPECT_EQ(Written(*estimator).size(), 181u);
    EXPECT_EQ(Written(*estimator), six);
    EXPECT_EQ(estimator->GetMempoolHealth(), Health::HEALTHY);
}

TEST_F(MempoolEstimatorTest, RejectedFilesLeaveTheStatisticsAlone)
{
    harness.MineCoinbases(13);
    const uint256 tip{harness.Tip().GetBlockHash()};
    const std::string tip_hex{tip.GetHex()};
    std::vector<MinedBlockStats> seven;
    for (uint64_t h{7}; h <= 13; ++h) seven.push_back({h, 0, 0});
    const std::string good{StatsFile({{12, 1, 2}, {13, 3, 4}}, tip)};
    struct Case {
        const char* name;
        std::string bytes;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"seven records", StatsFile(seven, tip),
         "mempool_policy: Number of previously mined blocks read exceeds the maximum of 6; ignoring file"},
        {"gap", StatsFile({{10, 0, 0}, {11, 0, 0}, {13, 0, 0}}, tip),
         "mempool_policy: Non-consecutive block heights read, expected height 12 but found 13; ignoring file"},
        {"height wraps", StatsFile({{UINT64_MAX, 0, 0}, {0, 0, 0}}, tip),
         "expected height 18446744073709551615 but found 0; ignoring file"},
        {"cut inside the hash", good.substr(0, good.size() - 1), "mempool_policy: Unable to read mined-block stats from stream (non-fatal)"},
        {"cut inside a record", good.substr(0, 20), "mempool_policy: Unable to read mined-block stats from stream (non-fatal)"},
        {"huge count", std::string{"\x01\x00\x00\x00\xfe\x00\x00\x00\x02", 9}, "Unable to read mined-block stats from stream"},
        {"version 2", StatsFile({}, tip, 2), "mempool_policy: file version not supported; continuing anyway"},
        {"another tip height", StatsFile({{11, 0, 0}, {12, 0, 0}}, tip),
         "mempool_policy: Mined-block stats read end at height 12 block " + tip_hex + ", but the active chain tip is height 13 block " +
             tip_hex + "; ignoring file"},
        {"another tip hash", StatsFile({{13, 0, 0}}, SomeHash()), "but the active chain tip is height 13 block " + tip_hex},
    };
    for (const Case& c : cases) {
        const auto estimator{Make()};
        ASSERT_TRUE(ReadBytes(*estimator, good));
        log.Clear();
        EXPECT_FALSE(ReadBytes(*estimator, c.bytes)) << c.name;
        EXPECT_EQ(log.LinesWith(c.warning).size(), 1u) << c.name;
        EXPECT_EQ(Written(*estimator), good) << c.name;
    }

    // No records: taken without looking at the chain.
    const auto estimator{Make()};
    const std::string empty{StatsFile({}, SomeHash())};
    EXPECT_TRUE(ReadBytes(*estimator, empty));
    EXPECT_EQ(Written(*estimator), empty);
}

TEST_F(MempoolEstimatorTest, FlushedFileIsReadByTheNextEstimatorOnTheSameTip)
{
    harness.MineCoinbases(6);
    {
        const auto estimator{Make()};
        EXPECT_EQ(log.LinesWith("does not exist. Continuing anyway").size(), 1u);
        for (int h{1}; h <= 6; ++h) {
            CBlock block;
            ASSERT_TRUE(harness.chainman->m_blockman.ReadBlock(block, *WITH_LOCK(::cs_main, return harness.chainstate().m_chain[h])));
            estimator->MempoolTxsRemovedForBlock(std::make_shared<const CBlock>(block), {}, h);
        }
        ASSERT_FALSE(fs::exists(path.parent_path()));
        estimator->FlushMinedBlockStats();
        EXPECT_FALSE(fs::exists(fs::path{path} += ".new"));
    }
    const auto again{Make()};
    EXPECT_EQ(log.LinesWith("mined-block stats successfully read from").size(), 1u);
    EXPECT_EQ(Heights(*again), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(again->GetMempoolHealth(), Health::HEALTHY);

    harness.Mine();
    const auto after_new_tip{Make()};
    EXPECT_TRUE(after_new_tip->GetMinedBlockStats().empty());
}

TEST_F(MempoolEstimatorTest, FailedFlushLeavesThePreviousFile)
{
    const auto estimator{Make()};
    estimator->FlushMinedBlockStats();
    const std::string before{ReadFileBytes(path)};
    ASSERT_EQ(before.size(), 37u);
    estimator->MempoolTxsRemovedForBlock(BlockOfWeight(0), {}, 1);
    {
        const test::FileSizeLimit limit{40};
        estimator->FlushMinedBlockStats();
    }
    EXPECT_EQ(log.LinesWith("Unable to write mined-block stats to").size(), 1u);
    EXPECT_EQ(ReadFileBytes(path), before);

    // The directory entry of the temporary file cannot be made.
    fs::create_directories(fs::path{path} += ".new");
    WriteFileBytes(fs::path{path} += ".new/keep", "x");
    estimator->FlushMinedBlockStats();
    EXPECT_EQ(log.LinesWith("unable to open").size(), 1u);
    EXPECT_EQ(ReadFileBytes(path), before);
    fs::remove_all(fs::path{path} += ".new");

    // The rename cannot replace a directory.
    const fs::path blocked_path{harness.tmp.path() / "blocked" / "stats.dat"};
    fs::create_directories(blocked_path / "inside");
    MemPoolFeeRateEstimator blocked{blocked_path, &pool, harness.chainman.get()};
    blocked.FlushMinedBlockStats();
    EXPECT_EQ(log.LinesWith("Unable to write mined-block stats to " + PathToString(blocked_path)).size(), 1u);
    EXPECT_TRUE(fs::is_directory(blocked_path));

    // A file in place of the directory.
    WriteFileBytes(harness.tmp.path() / "plain", "x");
    MemPoolFeeRateEstimator no_dir{harness.tmp.path() / "plain" / "stats.dat", &pool, harness.chainman.get()};
    no_dir.FlushMinedBlockStats();
    EXPECT_EQ(log.LinesWith("failed to create mempool policy estimator directory").size(), 1u);
}

TEST_F(MempoolEstimatorTest, FailedMempoolLoadForgetsTheRecords)
{
    const auto estimator{Make()};
    estimator->MempoolLoadFailed();
    EXPECT_TRUE(log.LinesWith("mempool did not load").empty());
    estimator->MempoolTxsRemovedForBlock(BlockOfWeight(0), {}, 3);
    estimator->MempoolLoadFailed();
    EXPECT_TRUE(estimator->GetMinedBlockStats().empty());
    EXPECT_EQ(log.LinesWith("mempool_policy: mempool did not load; clearing mined-block stats").size(), 1u);
}

} // namespace
