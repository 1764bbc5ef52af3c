// The encoding rules for ECDSA signatures and public keys that legacy and
// witness v0 scripts check before a signature check, as the flags demand:
// strict DER, low S, defined hash types, compressed witness keys.
// Tapscript signatures are not checked here.
// Thread-safety: pure functions.
#ifndef QUENTA_SCRIPT_SIGNATURE_ENCODING_H
#define QUENTA_SCRIPT_SIGNATURE_ENCODING_H

#include <script/execution_data.h>
#include <script/script_error.h>
#include <script/verify_flags.h>

#include <span>

/**
 * Strict DER: 0x30, total length, 0x02, length of R, R, 0x02, length of S, S,
 * then one hash-type byte; 9 to 73 bytes; R and S positive without a needless
 * leading zero.
 */
bool IsValidSignatureEncoding(std::span<const unsigned char> sig);

/**
 * A script signature (DER and hash-type byte) under the flags: an empty one
 * always passes; DERSIG, LOW_S or STRICTENC require strict DER
 * (SCRIPT_ERR_SIG_DER), LOW_S a low S (SCRIPT_ERR_HIGH_S), STRICTENC a hash
 * type of ALL, NONE or SINGLE with or without ANYONECANPAY
 * (SCRIPT_ERR_SIGHASH_TYPE). On failure sets serror and returns false.
 */
[[nodiscard]] bool CheckSignatureEncoding(std::span<const unsigned char> sig, script_verify_flags flags,
                                          ScriptError_t* serror);

/**
 * A public key under the flags: STRICTENC requires a compressed or uncompressed
 * form (SCRIPT_ERR_PUBKEY_FORMAT); WITNESS_PUBKEYTYPE requires a compressed key
 * in witness v0 scripts (SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY). On failure sets
 * serror and returns false.
 */
[[nodiscard]] bool CheckPubKeyEncoding(std::span<const unsigned char> key, script_verify_flags flags,
                                       SigVersion sigversion, ScriptError_t* serror);

#endif // QUENTA_SCRIPT_SIGNATURE_ENCODING_H
