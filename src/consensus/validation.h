// Validation states: the outcome of a consensus or policy check, and the
// result classes that say which kind of rule a block, a transaction or a
// package broke.
//
// A state is valid, invalid (the data broke a rule: a result class, a short
// reject reason that peers, RPC clients and logs see, and a debug message) or
// an error (a local failure such as a disk error, which must never be taken
// for a verdict on the data). An error is never downgraded to invalid.
//
// Thread-safety: plain values owned by the call that made them; they are
// copied, never shared, when they travel in events and results.
#ifndef QUENTA_CONSENSUS_VALIDATION_H
#define QUENTA_CONSENSUS_VALIDATION_H

#include <cstdint>
#include <string>
#include <utility>

/** Result classes of a block check. Values are stable: peers' treatment and logs depend on them. */
enum class BlockValidationOutcome : int32_t {
    BLOCK_RESULT_NONE = 0,       //!< no class: still valid, or a failure that says nothing about the block
    BLOCK_CONSENSUS_RULE = 1,    //!< the block's contents break a consensus rule
    BLOCK_KNOWN_INVALID = 2,     //!< the block was already marked invalid
    BLOCK_BAD_HEADER = 3,        //!< the header breaks a rule (proof of work, difficulty, time, version)
    BLOCK_MALLEATED = 4,         //!< the transactions do not match the header; the block itself may still be valid
    BLOCK_PREV_UNKNOWN = 5,      //!< the previous block is not known
    BLOCK_BAD_PARENT = 6,        //!< the previous block is marked invalid
    BLOCK_FUTURE_TIMESTAMP = 7,  //!< the timestamp is too far ahead of the node clock
    BLOCK_INSUFFICIENT_WORK = 8, //!< a new header was offered without the caller's anti-DoS work check
};

/** Result classes of a transaction check. Classes 4 and 11 may pass when the transaction is judged within a package. */
enum class TxValidationResult : int32_t {
    TX_UNSET = 0,               //!< no result class (valid state)
    TX_CONSENSUS = 1,           //!< invalid under the consensus rules
    TX_INPUTS_NONSTANDARD = 2,  //!< an input fails the input standardness rules
    TX_NONSTANDARD = 3,         //!< the transaction fails local standardness policy
    TX_INPUTS_MISSING = 4,      //!< an input is unknown or already spent
    TX_PREMATURE = 5,           //!< not yet final: lock time, relative lock or coinbase maturity
    TX_BAD_WITNESS = 6,         //!< witness data malformed or non-standard
    TX_WITNESS_MISSING = 7,     //!< a script failure that the absence of any witness explains
    TX_DUPLICATE = 8,           //!< this transaction, or one with the same txid, is already known
    TX_POOL_POLICY = 9,         //!< mempool policy
    TX_NO_POOL = 10,            //!< the node runs without a mempool
    TX_LOW_FEE = 11,            //!< a fee failure that may pass together with other transactions
};

/** Result classes of a package check as a whole; per-transaction results say more. */
enum class PackageValidationOutcome : int32_t {
    PACKAGE_UNSET = 0,          //!< no result class
    PACKAGE_POLICY = 1,         //!< the package as a whole breaks a package rule
    PACKAGE_TX_FAILED = 2,      //!< one or more of its transactions failed
    PACKAGE_INTERNAL_ERROR = 3, //!< an internal inconsistency found while submitting
};

/** The outcome of one check over a result-class enumeration whose value 0 means "no class". */
template <typename Result>
class GenericValidationState
{
public:
    enum class ValidationMode : int32_t {
        STATE_VALID = 0,
        STATE_INVALID = 1,
        STATE_ERROR = 2,
    };

    /**
     * Records a broken rule. The mode becomes invalid unless it already is an
     * error; class, reason and debug message are replaced either way.
     * Returns false so that a failing check can return the call directly.
     */
    bool Invalid(Result result, std::string reject_reason, std::string debug_message = {})
    {
        m_result_class = result;
        m_reject_text = std::move(reject_reason);
        m_debug_text = std::move(debug_message);
        if (m_validity != ValidationMode::STATE_ERROR) m_validity = ValidationMode::STATE_INVALID;
        return false;
    }

    /**
     * Records a local failure. The message becomes the reject reason only
     * while the state is still valid, so an earlier verdict stays readable;
     * class and debug message are kept. Returns false.
     */
    bool Error(std::string message)
    {
        if (m_validity == ValidationMode::STATE_VALID) m_reject_text = std::move(message);
        m_validity = ValidationMode::STATE_ERROR;
        return false;
    }

    bool IsValid() const { return m_validity == ValidationMode::STATE_VALID; }
    bool IsInvalid() const { return m_validity == ValidationMode::STATE_INVALID; }
    bool IsError() const { return m_validity == ValidationMode::STATE_ERROR; }
    Result GetResult() const { return m_result_class; }
    const std::string& RejectReason() const { return m_reject_text; }
    const std::string& DebugMessage() const { return m_debug_text; }

    /** "Valid", or the reject reason followed by ", " and the debug message when there is one. */
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (m_debug_text.empty()) return m_reject_text;
        return m_reject_text + ", " + m_debug_text;
    }

private:
    ValidationMode m_validity{ValidationMode::STATE_VALID};
    Result m_result_class{};
    std::string m_reject_text;
    std::string m_debug_text;
};

class BlockValidationState : public GenericValidationState<BlockValidationOutcome>
{
};
class TxValidationState : public GenericValidationState<TxValidationResult>
{
};
class PackageValidationState : public GenericValidationState<PackageValidationOutcome>
{
};

#endif // QUENTA_CONSENSUS_VALIDATION_H
