#include <script/sighash.h>

#include <primitives/transaction_digests.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>
#include <span>

bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ABORT:
        Assert(!"Missing data");
        break;
    case MissingDataBehavior::FAIL:
        return false;
    }
    Assert(!"Unknown MissingDataBehavior value");
    return false;
}

const HashWriter g_tapsighash_hasher{TaggedHash("TapSighash")};
const HashWriter g_tapleaf_hasher{TaggedHash("TapLeaf")};
const HashWriter g_tapbranch_hasher{TaggedHash("TapBranch")};

template <typename T>
uint256 GetPrevoutsSHA256(const T& tx)
{
    HashWriter ss{};
    for (const CTxIn& txin : tx.vin) ss << txin.prevout;
    return ss.GetSHA256();
}

template <typename T>
uint256 GetOutputsSHA256(const T& tx)
{
    HashWriter ss{};
    for (const CTxOut& txout : tx.vout) ss << txout;
    return ss.GetSHA256();
}

uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const CTxOut& txout : outputs_spent) ss << txout.scriptPubKey;
    return ss.GetSHA256();
}

template <typename T>
PrecomputedTransactionData::PrecomputedTransactionData(const T& tx)
{
    Init(tx, {});
}

template <typename T>
void PrecomputedTransactionData::Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force)
{
    Assert(!m_spent_outputs_ready);

    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        Assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    // Only the shapes of the spent outputs decide which families are needed.
    bool uses_bip143{force};
    bool uses_taproot{force};
    for (size_t i{0}; i < txTo.vin.size() && !(uses_bip143 && uses_taproot); ++i) {
        if (txTo.vin[i].scriptWitness.IsNull()) continue;
        const CScript* spent{m_spent_outputs_ready ? &m_spent_outputs[i].scriptPubKey : nullptr};
        if (spent != nullptr && spent->size() == 2 + 32 && (*spent)[0] == OP_1) {
            uses_taproot = true;
        } else {
            uses_bip143 = true;
        }
    }

    if (uses_bip143 || uses_taproot) {
        m_prevouts_sha256 = GetPrevoutsSHA256(txTo);
        m_sequences_sha256 = GetInputSequencesSHA256(txTo);
        m_outputs_sha256 = GetOutputsSHA256(txTo);
    }
    if (uses_bip143) {
        m_bip143_prevouts = SHA256Uint256(m_prevouts_sha256);
        m_bip143_sequences = SHA256Uint256(m_sequences_sha256);
        m_bip143_outputs = SHA256Uint256(m_outputs_sha256);
        m_bip143_ready = true;
    }
    if (uses_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha256 = GetSpentAmountsSHA256(m_spent_outputs);
        m_spent_scripts_sha256 = GetSpentScriptsSHA256(m_spent_outputs);
        m_taproot_ready = true;
    }
}

size_t SigHashCache::CacheIndex(int32_t hash_type)
{
    const int32_t base{hash_type & 0x1f};
    return 3 * ((hash_type & SIGHASH_ANYONECANPAY) != 0) + 2 * (base == SIGHASH_SINGLE) + 1 * (base == SIGHASH_NONE);
}

bool SigHashCache::Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const
{
    const auto& entry{m_entries[CacheIndex(hash_type)]};
    if (!entry.has_value() || entry->first != script_code) return false;
    writer = entry->second;
    return true;
}

void SigHashCache::Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer)
{
    m_entries[CacheIndex(hash_type)].emplace(script_code, writer);
}

namespace {

/** Writes a legacy script code with every OP_CODESEPARATOR item left out. */
void WriteScriptCodeWithoutSeparators(HashWriter& ss, const CScript& script_code)
{
    unsigned int separators{0};
    {
        CScript::const_iterator pc{script_code.begin()};
        opcodetype opcode;
        while (script_code.GetOp(pc, opcode)) {
            if (opcode == OP_CODESEPARATOR) ++separators;
        }
    }
    WriteCompactSize(ss, script_code.size() - separators);

    CScript::const_iterator pc{script_code.begin()};
    CScript::const_iterator segment{pc};
    opcodetype opcode;
    const auto write{[&](CScript::const_iterator from, CScript::const_iterator to) {
        ss.write(std::as_bytes(std::span{&*from, static_cast<size_t>(to - from)}));
    }};
    while (script_code.GetOp(pc, opcode)) {
        if (opcode == OP_CODESEPARATOR) {
            write(segment, pc - 1);
            segment = pc;
        }
    }
    // A script that ends inside a push stops where the unreadable item stopped
    // being read, so fewer bytes may follow than the length above announced.
    if (segment != script_code.end()) write(segment, pc);
}

template <typename T>
void WriteLegacyBody(HashWriter& ss, const CScript& script_code, const T& tx, unsigned int n_in, int32_t hash_type)
{
    const bool anyone_can_pay{(hash_type & SIGHASH_ANYONECANPAY) != 0};
    const int32_t base{hash_type & 0x1f};
    const bool hash_single{base == SIGHASH_SINGLE};
    const bool hash_none{base == SIGHASH_NONE};

    ss << tx.version;

    const unsigned int input_count{anyone_can_pay ? 1U : static_cast<unsigned int>(tx.vin.size())};
    WriteCompactSize(ss, input_count);
    for (unsigned int i{0}; i < input_count; ++i) {
        const unsigned int input{anyone_can_pay ? n_in : i};
        ss << tx.vin[input].prevout;
        if (input == n_in) {
            WriteScriptCodeWithoutSeparators(ss, script_code);
        } else {
            WriteCompactSize(ss, 0);
        }
        if (input != n_in && (hash_single || hash_none)) {
            ss << uint32_t{0};
        } else {
            ss << tx.vin[input].nSequence;
        }
    }

    const size_t output_count{hash_none ? 0 : (hash_single ? n_in + 1 : tx.vout.size())};
    WriteCompactSize(ss, output_count);
    for (size_t i{0}; i < output_count; ++i) {
        if (hash_single && i != n_in) {
            ss << CTxOut{};
        } else {
            ss << tx.vout[i];
        }
    }

    ss << tx.nLockTime;
}

template <typename T>
void WriteBip143Body(HashWriter& ss, const CScript& script_code, const T& tx, unsigned int n_in, int32_t hash_type,
                     const CAmount& amount, const PrecomputedTransactionData* txdata)
{
    const bool anyone_can_pay{(hash_type & SIGHASH_ANYONECANPAY) != 0};
    const int32_t base{hash_type & 0x1f};
    const bool ready{txdata != nullptr && txdata->m_bip143_ready};

    uint256 hash_prevouts;
    uint256 hash_sequence;
    uint256 hash_outputs;
    if (!anyone_can_pay) {
        hash_prevouts = ready ? txdata->m_bip143_prevouts : SHA256Uint256(GetPrevoutsSHA256(tx));
    }
    if (!anyone_can_pay && base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        hash_sequence = ready ? txdata->m_bip143_sequences : SHA256Uint256(GetInputSequencesSHA256(tx));
    }
    if (base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        hash_outputs = ready ? txdata->m_bip143_outputs : SHA256Uint256(GetOutputsSHA256(tx));
    } else if (base == SIGHASH_SINGLE && n_in < tx.vout.size()) {
        HashWriter output{};
        output << tx.vout[n_in];
        hash_outputs = output.GetHash();
    }

    ss << tx.version;
    ss << hash_prevouts;
    ss << hash_sequence;
    ss << tx.vin[n_in].prevout;
    ss << script_code;
    ss << amount;
    ss << tx.vin[n_in].nSequence;
    ss << hash_outputs;
    ss << tx.nLockTime;
}

} // namespace

template <typename T>
uint256 SignatureHash(const CScript& script_code, const T& txTo, unsigned int nIn, int32_t hash_type,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* txdata,
                      SigHashCache* cache)
{
    Assert(nIn < txTo.vin.size());

    if (sigversion != SigVersion::WITNESS_V0 && (hash_type & 0x1f) == SIGHASH_SINGLE && nIn >= txTo.vout.size()) {
        // The integer one (byte 0 set): a signature over it is valid, whatever the transaction.
        uint256 one;
        one.data()[0] = 1;
        return one;
    }

    HashWriter ss{};
    if (cache == nullptr || !cache->Load(hash_type, script_code, ss)) {
        if (sigversion == SigVersion::WITNESS_V0) {
            WriteBip143Body(ss, script_code, txTo, nIn, hash_type, amount, txdata);
        } else {
            WriteLegacyBody(ss, script_code, txTo, nIn, hash_type);
        }
        if (cache != nullptr) cache->Store(hash_type, script_code, ss);
    }
    ss << hash_type;
    return ss.GetHash();
}

template <typename T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& txdata,
                          MissingDataBehavior mdb)
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    const uint8_t ext_flag{sigversion == SigVersion::TAPSCRIPT ? uint8_t{1} : uint8_t{0}};
    const uint8_t key_version{0};
    Assert(in_pos < tx_to.vin.size());
    if (!(txdata.m_taproot_ready && txdata.m_spent_outputs_ready)) return HandleMissingData(mdb);

    HashWriter ss{g_tapsighash_hasher};
    const uint8_t epoch{0};
    ss << epoch;

    const uint8_t output_type{hash_type == SIGHASH_DEFAULT ? uint8_t{SIGHASH_ALL} : static_cast<uint8_t>(hash_type & 0x03)};
    const uint8_t input_type{static_cast<uint8_t>(hash_type & SIGHASH_ANYONECANPAY)};
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;

    ss << hash_type << tx_to.version << tx_to.nLockTime;
    if (input_type != SIGHASH_ANYONECANPAY) {
        ss << txdata.m_prevouts_sha256 << txdata.m_spent_amounts_sha256 << txdata.m_spent_scripts_sha256
           << txdata.m_sequences_sha256;
    }
    if (output_type == SIGHASH_ALL) ss << txdata.m_outputs_sha256;

    Assert(execdata.m_annex_init);
    const uint8_t spend_type{static_cast<uint8_t>((ext_flag << 1) + (execdata.m_annex_present ? 1 : 0))};
    ss << spend_type;
    if (input_type == SIGHASH_ANYONECANPAY) {
        ss << tx_to.vin[in_pos].prevout << txdata.m_spent_outputs[in_pos] << tx_to.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (execdata.m_annex_present) ss << execdata.m_annex_hash;

    if (output_type == SIGHASH_SINGLE) {
        if (in_pos >= tx_to.vout.size()) return false;
        if (!execdata.m_output_hash) {
            HashWriter output{};
            output << tx_to.vout[in_pos];
            execdata.m_output_hash = output.GetSHA256();
        }
        ss << *execdata.m_output_hash;
    }

    if (sigversion == SigVersion::TAPSCRIPT) {
        Assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash << key_version;
        Assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }

    hash_out = ss.GetSHA256();
    return true;
}

// The two transaction types that are ever hashed.
template uint256 GetPrevoutsSHA256(const CTransaction&);
template uint256 GetPrevoutsSHA256(const CMutableTransaction&);
template uint256 GetOutputsSHA256(const CTransaction&);
template uint256 GetOutputsSHA256(const CMutableTransaction&);
template PrecomputedTransactionData::PrecomputedTransactionData(const CTransaction&);
template PrecomputedTransactionData::PrecomputedTransactionData(const CMutableTransaction&);
template void PrecomputedTransactionData::Init(const CTransaction&, std::vector<CTxOut>&&, bool);
template void PrecomputedTransactionData::Init(const CMutableTransaction&, std::vector<CTxOut>&&, bool);
template uint256 SignatureHash(const CScript&, const CTransaction&, unsigned int, int32_t, const CAmount&, SigVersion,
                               const PrecomputedTransactionData*, SigHashCache*);
template uint256 SignatureHash(const CScript&, const CMutableTransaction&, unsigned int, int32_t, const CAmount&,
                               SigVersion, const PrecomputedTransactionData*, SigHashCache*);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CTransaction&, uint32_t, uint8_t, SigVersion,
                                   const PrecomputedTransactionData&, MissingDataBehavior);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CMutableTransaction&, uint32_t, uint8_t,
                                   SigVersion, const PrecomputedTransactionData&, MissingDataBehavior);
