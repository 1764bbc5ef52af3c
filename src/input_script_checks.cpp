#include <input_script_checks.h>

#include <coins.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <logging.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <limits>

std::optional<ScriptFailure> CScriptCheck::operator()()
{
    const CTxIn& input{m_tx->vin[m_input_index]};
    ScriptError_t error{SCRIPT_ERR_UNKNOWN};
    const CachingTransactionSignatureChecker checker{m_tx, m_input_index, m_spent_output.nValue, m_store_signatures,
                                                     *m_signatures, *m_txdata};
    if (VerifyScript(input.scriptSig, m_spent_output.scriptPubKey, &input.scriptWitness, m_flags, checker, &error)) {
        return std::nullopt;
    }
    return ScriptFailure{error, strprintf("input %i of %s (wtxid %s), spending %s:%i", m_input_index,
                                          m_tx->GetHash().ToString(), m_tx->GetWitnessHash().ToString(),
                                          input.prevout.hash.ToString(), input.prevout.n)};
}

ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signatures{signature_cache_bytes}
{
    std::array<unsigned char, 32> salt;
    GetRandBytes(salt);
    // Twice the salt fills one compression block, so every key costs one further block.
    m_key_hasher.Write(salt.data(), salt.size()).Write(salt.data(), salt.size());

    LOCK(::cs_main);
    const auto [elements, bytes]{m_script_results.SetupBytes(script_execution_cache_bytes)};
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements",
            bytes >> 20, script_execution_cache_bytes >> 20, size_t{elements});
}

uint256 ValidationCache::ScriptResultKey(const CTransaction& tx, script_verify_flags flags) const
{
    std::array<unsigned char, 8> flag_bytes;
    WriteLE64(flag_bytes.data(), flags);
    uint256 key;
    CSHA256{m_key_hasher}
        .Write(tx.GetWitnessHash().data(), uint256::size())
        .Write(flag_bytes.data(), flag_bytes.size())
        .Finalize(key.data());
    return key;
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool store_signatures, bool store_full_result,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* checks)
{
    AssertLockHeld(::cs_main);
    if (tx.IsCoinBase()) return true;
    if (checks) checks->reserve(checks->size() + tx.vin.size());

    const uint256 key{validation_cache.ScriptResultKey(tx, flags)};
    if (validation_cache.m_script_results.Contains(key, /*erase=*/!store_full_result)) return true;

    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& input : tx.vin) {
            const Coin& coin{inputs.AccessCoin(input.prevout)};
            Assert(!coin.IsSpent());
            spent_outputs.push_back(coin.out);
        }
        txdata.Init(tx, std::move(spent_outputs));
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i{0}; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, i, flags, store_signatures, txdata, validation_cache.m_signatures};
        if (checks) {
            checks->push_back(std::move(check));
            continue;
        }
        if (auto failure{check()}) {
            const auto& [error, debug]{*failure};
            if (flags & POLICY_ONLY_SCRIPT_VERIFY_FLAGS) {
                return state.Invalid(TxValidationResult::TX_NONSTANDARD,
                                     strprintf("mempool-script-verify-flag-failed (%s)", ScriptErrorString(error)), debug);
            }
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 strprintf("block-script-verify-flag-failed (%s)", ScriptErrorString(error)), debug);
        }
    }
    if (checks) return true;

    if (store_full_result) validation_cache.m_script_results.Insert(key);
    return true;
}
