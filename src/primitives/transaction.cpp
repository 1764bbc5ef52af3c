#include <primitives/transaction.h>

#include <consensus/consensus.h>
#include <hash.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <stdexcept>

namespace {
std::string ScriptHex(const CScript& script)
{
    return HexStr(std::span{script.data(), script.size()});
}
} // namespace

std::string COutPoint::ToString() const
{
    return strprintf("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

std::string CTxIn::ToString() const
{
    std::string str{"CTxIn("};
    str += prevout.ToString();
    if (prevout.IsNull()) {
        str += strprintf(", coinbase %s", ScriptHex(scriptSig));
    } else {
        str += strprintf(", scriptSig=%s", ScriptHex(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += strprintf(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

std::string CTxOut::ToString() const
{
    return strprintf("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                     ScriptHex(scriptPubKey).substr(0, 30));
}

CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime}
{
}

Txid CMutableTransaction::GetHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_NO_WITNESS(*this)).GetHash());
}

bool CTransaction::ComputeHasWitness() const
{
    for (const auto& in : vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

Txid CTransaction::ComputeHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_NO_WITNESS(*this)).GetHash());
}

Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both serializations are the same bytes: skip the second hash.
    if (!HasWitness()) return Wtxid::FromUint256(m_txid.ToUint256());
    return Wtxid::FromUint256((HashWriter{} << TX_WITH_WITNESS(*this)).GetHash());
}

// The members are initialized in declaration order: the witness flag first, then the ids that use it.
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, m_txid{ComputeHash()}, m_wtxid{ComputeWitnessHash()}
{
}

CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, m_txid{ComputeHash()}, m_wtxid{ComputeWitnessHash()}
{
}

CAmount CTransaction::GetValueOut() const
{
    CAmount total{0};
    for (const auto& out : vout) {
        // Both bounds keep the sum below 2 * MAX_MONEY, far from overflow.
        if (!MoneyRange(out.nValue) || !MoneyRange(total + out.nValue)) {
            throw std::runtime_error(std::string{__func__} + ": value out of range");
        }
        total += out.nValue;
    }
    return total;
}

unsigned int CTransaction::GetTotalSize() const
{
    return static_cast<unsigned int>(SerializedSize(TX_WITH_WITNESS(*this)));
}

std::string CTransaction::ToString() const
{
    std::string str{strprintf("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                              GetHash().ToString().substr(0, 10), version, vin.size(), vout.size(), nLockTime)};
    for (const auto& in : vin) str += "    " + in.ToString() + "\n";
    for (const auto& in : vin) str += "    " + in.scriptWitness.ToString() + "\n";
    for (const auto& out : vout) str += "    " + out.ToString() + "\n";
    return str;
}

int64_t GetTransactionWeight(const CTransaction& tx)
{
    return static_cast<int64_t>(SerializedSize(TX_NO_WITNESS(tx)) * (WITNESS_SCALE_FACTOR - 1) + SerializedSize(TX_WITH_WITNESS(tx)));
}
