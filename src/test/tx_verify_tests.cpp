#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>
#include <test/util/block_tree.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

CMutableTransaction LockedTx(uint32_t lock_time, uint32_t sequence)
{
    CMutableTransaction tx;
    uint256 prev;
    prev.data()[0] = 7;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript(), sequence);
    tx.vout.emplace_back(1, CScript() << OP_TRUE);
    tx.nLockTime = lock_time;
    return tx;
}

TEST(TxVerifyTest, Finality)
{
    struct Row {
        uint32_t lock_time;
        uint32_t sequence;
        int height;
        int64_t time;
        bool final;
    };
    const Row rows[]{
        {0, 0, 0, 0, true},                                      // no lock time
        {99, 0, 100, 0, true},                                   // height below the block's
        {100, 0, 100, 0, false},                                 // equal height is not enough
        {100, CTxIn::SEQUENCE_FINAL, 100, 0, true},              // unless every input is final
        {499'999'999, 0, 499'999'999, 2'000'000'000, false},     // still a height: the time does not matter
        {499'999'999, 0, 500'000'000, 0, true},
        {500'000'000, 0, 1'000'000'000, 500'000'000, false},     // a time: compared with the time
        {500'000'000, 0, 0, 500'000'001, true},
        {0xffffffff, 0, 0, int64_t{0xffffffff}, false},          // compared in 64 bits
        {0xffffffff, 0, 0, int64_t{0xffffffff} + 1, true},
        {0xffffffff, 0xfffffffe, 0, 0, false},
    };
    for (const Row& row : rows) {
        const CTransaction tx{LockedTx(row.lock_time, row.sequence)};
        EXPECT_EQ(IsFinalTx(tx, row.height, row.time), row.final) << row.lock_time << " at " << row.height << "/" << row.time;
    }
    CMutableTransaction no_inputs{LockedTx(1000, 0)};
    no_inputs.vin.clear();
    EXPECT_TRUE(IsFinalTx(CTransaction{no_inputs}, 10, 0));
}

TEST(TxVerifyTest, LegacySigOpCount)
{
    CMutableTransaction tx{LockedTx(0, 0)};
    tx.vin[0].scriptSig = CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY;
    tx.vout[0].scriptPubKey = CScript() << OP_1 << OP_CHECKMULTISIG;
    tx.vout.emplace_back(1, CScript() << OP_CHECKMULTISIGVERIFY << OP_CHECKSIG);
    EXPECT_EQ(GetLegacySigOpCount(CTransaction{tx}), 2u + 20u + 21u);
}

// A chain of 21 entries, one every 600 seconds, so median times past are easy to name.
class SequenceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CBlockIndex* parent{nullptr};
        for (int height = 0; height <= 20; ++height) parent = &m_tree.Add(parent, TimeAt(height), 0x207fffff);
    }

    static uint32_t TimeAt(int height) { return 1'600'000'000 + 600 * height; }
    CBlockIndex& At(int height) { return m_tree[height]; }

    test::BlockTree m_tree;
};

CTransaction TxWithSequences(uint32_t version, std::vector<uint32_t> sequences)
{
    CMutableTransaction mtx;
    mtx.version = version;
    for (size_t i = 0; i < sequences.size(); ++i) {
        mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)}, CScript{}, sequences[i]);
    }
    mtx.vout.emplace_back(1, CScript{});
    return CTransaction{mtx};
}

TEST_F(SequenceLockTest, CalculateSequenceLocks)
{
    constexpr uint32_t DISABLE{CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG};
    constexpr uint32_t TIME{CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG};
    // Median time past of the entry at height h (h >= 10): the time of height h - 5.
    const auto mtp{[&](int h) { return At(h).MedianTimePast(); }};
    struct Case {
        const char* name;
        uint32_t version;
        int flags;
        std::vector<uint32_t> sequences;
        std::vector<int> prev_heights;
        std::pair<int, int64_t> locks;
        std::vector<int> prev_heights_after;
    };
    const Case cases[]{
        {"version 1 ignores relative locks", 1, LOCKTIME_VERIFY_SEQUENCE, {10, DISABLE}, {5, 7}, {-1, -1}, {5, 7}},
        {"without the flag nothing is enforced", 2, 0, {10, DISABLE}, {5, 7}, {-1, -1}, {5, 7}},
        {"disabled input zeroes its height", 2, LOCKTIME_VERIFY_SEQUENCE, {DISABLE | 10, 3}, {5, 7}, {9, -1}, {0, 7}},
        {"height lock 0 is the coin height - 1", 2, LOCKTIME_VERIFY_SEQUENCE, {0}, {5}, {4, -1}, {5}},
        {"largest height lock wins", 2, LOCKTIME_VERIFY_SEQUENCE, {10, 2}, {5, 12}, {14, -1}, {5, 12}},
        {"lock value uses only the low 16 bits", 2, LOCKTIME_VERIFY_SEQUENCE, {0x00010003}, {5}, {7, -1}, {5}},
        {"time lock counts from the block before the coin", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 2}, {15},
         {-1, mtp(14) + 2 * 512 - 1}, {15}},
        {"time lock on a coin at height 0 uses genesis", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 1}, {0},
         {-1, mtp(0) + 512 - 1}, {0}},
        {"time and height locks together", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 3, 4}, {12, 12},
         {15, mtp(11) + 3 * 512 - 1}, {12, 12}},
        {"version above 2^31 counts as at least 2", 0x80000000, LOCKTIME_VERIFY_SEQUENCE, {1}, {5}, {5, -1}, {5}},
        // A coin height at the top of the range must not wrap into a passed height.
        {"height sum past 32 bits saturates", 2, LOCKTIME_VERIFY_SEQUENCE, {0xffff}, {std::numeric_limits<int>::max()},
         {std::numeric_limits<int>::max(), -1}, {std::numeric_limits<int>::max()}},
    };
    for (const auto& c : cases) {
        std::vector<int> prev_heights{c.prev_heights};
        const CTransaction tx{TxWithSequences(c.version, c.sequences)};
        EXPECT_EQ(CalculateSequenceLocks(tx, c.flags, prev_heights, At(20)), c.locks) << c.name;
        EXPECT_EQ(prev_heights, c.prev_heights_after) << c.name;
    }

    // A time lock needs the ancestor before the coin's block.
    std::vector<int> beyond_the_block{25};
    EXPECT_DEATH((void)CalculateSequenceLocks(TxWithSequences(2, {CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | 1}),
                                              LOCKTIME_VERIFY_SEQUENCE, beyond_the_block, At(20)),
                 "block.GetAncestor\\(std::max\\(nCoinHeight - 1, 0\\)\\)");

    std::vector<int> too_few{1};
    EXPECT_DEATH((void)CalculateSequenceLocks(TxWithSequences(2, {1, 1}), LOCKTIME_VERIFY_SEQUENCE, too_few, At(20)),
                 "prevHeights.size\\(\\) == tx.vin.size\\(\\)");
}

TEST_F(SequenceLockTest, EvaluateSequenceLocks)
{
    const CBlockIndex& block{At(20)};
    const int64_t parent_mtp{At(19).MedianTimePast()};
    struct Case {
        std::pair<int, int64_t> locks;
        bool met;
    };
    const Case cases[]{
        {{-1, -1}, true},
        {{19, -1}, true},
        {{20, -1}, false},
        {{-1, parent_mtp - 1}, true},
        {{-1, parent_mtp}, false},
        {{std::numeric_limits<int>::max(), -1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EvaluateSequenceLocks(block, c.locks), c.met) << c.locks.first << " " << c.locks.second;
    }
    // (-1, -1) passes for every block with a parent, even the first after genesis.
    EXPECT_TRUE(EvaluateSequenceLocks(At(1), {-1, -1}));
    EXPECT_DEATH((void)EvaluateSequenceLocks(At(0), {-1, -1}), "block.pprev");

    std::vector<int> heights{10};
    EXPECT_TRUE(SequenceLocks(TxWithSequences(2, {10}), LOCKTIME_VERIFY_SEQUENCE, heights, At(20)));
    heights = {11};
    EXPECT_FALSE(SequenceLocks(TxWithSequences(2, {10}), LOCKTIME_VERIFY_SEQUENCE, heights, At(20)));
}

Txid TxidOf(unsigned char byte)
{
    uint256 id;
    id.data()[0] = byte;
    return Txid::FromUint256(id);
}

/** A cache over the empty view holding the given coins. */
class CoinsFixture
{
public:
    CoinsFixture() : m_cache{&m_empty} {}

    COutPoint Add(CAmount value, uint32_t height, bool coinbase, CScript script = CScript{} << OP_TRUE)
    {
        const COutPoint outpoint{TxidOf(++m_next), 0};
        m_cache.AddCoin(outpoint, Coin{CTxOut{value, std::move(script)}, height, coinbase}, false);
        return outpoint;
    }

    CCoinsViewCache& Cache() { return m_cache; }

private:
    CoinsViewEmpty m_empty;
    CCoinsViewCache m_cache;
    unsigned char m_next{0};
};

CTransaction Spend(const std::vector<COutPoint>& inputs, const std::vector<CAmount>& outputs)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : inputs) mtx.vin.emplace_back(prevout);
    for (const CAmount value : outputs) mtx.vout.emplace_back(value, CScript{} << OP_TRUE);
    return CTransaction{mtx};
}

TEST(TxVerifyTest, CheckTxInputs)
{
    struct Coins {
        CAmount value;
        uint32_t height;
        bool coinbase;
    };
    struct Case {
        const char* name;
        std::vector<Coins> coins;
        std::vector<CAmount> outputs;
        int spend_height;
        bool missing_input;
        TxValidationResult result;
        std::string reason;
        std::string debug;
        CAmount fee;
    };
    const Case cases[]{
        {"fee from one input", {{100, 5, false}}, {60}, 10, false, TxValidationResult::TX_UNSET, "", "", 40},
        {"inputs equal outputs: fee 0", {{50, 5, false}, {50, 6, false}}, {100}, 10, false, TxValidationResult::TX_UNSET, "", "", 0},
        {"unknown input", {{100, 5, false}}, {60}, 10, true, TxValidationResult::TX_INPUTS_MISSING,
         "bad-txns-inputs-missingorspent", "CheckTxInputs: inputs missing/spent", 0},
        {"coinbase at depth 99", {{100, 1, true}}, {60}, 100, false, TxValidationResult::TX_PREMATURE,
         "bad-txns-premature-spend-of-coinbase", "tried to spend coinbase at depth 99", 0},
        {"coinbase at depth 100", {{100, 1, true}}, {60}, 101, false, TxValidationResult::TX_UNSET, "", "", 40},
        {"coinbase below its own height", {{100, 50, true}}, {60}, 40, false, TxValidationResult::TX_PREMATURE,
         "bad-txns-premature-spend-of-coinbase", "tried to spend coinbase at depth -10", 0},
        {"non-coinbase of the same block", {{100, 10, false}}, {60}, 10, false, TxValidationResult::TX_UNSET, "", "", 40},
        {"negative input amount, total in range", {{-2, 5, false}, {100, 5, false}}, {50}, 10, false,
         TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange", "", 0},
        {"input above MAX_MONEY", {{MAX_MONEY + 1, 5, false}}, {50}, 10, false, TxValidationResult::TX_CONSENSUS,
         "bad-txns-inputvalues-outofrange", "", 0},
        {"input total above MAX_MONEY", {{MAX_MONEY, 5, false}, {1, 5, false}}, {50}, 10, false,
         TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange", "", 0},
        {"largest amounts cannot overflow the sum", {{MAX_MONEY, 5, false}, {std::numeric_limits<CAmount>::max(), 5, false}},
         {50}, 10, false, TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange", "", 0},
        {"MAX_MONEY in total", {{MAX_MONEY - 1, 5, false}, {1, 5, false}}, {MAX_MONEY}, 10, false, TxValidationResult::TX_UNSET,
         "", "", 0},
        {"inputs below outputs", {{10, 5, false}}, {5, 6}, 10, false, TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
         "value in (0.0000001) < value out (0.00000011)", 0},
    };
    for (const auto& c : cases) {
        CoinsFixture coins;
        std::vector<COutPoint> inputs;
        for (const auto& coin : c.coins) inputs.push_back(coins.Add(coin.value, coin.height, coin.coinbase));
        if (c.missing_input) inputs.emplace_back(TxidOf(0xee), 3);
        TxValidationState state;
        CAmount fee{-12345};
        const bool ok{Consensus::CheckTxInputs(Spend(inputs, c.outputs), state, coins.Cache(), c.spend_height, fee)};
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.RejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.DebugMessage(), c.debug) << c.name;
        // The fee is written only on success.
        EXPECT_EQ(fee, ok ? c.fee : -12345) << c.name;
    }
}

TEST(TxVerifyTest, SigOpCost)
{
    const std::vector<unsigned char> key(33, 0x02);
    const std::vector<unsigned char> hash20(20, 0xab);
    const CScript multisig_2_of_3{CScript{} << OP_2 << key << key << key << OP_3 << OP_CHECKMULTISIG};
    const CScript witness_script{CScript{} << OP_CHECKSIG << OP_CHECKSIGVERIFY << OP_1 << OP_CHECKMULTISIG};
    const CScript p2wpkh{CScript{} << OP_0 << hash20};
    const auto p2sh_of{[](const CScript& redeem) {
        const uint160 id{ScriptId(redeem)};
        return CScript{} << OP_HASH160 << std::span{id.data(), id.size()} << OP_EQUAL;
    }};
    const auto p2wsh_of{[](const CScript& script) {
        uint256 hash;
        CSHA256{}.Write(script.data(), script.size()).Finalize(hash.data());
        return CScript{} << OP_0 << std::span{hash.data(), hash.size()};
    }};
    const auto push_of{[](const CScript& script) { return CScript{} << std::span{script.data(), script.size()}; }};
    constexpr script_verify_flags ALL{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS};

    struct Case {
        const char* name;
        CScript prev_script;
        CScript script_sig;
        std::vector<std::vector<unsigned char>> witness;
        script_verify_flags flags;
        int64_t cost;
    };
    const std::vector<unsigned char> w_script(witness_script.begin(), witness_script.end());
    const Case cases[]{
        // The spending transaction pays to one OP_CHECKSIG output: 4 of every cost below.
        {"bare multisig output spent", multisig_2_of_3, CScript{} << OP_0, {}, ALL, 4},
        {"p2sh multisig", p2sh_of(multisig_2_of_3), push_of(multisig_2_of_3), {}, ALL, 4 + 3 * 4},
        {"p2sh multisig without the P2SH flag", p2sh_of(multisig_2_of_3), push_of(multisig_2_of_3), {}, SCRIPT_VERIFY_NONE, 4},
        {"p2sh with a scriptSig that is not push-only", p2sh_of(multisig_2_of_3), CScript{} << OP_NOP << std::span{multisig_2_of_3.data(), multisig_2_of_3.size()},
         {}, ALL, 4},
        {"p2wpkh", p2wpkh, CScript{}, {{0x30}, key}, ALL, 4 + 1},
        {"p2wpkh without the WITNESS flag", p2wpkh, CScript{}, {{0x30}, key}, SCRIPT_VERIFY_P2SH, 4},
        {"p2wsh", p2wsh_of(witness_script), CScript{}, {{}, w_script}, ALL, 4 + 1 + 1 + 1},
        {"p2wsh with an empty witness", p2wsh_of(witness_script), CScript{}, {}, ALL, 4},
        {"p2sh-p2wpkh", p2sh_of(p2wpkh), push_of(p2wpkh), {{0x30}, key}, ALL, 4 + 1},
        {"p2sh-p2wsh", p2sh_of(p2wsh_of(witness_script)), push_of(p2wsh_of(witness_script)), {{}, w_script}, ALL, 4 + 3},
    };
    for (const auto& c : cases) {
        CoinsFixture coins;
        const COutPoint prevout{coins.Add(1000, 5, false, c.prev_script)};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout, c.script_sig);
        mtx.vin[0].scriptWitness.stack = c.witness;
        mtx.vout.emplace_back(500, CScript{} << OP_CHECKSIG);
        EXPECT_EQ(GetTransactionSigOpCost(CTransaction{mtx}, coins.Cache(), c.flags), c.cost) << c.name;
    }

    // A coinbase costs its legacy count, whatever its input and flags.
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << OP_CHECKSIG << OP_CHECKMULTISIG);
    coinbase.vout.emplace_back(500, p2sh_of(multisig_2_of_3));
    coinbase.vout.emplace_back(500, CScript{} << OP_CHECKSIG);
    CoinsFixture none;
    for (const script_verify_flags flags : {SCRIPT_VERIFY_NONE, ALL}) {
        EXPECT_EQ(GetTransactionSigOpCost(CTransaction{coinbase}, none.Cache(), flags), (1 + 20 + 1) * 4);
    }
    EXPECT_EQ(GetP2SHSigOpCount(CTransaction{coinbase}, none.Cache()), 0U);
}

} // namespace
