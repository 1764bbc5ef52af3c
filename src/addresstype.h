// Destinations: the payable target a standard output script encodes (a key
// hash, a script hash, a witness program), the conversion of an output script
// into one and the exact output script that pays one.
//
// `CTxDestination` is a variant whose alternative index is the kind number;
// that index orders destinations of different kinds, so the alternatives'
// order is part of every ordered container keyed by destination.
// Thread-safety: plain values and pure functions; the anchor program is built
// before main and only read afterwards.
#ifndef QUENTA_ADDRESSTYPE_H
#define QUENTA_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <compare>
#include <cstdint>
#include <variant>
#include <vector>

/** No address: the script that could not be classified, or the empty script of the default value. */
class CNoDestination
{
public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script{script} {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    /** Shorter script first, then bytewise. */
    friend bool operator<(const CNoDestination& a, const CNoDestination& b) { return a.m_script < b.m_script; }

private:
    CScript m_script;
};

/** A bare pay-to-public-key output: payable, but without an address. */
class PubKeyDestination
{
public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey{pubkey} {}

    const CPubKey& GetPubKey() const { return m_pubkey; }

    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }

private:
    CPubKey m_pubkey;
};

/** Hash160 of a serialized public key. */
struct PKHash : public uint160 {
    PKHash() = default;
    explicit PKHash(const uint160& hash) : uint160{hash} {}
    /** Hash160 over the key's serialized length (the empty string for an invalid header). */
    explicit PKHash(const CPubKey& pubkey);
};

/** Hash160 of a redeem script. */
struct ScriptHash : public uint160 {
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : uint160{hash} {}
    explicit ScriptHash(const CScript& script);
};

/** Single SHA-256 of a witness script. */
struct WitnessV0ScriptHash : public uint256 {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : uint256{hash} {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

/** Hash160 of a public key, paid through witness version 0. */
struct WitnessV0KeyHash : public uint160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : uint160{hash} {}
};

/** The taproot output key (witness version 1). */
struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() = default;
    explicit WitnessV1Taproot(const XOnlyPubKey& key) : XOnlyPubKey{key} {}
};

/** A witness version and program; ordered by version, then program. */
class WitnessProgramDestination
{
public:
    WitnessProgramDestination(unsigned int version, std::vector<unsigned char> program)
        : m_version{version}, m_program{std::move(program)} {}

    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }

    friend bool operator==(const WitnessProgramDestination&, const WitnessProgramDestination&) = default;
    friend std::strong_ordering operator<=>(const WitnessProgramDestination&, const WitnessProgramDestination&) = default;

private:
    unsigned int m_version;
    std::vector<unsigned char> m_program;
};

/** The anchor output: always version 1 with the program 0x4e 0x73. */
struct PayToAnchor : public WitnessProgramDestination {
    PayToAnchor();
};

/** Any other witness program; versions 1 to 16 when made by this system. */
struct WitnessUnknown : public WitnessProgramDestination {
    using WitnessProgramDestination::WitnessProgramDestination;
};

/** The nine kinds, in kind-number order. */
using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown>;

PKHash PKHashFromKeyId(const CKeyID& key_id);
CKeyID KeyIdFromPKHash(const PKHash& hash);
CKeyID KeyIdFromWitnessV0KeyHash(const WitnessV0KeyHash& hash);
CScriptID ScriptIdFromScriptHash(const ScriptHash& hash);

/** Whether the destination has an address: every kind but no destination and a bare public key. */
bool IsValidDestination(const CTxDestination& dest);

/**
 * Classifies an output script and always assigns `dest`; a script without an
 * address gives CNoDestination holding it (or a bare key's PubKeyDestination).
 * Returns IsValidDestination(dest).
 */
bool DestinationFromScript(const CScript& script, CTxDestination& dest);

/** The standard output script paying `dest`; a witness version above 16 stops the program. */
CScript ScriptForDestination(const CTxDestination& dest);

#endif // QUENTA_ADDRESSTYPE_H
