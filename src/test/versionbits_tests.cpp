#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <random.h>
#include <test/util/block_tree.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Deployment = Consensus::VersionBitsDeployment;

constexpr uint32_t BASE_TIME{1'700'000'000};
constexpr int32_t SIGNAL_BIT0{0x20000001};
constexpr int32_t NO_SIGNAL{0x20000000};

/** A single chain whose block at height h is entry h; a block every 600 seconds. */
class TestChain
{
public:
    /** Appends blocks up to `last_height` with the version `version(height)`. */
    void ExtendTo(int last_height, const std::function<int32_t(int)>& version)
    {
        for (int height{static_cast<int>(m_tree.size())}; height <= last_height; ++height) Append(version(height));
    }

    /** Appends a block; its time defaults to one spacing after the previous one. */
    CBlockIndex& Append(int32_t version, std::optional<uint32_t> time = std::nullopt)
    {
        const int height{static_cast<int>(m_tree.size())};
        CBlockIndex* parent{height == 0 ? nullptr : &m_tree[height - 1]};
        CBlockIndex& entry{m_tree.Add(parent, time.value_or(BASE_TIME + 600 * height), 0x207fffff)};
        entry.nVersion = version;
        return entry;
    }

    const CBlockIndex* operator[](int height) { return height < 0 ? nullptr : &m_tree[height]; }
    int Height() const { return static_cast<int>(m_tree.size()) - 1; }

private:
    test::BlockTree m_tree;
};

/** A deployment checker that counts the signalling tests, to show how often states are computed. */
class CountingChecker : public VersionBitsConditionChecker
{
public:
    using VersionBitsConditionChecker::VersionBitsConditionChecker;
    bool IsSignalling(const CBlockIndex& block) const override
    {
        ++m_calls;
        return VersionBitsConditionChecker::IsSignalling(block);
    }
    mutable int m_calls{0};
};

ThresholdState StateOfBlock(const AbstractThresholdConditionChecker& checker, TestChain& chain, int height, ThresholdConditionCache& cache)
{
    return checker.GetStateFor(chain[height - 1], cache);
}

TEST(VersionBitsTest, StateNames)
{
    EXPECT_EQ(ThresholdStateName(ThresholdState::DEFINED), "defined");
    EXPECT_EQ(ThresholdStateName(ThresholdState::STARTED), "started");
    EXPECT_EQ(ThresholdStateName(ThresholdState::LOCKED_IN), "locked_in");
    EXPECT_EQ(ThresholdStateName(ThresholdState::ACTIVE), "active");
    EXPECT_EQ(ThresholdStateName(ThresholdState::FAILED), "failed");
    EXPECT_EQ(ThresholdStateName(static_cast<ThresholdState>(9)), "invalid");
}

TEST(VersionBitsTest, Signalling)
{
    struct Row {
        int32_t version;
        int bit;
        bool signals;
    };
    const std::vector<Row> rows{
        {0x30000001, 0, true},
        {0x30000001, 28, true},
        {0x30000001, 1, false},
        // The top bits must be 001.
        {0x60000001, 0, false},
        {static_cast<int32_t>(0xE0000001), 0, false},
        {0x00000001, 0, false},
        {0x20000000, 0, false},
        {4, 2, false},
    };
    TestChain chain;
    for (const Row& row : rows) {
        const Deployment deployment{.bit = row.bit};
        const CBlockIndex& block{chain.Append(row.version)};
        EXPECT_EQ(VersionBitsConditionChecker{deployment}.IsSignalling(block), row.signals) << std::hex << row.version << " bit " << row.bit;
    }
}

TEST(VersionBitsTest, MinimumActivationHeight)
{
    TestChain chain;
    // Signalling from height 2016 to 4031, the second period.
    chain.ExtendTo(12'000, [](int h) { return h >= 2016 && h < 4032 ? SIGNAL_BIT0 : NO_SIGNAL; });
    const Deployment deployment{.bit = 0, .start_time = chain[1500]->MedianTimePast(), .timeout = Deployment::NO_TIMEOUT,
                                .min_activation_height = 10'000, .period = 2016, .threshold = 1815};
    const VersionBitsConditionChecker checker{deployment};
    ThresholdConditionCache cache;
    struct Row {
        int height;
        ThresholdState state;
        int since;
    };
    const std::vector<Row> rows{
        {0, ThresholdState::DEFINED, 0},
        {2015, ThresholdState::DEFINED, 0},
        {2016, ThresholdState::STARTED, 2016},
        {4031, ThresholdState::STARTED, 2016},
        {4032, ThresholdState::LOCKED_IN, 4032},
        {6048, ThresholdState::LOCKED_IN, 4032},
        {10'079, ThresholdState::LOCKED_IN, 4032},
        {10'080, ThresholdState::ACTIVE, 10'080},
        {12'000, ThresholdState::ACTIVE, 10'080},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(StateOfBlock(checker, chain, row.height, cache), row.state) << row.height;
        EXPECT_EQ(checker.GetStateSinceHeightFor(chain[row.height - 1], cache), row.since) << row.height;
    }
    // Every key is the last block of a period, or null.
    for (const auto& [block, state] : cache) {
        if (block) {
            EXPECT_EQ((block->nHeight + 1) % 2016, 0) << block->nHeight;
        }
    }
}

TEST(VersionBitsTest, ThresholdAndTimeout)
{
    struct Row {
        int signalling; //!< signalling blocks in the first started period (heights 144 to 287)
        bool timed_out; //!< the timeout has passed at the end of that period
        ThresholdState after;
    };
    const std::vector<Row> rows{
        {108, false, ThresholdState::LOCKED_IN},
        {107, false, ThresholdState::STARTED},
        {107, true, ThresholdState::FAILED},
        // Reaching the threshold wins over the timeout in the same period.
        {108, true, ThresholdState::LOCKED_IN},
        {144, false, ThresholdState::LOCKED_IN},
        {0, false, ThresholdState::STARTED},
    };
    for (const Row& row : rows) {
        TestChain chain;
        chain.ExtendTo(300, [&](int h) { return h >= 144 && h < 144 + row.signalling ? SIGNAL_BIT0 : NO_SIGNAL; });
        const int64_t end_mtp{chain[287]->MedianTimePast()};
        const Deployment deployment{.bit = 0, .start_time = 0, .timeout = row.timed_out ? end_mtp : end_mtp + 1,
                                    .min_activation_height = 0, .period = 144, .threshold = 108};
        const VersionBitsConditionChecker checker{deployment};
        ThresholdConditionCache cache;
        EXPECT_EQ(StateOfBlock(checker, chain, 287, cache), ThresholdState::STARTED) << row.signalling;
        EXPECT_EQ(StateOfBlock(checker, chain, 288, cache), row.after) << row.signalling << " " << row.timed_out;
    }
}

TEST(VersionBitsTest, AlwaysAndNeverActive)
{
    TestChain chain;
    chain.ExtendTo(300, [](int) { return SIGNAL_BIT0; });
    struct Row {
        int64_t start_time;
        ThresholdState state;
    };
    for (const Row& row : {Row{Deployment::ALWAYS_ACTIVE, ThresholdState::ACTIVE}, Row{Deployment::NEVER_ACTIVE, ThresholdState::FAILED}}) {
        const Deployment deployment{.bit = 0, .start_time = row.start_time, .timeout = Deployment::NO_TIMEOUT, .period = 144, .threshold = 108};
        const VersionBitsConditionChecker checker{deployment};
        ThresholdConditionCache cache;
        for (int height : {0, 1, 143, 144, 300}) {
            EXPECT_EQ(StateOfBlock(checker, chain, height, cache), row.state) << height;
            EXPECT_EQ(checker.GetStateSinceHeightFor(chain[height - 1], cache), 0);
        }
        EXPECT_TRUE(cache.empty());
    }

    // The main chain's test deployment never activates, so templates signal nothing.
    const auto main_params{CChainParams::MakeMainNet({})};
    DeploymentCache deployments;
    EXPECT_EQ(deployments.BlockVersion(chain[300], main_params->GetConsensus()), 0x20000000);
    EXPECT_FALSE(deployments.IsActiveAfter(chain[300], main_params->GetConsensus(), Consensus::VB_TESTDUMMY));
}

TEST(VersionBitsTest, OneComputationPerPeriod)
{
    TestChain chain;
    chain.ExtendTo(2016 * 4, [](int h) { return h % 3 == 0 ? SIGNAL_BIT0 : NO_SIGNAL; });
    const Deployment deployment{.bit = 0, .start_time = 0, .timeout = Deployment::NO_TIMEOUT, .period = 2016, .threshold = 1815};
    const CountingChecker checker{deployment};
    ThresholdConditionCache cache;
    // Started from height 2016; a third of the blocks signal, so it stays started.
    for (int height{1}; height <= 2016 * 4; ++height) {
        EXPECT_EQ(StateOfBlock(checker, chain, height, cache), height < 2016 ? ThresholdState::DEFINED : ThresholdState::STARTED);
    }
    // Each started period (ending at 4031, 6047 and 8063) was counted once.
    EXPECT_EQ(checker.m_calls, 3 * 2016);
    EXPECT_EQ(cache.size(), 5u); // null, 2015, 4031, 6047, 8063

    // Asking again walks nothing.
    for (int height{2016}; height <= 4031; ++height) EXPECT_EQ(StateOfBlock(checker, chain, height, cache), ThresholdState::STARTED);
    EXPECT_EQ(checker.m_calls, 3 * 2016);
}

TEST(VersionBitsTest, Statistics)
{
    TestChain chain;
    // Period 10: heights 10..19 signal at 10, 12, 13.
    chain.ExtendTo(19, [](int h) { return h == 10 || h == 12 || h == 13 ? SIGNAL_BIT0 : NO_SIGNAL; });
    const Deployment deployment{.bit = 0, .start_time = 0, .timeout = Deployment::NO_TIMEOUT, .period = 10, .threshold = 8};
    const VersionBitsConditionChecker checker{deployment};
    struct Row {
        int height;
        int elapsed;
        int count;
        bool possible;
        std::vector<bool> bits;
    };
    const std::vector<Row> rows{
        {10, 1, 1, true, {true}},
        {11, 2, 1, true, {true, false}},
        {12, 3, 2, true, {true, false, true}},
        {14, 5, 3, true, {true, false, true, true, false}},
        // Two misses are allowed (10 - 8); the third makes the threshold unreachable.
        {15, 6, 3, false, {true, false, true, true, false, false}},
    };
    for (const Row& row : rows) {
        std::vector<bool> bits{true, true, true, true, true, true, true, true, true, true, true};
        const SignallingStats stats{checker.GetStatisticsFor(chain[row.height], &bits)};
        EXPECT_EQ(stats.period, 10);
        EXPECT_EQ(stats.threshold, 8);
        EXPECT_EQ(stats.elapsed, row.elapsed) << row.height;
        EXPECT_EQ(stats.count, row.count) << row.height;
        EXPECT_EQ(stats.possible, row.possible) << row.height;
        EXPECT_EQ(bits, row.bits) << row.height;
        EXPECT_EQ(checker.GetStatisticsFor(chain[row.height]).count, row.count);
    }
    const SignallingStats none{checker.GetStatisticsFor(nullptr)};
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_FALSE(none.possible);
}

/**
 * The state of every period computed forward from the genesis block, without
 * a cache: the state after a period's last block e is DEFINED when e's median
 * time past is below the start time, else the transition from the state after
 * the previous period.
 */
std::vector<ThresholdState> ForwardStates(TestChain& chain, const Deployment& d, const AbstractThresholdConditionChecker& checker)
{
    const int period{static_cast<int>(d.period)};
    std::vector<ThresholdState> after_period; // index k: the state of the blocks of period k + 1
    ThresholdState state{ThresholdState::DEFINED};
    for (int end{period - 1}; end <= chain.Height(); end += period) {
        const CBlockIndex& e{*chain[end]};
        if (e.MedianTimePast() < d.start_time) {
            state = ThresholdState::DEFINED;
        } else if (state == ThresholdState::DEFINED) {
            state = ThresholdState::STARTED;
        } else if (state == ThresholdState::STARTED) {
            int count{0};
            for (int h{end - period + 1}; h <= end; ++h) count += checker.IsSignalling(*chain[h]);
            if (count >= static_cast<int>(d.threshold)) {
                state = ThresholdState::LOCKED_IN;
            } else if (e.MedianTimePast() >= d.timeout) {
                state = ThresholdState::FAILED;
            }
        } else if (state == ThresholdState::LOCKED_IN && end + 1 >= d.min_activation_height) {
            state = ThresholdState::ACTIVE;
        }
        after_period.push_back(state);
    }
    return after_period;
}

TEST(VersionBitsTest, CachedStatesMatchAForwardComputation)
{
    FastRandomContext rng{/*fDeterministic=*/true};
    for (int round{0}; round < 200; ++round) {
        TestChain chain;
        // Times jump back and forth, so that the median time past is not monotonic.
        uint32_t time{BASE_TIME};
        const int signal_percent{static_cast<int>(rng.NextBelow(101))};
        const int length{static_cast<int>(rng.NextBelow(200))};
        for (int h{0}; h <= length; ++h) {
            time = time + static_cast<uint32_t>(rng.NextBelow(1200)) - 500;
            chain.Append(static_cast<int>(rng.NextBelow(100)) < signal_percent ? SIGNAL_BIT0 : NO_SIGNAL, time);
        }
        const int period{1 + static_cast<int>(rng.NextBelow(12))};
        const int64_t start{BASE_TIME + static_cast<int64_t>(rng.NextBelow(length * 600 + 1))};
        const Deployment d{.bit = 0,
                           .start_time = start,
                           .timeout = rng.NextBelow(4) == 0 ? Deployment::NO_TIMEOUT : start + static_cast<int64_t>(rng.NextBelow(length * 600 + 1)),
                           .min_activation_height = static_cast<int>(rng.NextBelow(length + 1)),
                           .period = static_cast<uint32_t>(period),
                           .threshold = 1 + static_cast<uint32_t>(rng.NextBelow(period))};
        const VersionBitsConditionChecker checker{d};
        const std::vector<ThresholdState> expected{ForwardStates(chain, d, checker)};

        // Ask about the blocks in a random order against one cache.
        std::vector<int> heights(length + 1);
        for (int h{0}; h <= length; ++h) heights[h] = h;
        std::shuffle(heights.begin(), heights.end(), rng);
        ThresholdConditionCache cache;
        for (const int h : heights) {
            const int completed_periods{h / period};
            const ThresholdState want{completed_periods == 0 ? ThresholdState::DEFINED : expected[completed_periods - 1]};
            ASSERT_EQ(StateOfBlock(checker, chain, h, cache), want) << "round " << round << " height " << h;
        }
    }
}

/** A regtest chain whose blocks carry the version the deployment cache asks for. */
class RegtestDeploymentTest : public testing::Test
{
protected:
    RegtestDeploymentTest()
    {
        while (m_chain.Height() < 500) m_chain.Append(m_cache.BlockVersion(m_chain[m_chain.Height()], Params()));
    }
    const Consensus::Params& Params() const { return m_params->GetConsensus(); }

    const std::unique_ptr<const CChainParams> m_params{CChainParams::MakeRegTest({})};
    DeploymentCache m_cache;
    TestChain m_chain;
};

TEST_F(RegtestDeploymentTest, BlockVersions)
{
    for (int height{1}; height <= 500; ++height) {
        const int32_t expected{height >= 144 && height <= 431 ? 0x30000000 : 0x20000000};
        ASSERT_EQ(m_chain[height]->nVersion, expected) << height;
    }
    EXPECT_FALSE(m_cache.IsActiveAfter(m_chain[430], Params(), Consensus::VB_TESTDUMMY));
    EXPECT_TRUE(m_cache.IsActiveAfter(m_chain[431], Params(), Consensus::VB_TESTDUMMY));
    // Clearing forgets the states; they are computed again the same way.
    m_cache.Clear();
    EXPECT_EQ(m_cache.BlockVersion(m_chain[200], Params()), 0x30000000);
    EXPECT_TRUE(m_cache.IsActiveAfter(m_chain[431], Params(), Consensus::VB_TESTDUMMY));
}

TEST_F(RegtestDeploymentTest, Report)
{
    const DeploymentReport defined{m_cache.Report(m_chain[100], Params(), Consensus::VB_TESTDUMMY)};
    EXPECT_EQ(defined.status, "defined");
    EXPECT_EQ(defined.status_next, "defined");
    EXPECT_EQ(defined.since, 0);
    EXPECT_FALSE(defined.stats);
    EXPECT_TRUE(defined.signalling_blocks.empty());
    EXPECT_FALSE(defined.active_since);

    const DeploymentReport started{m_cache.Report(m_chain[200], Params(), Consensus::VB_TESTDUMMY)};
    EXPECT_EQ(started.status, "started");
    EXPECT_EQ(started.since, 144);
    ASSERT_TRUE(started.stats);
    EXPECT_EQ(started.stats->period, 144);
    EXPECT_EQ(started.stats->threshold, 108);
    EXPECT_EQ(started.stats->elapsed, 57);
    EXPECT_EQ(started.stats->count, 57);
    EXPECT_TRUE(started.stats->possible);
    EXPECT_EQ(started.signalling_blocks, std::vector<bool>(57, true));

    const DeploymentReport locked{m_cache.Report(m_chain[300], Params(), Consensus::VB_TESTDUMMY)};
    EXPECT_EQ(locked.status, "locked_in");
    EXPECT_EQ(locked.status_next, "locked_in");
    EXPECT_EQ(locked.since, 288);
    ASSERT_TRUE(locked.stats);
    EXPECT_EQ(locked.stats->threshold, 0);
    EXPECT_FALSE(locked.stats->possible);
    EXPECT_EQ(locked.stats->elapsed, 13);
    EXPECT_FALSE(locked.active_since);

    const DeploymentReport activating{m_cache.Report(m_chain[431], Params(), Consensus::VB_TESTDUMMY)};
    EXPECT_EQ(activating.status, "locked_in");
    EXPECT_EQ(activating.status_next, "active");
    EXPECT_EQ(activating.active_since, 432);

    const DeploymentReport active{m_cache.Report(m_chain[500], Params(), Consensus::VB_TESTDUMMY)};
    EXPECT_EQ(active.status, "active");
    EXPECT_EQ(active.since, 432);
    EXPECT_EQ(active.active_since, 432);
    EXPECT_FALSE(active.stats);
}

TEST_F(RegtestDeploymentTest, TemplateStatus)
{
    EXPECT_TRUE(m_cache.TemplateStatus(m_chain[100], Params()).signalling.empty());
    const TemplateDeploymentStatus started{m_cache.TemplateStatus(m_chain[200], Params())};
    ASSERT_EQ(started.signalling.size(), 1u);
    const TemplateDeployment& testdummy{started.signalling.at("testdummy")};
    EXPECT_EQ(testdummy.bit, 28);
    EXPECT_EQ(testdummy.mask, 0x10000000u);
    EXPECT_TRUE(testdummy.optional_rule);
    EXPECT_TRUE(started.locked_in.empty());
    EXPECT_EQ(m_cache.TemplateStatus(m_chain[300], Params()).locked_in.size(), 1u);
    const TemplateDeploymentStatus active{m_cache.TemplateStatus(m_chain[500], Params())};
    EXPECT_EQ(active.active.count("testdummy"), 1u);
    EXPECT_TRUE(active.signalling.empty());
}

TEST(UnknownActivationsTest, WarningPeriods)
{
    struct Row {
        ChainType chain;
        int period;
        int threshold;
    };
    for (const Row& row : {Row{ChainType::CHAIN_REGTEST, 60, 45}, Row{ChainType::CHAIN_MAIN, 2016, 1815}}) {
        for (const int signalling : {row.threshold, row.threshold - 1}) {
            const std::unique_ptr<const CChainParams> params{row.chain == ChainType::CHAIN_MAIN ? CChainParams::MakeMainNet({}) : CChainParams::MakeRegTest({})};
            DeploymentCache cache;
            TestChain chain;
            // Bit 3, unknown to this node, is signalled in the second period.
            while (chain.Height() < 3 * row.period) {
                const int height{chain.Height() + 1};
                const bool signal{height >= row.period && height < row.period + signalling};
                chain.Append(cache.BlockVersion(chain[height - 1], params->GetConsensus()) | (signal ? 0x8 : 0));
            }
            using Activations = std::vector<std::pair<int, bool>>;
            const bool reached{signalling == row.threshold};
            const Activations locked_in{reached ? Activations{{3, false}} : Activations{}};
            const Activations active{reached ? Activations{{3, true}} : Activations{}};
            EXPECT_EQ(cache.UnknownActivations(chain[2 * row.period - 2], *params), Activations{}) << row.period;
            EXPECT_EQ(cache.UnknownActivations(chain[2 * row.period - 1], *params), locked_in) << row.period << " " << signalling;
            EXPECT_EQ(cache.UnknownActivations(chain[3 * row.period - 1], *params), active) << row.period << " " << signalling;
        }
    }
}

} // namespace
