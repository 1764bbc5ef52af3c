#include <addresstype.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <script/solver.h>
#include <util/check.h>

#include <span>

namespace {

/** The anchor's witness program, built once before main. */
const std::vector<unsigned char> g_anchor_program{0x4e, 0x73};

uint256 Sha256Of(const CScript& script)
{
    uint256 out;
    CSHA256{}.Write(script.data(), script.size()).Finalize(out.data());
    return out;
}

CScript WitnessProgramScript(const WitnessProgramDestination& dest)
{
    const unsigned int version{dest.GetWitnessVersion()};
    Assert(version <= 16);
    CScript script;
    script << CScript::EncodeOP_N(static_cast<int>(version));
    script << std::span{dest.GetWitnessProgram()};
    return script;
}

} // namespace

PKHash::PKHash(const CPubKey& pubkey) : uint160{pubkey.GetKeyId()} {}

ScriptHash::ScriptHash(const CScript& script) : uint160{Hash160(script)} {}

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script) : uint256{Sha256Of(script)} {}

PayToAnchor::PayToAnchor() : WitnessProgramDestination{1, g_anchor_program} {}

PKHash PKHashFromKeyId(const CKeyID& key_id) { return PKHash{static_cast<const uint160&>(key_id)}; }
CKeyID KeyIdFromPKHash(const PKHash& hash) { return CKeyID{static_cast<const uint160&>(hash)}; }
CKeyID KeyIdFromWitnessV0KeyHash(const WitnessV0KeyHash& hash) { return CKeyID{static_cast<const uint160&>(hash)}; }
CScriptID ScriptIdFromScriptHash(const ScriptHash& hash) { return CScriptID{static_cast<const uint160&>(hash)}; }

bool IsValidDestination(const CTxDestination& dest)
{
    return !std::holds_alternative<CNoDestination>(dest) && !std::holds_alternative<PubKeyDestination>(dest);
}

bool DestinationFromScript(const CScript& script, CTxDestination& dest)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (Solver(script, solutions)) {
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::MULTISIG:
    case OutputScriptType::NULLDATA:
        dest = CNoDestination{script};
        return false;
    case OutputScriptType::ANCHOR:
        dest = PayToAnchor{};
        return true;
    case OutputScriptType::PUBKEY: {
        const CPubKey pubkey{solutions[0]};
        if (pubkey.IsValid()) {
            dest = PubKeyDestination{pubkey};
        } else {
            dest = CNoDestination{script};
        }
        return false;
    }
    case OutputScriptType::PUBKEYHASH:
        dest = PKHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::SCRIPTHASH:
        dest = ScriptHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
        dest = WitnessV0ScriptHash{uint256{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V0_KEYHASH:
        dest = WitnessV0KeyHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V1_TAPROOT:
        dest = WitnessV1Taproot{XOnlyPubKey{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_UNKNOWN:
        dest = WitnessUnknown{solutions[0][0], solutions[1]};
        return true;
    }
    Assert(false);
    return false;
}

namespace {

/** The output script of each kind. */
struct ScriptBuilder {
    CScript operator()(const CNoDestination& d) const { return d.GetScript(); }
    CScript operator()(const PubKeyDestination& d) const { return GetScriptForRawPubKey(d.GetPubKey()); }
    CScript operator()(const PKHash& d) const
    {
        return CScript{} << OP_DUP << OP_HASH160 << std::span{d} << OP_EQUALVERIFY << OP_CHECKSIG;
    }
    CScript operator()(const ScriptHash& d) const { return CScript{} << OP_HASH160 << std::span{d} << OP_EQUAL; }
    CScript operator()(const WitnessV0ScriptHash& d) const { return CScript{} << OP_0 << std::span{d}; }
    CScript operator()(const WitnessV0KeyHash& d) const { return CScript{} << OP_0 << std::span{d}; }
    CScript operator()(const WitnessV1Taproot& d) const { return CScript{} << OP_1 << std::span{d.data(), d.size()}; }
    CScript operator()(const WitnessProgramDestination& d) const { return WitnessProgramScript(d); }
};

} // namespace

CScript ScriptForDestination(const CTxDestination& dest)
{
    return std::visit(ScriptBuilder{}, dest);
}
