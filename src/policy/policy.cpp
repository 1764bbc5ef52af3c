#include <policy/policy.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/signature_checker.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

unsigned int g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};

namespace {

using Stack = std::vector<std::vector<unsigned char>>;

/**
 * Runs an input script on its own, with no flags and a checker that accepts
 * no signature: what a P2SH spend leaves for its redeem script. Only pushes
 * matter to the callers, so nothing a real run would verify is needed.
 */
bool EvalInputScript(const CScript& script_sig, Stack& stack, ScriptError_t* error = nullptr)
{
    return EvalScript(stack, script_sig, SCRIPT_VERIFY_NONE, BaseSignatureChecker{}, SigVersion::BASE, error);
}

/** The redeem script a P2SH input script reveals: the top of the stack it leaves, if it runs and leaves one. */
std::optional<CScript> P2SHRedeemScript(const CScript& script_sig)
{
    Stack stack;
    if (!EvalInputScript(script_sig, stack) || stack.empty()) return std::nullopt;
    return CScript(stack.back().begin(), stack.back().end());
}

/** Requires: a non-empty stack, the witness script last. */
bool IsStandardP2WSHStack(const Stack& stack)
{
    if (stack.back().size() > MAX_STANDARD_P2WSH_SCRIPT_SIZE) return false;
    const size_t items{stack.size() - 1};
    if (items > MAX_STANDARD_P2WSH_STACK_ITEMS) return false;
    return std::all_of(stack.begin(), stack.end() - 1,
                       [](const auto& item) { return item.size() <= MAX_STANDARD_P2WSH_STACK_ITEM_SIZE; });
}

bool IsStandardTaprootStack(const Stack& stack)
{
    // A single item is a key-path signature: nothing more to look at.
    if (stack.size() < 2) return true;
    const auto& control{stack.back()};
    if (control.empty() || control[0] == ANNEX_TAG) return false;
    if ((control[0] & TAPROOT_LEAF_MASK) != TAPROOT_LEAF_TAPSCRIPT) return true;
    // Tapscript: every item below the script and the control block is small.
    return std::all_of(stack.begin(), stack.end() - 2,
                       [](const auto& item) { return item.size() <= MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE; });
}

} // namespace

bool IsStandardOutputScript(const CScript& script, OutputScriptType& type)
{
    std::vector<std::vector<unsigned char>> solutions;
    type = Solver(script, solutions);
    if (type == OutputScriptType::NONSTANDARD) return false;
    if (type == OutputScriptType::MULTISIG) {
        const unsigned int required{solutions.front()[0]};
        const unsigned int keys{solutions.back()[0]};
        if (keys < 1 || keys > MAX_STANDARD_BARE_MULTISIG_KEYS) return false;
        if (required < 1 || required > keys) return false;
    }
    return true;
}

bool CheckStandardTx(const CTransaction& tx, const std::optional<uint32_t>& max_datacarrier_bytes,
                     bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason)
{
    const auto version{static_cast<int32_t>(tx.version)};
    if (version < TX_MIN_STANDARD_VERSION || version > TX_MAX_STANDARD_VERSION) {
        reason = "version";
        return false;
    }
    if (GetTransactionWeight(tx) > MAX_STANDARD_TX_WEIGHT) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) {
            reason = "scriptsig-size";
            return false;
        }
        if (!txin.scriptSig.IsPushOnly()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }

    uint32_t datacarrier_left{max_datacarrier_bytes.value_or(0)};
    for (const CTxOut& txout : tx.vout) {
        OutputScriptType type;
        if (!IsStandardOutputScript(txout.scriptPubKey, type)) {
            reason = "scriptpubkey";
            return false;
        }
        if (type == OutputScriptType::NULLDATA) {
            if (txout.scriptPubKey.size() > datacarrier_left) {
                reason = "datacarrier";
                return false;
            }
            datacarrier_left -= txout.scriptPubKey.size();
        } else if (type == OutputScriptType::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
    }

    // A single dust output is left to the ephemeral-dust rules.
    if (FindDustOutputs(tx, dust_relay_fee).size() > MAX_DUST_OUTPUTS_PER_TX) {
        reason = "dust";
        return false;
    }
    return true;
}

CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    const CScript& script{txout.scriptPubKey};
    if (script.IsUnspendable()) return 0;

    // The output's serialized size (value, script length, script), then the input that would spend it.
    int32_t size{static_cast<int32_t>(sizeof(txout.nValue) + GetSizeOfCompactSize(script.size()) + script.size())};
    int witness_version;
    std::vector<unsigned char> witness_program;
    size += script.IsWitnessProgram(witness_version, witness_program) ? DUST_WITNESS_SPEND_SIZE : DUST_LEGACY_SPEND_SIZE;
    return dust_relay_fee.GetFee(size);
}

bool IsDust(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    return txout.nValue < DustThreshold(txout, dust_relay_fee);
}

std::vector<uint32_t> FindDustOutputs(const CTransaction& tx, const CFeeRate& dust_relay_fee)
{
    std::vector<uint32_t> dust;
    for (uint32_t i{0}; i < tx.vout.size(); ++i) {
        if (IsDust(tx.vout[i], dust_relay_fee)) dust.push_back(i);
    }
    return dust;
}

bool CheckSigopsBIP54(const CTransaction& tx, const CCoinsViewCache& view)
{
    Assert(!tx.IsCoinBase());
    uint64_t sigops{0};
    for (const CTxIn& txin : tx.vin) {
        const CTxOut& prev{view.AccessCoin(txin.prevout).out};
        sigops += txin.scriptSig.GetSigOpCount(/*accurate=*/true);
        sigops += prev.scriptPubKey.GetSigOpCount(txin.scriptSig);
        if (sigops > MAX_TX_LEGACY_SIGOPS) return false;
    }
    return true;
}

TxValidationState CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& view)
{
    TxValidationState state;
    if (tx.IsCoinBase()) return state;

    const auto fail{[&state](std::string debug) {
        state.Invalid(TxValidationResult::TX_INPUTS_NONSTANDARD, "bad-txns-nonstandard-inputs", std::move(debug));
        return state;
    }};

    if (!CheckSigopsBIP54(tx, view)) return fail("non-witness sigops exceed bip54 limit");

    for (unsigned int i{0}; i < tx.vin.size(); ++i) {
        const CTxOut& prev{view.AccessCoin(tx.vin[i].prevout).out};
        std::vector<std::vector<unsigned char>> solutions;
        switch (Solver(prev.scriptPubKey, solutions)) {
        case OutputScriptType::NONSTANDARD:
            return fail(strprintf("input %u script unknown", i));
        case OutputScriptType::WITNESS_UNKNOWN:
            return fail(strprintf("input %u witness program is undefined", i));
        case OutputScriptType::SCRIPTHASH: {
            Stack stack;
            ScriptError_t error{SCRIPT_ERR_OK};
            if (!EvalInputScript(tx.vin[i].scriptSig, stack, &error)) {
                return fail(strprintf("p2sh scriptsig malformed (input %u: %s)", i, ScriptErrorString(error)));
            }
            if (stack.empty()) return fail(strprintf("input %u P2SH redeemscript missing", i));
            const CScript redeem_script(stack.back().begin(), stack.back().end());
            const unsigned int sigops{redeem_script.GetSigOpCount(/*accurate=*/true)};
            if (sigops > MAX_P2SH_SIGOPS) {
                return fail(strprintf("p2sh redeemscript sigops exceed limit (input %u: %u > %u)", i, sigops, MAX_P2SH_SIGOPS));
            }
            break;
        }
        default:
            break;
        }
    }
    return state;
}

bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.IsCoinBase()) return true;

    for (const CTxIn& txin : tx.vin) {
        const Stack& stack{txin.scriptWitness.stack};
        if (stack.empty()) continue;

        CScript program_script{view.AccessCoin(txin.prevout).out.scriptPubKey};
        if (program_script.IsPayToAnchor()) return false;

        bool wrapped{false};
        if (program_script.IsPayToScriptHash()) {
            std::optional<CScript> redeem_script{P2SHRedeemScript(txin.scriptSig)};
            if (!redeem_script) return false;
            program_script = std::move(*redeem_script);
            wrapped = true;
        }

        int version;
        std::vector<unsigned char> program;
        if (!program_script.IsWitnessProgram(version, program)) return false;

        if (version == 0 && program.size() == 32) {
            if (!IsStandardP2WSHStack(stack)) return false;
        } else if (version == 1 && program.size() == 32 && !wrapped) {
            if (!IsStandardTaprootStack(stack)) return false;
        }
    }
    return true;
}

bool SpendsNonAnchorWitness(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.IsCoinBase()) return false;

    int version;
    std::vector<unsigned char> program;
    for (const CTxIn& txin : tx.vin) {
        const CScript& prev_script{view.AccessCoin(txin.prevout).out.scriptPubKey};
        if (prev_script.IsWitnessProgram(version, program)) {
            if (!CScript::IsPayToAnchor(version, program)) return true;
        } else if (prev_script.IsPayToScriptHash()) {
            const std::optional<CScript> redeem_script{P2SHRedeemScript(txin.scriptSig)};
            if (redeem_script && redeem_script->IsWitnessProgram(version, program)) return true;
        }
    }
    return false;
}

int64_t SigOpAdjustedWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return std::max(weight, sigop_cost * int64_t{bytes_per_sigop});
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return (SigOpAdjustedWeight(weight, sigop_cost, bytes_per_sigop) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR;
}

int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return VirtualSizeFromWeight(GetTransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

int64_t InputVirtualSize(const CTxIn& txin, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    // Outpoint (36 bytes), script with its length, sequence (4 bytes); then the witness stack.
    const size_t base_size{36 + GetSizeOfCompactSize(txin.scriptSig.size()) + txin.scriptSig.size() + 4};
    const int64_t weight{static_cast<int64_t>(base_size) * WITNESS_SCALE_FACTOR +
                         static_cast<int64_t>(SerializedSize(txin.scriptWitness.stack))};
    return VirtualSizeFromWeight(weight, sigop_cost, bytes_per_sigop);
}
