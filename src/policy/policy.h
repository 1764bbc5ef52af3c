// Standardness: the relay policy for single transactions.
//
// A transaction that consensus accepts may still be refused by the mempool
// when it is not standard: an unusual version, too heavy, input scripts that
// are large or do more than push data, output scripts of no known shape, too
// much carried data, bare multisig where that is not wanted, or more than one
// output too small to be worth spending (dust). Spent outputs are judged too:
// how many signature operations the legacy scripts carry, whether a P2SH
// redeem script is within its budget, and whether witness stacks keep to the
// limits of their program. The virtual-size arithmetic that weighs
// transactions for fees, the mempool and mining lives here as well.
//
// Thread-safety: pure functions. The coins view passed to the input and
// witness checks is only read (AccessCoin); the caller holds whatever locks
// protect it. `g_bytes_per_sigop` is written once during start-up, before
// any thread reads it.
#ifndef QUENTA_POLICY_POLICY_H
#define QUENTA_POLICY_POLICY_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <script/solver.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CCoinsViewCache;
class CScript;
class CTransaction;
class CTxIn;
class CTxOut;

/** Standard transaction versions lie in [TX_MIN_STANDARD_VERSION, TX_MAX_STANDARD_VERSION]. */
inline constexpr int32_t TX_MIN_STANDARD_VERSION{1};
inline constexpr int32_t TX_MAX_STANDARD_VERSION{3};
/** The heaviest standard transaction, in weight units. */
inline constexpr int64_t MAX_STANDARD_TX_WEIGHT{400'000};
/** The largest standard input script: room for a 15-of-15 P2SH multisig spend with compressed keys. */
inline constexpr unsigned int MAX_STANDARD_SCRIPTSIG_SIZE{1650};
/** Keys a standard bare multisig output may hold: 1 to this many. */
inline constexpr unsigned int MAX_STANDARD_BARE_MULTISIG_KEYS{3};
/** Dust outputs a standard transaction may carry; more make it non-standard. */
inline constexpr size_t MAX_DUST_OUTPUTS_PER_TX{1};
/** Assumed size of the input that would spend an output, for dust: witness programs, and everything else. */
inline constexpr int32_t DUST_WITNESS_SPEND_SIZE{67};
inline constexpr int32_t DUST_LEGACY_SPEND_SIZE{148};
/** Legacy signature operations (scriptSigs and spent legacy scripts, counted accurately) per transaction. */
inline constexpr unsigned int MAX_TX_LEGACY_SIGOPS{2500};
/** Signature operations of one P2SH redeem script. */
inline constexpr unsigned int MAX_P2SH_SIGOPS{15};
/** P2WSH limits: the witness script, the number of other stack items, and each of them. */
inline constexpr size_t MAX_STANDARD_P2WSH_SCRIPT_SIZE{3600};
inline constexpr size_t MAX_STANDARD_P2WSH_STACK_ITEMS{100};
inline constexpr size_t MAX_STANDARD_P2WSH_STACK_ITEM_SIZE{80};
/** Stack items of a tapscript spend (the script and control block not counted). */
inline constexpr size_t MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE{80};

/** The smallest standard transaction without its witness: 64 bytes could pass for an inner Merkle node. */
inline constexpr unsigned int MIN_STANDARD_TX_NONWITNESS_SIZE{65};
/** The largest signature-operation cost of a standard transaction: a fifth of a block's. */
inline constexpr int64_t MAX_STANDARD_TX_SIGOPS_COST{16'000};
/** The script rules relay enforces: every interpreter rule but the push-only rule for input scripts. */
inline constexpr script_verify_flags POLICY_SCRIPT_FLAGS{
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_NULLDUMMY |
    SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_CLEANSTACK |
    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF | SCRIPT_VERIFY_NULLFAIL |
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE | SCRIPT_VERIFY_TAPROOT |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE};
static_assert(POLICY_SCRIPT_FLAGS == 0x1FFFDF);

/** Default of "-bytespersigop": each signature operation weighs at least this many virtual bytes. */
inline constexpr unsigned int DEFAULT_BYTES_PER_SIGOP{20};
/** Defaults of the relay fee options, in tovins per 1000 virtual bytes. */
inline constexpr CAmount DUST_RELAY_TX_FEE{3000};
inline constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{100};
inline constexpr CAmount DEFAULT_MIN_RELAY_TX_FEE{100};
/** Defaults of "-datacarrier", "-datacarriersize" and "-permitbaremultisig". */
inline constexpr bool DEFAULT_ACCEPT_DATACARRIER{true};
inline constexpr unsigned int MAX_OP_RETURN_RELAY{100'000};
inline constexpr bool DEFAULT_PERMIT_BAREMULTISIG{true};

/** The node-wide bytes per signature operation; start-up sets it from "-bytespersigop". */
extern unsigned int g_bytes_per_sigop;

/**
 * Whether the transaction is standard on its own (versions, weight, input
 * scripts, output scripts, data-carrier budget, bare multisig, dust). The
 * rules run in that order; on the first failure `reason` is overwritten with
 * its reject reason ("version", "tx-size", "scriptsig-size",
 * "scriptsig-not-pushonly", "scriptpubkey", "datacarrier", "bare-multisig",
 * "dust") and false is returned. On success `reason` is left as it was.
 *
 * `max_datacarrier_bytes` is shared by all data-carrier ("nulldata") outputs
 * and counts their whole scripts; absent, no such output is standard.
 */
[[nodiscard]] bool CheckStandardTx(const CTransaction& tx, const std::optional<uint32_t>& max_datacarrier_bytes,
                                   bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason);

/**
 * Whether an output script has a standard shape; `type` always receives the
 * solver's classification. "nonstandard" is refused, and so is a bare
 * multisig outside 1..3 keys or with a required count outside 1..keys.
 */
[[nodiscard]] bool IsStandardOutputScript(const CScript& script, OutputScriptType& type);

/**
 * The smallest value at which the output is worth spending at the dust rate:
 * the fee for the output's own serialized size plus the assumed size of the
 * input that spends it. Provably unspendable outputs have threshold 0.
 */
CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee);

/** The output's value is below its dust threshold. */
bool IsDust(const CTxOut& txout, const CFeeRate& dust_relay_fee);

/** The indices of the dust outputs, ascending. */
std::vector<uint32_t> FindDustOutputs(const CTransaction& tx, const CFeeRate& dust_relay_fee);

/**
 * Whether the outputs the transaction spends are of standard kinds and spent
 * within their budgets: first the legacy signature-operation total
 * (`CheckSigopsBIP54`), then per input: no unknown script, no undefined
 * witness program, and a P2SH redeem script that evaluates and keeps to
 * MAX_P2SH_SIGOPS. A failure gives an invalid state with
 * TX_INPUTS_NONSTANDARD, the reason "bad-txns-nonstandard-inputs" and a debug
 * message naming the input. A coinbase is standard.
 *
 * Requires: the view holds a coin for every input.
 */
TxValidationState CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * Whether the legacy signature operations of the input scripts and of the
 * spent scripts (P2SH redeem scripts included), counted accurately, stay
 * within MAX_TX_LEGACY_SIGOPS. Requires: not a coinbase; the view holds
 * every spent coin.
 */
[[nodiscard]] bool CheckSigopsBIP54(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * Whether every witness keeps to the limits of the program it spends: none
 * on anchors or non-witness outputs, P2WSH script and item sizes, and for
 * taproot no annex, no empty control block and small tapscript items. A
 * P2SH-wrapped taproot program gets no taproot limits. A coinbase is
 * standard. Requires: the view holds every spent coin.
 */
[[nodiscard]] bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * Whether some input spends a witness program other than the anchor, directly
 * or through P2SH (where a wrapped anchor program counts). Tells a script
 * failure of a transaction without witness data apart from stripped witness
 * data. Requires: the view holds every spent coin.
 */
[[nodiscard]] bool SpendsNonAnchorWitness(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * max(weight, sigop_cost × bytes_per_sigop): the weight a transaction is
 * charged with when its signature operations outweigh its bytes.
 * Requires: weight and sigop_cost not negative (the product of a real sigop
 * cost and any 32-bit bytes-per-sigop value fits 64 bits).
 */
int64_t SigOpAdjustedWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop);

/** The sigop-adjusted weight in virtual bytes, rounded up. */
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop);

/** `VirtualSizeFromWeight` of the transaction's weight. */
int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop);

/** `VirtualSizeFromWeight` of one input's weight: its non-witness bytes weigh 4, its witness bytes 1. */
int64_t InputVirtualSize(const CTxIn& txin, int64_t sigop_cost, unsigned int bytes_per_sigop);

#endif // QUENTA_POLICY_POLICY_H
