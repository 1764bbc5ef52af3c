#include <script/signature_checker.h>

#include <pubkey.h>
#include <util/check.h>

namespace {

/** Lock values compare only when both lie on the same side of the threshold: both heights or both times. */
bool SameLockKind(int64_t a, int64_t b, int64_t threshold)
{
    return (a < threshold) == (b < threshold);
}

} // namespace

template <typename T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSASignature(const std::vector<unsigned char>& sig,
                                                                 const CPubKey& pubkey, const uint256& sighash) const
{
    return pubkey.Verify(sighash, sig);
}

template <typename T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                   const XOnlyPubKey& pubkey,
                                                                   const uint256& sighash) const
{
    return pubkey.VerifySchnorr(sighash, sig);
}

template <typename T>
bool GenericTransactionSignatureChecker<T>::CheckECDSASignature(const std::vector<unsigned char>& sig_in,
                                                                const std::vector<unsigned char>& pubkey_in,
                                                                const CScript& script_code,
                                                                SigVersion sigversion) const
{
    // Only the form is checked here; whether the key is a curve point is the verifier's business.
    CPubKey pubkey;
    pubkey.Assign(pubkey_in);
    if (!pubkey.IsValid()) return false;

    if (sig_in.empty()) return false;
    std::vector<unsigned char> sig{sig_in};
    const int32_t hash_type{sig.back()};
    sig.pop_back();

    if (sigversion == SigVersion::WITNESS_V0 && m_amount < 0) return HandleMissingData(m_mdb);

    const uint256 sighash{SignatureHash(script_code, *m_tx, m_input_index, hash_type, m_amount, sigversion, m_txdata,
                                        &m_sighash_cache)};
    return VerifyECDSASignature(sig, pubkey, sighash);
}

template <typename T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                                  std::span<const unsigned char> pubkey_in,
                                                                  SigVersion sigversion, ScriptExecutionData& execdata,
                                                                  ScriptError_t* serror) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    Assert(pubkey_in.size() == 32);

    if (sig.size() != 64 && sig.size() != 65) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_SIZE);

    uint8_t hash_type{SIGHASH_DEFAULT};
    if (sig.size() == 65) {
        hash_type = sig.back();
        sig = sig.first(64);
        // The default hash type is written by leaving the byte out, never explicitly.
        if (hash_type == SIGHASH_DEFAULT) return SetError(serror, SCRIPT_ERR_SCHNORR_HASHTYPE);
    }

    if (m_txdata == nullptr) return HandleMissingData(m_mdb);

    uint256 sighash;
    if (!SignatureHashSchnorr(sighash, execdata, *m_tx, m_input_index, hash_type, sigversion, *m_txdata, m_mdb)) {
        return SetError(serror, SCRIPT_ERR_SCHNORR_HASHTYPE);
    }
    if (!VerifySchnorrSignature(sig, XOnlyPubKey{pubkey_in}, sighash)) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG);
    return true;
}

template <typename T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const CScriptNum& lock_time) const
{
    const int64_t tx_lock_time{m_tx->nLockTime};
    if (!SameLockKind(lock_time.GetInt64(), tx_lock_time, LOCKTIME_THRESHOLD)) return false;
    if (lock_time.GetInt64() > tx_lock_time) return false;
    // A final input would let the transaction ignore its lock time altogether.
    if (m_tx->vin[m_input_index].nSequence == CTxIn::SEQUENCE_FINAL) return false;
    return true;
}

template <typename T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const CScriptNum& sequence) const
{
    // Relative lock times exist from version 2 on; the version counts as unsigned.
    if (m_tx->version < 2) return false;

    const int64_t tx_sequence{m_tx->vin[m_input_index].nSequence};
    if ((tx_sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) != 0) return false;

    const int64_t mask{CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG | CTxIn::SEQUENCE_LOCKTIME_MASK};
    const int64_t tx_masked{tx_sequence & mask};
    const int64_t operand_masked{sequence.GetInt64() & mask};
    if (!SameLockKind(tx_masked, operand_masked, CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG)) return false;
    return operand_masked <= tx_masked;
}

template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
