// Signature checkers: how a script run asks about signatures and lock times
// without knowing transactions.
//
// - BaseSignatureChecker: every check fails. Policy code evaluates scripts with
//   one when no signature may be verified.
// - GenericTransactionSignatureChecker<T>: checks against input m_input_index of
//   a CTransaction or CMutableTransaction, hashing with the precomputed digests
//   when given.
// - DeferringSignatureChecker: forwards every check to another checker; derived
//   classes override single checks to observe or alter them.
//
// Thread-safety: a checker is used by one thread (its signature-hash cache is
// written during const checks). The transaction and precomputed data it refers
// to are shared read-only and must outlive it.
#ifndef QUENTA_SCRIPT_SIGNATURE_CHECKER_H
#define QUENTA_SCRIPT_SIGNATURE_CHECKER_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/execution_data.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <uint256.h>

#include <span>
#include <vector>

class CPubKey;
class XOnlyPubKey;

class BaseSignatureChecker
{
public:
    /** An ECDSA signature (hash-type byte last) by the key over the script code's signature hash. */
    virtual bool CheckECDSASignature(const std::vector<unsigned char>& /*sig*/,
                                     const std::vector<unsigned char>& /*pubkey*/, const CScript& /*script_code*/,
                                     SigVersion /*sigversion*/) const
    {
        return false;
    }

    /** A Schnorr signature (64 bytes, or 65 with a hash type) by a 32-byte key; sets serror on failure. */
    virtual bool CheckSchnorrSignature(std::span<const unsigned char> /*sig*/,
                                       std::span<const unsigned char> /*pubkey*/, SigVersion /*sigversion*/,
                                       ScriptExecutionData& /*execdata*/, ScriptError_t* /*serror*/ = nullptr) const
    {
        return false;
    }

    /** The transaction's absolute lock time satisfies the operand of OP_CHECKLOCKTIMEVERIFY. */
    virtual bool CheckLockTime(const CScriptNum& /*lock_time*/) const { return false; }

    /** The input's relative lock time satisfies the operand of OP_CHECKSEQUENCEVERIFY. */
    virtual bool CheckSequence(const CScriptNum& /*sequence*/) const { return false; }

    virtual ~BaseSignatureChecker() = default;
};

template <typename T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
    const T* m_tx;
    const MissingDataBehavior m_mdb;
    const unsigned int m_input_index;
    /** The spent output's amount; negative when none was supplied. */
    const CAmount m_amount;
    const PrecomputedTransactionData* m_txdata;
    mutable SigHashCache m_sighash_cache;

protected:
    /** ECDSA verification of a DER signature (no hash-type byte) over a signature hash. */
    virtual bool VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                                      const uint256& sighash) const;
    /** BIP340 verification of a 64-byte signature over a signature hash. */
    virtual bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                        const uint256& sighash) const;

public:
    /** Without precomputed digests: witness v0 hashing computes them per signature; taproot meets mdb. */
    GenericTransactionSignatureChecker(const T* tx, unsigned int input_index, const CAmount& amount,
                                       MissingDataBehavior mdb)
        : m_tx{tx}, m_mdb{mdb}, m_input_index{input_index}, m_amount{amount}, m_txdata{nullptr} {}
    GenericTransactionSignatureChecker(const T* tx, unsigned int input_index, const CAmount& amount,
                                       const PrecomputedTransactionData& txdata, MissingDataBehavior mdb)
        : m_tx{tx}, m_mdb{mdb}, m_input_index{input_index}, m_amount{amount}, m_txdata{&txdata} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata,
                               ScriptError_t* serror = nullptr) const override;
    bool CheckLockTime(const CScriptNum& lock_time) const override;
    bool CheckSequence(const CScriptNum& sequence) const override;
};

/** Forwards each check unchanged to another checker, which must outlive this one. */
class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override
    {
        return m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion);
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata,
                               ScriptError_t* serror = nullptr) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror);
    }
    bool CheckLockTime(const CScriptNum& lock_time) const override { return m_checker.CheckLockTime(lock_time); }
    bool CheckSequence(const CScriptNum& sequence) const override { return m_checker.CheckSequence(sequence); }
};

extern template class GenericTransactionSignatureChecker<CTransaction>;
extern template class GenericTransactionSignatureChecker<CMutableTransaction>;

#endif // QUENTA_SCRIPT_SIGNATURE_CHECKER_H
