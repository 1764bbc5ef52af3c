#include <script/solver.h>

#include <pubkey.h>

#include <cassert>
#include <iterator>

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

/** Non-empty, and exactly as long as its first byte says a serialized key is. */
bool IsValidSizeKey(std::span<const unsigned char> bytes)
{
    return !bytes.empty() && CPubKey::GetLen(bytes[0]) == bytes.size();
}

/** 0x21 <33-byte key> OP_CHECKSIG or 0x41 <65-byte key> OP_CHECKSIG, the key's header agreeing with its length. */
std::optional<std::vector<unsigned char>> MatchPayToPubkey(const CScript& script)
{
    for (const unsigned int key_size : {CPubKey::SIZE, CPubKey::COMPRESSED_SIZE}) {
        if (script.size() == key_size + 2 && script[0] == key_size && script.back() == OP_CHECKSIG) {
            const std::span<const unsigned char> key{script.data() + 1, key_size};
            if (IsValidSizeKey(key)) return std::vector<unsigned char>(key.begin(), key.end());
        }
    }
    return std::nullopt;
}

/** OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG. */
std::optional<std::vector<unsigned char>> MatchPayToPubkeyHash(const CScript& script)
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        return std::vector<unsigned char>(script.begin() + 3, script.begin() + 23);
    }
    return std::nullopt;
}

/** <required> <key>… <count> OP_CHECKMULTISIG with 1 ≤ required ≤ count = number of keys ≤ 20. */
bool MatchMultisig(const CScript& script, Solutions& solutions)
{
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;

    CScript::const_iterator it{script.begin()};
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(it, opcode, data)) return false;
    const auto required{GetScriptNumber(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG)};
    if (!required) return false;

    std::vector<std::vector<unsigned char>> keys;
    bool parsed;
    while ((parsed = script.GetOp(it, opcode, data)) && IsValidSizeKey(data)) {
        keys.push_back(data);
    }
    if (!parsed) return false;
    const auto count{GetScriptNumber(opcode, data, *required, MAX_PUBKEYS_PER_MULTISIG)};
    if (!count || static_cast<size_t>(*count) != keys.size()) return false;
    // Only the final OP_CHECKMULTISIG may follow the count.
    if (std::distance(it, script.end()) != 1) return false;

    solutions.push_back({static_cast<unsigned char>(*required)});
    for (auto& key : keys) solutions.push_back(std::move(key));
    solutions.push_back({static_cast<unsigned char>(*count)});
    return true;
}

} // namespace

std::string GetTxnOutputType(OutputScriptType type)
{
    switch (type) {
    case OutputScriptType::NONSTANDARD: return "nonstandard";
    case OutputScriptType::ANCHOR: return "anchor";
    case OutputScriptType::PUBKEY: return "pubkey";
    case OutputScriptType::PUBKEYHASH: return "pubkeyhash";
    case OutputScriptType::SCRIPTHASH: return "scripthash";
    case OutputScriptType::MULTISIG: return "multisig";
    case OutputScriptType::NULLDATA: return "nulldata";
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case OutputScriptType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case OutputScriptType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case OutputScriptType::WITNESS_UNKNOWN: return "witness_unknown";
    }
    assert(false);
}

OutputScriptType Solver(const CScript& script_pub_key, Solutions& solutions)
{
    solutions.clear();

    if (script_pub_key.IsPayToScriptHash()) {
        solutions.emplace_back(script_pub_key.begin() + 2, script_pub_key.begin() + 22);
        return OutputScriptType::SCRIPTHASH;
    }

    int witness_version;
    std::vector<unsigned char> witness_program;
    if (script_pub_key.IsWitnessProgram(witness_version, witness_program)) {
        if (witness_version == 0 && witness_program.size() == 20) {
            solutions.push_back(std::move(witness_program));
            return OutputScriptType::WITNESS_V0_KEYHASH;
        }
        if (witness_version == 0 && witness_program.size() == 32) {
            solutions.push_back(std::move(witness_program));
            return OutputScriptType::WITNESS_V0_SCRIPTHASH;
        }
        if (witness_version == 1 && witness_program.size() == 32) {
            solutions.push_back(std::move(witness_program));
            return OutputScriptType::WITNESS_V1_TAPROOT;
        }
        if (script_pub_key.IsPayToAnchor()) return OutputScriptType::ANCHOR;
        if (witness_version != 0) {
            solutions.push_back({static_cast<unsigned char>(witness_version)});
            solutions.push_back(std::move(witness_program));
            return OutputScriptType::WITNESS_UNKNOWN;
        }
        return OutputScriptType::NONSTANDARD;
    }

    // Data carriers: OP_RETURN followed only by pushes, of any total size.
    if (!script_pub_key.empty() && script_pub_key[0] == OP_RETURN && script_pub_key.IsPushOnly(script_pub_key.begin() + 1)) {
        return OutputScriptType::NULLDATA;
    }

    if (auto key{MatchPayToPubkey(script_pub_key)}) {
        solutions.push_back(std::move(*key));
        return OutputScriptType::PUBKEY;
    }

    if (auto key_hash{MatchPayToPubkeyHash(script_pub_key)}) {
        solutions.push_back(std::move(*key_hash));
        return OutputScriptType::PUBKEYHASH;
    }

    if (MatchMultisig(script_pub_key, solutions)) return OutputScriptType::MULTISIG;

    solutions.clear();
    return OutputScriptType::NONSTANDARD;
}

CScript GetScriptForRawPubKey(const CPubKey& pubkey)
{
    CScript script;
    script.PushData(std::span{pubkey.data(), pubkey.size()});
    return script << OP_CHECKSIG;
}

CScript GetScriptForMultisig(int required, const std::vector<CPubKey>& keys)
{
    CScript script;
    script.PushInt64(required);
    for (const CPubKey& key : keys) script.PushData(std::span{key.data(), key.size()});
    script.PushInt64(static_cast<int64_t>(keys.size()));
    return script << OP_CHECKMULTISIG;
}

std::optional<int> GetScriptNumber(opcodetype opcode, std::span<const unsigned char> data, int min, int max)
{
    int value;
    if (opcode >= OP_1 && opcode <= OP_16) {
        value = CScript::DecodeOP_N(opcode);
    } else if (opcode >= 0x01 && opcode <= OP_PUSHDATA4) {
        if (!CheckMinimalPush(data, opcode)) return std::nullopt;
        try {
            value = CScriptNum(std::vector<unsigned char>(data.begin(), data.end()), /*require_minimal=*/true).getint();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchMultiA(const CScript& script)
{
    constexpr size_t KEY_SIZE{32};
    if (script.empty() || script[0] != KEY_SIZE || script.back() != OP_NUMEQUAL) return std::nullopt;

    std::vector<std::span<const unsigned char>> keys;
    CScript::const_iterator it{script.begin()};
    while (std::distance(it, script.end()) >= static_cast<std::ptrdiff_t>(KEY_SIZE + 2)) {
        if (*it != KEY_SIZE) return std::nullopt;
        keys.emplace_back(&*(it + 1), KEY_SIZE);
        it += KEY_SIZE + 1;
        const opcodetype expected{keys.size() == 1 ? OP_CHECKSIG : OP_CHECKSIGADD};
        if (*it != expected) return std::nullopt;
        ++it;
    }
    if (keys.empty() || keys.size() > MAX_PUBKEYS_PER_MULTI_A) return std::nullopt;

    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(it, opcode, data)) return std::nullopt;
    if (it == script.end() || *it != OP_NUMEQUAL || std::next(it) != script.end()) return std::nullopt;
    const auto threshold{GetScriptNumber(opcode, data, 1, static_cast<int>(keys.size()))};
    if (!threshold) return std::nullopt;
    return std::pair{*threshold, std::move(keys)};
}
