// Verification of the scripts of a transaction's inputs.
//
// `CheckInputScripts` turns a transaction into one `CScriptCheck` per input and
// either runs them at once or hands them to the caller, which runs a whole
// block's checks in parallel on the script-check queue. The `ValidationCache`
// remembers transactions whose scripts all passed under a flag set, so a
// transaction verified for the mempool is not verified again in its block, and
// holds the signature cache every check consults.
//
// Thread-safety: `CheckInputScripts` requires cs_main, which serialises every
// lookup and insertion of the script-execution cache. A `CScriptCheck` runs on
// any thread without a lock: it reads only its own fields, the transaction and
// its precomputed data (both fixed while checks exist) and the signature
// cache, which is safe for concurrent use.
#ifndef QUENTA_INPUT_SCRIPT_CHECKS_H
#define QUENTA_INPUT_SCRIPT_CHECKS_H

#include <crypto/sha256.h>
#include <kernel/cs_main.h>
#include <primitives/transaction.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <script/verify_flags.h>
#include <threadsafety.h>
#include <uint256.h>
#include <util/cuckoo_set.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;
class TxValidationState;
struct PrecomputedTransactionData;

/**
 * The rules a block never enforces: a script failure with any of them set is
 * a policy verdict ("mempool-script-verify-flag-failed"), not a consensus one.
 */
inline constexpr script_verify_flags POLICY_ONLY_SCRIPT_VERIFY_FLAGS{
    SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_MINIMALDATA |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_CLEANSTACK |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF | SCRIPT_VERIFY_NULLFAIL |
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE};
static_assert(POLICY_ONLY_SCRIPT_VERIFY_FLAGS == 0x1DF1CA);

/** Why one input failed: the script error and a text naming the input and what it spends. */
using ScriptFailure = std::pair<ScriptError_t, std::string>;

/** The check of one input; movable, run at most once. The transaction and its precomputed data outlive it. */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& spent_output, const CTransaction& tx, unsigned int input_index, script_verify_flags flags,
                 bool store_signatures, const PrecomputedTransactionData& txdata, SignatureCache& signatures)
        : m_spent_output{spent_output}, m_tx{&tx}, m_input_index{input_index}, m_flags{flags},
          m_store_signatures{store_signatures}, m_txdata{&txdata}, m_signatures{&signatures}
    {
    }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    /**
     * Empty when the input may spend its output; otherwise the error and
     * "input %i of %s (wtxid %s), spending %s:%i".
     */
    std::optional<ScriptFailure> operator()();

private:
    CTxOut m_spent_output;
    const CTransaction* m_tx;
    unsigned int m_input_index;
    script_verify_flags m_flags;
    bool m_store_signatures;
    const PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signatures;
};

/** The script-execution cache and the signature cache of one chainstate manager. */
class ValidationCache
{
public:
    /** Sizes both caches from byte budgets and draws a fresh key salt, so keys never carry over between runs. */
    ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes);
    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** The cache key of a transaction's scripts under a flag set. */
    uint256 ScriptResultKey(const CTransaction& tx, script_verify_flags flags) const;

    /** A copy of this holds the salt: every key starts from it. */
    CSHA256 m_key_hasher;
    /** Keys of (transaction, flags) pairs whose scripts all passed. */
    CuckooSet<uint256, EntryWordHasher> m_script_results GUARDED_BY(::cs_main);
    SignatureCache m_signatures;
};

/**
 * Verifies the scripts of every input of `tx` against the spent coins in `inputs`.
 * A coinbase, or a transaction cached as passed under `flags`, passes at once (the
 * cache entry is released for reuse unless `store_full_result` is set). Without
 * `checks`, the inputs are verified in order and the first failure fills `state`
 * and returns false; with `checks`, one check per input is appended for the caller
 * to run and true is returned. A full pass without `checks` is cached when
 * `store_full_result` is set. Every spent coin must be in `inputs`, unspent.
 */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool store_signatures, bool store_full_result,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* checks = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // QUENTA_INPUT_SCRIPT_CHECKS_H
