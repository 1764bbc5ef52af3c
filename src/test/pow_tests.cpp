#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <pow.h>
#include <primitives/block.h>
#include <random.h>
#include <test/util/block_tree.h>
#include <test/util/network_params.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::MainParams;
using test::RegTestParams;
using test::SigNetParams;
using test::TestNet4Params;
using test::TestParams;

arith_uint256 Expand(uint32_t bits)
{
    arith_uint256 value;
    value.SetCompact(bits);
    return value;
}

/**
 * A model of the moving-average difficulty written straight from the rule,
 * on its own arbitrary-width integers (32-bit limbs, 128-bit intermediates),
 * so it shares no arithmetic with the code under test.
 */
namespace model {

using Big = std::array<uint32_t, 10>; // least significant limb first; room beyond 256 bits

Big FromU64(uint64_t v)
{
    Big r{};
    r[0] = static_cast<uint32_t>(v);
    r[1] = static_cast<uint32_t>(v >> 32);
    return r;
}

int BitLength(const Big& a)
{
    for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i) {
        if (a[i]) return i * 32 + (32 - __builtin_clz(a[i]));
    }
    return 0;
}

Big ShiftLeft(const Big& a, int bits)
{
    Big r{};
    const int words{bits / 32};
    const int rest{bits % 32};
    for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i) {
        const uint64_t wide{uint64_t{a[i]} << rest};
        if (i + words < static_cast<int>(r.size())) r[i + words] |= static_cast<uint32_t>(wide);
        if (i + words + 1 < static_cast<int>(r.size())) r[i + words + 1] |= static_cast<uint32_t>(wide >> 32);
    }
    return r;
}

Big ShiftRight(const Big& a, int bits)
{
    Big r{};
    const int words{bits / 32};
    const int rest{bits % 32};
    for (int i = words; i < static_cast<int>(a.size()); ++i) {
        const uint64_t wide{(uint64_t{a[i]} << 32) >> rest};
        r[i - words] |= static_cast<uint32_t>(wide >> 32);
        if (i - words - 1 >= 0) r[i - words - 1] |= static_cast<uint32_t>(wide);
    }
    return r;
}

int Compare(const Big& a, const Big& b)
{
    for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

Big Add(const Big& a, const Big& b)
{
    Big r{};
    unsigned __int128 carry{0};
    for (size_t i = 0; i < a.size(); ++i) {
        carry += static_cast<unsigned __int128>(a[i]) + b[i];
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return r;
}

Big DivSmall(const Big& a, uint64_t d)
{
    Big r{};
    unsigned __int128 rem{0};
    for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i) {
        rem = (rem << 32) | a[i];
        r[i] = static_cast<uint32_t>(rem / d);
        rem %= d;
    }
    return r;
}

Big MulSmall(const Big& a, uint64_t f)
{
    Big r{};
    unsigned __int128 carry{0};
    for (size_t i = 0; i < a.size(); ++i) {
        carry += static_cast<unsigned __int128>(a[i]) * f;
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return r;
}

/** mantissa * 256^(size-3), the sign bit ignored. */
Big FromCompact(uint32_t bits)
{
    const int size{static_cast<int>(bits >> 24)};
    const uint64_t word{bits & 0x007fffffu};
    if (size <= 3) return FromU64(word >> (8 * (3 - size)));
    return ShiftLeft(FromU64(word), 8 * (size - 3));
}

uint32_t ToCompact(const Big& value)
{
    int size{(BitLength(value) + 7) / 8};
    uint64_t compact;
    if (size <= 3) {
        compact = (uint64_t{value[0]} | uint64_t{value[1]} << 32) << (8 * (3 - size));
    } else {
        compact = ShiftRight(value, 8 * (size - 3))[0];
    }
    compact &= 0xffffffff;
    if (compact & 0x00800000) {
        compact >>= 8;
        ++size;
    }
    return static_cast<uint32_t>(compact | static_cast<uint64_t>(size) << 24);
}

struct Block {
    int64_t time;
    uint32_t bits;
};

/** The compact target of the block after chain.back(), for a header with time `next_time`. */
uint32_t NextBits(const std::vector<Block>& chain, int64_t next_time, const Consensus::Params& params)
{
    Big limit{};
    for (int i = 0; i < 8; ++i) {
        limit[i] = uint32_t{params.pow_limit.data()[4 * i]} | uint32_t{params.pow_limit.data()[4 * i + 1]} << 8 |
                   uint32_t{params.pow_limit.data()[4 * i + 2]} << 16 | uint32_t{params.pow_limit.data()[4 * i + 3]} << 24;
    }
    const Block& parent{chain.back()};
    if (params.fNoRetargeting) return parent.bits;
    const int64_t T{params.nTargetSpacing};
    if (params.fAllowMinDifficultyBlocks && next_time > parent.time + 6 * T) return ToCompact(limit);

    const int64_t h{static_cast<int64_t>(chain.size())};
    if (h <= 2) return ToCompact(ShiftRight(limit, params.nEarlyPowLimitShift));
    const int64_t N{std::min<int64_t>(h - 2, 60)};
    const int64_t k{N * (N + 1) * T / 2};
    const int64_t D{N * k};
    const size_t first{chain.size() - 1 - static_cast<size_t>(N)};
    int64_t prev{chain[first].time};
    int64_t sum{0};
    Big avg{};
    for (int64_t i = 1; i <= N; ++i) {
        const int64_t t{chain[first + i].time};
        int64_t st;
        if (h < params.nRunningMaxTimeHeight) {
            st = t - chain[first + i - 1].time;
            if (st <= 0) st = 1;
        } else if (t > prev) {
            st = t - prev;
            prev = t;
        } else {
            st = 1;
            prev = prev + 1;
        }
        st = std::min(st, 6 * T);
        sum += i * st;
        avg = Add(avg, DivSmall(FromCompact(chain[first + i].bits), static_cast<uint64_t>(D)));
    }
    const int64_t f{std::max(sum, N * (N + 1) * T / 20)};
    Big next{MulSmall(avg, static_cast<uint64_t>(f))};
    if (Compare(next, limit) > 0) next = limit;
    if (BitLength(next) == 0) next = FromU64(1);
    return ToCompact(next);
}

} // namespace model

/** A chain built block by block, mirrored as the model's plain list. */
class ModelledChain
{
public:
    ModelledChain(const Consensus::Params& params, int64_t genesis_time) : m_params{params}
    {
        const uint32_t limit_bits{UintToArith256(params.pow_limit).GetCompact()};
        m_tip = &m_tree.Add(nullptr, static_cast<uint32_t>(genesis_time), limit_bits);
        m_blocks.push_back({genesis_time, limit_bits});
    }

    /** Checks the rule against the model for a header at `time`, then appends it with the required bits. */
    ::testing::AssertionResult Extend(int64_t time)
    {
        CBlockHeader header;
        header.nTime = static_cast<uint32_t>(time);
        const uint32_t required{GetNextWorkRequired(m_tip, header, m_params)};
        const uint32_t expected{model::NextBits(m_blocks, time, m_params)};
        if (required != expected) {
            return ::testing::AssertionFailure() << "height " << m_blocks.size() << ": rule " << std::hex << required
                                                 << ", model " << expected;
        }
        Append(time, required);
        return ::testing::AssertionSuccess();
    }

    /** Appends a block with any bits, bypassing the rule. */
    void Append(int64_t time, uint32_t bits)
    {
        m_tip = &m_tree.Add(m_tip, static_cast<uint32_t>(time), bits);
        m_blocks.push_back({time, bits});
    }

    const CBlockIndex* Tip() const { return m_tip; }
    int64_t TipTime() const { return m_blocks.back().time; }
    const std::vector<model::Block>& Blocks() const { return m_blocks; }

private:
    const Consensus::Params& m_params;
    test::BlockTree m_tree;
    CBlockIndex* m_tip;
    std::vector<model::Block> m_blocks;
};

struct TimeSequence {
    std::string name;
    std::function<int64_t(int height, FastRandomContext& rng)> delta;
};

const std::vector<TimeSequence>& TimeSequences()
{
    static const std::vector<TimeSequence> sequences{
        {"on schedule", [](int, FastRandomContext&) { return int64_t{60}; }},
        {"one-second blocks", [](int, FastRandomContext&) { return int64_t{1}; }},
        {"out of order", [](int, FastRandomContext& rng) { return static_cast<int64_t>(rng.NextBelow(801)) - 400; }},
        {"long gaps", [](int, FastRandomContext& rng) { return rng.NextBelow(10) == 0 ? int64_t{5000} : int64_t{60}; }},
        {"step change", [](int height, FastRandomContext&) { return height < 100 ? int64_t{60} : height < 200 ? int64_t{6} : int64_t{600}; }},
        {"wild", [](int, FastRandomContext& rng) { return static_cast<int64_t>(rng.NextBelow(20001)) - 5000; }},
        {"mostly equal timestamps", [](int, FastRandomContext& rng) { return rng.NextBelow(4) == 0 ? int64_t{240} : int64_t{0}; }},
    };
    return sequences;
}

void RunSequencesAgainstModel(const Consensus::Params& params, const std::string& chain_name)
{
    for (const TimeSequence& sequence : TimeSequences()) {
        FastRandomContext rng{/*deterministic=*/true};
        ModelledChain chain{params, 1'700'000'000};
        for (int height = 1; height <= 300; ++height) {
            const int64_t time{chain.TipTime() + sequence.delta(height, rng)};
            ASSERT_TRUE(chain.Extend(time)) << chain_name << ", " << sequence.name;
        }
    }
}

TEST(PowTest, WeightedAverageAgreesWithModelOnEveryNetwork)
{
    RunSequencesAgainstModel(MainParams().GetConsensus(), "main");
    RunSequencesAgainstModel(TestParams().GetConsensus(), "test");
    RunSequencesAgainstModel(TestNet4Params().GetConsensus(), "testnet4");
    RunSequencesAgainstModel(SigNetParams().GetConsensus(), "signet");
    RunSequencesAgainstModel(RegTestParams().GetConsensus(), "regtest");
}

TEST(PowTest, WeightedAverageAgreesWithModelBeforeTheRunningMaximumHeight)
{
    Consensus::Params params{MainParams().GetConsensus()};
    params.nRunningMaxTimeHeight = 150;
    RunSequencesAgainstModel(params, "main with a late running maximum");
}

TEST(PowTest, WeightedAverageAgreesWithModelOverMixedTargets)
{
    // Blocks whose bits do not follow the rule exercise the average over unequal targets.
    const Consensus::Params& params{MainParams().GetConsensus()};
    const arith_uint256 limit{UintToArith256(params.pow_limit)};
    FastRandomContext rng{/*deterministic=*/true};
    ModelledChain chain{params, 1'700'000'000};
    for (int height = 1; height <= 400; ++height) {
        const arith_uint256 target{(limit >> static_cast<unsigned>(rng.NextBelow(40))) - rng.NextBelow(1000)};
        chain.Append(chain.TipTime() + static_cast<int64_t>(rng.NextBelow(400)) - 100, target.GetCompact());
        CBlockHeader header;
        header.nTime = static_cast<uint32_t>(chain.TipTime() + 60);
        ASSERT_EQ(GetNextWorkRequired(chain.Tip(), header, params), model::NextBits(chain.Blocks(), header.nTime, params))
            << height;
    }
}

TEST(PowTest, MainBlocksOneAndTwoUseTheShiftedLimit)
{
    const Consensus::Params& params{MainParams().GetConsensus()};
    ModelledChain chain{params, 1'700'000'000};
    CBlockHeader header;
    header.nTime = 1'700'000'060;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), 0x1f00ffffu);
    chain.Append(1'700'000'060, 0x1f00ffff);
    header.nTime = 1'700'100'000; // main has no minimum-difficulty escape
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), 0x1f00ffffu);

    const Consensus::Params& test_params{TestParams().GetConsensus()};
    ModelledChain test_chain{test_params, 1'700'000'000};
    EXPECT_EQ(GetNextWorkRequired(test_chain.Tip(), header, test_params), 0x1f3fffffu);
}

TEST(PowTest, HeightThreeScalesBlockTwoByItsSolveTime)
{
    const Consensus::Params& params{MainParams().GetConsensus()};
    const uint32_t block_two_bits{0x1f00ffff};
    const std::pair<int64_t, int64_t> rows[]{
        // solve time of block 2, factor after clamping to [1, 360] and the floor of 6
        {-50, 6}, {0, 6}, {1, 6}, {6, 6}, {7, 7}, {60, 60}, {360, 360}, {361, 360}, {100'000, 360},
    };
    for (const auto& [solve_time, factor] : rows) {
        ModelledChain chain{params, 1'700'000'000};
        chain.Append(1'700'000'100, 0x1f00ffff);
        chain.Append(1'700'000'100 + solve_time, block_two_bits);
        CBlockHeader header;
        header.nTime = static_cast<uint32_t>(chain.TipTime() + 60);
        const arith_uint256 expected{(Expand(block_two_bits) / 60) * static_cast<uint32_t>(factor)};
        EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), expected.GetCompact()) << solve_time;
    }
    // A solve time of exactly one spacing keeps the target, up to truncation and compact rounding.
    ModelledChain chain{params, 1'700'000'000};
    chain.Append(1'700'000'100, 0x1f00ffff);
    chain.Append(1'700'000'160, block_two_bits);
    CBlockHeader header;
    const arith_uint256 next{Expand(GetNextWorkRequired(chain.Tip(), header, params))};
    EXPECT_LE(next, Expand(block_two_bits));
    EXPECT_GE(next, Expand(block_two_bits) - 60);
}

TEST(PowTest, RunningMaximumCountsStaleTimestampsAsOneSecond)
{
    // Window of two (height 4): solve times 1 (not past the maximum, which
    // advances to 1001) and 1061 - 1001 = 60, not 1061 - 1000 = 61.
    const Consensus::Params& params{MainParams().GetConsensus()};
    ModelledChain chain{params, 900};
    chain.Append(1000, 0x1f00ffff);
    chain.Append(1000, 0x1f00ffff);
    chain.Append(1061, 0x1f00ffff);
    const arith_uint256 term{Expand(0x1f00ffff) / (2 * 180)};
    const arith_uint256 expected{(term + term) * uint32_t{1 * 1 + 2 * 60}};
    CBlockHeader header;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), expected.GetCompact());

    // Before the running-maximum height the same blocks measure 1 and 61.
    Consensus::Params early{params};
    early.nRunningMaxTimeHeight = 5;
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, early), arith_uint256{(term + term) * uint32_t{1 * 1 + 2 * 61}}.GetCompact());
}

TEST(PowTest, SteadyBlocksKeepTheTargetAndFastBlocksHitTheFloor)
{
    const Consensus::Params& params{MainParams().GetConsensus()};
    const uint32_t bits{0x1e0fffff};
    const arith_uint256 target{Expand(bits)};
    for (const int64_t spacing : {int64_t{60}, int64_t{1}, int64_t{0}}) {
        ModelledChain chain{params, 1'700'000'000};
        for (int h = 1; h <= 70; ++h) chain.Append(chain.TipTime() + spacing, bits);
        CBlockHeader header;
        const arith_uint256 next{Expand(GetNextWorkRequired(chain.Tip(), header, params))};
        // Average = 60 * floor(target / 6,588,000); weight 109,800 on schedule, floor 10,980 otherwise.
        const arith_uint256 average{(target / 6'588'000) * 60};
        const arith_uint256 expected{average * (spacing == 60 ? 109'800u : 10'980u)};
        EXPECT_EQ(next, Expand(expected.GetCompact())) << spacing;
        // Within one unit of the compact form's 20-bit mantissa here.
        if (spacing == 60) {
            EXPECT_LE(target - next, target >> 19);
        } else {
            // A tenth of the average, not less: difficulty rises at most tenfold per block.
            EXPECT_LE((target / 10) - next, target >> 19);
        }
    }
}

TEST(PowTest, ResultNeverExceedsTheLimit)
{
    for (const auto& make : {MainParams, SigNetParams}) {
        const CChainParams& chain_params{make()};
        const Consensus::Params& params{chain_params.GetConsensus()};
        const uint32_t limit_bits{UintToArith256(params.pow_limit).GetCompact()};
        ModelledChain chain{params, 1'600'000'000};
        for (int h = 1; h <= 80; ++h) chain.Append(chain.TipTime() + 100'000, limit_bits);
        CBlockHeader header;
        header.nTime = static_cast<uint32_t>(chain.TipTime() + 100'000);
        EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), limit_bits);
    }
}

TEST(PowTest, MinimumDifficultyAfterSixSpacingsOnTestNetworks)
{
    for (const auto& make : {TestParams, TestNet4Params}) {
        const CChainParams& chain_params{make()};
        const Consensus::Params& params{chain_params.GetConsensus()};
        ModelledChain chain{params, 1'700'000'000};
        for (int h = 1; h <= 70; ++h) chain.Append(chain.TipTime() + 60, 0x1e0fffff);
        CBlockHeader header;
        header.nTime = static_cast<uint32_t>(chain.TipTime() + 361);
        EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), 0x1f3fffffu);
        header.nTime = static_cast<uint32_t>(chain.TipTime() + 360);
        const uint32_t average{NextTargetWeightedAverage(chain.Tip(), params)};
        EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, params), average);
        EXPECT_NE(average, 0x1f3fffffu);
    }
    // Signet has no such escape.
    const CChainParams& signet{SigNetParams()};
    ModelledChain chain{signet.GetConsensus(), 1'700'000'000};
    for (int h = 1; h <= 70; ++h) chain.Append(chain.TipTime() + 60, 0x1e0fffff);
    CBlockHeader header;
    header.nTime = static_cast<uint32_t>(chain.TipTime() + 10'000);
    EXPECT_EQ(GetNextWorkRequired(chain.Tip(), header, signet.GetConsensus()), NextTargetWeightedAverage(chain.Tip(), signet.GetConsensus()));
}

TEST(PowTest, RegtestRepeatsTheParentBits)
{
    const CChainParams& regtest{RegTestParams()};
    const Consensus::Params& params{regtest.GetConsensus()};
    ModelledChain chain{params, 1'700'000'000};
    for (int h = 1; h <= 100; ++h) {
        CBlockHeader header;
        header.nTime = static_cast<uint32_t>(chain.TipTime() + (h % 2 ? 1 : 100'000));
        ASSERT_EQ(GetNextWorkRequired(chain.Tip(), header, params), 0x207fffffu);
        chain.Append(header.nTime, 0x207fffff);
    }
}

TEST(PowTest, DeriveTarget)
{
    const uint256 main_limit{MainParams().GetConsensus().pow_limit};
    struct Row {
        uint32_t bits;
        bool valid;
    };
    const Row rows[]{
        {0x1f0fffff, true},  // the limit itself
        {0x1f00ffff, true},  // below it
        {0x1e0fffff, true},
        {0x03000001, true},  // 1
        {0x1f100000, false}, // just above the limit
        {0x2000ffff, false}, // far above
        {0x1f8fffff, false}, // sign bit with a non-zero mantissa
        {0x04923456, false}, // negative
        {0x00000000, false}, // zero
        {0x01003456, false}, // mantissa shifted out: zero
        {0x01800000, false}, // sign bit with a zero mantissa: zero
        {0x23000001, false}, // overflow
        {0xff123456, false}, // overflow
    };
    for (const Row& row : rows) {
        const std::optional<arith_uint256> target{DeriveTarget(row.bits, main_limit)};
        EXPECT_EQ(target.has_value(), row.valid) << std::hex << row.bits;
        if (target) {
            EXPECT_EQ(*target, Expand(row.bits));
        }
    }
}

TEST(PowTest, HashMeetsTarget)
{
    const Consensus::Params& params{MainParams().GetConsensus()};
    const arith_uint256 target{Expand(0x1f00ffff)};
    EXPECT_TRUE(HashMeetsTarget(ArithToUint256(target), 0x1f00ffff, params));
    EXPECT_TRUE(HashMeetsTarget(uint256{}, 0x1f00ffff, params));
    EXPECT_FALSE(HashMeetsTarget(ArithToUint256(target + 1), 0x1f00ffff, params));
    EXPECT_FALSE(HashMeetsTarget(uint256{}, 0x1f100000, params)); // bits above the limit
    EXPECT_FALSE(HashMeetsTarget(uint256{}, 0, params));
}

TEST(PowTest, AllowedTargetChanges)
{
    const CChainParams& main_params{MainParams()};
    const CChainParams& test{TestParams()};
    const CChainParams& regtest{RegTestParams()};
    Consensus::Params fixed{regtest.GetConsensus()};
    fixed.fAllowMinDifficultyBlocks = false;

    struct Row {
        const Consensus::Params& params;
        uint32_t old_bits;
        uint32_t new_bits;
        bool allowed;
    };
    const Row rows[]{
        {main_params.GetConsensus(), 0x1d00ffff, 0x1f0fffff, true}, // any valid target, whatever came before
        {main_params.GetConsensus(), 0x1f0fffff, 0x1a00ffff, true},
        {main_params.GetConsensus(), 0x1f0fffff, 0x1f100000, false}, // above the limit
        {main_params.GetConsensus(), 0x1f0fffff, 0, false},
        {main_params.GetConsensus(), 0x1f0fffff, 0x1f8fffff, false},
        {test.GetConsensus(), 0x1f3fffff, 0xff123456, true}, // minimum difficulty allows anything
        {regtest.GetConsensus(), 0x207fffff, 0x1d00ffff, true},
        {fixed, 0x207fffff, 0x207fffff, true}, // no retargeting: only the same bits
        {fixed, 0x207fffff, 0x1d00ffff, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsAllowedTargetChange(row.params, 1000, row.old_bits, row.new_bits), row.allowed)
            << std::hex << row.old_bits << " -> " << row.new_bits;
    }
}

std::atomic<int> g_hash_calls{0};
uint256 LowHash(const CBlockHeader&)
{
    ++g_hash_calls;
    return uint256{};
}
uint256 HighHash(const CBlockHeader&)
{
    ++g_hash_calls;
    uint256 hash;
    std::fill(hash.begin(), hash.end(), 0xff);
    return hash;
}

class PowCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pow_testing::ClearResultCache();
        g_hash_calls = 0;
    }
    void TearDown() override
    {
        pow_testing::SetPowHashFunction(nullptr);
        pow_testing::ClearResultCache();
    }

    static CBlockHeader Header(uint32_t nonce)
    {
        CBlockHeader header;
        header.nVersion = 4;
        header.nTime = 1'700'000'000;
        header.nBits = 0x1f0fffff;
        header.nNonce = nonce;
        return header;
    }

    const Consensus::Params& m_params{MainParams().GetConsensus()};
};

TEST_F(PowCacheTest, PassingHeaderIsHashedOnce)
{
    pow_testing::SetPowHashFunction(LowHash);
    const CBlockHeader header{Header(1)};
    EXPECT_TRUE(CheckProofOfWork(header, m_params));
    EXPECT_TRUE(CheckProofOfWork(header, m_params));
    EXPECT_TRUE(CheckProofOfWork(header, m_params));
    EXPECT_EQ(g_hash_calls, 1);
    EXPECT_EQ(pow_testing::ResultCacheSize(), 1u);
}

TEST_F(PowCacheTest, FailingHeaderIsHashedEveryTime)
{
    pow_testing::SetPowHashFunction(HighHash);
    const CBlockHeader header{Header(2)};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(CheckProofOfWork(header, m_params));
    EXPECT_EQ(g_hash_calls, 3);
    EXPECT_EQ(pow_testing::ResultCacheSize(), 0u);
}

TEST_F(PowCacheTest, InvalidBitsAreRejectedWithoutHashing)
{
    pow_testing::SetPowHashFunction(LowHash);
    for (const uint32_t bits : {0x1f100000u, 0u, 0x1f8fffffu, 0xff123456u}) {
        CBlockHeader header{Header(3)};
        header.nBits = bits;
        EXPECT_FALSE(CheckProofOfWork(header, m_params)) << std::hex << bits;
    }
    EXPECT_EQ(g_hash_calls, 0);
}

TEST_F(PowCacheTest, CacheEmptiesWholeWhenFull)
{
    pow_testing::SetPowHashFunction(LowHash);
    for (uint32_t nonce = 0; nonce < POW_CACHE_MAX_ENTRIES; ++nonce) ASSERT_TRUE(CheckProofOfWork(Header(nonce), m_params));
    EXPECT_EQ(pow_testing::ResultCacheSize(), POW_CACHE_MAX_ENTRIES);
    EXPECT_TRUE(CheckProofOfWork(Header(0), m_params)); // still cached
    EXPECT_EQ(g_hash_calls, static_cast<int>(POW_CACHE_MAX_ENTRIES));

    EXPECT_TRUE(CheckProofOfWork(Header(POW_CACHE_MAX_ENTRIES), m_params));
    EXPECT_EQ(pow_testing::ResultCacheSize(), 1u);
    EXPECT_TRUE(CheckProofOfWork(Header(0), m_params)); // forgotten: hashed again
    EXPECT_EQ(g_hash_calls, static_cast<int>(POW_CACHE_MAX_ENTRIES) + 2);
}

TEST_F(PowCacheTest, ConcurrentChecksAgree)
{
    pow_testing::SetPowHashFunction(LowHash);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (uint32_t nonce = 0; nonce < 500; ++nonce) {
                if (!CheckProofOfWork(Header(nonce), m_params)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(pow_testing::ResultCacheSize(), 500u);
    EXPECT_GE(g_hash_calls, 500);
}

TEST_F(PowCacheTest, RealProofOfWork)
{
    // Regtest's limit passes about half of all hashes: find one passing and one failing nonce.
    const CChainParams& regtest{RegTestParams()};
    const Consensus::Params& params{regtest.GetConsensus()};
    CBlockHeader header{Header(0)};
    header.nBits = 0x207fffff;
    std::optional<uint32_t> passing;
    std::optional<uint32_t> failing;
    for (uint32_t nonce = 0; nonce < 64 && !(passing && failing); ++nonce) {
        header.nNonce = nonce;
        const bool meets{UintToArith256(header.GetPoWHash()) <= Expand(0x207fffff)};
        (meets ? passing : failing) = nonce;
    }
    ASSERT_TRUE(passing && failing);
    header.nNonce = *passing;
    EXPECT_TRUE(CheckProofOfWork(header, params));
    header.nNonce = *failing;
    EXPECT_FALSE(CheckProofOfWork(header, params));

    // The genesis blocks carry real proof of work.
    for (const auto& make : {MainParams, TestParams, TestNet4Params, SigNetParams, RegTestParams}) {
        const CChainParams& chain_params{make()};
        EXPECT_TRUE(CheckProofOfWork(chain_params.GenesisBlock(), chain_params.GetConsensus()))
            << chain_params.GenesisBlock().GetHash().ToString();
    }
}

} // namespace
