#include <input_script_checks.h>

#include <checkqueue.h>
#include <coins.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <kernel/cs_main.h>
#include <tinyformat.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <test/util/keys.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** The rules every block enforces here. */
constexpr script_verify_flags CONSENSUS_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                              SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                              SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
constexpr script_verify_flags POLICY_FLAGS{CONSENSUS_FLAGS | POLICY_ONLY_SCRIPT_VERIFY_FLAGS};
constexpr CAmount AMOUNT{50'000};

enum class Kind { P2WPKH, P2WSH };

class InputScriptChecksTest : public test::EccTest
{
protected:
    CKey m_key{test::TestKey(1)};
    CKey m_other_key{test::TestKey(2)};
    CoinsViewEmpty m_empty;
    CCoinsViewCache m_coins{&m_empty};
    ValidationCache m_cache{1 << 20, 1 << 20};

    CScript KeyScript() const
    {
        const CPubKey pub{m_key.GetPubKey()};
        return CScript{} << Bytes(pub.data(), pub.data() + pub.size()) << OP_CHECKSIG;
    }

    CScript OutputScript(Kind kind) const
    {
        if (kind == Kind::P2WPKH) {
            const CPubKey pub{m_key.GetPubKey()};
            const uint160 id{Hash160(std::span{pub.data(), pub.size()})};
            return CScript{} << OP_0 << Bytes(id.begin(), id.end());
        }
        const CScript witness_script{KeyScript()};
        uint256 program;
        CSHA256{}.Write(witness_script.data(), witness_script.size()).Finalize(program.data());
        return CScript{} << OP_0 << Bytes(program.begin(), program.end());
    }

    /** The script code a witness v0 signature commits to. */
    CScript ScriptCode(Kind kind) const
    {
        if (kind == Kind::P2WSH) return KeyScript();
        const CPubKey pub{m_key.GetPubKey()};
        const uint160 id{Hash160(std::span{pub.data(), pub.size()})};
        return CScript{} << OP_DUP << OP_HASH160 << Bytes(id.begin(), id.end()) << OP_EQUALVERIFY << OP_CHECKSIG;
    }

    /** A transaction spending one new coin per kind; `bad_inputs` are signed with the wrong key. */
    CTransaction Spend(const std::vector<Kind>& kinds, const std::vector<size_t>& bad_inputs = {})
    {
        CMutableTransaction tx;
        for (size_t i{0}; i < kinds.size(); ++i) {
            CMutableTransaction funding;
            funding.vin.resize(1);
            funding.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::FromHex(std::string(64, '1')).value()),
                                               static_cast<uint32_t>(m_funded++)};
            funding.vout.emplace_back(AMOUNT, OutputScript(kinds[i]));
            const COutPoint outpoint{CTransaction{funding}.GetHash(), 0};
            m_coins.AddCoin(outpoint, Coin{CTxOut{funding.vout[0]}, 1, false}, false);
            tx.vin.emplace_back(outpoint);
        }
        tx.vout.emplace_back(AMOUNT * static_cast<CAmount>(kinds.size()) - 1000, CScript{} << OP_TRUE);
        for (size_t i{0}; i < kinds.size(); ++i) {
            const uint256 hash{SignatureHash(ScriptCode(kinds[i]), tx, i, SIGHASH_ALL, AMOUNT, SigVersion::WITNESS_V0)};
            const bool bad{std::find(bad_inputs.begin(), bad_inputs.end(), i) != bad_inputs.end()};
            Bytes sig;
            EXPECT_TRUE((bad ? m_other_key : m_key).SignECDSA(hash, sig));
            sig.push_back(SIGHASH_ALL);
            const CPubKey pub{m_key.GetPubKey()};
            const CScript witness_script{KeyScript()};
            tx.vin[i].scriptWitness.stack = {sig, kinds[i] == Kind::P2WPKH ? Bytes(pub.data(), pub.data() + pub.size())
                                                                           : Bytes(witness_script.begin(), witness_script.end())};
        }
        return CTransaction{tx};
    }

    /** Deferred checks point into the transaction's digests, which live as long as the fixture. */
    bool Check(const CTransaction& tx, TxValidationState& state, script_verify_flags flags, bool store_full_result,
               std::vector<CScriptCheck>* checks = nullptr)
    {
        LOCK(::cs_main);
        PrecomputedTransactionData& txdata{m_txdata.emplace_back()};
        return CheckInputScripts(tx, state, m_coins, flags, /*store_signatures=*/true, store_full_result, txdata, m_cache, checks);
    }

    /** Runs deferred checks the way block connection does, on a queue with workers. */
    static std::optional<ScriptFailure> RunDeferred(std::vector<CScriptCheck>&& checks)
    {
        CCheckQueue<CScriptCheck> queue{128, 2};
        CheckQueueLease lease{queue};
        lease.Add(std::move(checks));
        return lease.Complete();
    }

    static std::string InputText(const CTransaction& tx, unsigned int input)
    {
        return strprintf("input %i of %s (wtxid %s), spending %s:%i", input, tx.GetHash().ToString(),
                         tx.GetWitnessHash().ToString(), tx.vin[input].prevout.hash.ToString(), tx.vin[input].prevout.n);
    }

private:
    int m_funded{0};
    std::deque<PrecomputedTransactionData> m_txdata;
};

struct SpendCase {
    const char* name;
    std::vector<Kind> kinds;
    std::vector<size_t> bad_inputs;
};

void PrintTo(const SpendCase& c, std::ostream* os) { *os << c.name; }

class InputScriptSpendTest : public InputScriptChecksTest, public testing::WithParamInterface<SpendCase>
{
};

TEST_P(InputScriptSpendTest, InlineAndDeferredAgree)
{
    const SpendCase& param{GetParam()};
    const CTransaction tx{Spend(param.kinds, param.bad_inputs)};
    const bool valid{param.bad_inputs.empty()};

    TxValidationState inline_state;
    EXPECT_EQ(Check(tx, inline_state, CONSENSUS_FLAGS, /*store_full_result=*/false), valid);
    std::vector<CScriptCheck> checks;
    TxValidationState deferred_state;
    EXPECT_TRUE(Check(tx, deferred_state, CONSENSUS_FLAGS, false, &checks)) << "deferred checks have not run yet";
    EXPECT_TRUE(deferred_state.IsValid());
    EXPECT_EQ(checks.size(), tx.vin.size());
    const std::optional<ScriptFailure> failure{RunDeferred(std::move(checks))};
    if (valid) {
        EXPECT_TRUE(inline_state.IsValid()) << inline_state.ToString();
        EXPECT_FALSE(failure);
        return;
    }
    // Inline checks stop at the first failing input; a failure is checked by its text.
    const unsigned int first_bad{static_cast<unsigned int>(param.bad_inputs.front())};
    EXPECT_EQ(inline_state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(inline_state.RejectReason(), strprintf("block-script-verify-flag-failed (%s)", ScriptErrorString(SCRIPT_ERR_FALSE_RESULT)));
    EXPECT_EQ(inline_state.DebugMessage(), InputText(tx, first_bad));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, SCRIPT_ERR_FALSE_RESULT);
    bool named_a_bad_input{false};
    for (const size_t bad : param.bad_inputs) named_a_bad_input |= failure->second == InputText(tx, bad);
    EXPECT_TRUE(named_a_bad_input) << failure->second;
}

INSTANTIATE_TEST_SUITE_P(Spends, InputScriptSpendTest,
                         testing::Values(SpendCase{"p2wpkh", {Kind::P2WPKH}, {}},
                                         SpendCase{"p2wsh", {Kind::P2WSH}, {}},
                                         SpendCase{"mixed", {Kind::P2WPKH, Kind::P2WSH, Kind::P2WPKH}, {}},
                                         SpendCase{"bad_p2wpkh", {Kind::P2WPKH}, {0}},
                                         SpendCase{"bad_p2wsh", {Kind::P2WSH}, {0}},
                                         SpendCase{"bad_second_of_three", {Kind::P2WPKH, Kind::P2WSH, Kind::P2WSH}, {1}},
                                         SpendCase{"bad_first_and_last", {Kind::P2WSH, Kind::P2WPKH, Kind::P2WPKH}, {0, 2}}),
                         [](const testing::TestParamInfo<SpendCase>& info) { return info.param.name; });

TEST_F(InputScriptChecksTest, PolicyOnlyFlagsMakeAFailureAPolicyVerdict)
{
    const CTransaction tx{Spend({Kind::P2WPKH}, {0})};
    TxValidationState state;
    EXPECT_FALSE(Check(tx, state, POLICY_FLAGS, false));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD);
    EXPECT_EQ(state.RejectReason(), strprintf("mempool-script-verify-flag-failed (%s)", ScriptErrorString(SCRIPT_ERR_SIG_NOT_EMPTY)));
    EXPECT_EQ(state.DebugMessage(), InputText(tx, 0));

    // NULLFAIL alone is enough to make it policy.
    TxValidationState nullfail;
    EXPECT_FALSE(Check(tx, nullfail, CONSENSUS_FLAGS | SCRIPT_VERIFY_NULLFAIL, false));
    EXPECT_EQ(nullfail.GetResult(), TxValidationResult::TX_NONSTANDARD);
    EXPECT_EQ(nullfail.RejectReason().rfind("mempool-script-verify-flag-failed (", 0), 0U);
}

TEST_F(InputScriptChecksTest, CachedTransactionPassesWithoutChecks)
{
    const CTransaction tx{Spend({Kind::P2WPKH, Kind::P2WSH})};
    TxValidationState state;
    ASSERT_TRUE(Check(tx, state, POLICY_FLAGS, /*store_full_result=*/true));

    std::vector<CScriptCheck> checks;
    EXPECT_TRUE(Check(tx, state, POLICY_FLAGS, false, &checks));
    EXPECT_TRUE(checks.empty()) << "a cached transaction builds no checks";

    // The entry is per flag set: other flags build checks again.
    EXPECT_TRUE(Check(tx, state, CONSENSUS_FLAGS, false, &checks));
    EXPECT_EQ(checks.size(), 2U);

    // A deferred pass is never cached: its checks had not run.
    const CTransaction other{Spend({Kind::P2WSH})};
    std::vector<CScriptCheck> deferred;
    EXPECT_TRUE(Check(other, state, CONSENSUS_FLAGS, true, &deferred));
    EXPECT_EQ(deferred.size(), 1U);
    EXPECT_TRUE(Check(other, state, CONSENSUS_FLAGS, true, &deferred));
    EXPECT_EQ(deferred.size(), 2U);
}

TEST_F(InputScriptChecksTest, CoinbasePassesUntouched)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript{} << OP_1 << OP_1;
    coinbase.vout.emplace_back(AMOUNT, CScript{} << OP_TRUE);
    const CTransaction tx{coinbase};
    LOCK(::cs_main);
    PrecomputedTransactionData txdata;
    TxValidationState state;
    std::vector<CScriptCheck> checks;
    EXPECT_TRUE(CheckInputScripts(tx, state, m_coins, POLICY_FLAGS, true, true, txdata, m_cache, &checks));
    EXPECT_TRUE(checks.empty());
    EXPECT_FALSE(txdata.m_spent_outputs_ready);
    EXPECT_FALSE(m_cache.m_script_results.Contains(m_cache.ScriptResultKey(tx, POLICY_FLAGS), false));
}

TEST_F(InputScriptChecksTest, KeysDifferPerFlagSetAndPerRun)
{
    const CTransaction tx{Spend({Kind::P2WPKH})};
    const ValidationCache next_run{1 << 10, 1 << 10};
    EXPECT_EQ(m_cache.ScriptResultKey(tx, CONSENSUS_FLAGS), m_cache.ScriptResultKey(tx, CONSENSUS_FLAGS));
    EXPECT_NE(m_cache.ScriptResultKey(tx, CONSENSUS_FLAGS), m_cache.ScriptResultKey(tx, POLICY_FLAGS));
    EXPECT_NE(m_cache.ScriptResultKey(tx, CONSENSUS_FLAGS), m_cache.ScriptResultKey(tx, CONSENSUS_FLAGS | (1ULL << 40)))
        << "all eight flag bytes count";
    EXPECT_NE(m_cache.ScriptResultKey(tx, CONSENSUS_FLAGS), next_run.ScriptResultKey(tx, CONSENSUS_FLAGS));
}

TEST_F(InputScriptChecksTest, ZeroByteScriptCacheStillWorks)
{
    test::LogCapture log;
    ValidationCache tiny{0, 0};
    const std::vector<std::string> lines{log.Lines()};
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 2 elements\n"),
              lines.end()) << "the real element count is logged";
    const CTransaction tx{Spend({Kind::P2WSH})};
    LOCK(::cs_main);
    PrecomputedTransactionData txdata;
    TxValidationState state;
    EXPECT_TRUE(CheckInputScripts(tx, state, m_coins, CONSENSUS_FLAGS, true, true, txdata, tiny));
    EXPECT_TRUE(tiny.m_script_results.Contains(tiny.ScriptResultKey(tx, CONSENSUS_FLAGS), false));
}

} // namespace
