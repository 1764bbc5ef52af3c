#include <block_checks.h>
#include <chain.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <test/util/block_tree.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

uint256 ZeroPowHash(const CBlockHeader&) { return uint256{}; }

Txid SomeTxid(uint8_t seed)
{
    uint256 hash;
    hash.data()[0] = seed;
    hash.data()[31] = 0x5c;
    return Txid::FromUint256(hash);
}

CMutableTransaction CoinbaseTx(int height)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].scriptSig = CScript() << height << OP_0;
    tx.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    return tx;
}

CMutableTransaction SpendTx(uint8_t seed)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{SomeTxid(seed), 0}, CScript() << OP_TRUE);
    tx.vout.emplace_back(COIN, CScript() << OP_TRUE);
    return tx;
}

CBlock MakeBlock(const std::vector<CMutableTransaction>& txs, uint32_t bits = 0x207fffff)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.nTime = 1'700'000'000;
    block.nBits = bits;
    for (const CMutableTransaction& tx : txs) block.vtx.push_back(MakeTransactionRef(tx));
    block.hashMerkleRoot = BlockMerkleRoot(block);
    return block;
}

/** Puts the reserved value into the coinbase witness and appends the commitment output computed over `block`. */
void AddWitnessCommitment(CBlock& block, bool extra_bytes = false)
{
    CMutableTransaction coinbase{*block.vtx[0]};
    const std::vector<unsigned char> reserved(32, 0);
    coinbase.vin[0].scriptWitness.stack = {reserved};
    const uint256 commitment{Hash(BlockWitnessMerkleRoot(block), reserved)};
    CScript script(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
    script.insert(script.end(), commitment.begin(), commitment.end());
    if (extra_bytes) script.push_back(0x00);
    coinbase.vout.emplace_back(0, script);
    block.vtx[0] = MakeTransactionRef(coinbase);
    block.hashMerkleRoot = BlockMerkleRoot(block);
}

/** `block` with transaction `i` replaced by an edited copy, and its Merkle root recomputed. */
CBlock WithEditedTx(CBlock block, size_t i, const std::function<void(CMutableTransaction&)>& edit)
{
    CMutableTransaction tx{*block.vtx[i]};
    edit(tx);
    block.vtx[i] = MakeTransactionRef(tx);
    block.hashMerkleRoot = BlockMerkleRoot(block);
    return block;
}

/** Changes the witness data after a commitment was computed over it. */
void FlipFirstWitnessByte(CMutableTransaction& tx) { tx.vin[0].scriptWitness.stack[0][0] ^= 1; }

/** Appends a second, wrong commitment output to a coinbase. */
void AddWrongCommitment(CMutableTransaction& coinbase)
{
    std::vector<unsigned char> wrong_bytes(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
    wrong_bytes.resize(38, 0x77);
    coinbase.vout.emplace_back(0, CScript(wrong_bytes.begin(), wrong_bytes.end()));
}

struct Expectation {
    std::string reason; // empty: the check passes
    BlockValidationOutcome result{BlockValidationOutcome::BLOCK_RESULT_NONE};
    std::string debug{};
};

::testing::AssertionResult Matches(bool ok, const BlockValidationState& state, const Expectation& expected)
{
    if (expected.reason.empty()) {
        if (ok && state.IsValid()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "expected a pass, got " << state.ToString();
    }
    if (ok || !state.IsInvalid()) return ::testing::AssertionFailure() << "expected " << expected.reason << ", got a pass";
    if (state.RejectReason() != expected.reason || state.GetResult() != expected.result ||
        (!expected.debug.empty() && state.DebugMessage() != expected.debug)) {
        return ::testing::AssertionFailure() << "expected " << expected.reason << " (class " << static_cast<int>(expected.result)
                                             << "), got " << state.ToString() << " (class " << static_cast<int>(state.GetResult()) << ")";
    }
    return ::testing::AssertionSuccess();
}

class BlockChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pow_testing::SetPowHashFunction(ZeroPowHash);
        pow_testing::ClearResultCache();
    }
    void TearDown() override
    {
        pow_testing::SetPowHashFunction(nullptr);
        pow_testing::ClearResultCache();
        SetMockTime(0);
    }

    std::unique_ptr<const CChainParams> m_regtest{CChainParams::MakeRegTest({})};
    std::unique_ptr<const CChainParams> m_main{CChainParams::MakeMainNet({})};
};

TEST_F(BlockChecksTest, CheckBlockTable)
{
    using O = BlockValidationOutcome;
    const Consensus::Params& params{m_regtest->GetConsensus()};
    const auto base{[] { return MakeBlock({CoinbaseTx(1), SpendTx(1), SpendTx(2)}); }};
    CMutableTransaction many_sigops{SpendTx(3)};
    for (int i = 0; i < 20'000; ++i) many_sigops.vout[0].scriptPubKey << OP_CHECKSIG;

    struct Row {
        std::string name;
        std::function<CBlock()> make;
        Expectation expected;
    };
    const std::vector<Row> rows{
        {"valid", base, {}},
        {"target above the limit", [&] { CBlock b{base()}; b.nBits = 0x2100ffff; return b; }, {"high-hash", O::BLOCK_BAD_HEADER, "proof of work failed"}},
        {"no transactions", [] { CBlock b; b.nBits = 0x207fffff; return b; }, {"bad-blk-length", O::BLOCK_CONSENSUS_RULE, "size limits failed"}},
        {"wrong Merkle root", [&] { CBlock b{base()}; b.hashMerkleRoot = uint256{}; return b; }, {"bad-txnmrklroot", O::BLOCK_MALLEATED, "hashMerkleRoot mismatch"}},
        {"duplicated last transaction", [&] { CBlock b{base()}; b.vtx.push_back(b.vtx.back()); return b; }, {"bad-txns-duplicate", O::BLOCK_MALLEATED, "duplicate transaction"}},
        {"first transaction not a coinbase", [] { return MakeBlock({SpendTx(1), SpendTx(2)}); }, {"bad-cb-missing", O::BLOCK_CONSENSUS_RULE, "first tx is not coinbase"}},
        {"second coinbase", [] { return MakeBlock({CoinbaseTx(1), CoinbaseTx(2)}); }, {"bad-cb-multiple", O::BLOCK_CONSENSUS_RULE, "more than one coinbase"}},
        {"negative output",
         [] {
             CMutableTransaction bad{SpendTx(4)};
             bad.vout[0].nValue = -1;
             return MakeBlock({CoinbaseTx(1), bad});
         },
         {"bad-txns-vout-negative", O::BLOCK_CONSENSUS_RULE}},
        {"coinbase script too short",
         [] {
             CMutableTransaction cb{CoinbaseTx(1)};
             cb.vin[0].scriptSig = CScript() << OP_1;
             return MakeBlock({cb});
         },
         {"bad-cb-length", O::BLOCK_CONSENSUS_RULE}},
        {"sigops at the limit", [&] { return MakeBlock({CoinbaseTx(1), SpendTx(1), many_sigops}); }, {}},
        {"sigops over the limit",
         [&] {
             CMutableTransaction more{many_sigops};
             more.vout[0].scriptPubKey << OP_CHECKSIG;
             return MakeBlock({CoinbaseTx(1), SpendTx(1), more});
         },
         {"bad-blk-sigops", O::BLOCK_CONSENSUS_RULE, "out-of-bounds SigOpCount"}},
        // Order: the first rule broken decides.
        {"bad proof of work and Merkle root", [&] { CBlock b{base()}; b.nBits = 0; b.hashMerkleRoot = uint256{}; return b; }, {"high-hash", O::BLOCK_BAD_HEADER}},
        {"bad Merkle root and no coinbase", [] { CBlock b{MakeBlock({SpendTx(1)})}; b.hashMerkleRoot = uint256{}; return b; }, {"bad-txnmrklroot", O::BLOCK_MALLEATED}},
        {"no coinbase and a bad transaction",
         [] {
             CMutableTransaction bad{SpendTx(4)};
             bad.vout.clear();
             return MakeBlock({SpendTx(1), bad});
         },
         {"bad-cb-missing", O::BLOCK_CONSENSUS_RULE}},
        {"bad transaction and too many sigops",
         [&] {
             CMutableTransaction bad{SpendTx(4)};
             bad.vin.push_back(bad.vin[0]);
             CMutableTransaction more{many_sigops};
             more.vout[0].scriptPubKey << OP_CHECKSIG;
             return MakeBlock({CoinbaseTx(1), more, bad});
         },
         {"bad-txns-inputs-duplicate", O::BLOCK_CONSENSUS_RULE}},
    };
    for (const Row& row : rows) {
        const CBlock block{row.make()};
        BlockValidationState state;
        EXPECT_TRUE(Matches(CheckBlock(block, state, params), state, row.expected)) << row.name;
    }
}

TEST_F(BlockChecksTest, TransactionFailureNamesTheTransaction)
{
    CMutableTransaction bad{SpendTx(4)};
    bad.vout[0].nValue = MAX_MONEY + 1;
    const CBlock block{MakeBlock({CoinbaseTx(1), SpendTx(1), bad})};
    BlockValidationState state;
    EXPECT_FALSE(CheckBlock(block, state, m_regtest->GetConsensus()));
    EXPECT_EQ(state.RejectReason(), "bad-txns-vout-toolarge");
    EXPECT_EQ(state.DebugMessage(), "Transaction check failed (tx hash " + block.vtx[2]->GetHash().ToString() + ") ");
}

TEST_F(BlockChecksTest, StrippedSizeLimit)
{
    // Grow one output script until the block without witness data is exactly 1,000,000 bytes.
    const auto block_of_size{[](size_t target) {
        CMutableTransaction big{SpendTx(1)};
        CBlock block{MakeBlock({CoinbaseTx(1), big})};
        const size_t base{SerializedSize(TX_NO_WITNESS(block))};
        // The one-byte script and its one-byte length give way to a length of five bytes.
        const std::vector<unsigned char> filler(target - base - 3, OP_NOP);
        big.vout[0].scriptPubKey = CScript(filler.begin(), filler.end());
        block = MakeBlock({CoinbaseTx(1), big});
        return block;
    }};
    const CBlock exact{block_of_size(1'000'000)};
    ASSERT_EQ(SerializedSize(TX_NO_WITNESS(exact)), 1'000'000u);
    const CBlock over{block_of_size(1'000'001)};
    ASSERT_EQ(SerializedSize(TX_NO_WITNESS(over)), 1'000'001u);

    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(exact, state, m_regtest->GetConsensus())) << state.ToString();
    EXPECT_FALSE(CheckBlock(over, state, m_regtest->GetConsensus()));
    EXPECT_EQ(state.RejectReason(), "bad-blk-length");
}

TEST_F(BlockChecksTest, PassIsRememberedOnlyWithBothChecksOn)
{
    const Consensus::Params& params{m_regtest->GetConsensus()};
    CBlock block{MakeBlock({CoinbaseTx(1), SpendTx(1)})};
    BlockValidationState state;

    ASSERT_TRUE(CheckBlock(block, state, params, /*check_pow=*/false, /*check_merkle_root=*/true));
    EXPECT_FALSE(block.m_checked);
    EXPECT_TRUE(block.m_merkle_root_checked);
    ASSERT_TRUE(CheckBlock(block, state, params, /*check_pow=*/true, /*check_merkle_root=*/false));
    EXPECT_FALSE(block.m_checked);
    ASSERT_TRUE(CheckBlock(block, state, params));
    EXPECT_TRUE(block.m_checked);

    // A remembered pass is not looked at again, even if the object changed since.
    block.vtx.clear();
    EXPECT_TRUE(CheckBlock(block, state, params));

    // The Merkle flag alone skips the root computation.
    CBlock flagged{MakeBlock({CoinbaseTx(1), SpendTx(1)})};
    flagged.hashMerkleRoot = uint256{};
    flagged.m_merkle_root_checked = true;
    EXPECT_TRUE(CheckBlock(flagged, state, params, /*check_pow=*/true, /*check_merkle_root=*/true));
}

/** A chain with entries 0..height following the rule of `params`, blocks one spacing apart. */
class ContextTest : public BlockChecksTest
{
protected:
    CBlockIndex* BuildChain(const Consensus::Params& params, int height, int64_t start_time = 1'700'000'000)
    {
        CBlockIndex* tip{&m_tree.Add(nullptr, static_cast<uint32_t>(start_time), UintToArith256(params.pow_limit).GetCompact())};
        for (int h = 1; h <= height; ++h) {
            CBlockHeader header;
            header.nTime = static_cast<uint32_t>(start_time + 60 * h);
            tip = &m_tree.Add(tip, header.nTime, GetNextWorkRequired(tip, header, params));
        }
        SetMockTime(int64_t{tip->nTime} + 60);
        return tip;
    }

    /** A header that passes every contextual rule on `parent`. */
    static CBlockHeader NextHeader(const CBlockIndex* parent, const Consensus::Params& params)
    {
        CBlockHeader header;
        header.nVersion = 0x20000000;
        header.hashPrevBlock = parent->GetBlockHash();
        header.nTime = parent->nTime + 60;
        header.nBits = GetNextWorkRequired(parent, header, params);
        return header;
    }

    test::BlockTree m_tree;
};

TEST_F(ContextTest, ContextualHeaderTable)
{
    using O = BlockValidationOutcome;
    const Consensus::Params& params{m_main->GetConsensus()};
    const CBlockIndex* parent{BuildChain(params, 100)};
    const int64_t mtp{parent->MedianTimePast()};
    const int64_t now{GetTimeSeconds()};

    struct Row {
        std::string name;
        std::function<void(CBlockHeader&)> mutate;
        Expectation expected;
    };
    const std::vector<Row> rows{
        {"valid", [](CBlockHeader&) {}, {}},
        {"wrong bits", [](CBlockHeader& h) { h.nBits = 0x1f0fffff; }, {"bad-diffbits", O::BLOCK_BAD_HEADER, "incorrect proof of work"}},
        {"time at the median time past", [&](CBlockHeader& h) { h.nTime = mtp; }, {"time-too-old", O::BLOCK_BAD_HEADER, "block's timestamp is too early"}},
        {"one second after the median time past", [&](CBlockHeader& h) { h.nTime = mtp + 1; }, {}},
        {"300 seconds ahead of the clock", [&](CBlockHeader& h) { h.nTime = now + 300; }, {}},
        {"301 seconds ahead of the clock", [&](CBlockHeader& h) { h.nTime = now + 301; }, {"time-too-new", O::BLOCK_FUTURE_TIMESTAMP, "block timestamp too far in the future"}},
        {"version 3", [](CBlockHeader& h) { h.nVersion = 3; }, {"bad-version(0x00000003)", O::BLOCK_BAD_HEADER, "rejected nVersion=0x00000003 block"}},
        {"version 1", [](CBlockHeader& h) { h.nVersion = 1; }, {"bad-version(0x00000001)", O::BLOCK_BAD_HEADER}},
        {"negative version", [](CBlockHeader& h) { h.nVersion = -1; }, {"bad-version(0xffffffff)", O::BLOCK_BAD_HEADER, "rejected nVersion=0xffffffff block"}},
        {"version 4", [](CBlockHeader& h) { h.nVersion = 4; }, {}},
        // Order.
        {"wrong bits and too old", [&](CBlockHeader& h) { h.nBits = 0x1f0fffff; h.nTime = mtp; }, {"bad-diffbits", O::BLOCK_BAD_HEADER}},
        {"too old and bad version", [&](CBlockHeader& h) { h.nTime = mtp; h.nVersion = 1; }, {"time-too-old", O::BLOCK_BAD_HEADER}},
        {"too new and bad version", [&](CBlockHeader& h) { h.nTime = now + 1000; h.nVersion = 1; }, {"time-too-new", O::BLOCK_FUTURE_TIMESTAMP}},
    };
    for (const Row& row : rows) {
        CBlockHeader header{NextHeader(parent, params)};
        row.mutate(header);
        BlockValidationState state;
        EXPECT_TRUE(Matches(ContextualCheckBlockHeader(header, state, params, parent), state, row.expected)) << row.name;
    }
}

TEST_F(ContextTest, MainHeightOneNeedsTheShiftedLimit)
{
    const Consensus::Params& params{m_main->GetConsensus()};
    const CBlockIndex* genesis{BuildChain(params, 0)};
    CBlockHeader header{NextHeader(genesis, params)};
    EXPECT_EQ(header.nBits, 0x1f00ffffu);
    BlockValidationState state;
    EXPECT_TRUE(ContextualCheckBlockHeader(header, state, params, genesis));
    header.nBits = 0x1f0fffff;
    EXPECT_FALSE(ContextualCheckBlockHeader(header, state, params, genesis));
    EXPECT_EQ(state.RejectReason(), "bad-diffbits");
}

TEST_F(ContextTest, TimewarpRuleAtAdjustmentBoundaries)
{
    CChainParams::RegressionTestOptions options;
    options.bip94 = true;
    const auto bip94{CChainParams::MakeRegTest(options)};
    const Consensus::Params& params{bip94->GetConsensus()};
    ASSERT_EQ(params.nTargetTimespan / params.nTargetSpacing, 60);

    // The parent of each boundary block jumps far ahead, so that going back
    // 600 seconds still stays above the median time past.
    const auto parent_at{[&](int height) {
        CBlockIndex* tip{BuildChain(params, height - 2)};
        CBlockIndex* jumped{&m_tree.Add(tip, tip->nTime + 5000, tip->nBits)};
        SetMockTime(int64_t{jumped->nTime} + 60);
        return jumped;
    }};
    struct Row {
        int height;
        int64_t back;
        bool passes;
    };
    for (const Row& row : {Row{60, 600, true}, Row{60, 601, false}, Row{120, 601, false}, Row{61, 601, true}, Row{59, 5000, true}}) {
        const CBlockIndex* parent{parent_at(row.height)};
        ASSERT_EQ(parent->nHeight + 1, row.height);
        CBlockHeader header{NextHeader(parent, params)};
        header.nTime = parent->nTime - row.back;
        BlockValidationState state;
        EXPECT_EQ(ContextualCheckBlockHeader(header, state, params, parent), row.passes) << row.height << " " << row.back << " " << state.ToString();
        if (!row.passes) {
            EXPECT_EQ(state.RejectReason(), "time-timewarp-attack");
            EXPECT_EQ(state.DebugMessage(), "block's timestamp is too early on diff adjustment block");
        }
    }

    // Without the option the same block passes.
    const auto plain{CChainParams::MakeRegTest({})};
    const CBlockIndex* parent{parent_at(60)};
    CBlockHeader header{NextHeader(parent, plain->GetConsensus())};
    header.nTime = parent->nTime - 601;
    BlockValidationState state;
    EXPECT_TRUE(ContextualCheckBlockHeader(header, state, plain->GetConsensus(), parent)) << state.ToString();
}

TEST_F(ContextTest, ContextualBlockTable)
{
    using O = BlockValidationOutcome;
    const Consensus::Params& params{m_main->GetConsensus()};
    const CBlockIndex* parent{BuildChain(params, 16)};
    const int height{17};
    const int64_t mtp{parent->MedianTimePast()};

    const auto with_witness{[](uint8_t seed) {
        CMutableTransaction tx{SpendTx(seed)};
        tx.vin[0].scriptWitness.stack = {{0x01, 0x02}};
        return tx;
    }};
    const auto base{[&] { return MakeBlock({CoinbaseTx(height), SpendTx(1)}); }};
    // A spend locked until `lock_time`; the lock counts only with a non-final input.
    const auto locked{[](int64_t lock_time, bool final_input = false) {
        CMutableTransaction tx{SpendTx(2)};
        tx.nLockTime = static_cast<uint32_t>(lock_time);
        if (!final_input) tx.vin[0].nSequence = 0;
        return tx;
    }};

    struct Row {
        std::string name;
        std::function<CBlock()> make;
        Expectation expected;
    };
    const std::vector<Row> rows{
        {"valid", base, {}},
        {"height pushed as 0x01 0x11", [] { return MakeBlock({CoinbaseTx(17)}); }, {}},
        {"lock height below the block's", [&] { return MakeBlock({CoinbaseTx(height), locked(height - 1)}); }, {}},
        {"lock height equal to the block's", [&] { return MakeBlock({CoinbaseTx(height), locked(height)}); },
         {"bad-txns-nonfinal", O::BLOCK_CONSENSUS_RULE, "non-final transaction"}},
        {"lock height equal but every input final",
         [&] { return MakeBlock({CoinbaseTx(height), locked(height, /*final_input=*/true)}); }, {}},
        {"lock time below the parent's median time past", [&] { return MakeBlock({CoinbaseTx(height), locked(mtp - 1)}); }, {}},
        {"lock time at the parent's median time past, block time later",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), locked(mtp)})};
             b.nTime = mtp + 10'000;
             return b;
         },
         {"bad-txns-nonfinal", O::BLOCK_CONSENSUS_RULE}},
        {"height pushed as data",
         [&] {
             CMutableTransaction cb{CoinbaseTx(height)};
             cb.vin[0].scriptSig = CScript() << std::vector<unsigned char>{17, 0} << OP_0;
             return MakeBlock({cb});
         },
         {"bad-cb-height", O::BLOCK_CONSENSUS_RULE, "block height mismatch in coinbase"}},
        {"wrong height",
         [&] { return MakeBlock({CoinbaseTx(height + 1)}); },
         {"bad-cb-height", O::BLOCK_CONSENSUS_RULE}},
        {"height script cut short",
         [&] {
             CMutableTransaction cb{CoinbaseTx(height)};
             cb.vin[0].scriptSig = CScript() << OP_PUSHDATA1;
             return MakeBlock({cb});
         },
         {"bad-cb-height", O::BLOCK_CONSENSUS_RULE}},
        {"witness without commitment", [&] { return MakeBlock({CoinbaseTx(height), with_witness(3)}); },
         {"unexpected-witness", O::BLOCK_MALLEATED, "CheckWitnessMalleation : unexpected witness data found"}},
        {"witness with commitment",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b);
             return b;
         },
         {}},
        {"commitment with trailing bytes",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b, /*extra_bytes=*/true);
             return b;
         },
         {}},
        {"reserved value of 31 bytes",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b);
             return WithEditedTx(b, 0, [](CMutableTransaction& cb) { cb.vin[0].scriptWitness.stack[0].pop_back(); });
         },
         {"bad-witness-nonce-size", O::BLOCK_MALLEATED, "CheckWitnessMalleation : invalid witness reserved value size"}},
        {"two reserved values",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b);
             return WithEditedTx(b, 0, [](CMutableTransaction& cb) {
                 cb.vin[0].scriptWitness.stack.push_back(cb.vin[0].scriptWitness.stack[0]);
             });
         },
         {"bad-witness-nonce-size", O::BLOCK_MALLEATED}},
        {"witness changed after the commitment",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b);
             return WithEditedTx(b, 1, FlipFirstWitnessByte);
         },
         {"bad-witness-merkle-match", O::BLOCK_MALLEATED, "CheckWitnessMalleation : witness merkle commitment mismatch"}},
        {"two commitments, the last one right",
         [&] {
             CBlock b{WithEditedTx(MakeBlock({CoinbaseTx(height), with_witness(3)}), 0, AddWrongCommitment)};
             AddWitnessCommitment(b);
             return b;
         },
         {}},
        {"two commitments, the last one wrong",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b);
             return WithEditedTx(b, 0, AddWrongCommitment);
         },
         {"bad-witness-merkle-match", O::BLOCK_MALLEATED}},
        {"commitment script one byte too short",
         [&] {
             CBlock b{MakeBlock({CoinbaseTx(height), with_witness(3)})};
             AddWitnessCommitment(b);
             return WithEditedTx(b, 0, [](CMutableTransaction& cb) { cb.vout.back().scriptPubKey.pop_back(); });
         },
         {"unexpected-witness", O::BLOCK_MALLEATED}},
        {"weight over the limit",
         [&] {
             CMutableTransaction heavy{with_witness(3)};
             heavy.vin[0].scriptWitness.stack = {std::vector<unsigned char>(4'000'000, 0x42)};
             CBlock b{MakeBlock({CoinbaseTx(height), heavy})};
             AddWitnessCommitment(b);
             return b;
         },
         {"bad-blk-weight", O::BLOCK_CONSENSUS_RULE, "ContextualCheckBlock : weight limit failed"}},
        // Order.
        {"overweight witness without commitment",
         [&] {
             CMutableTransaction heavy{with_witness(3)};
             heavy.vin[0].scriptWitness.stack = {std::vector<unsigned char>(4'000'000, 0x42)};
             return MakeBlock({CoinbaseTx(height), heavy});
         },
         {"unexpected-witness", O::BLOCK_MALLEATED}},
        {"non-final and wrong height", [&] { return MakeBlock({CoinbaseTx(height + 1), locked(height)}); },
         {"bad-txns-nonfinal", O::BLOCK_CONSENSUS_RULE}},
        {"wrong height and unexpected witness", [&] { return MakeBlock({CoinbaseTx(height + 1), with_witness(3)}); }, {"bad-cb-height", O::BLOCK_CONSENSUS_RULE}},
    };
    for (const Row& row : rows) {
        const CBlock block{row.make()};
        BlockValidationState state;
        EXPECT_TRUE(Matches(ContextualCheckBlock(block, state, params, parent), state, row.expected)) << row.name;
    }
}

TEST_F(ContextTest, CoinbaseHeightPushes)
{
    Consensus::Params params{m_regtest->GetConsensus()};
    for (const auto& [height, prefix] : std::vector<std::pair<int, std::vector<unsigned char>>>{
             {1, {0x51}}, {16, {0x60}}, {17, {0x01, 0x11}}, {127, {0x01, 0x7f}}, {128, {0x02, 0x80, 0x00}}, {300, {0x02, 0x2c, 0x01}}}) {
        const CBlockIndex* parent{BuildChain(params, height - 1)};
        CMutableTransaction cb{CoinbaseTx(height)};
        cb.vin[0].scriptSig = CScript(prefix.begin(), prefix.end()) << OP_0;
        BlockValidationState state;
        EXPECT_TRUE(ContextualCheckBlock(MakeBlock({cb}), state, params, parent)) << height << " " << state.ToString();
    }
}

TEST_F(ContextTest, GenesisNeedsNoParent)
{
    Consensus::Params params{m_regtest->GetConsensus()};
    params.nBip34Height = 1;
    params.nCsvHeight = 1;
    params.nSegwitHeight = 0;
    BlockValidationState state;
    EXPECT_TRUE(ContextualCheckBlock(m_regtest->GenesisBlock(), state, params, nullptr)) << state.ToString();
}

TEST_F(BlockChecksTest, MutationTable)
{
    const auto with_witness{[] {
        CMutableTransaction tx{SpendTx(3)};
        tx.vin[0].scriptWitness.stack = {{0x01}};
        return tx;
    }};
    // A transaction whose serialization without witness is 64 bytes: 60 + script bytes.
    CMutableTransaction sixty_four{SpendTx(9)};
    sixty_four.vin[0].scriptSig = CScript() << OP_TRUE << OP_TRUE;
    sixty_four.vout[0].scriptPubKey = CScript() << OP_TRUE << OP_TRUE;
    ASSERT_EQ(SerializedSize(TX_NO_WITNESS(CTransaction{sixty_four})), 64u);

    const auto tampered_witness{[&] {
        CBlock b{MakeBlock({CoinbaseTx(1), with_witness()})};
        AddWitnessCommitment(b);
        return WithEditedTx(b, 1, FlipFirstWitnessByte);
    }};

    struct Row {
        std::string name;
        std::function<CBlock()> make;
        bool check_witness_root;
        bool mutated;
    };
    const std::vector<Row> rows{
        {"valid", [] { return MakeBlock({CoinbaseTx(1), SpendTx(1)}); }, true, false},
        {"wrong Merkle root", [] { CBlock b{MakeBlock({CoinbaseTx(1), SpendTx(1)})}; b.hashMerkleRoot = uint256{}; return b; }, true, true},
        {"duplicated transaction", [] { CBlock b{MakeBlock({CoinbaseTx(1), SpendTx(1), SpendTx(2)})}; b.vtx.push_back(b.vtx.back()); return b; }, true, true},
        {"no coinbase, 64-byte transaction", [&] { return MakeBlock({SpendTx(1), sixty_four}); }, true, true},
        {"no coinbase, no 64-byte transaction", [] { return MakeBlock({SpendTx(1), SpendTx(2)}); }, true, false},
        {"no coinbase, witness without commitment", [&] { return MakeBlock({SpendTx(1), with_witness()}); }, true, false},
        {"no transactions", [] { CBlock b; return b; }, true, false},
        {"witness without commitment", [&] { return MakeBlock({CoinbaseTx(1), with_witness()}); }, true, true},
        {"witness without commitment, root not expected", [&] { return MakeBlock({CoinbaseTx(1), with_witness()}); }, false, true},
        {"witness with commitment", [&] { CBlock b{MakeBlock({CoinbaseTx(1), with_witness()})}; AddWitnessCommitment(b); return b; }, true, false},
        {"wrong commitment", tampered_witness, true, true},
        {"wrong commitment, root not expected", tampered_witness, false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsBlockMutated(row.make(), row.check_witness_root), row.mutated) << row.name;
    }
}

TEST_F(BlockChecksTest, RealProofOfWork)
{
    pow_testing::SetPowHashFunction(nullptr);
    const Consensus::Params& params{m_main->GetConsensus()};
    BlockValidationState state;
    EXPECT_TRUE(CheckBlock(m_main->GenesisBlock(), state, params)) << state.ToString();
    CBlock changed{m_main->GenesisBlock().GetBlockHeader()};
    changed.vtx = m_main->GenesisBlock().vtx;
    changed.nNonce ^= 1;
    // About one nonce in 4096 passes the main limit: take the first that does not.
    while (CheckProofOfWork(changed, params)) ++changed.nNonce;
    EXPECT_FALSE(CheckBlock(changed, state, params));
    EXPECT_EQ(state.RejectReason(), "high-hash");
}

TEST_F(BlockChecksTest, SignetSolutionComesAfterTheHeaderAndBeforeTheMerkleRoot)
{
    CChainParams::SigNetOptions options;
    options.challenge_bytes = std::vector<uint8_t>{OP_TRUE};
    const auto signet{CChainParams::MakeSigNet(options)};
    const Consensus::Params& params{signet->GetConsensus()};
    ASSERT_TRUE(params.fSignetBlocks);

    // OP_TRUE accepts any block with a witness commitment; without one the solution cannot be parsed.
    CBlock committed{MakeBlock({CoinbaseTx(1), SpendTx(1)}, 0x1f3fffff)};
    AddWitnessCommitment(committed);
    const CBlock uncommitted{MakeBlock({CoinbaseTx(1), SpendTx(1)}, 0x1f3fffff)};
    CBlock uncommitted_bad_root{uncommitted};
    uncommitted_bad_root.hashMerkleRoot = uint256{};
    CBlock uncommitted_bad_pow{uncommitted};
    uncommitted_bad_pow.nBits = 0x2000ffff;

    struct Row {
        std::string name;
        const CBlock& block;
        bool check_pow;
        Expectation expected;
    };
    const Row rows[]{
        {"solution", committed, true, {}},
        {"no solution", uncommitted, true, {"bad-signet-blksig", BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "signet block signature validation failure"}},
        {"no solution, proof of work not checked", uncommitted, false, {}},
        {"no solution and a bad Merkle root", uncommitted_bad_root, true, {"bad-signet-blksig", BlockValidationOutcome::BLOCK_CONSENSUS_RULE}},
        {"no solution and bad proof of work", uncommitted_bad_pow, true, {"high-hash", BlockValidationOutcome::BLOCK_BAD_HEADER}},
    };
    for (const Row& row : rows) {
        CBlock block{row.block};
        BlockValidationState state;
        EXPECT_TRUE(Matches(CheckBlock(block, state, params, row.check_pow), state, row.expected)) << row.name;
    }
}

} // namespace
