// Transactions: outpoints, inputs, outputs, the mutable builder and the
// immutable transaction with its cached ids, their serialized forms (with and
// without witness data), sizes, weights and diagnostic texts.
//
// Serialization takes a TransactionSerParams record from the stream
// (`s << TX_WITH_WITNESS(tx)`); a transaction cannot be written or read
// without saying whether witness data is allowed.
// Thread-safety: plain values. A CTransaction never changes after
// construction and is shared read-only between threads as a CTransactionRef.
#ifndef QUENTA_PRIMITIVES_TRANSACTION_H
#define QUENTA_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <serialize.h>

#include <compare>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/** Whether a transaction's serialization may carry witness data. */
struct TransactionSerParams {
    const bool allow_witness;
    SER_PARAMS_OPFUNC
};
/** Writes and reads the witness form when the transaction has witness data. */
inline constexpr TransactionSerParams TX_WITH_WITNESS{.allow_witness = true};
/** Writes and reads the form without witness data (the one transaction ids hash). */
inline constexpr TransactionSerParams TX_NO_WITNESS{.allow_witness = false};

/** A reference to one output of an earlier transaction. Null: all-zero hash and index NULL_INDEX. */
class COutPoint
{
public:
    Txid hash;
    uint32_t n{NULL_INDEX};

    static constexpr uint32_t NULL_INDEX{0xffffffff};

    COutPoint() = default;
    COutPoint(const Txid& hash_in, uint32_t n_in) : hash{hash_in}, n{n_in} {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    friend bool operator==(const COutPoint& a, const COutPoint& b) = default;
    /** By hash bytes from byte 0 upward, then by index as an unsigned number. */
    friend std::strong_ordering operator<=>(const COutPoint& a, const COutPoint& b)
    {
        if (const auto c{a.hash <=> b.hash}; c != 0) return c;
        return a.n <=> b.n;
    }

    /** "COutPoint(<first 10 hex digits of the hash>, <n>)". */
    std::string ToString() const;
};

/**
 * A transaction input: the output it spends, the script that satisfies it, its
 * sequence number and its witness. The witness is serialized apart from the
 * input, in the transaction's witness section.
 */
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    CScriptWitness scriptWitness;

    /** The input is final; a transaction whose inputs all are ignores its lock time. */
    static constexpr uint32_t SEQUENCE_FINAL{0xffffffff};
    /** Set: the input has no relative lock time. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG{1U << 31};
    /** Set: the relative lock counts time in units of 512 seconds, not blocks. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG{1U << 22};
    /** The bits of the relative lock value. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_MASK{0x0000ffff};
    /** A time-type lock value v means v << SEQUENCE_LOCKTIME_GRANULARITY seconds. */
    static constexpr int SEQUENCE_LOCKTIME_GRANULARITY{9};

    CTxIn() = default;
    explicit CTxIn(const COutPoint& prevout_in, const CScript& script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : prevout{prevout_in}, scriptSig{script_sig}, nSequence{sequence} {}
    CTxIn(const Txid& prev_hash, uint32_t prev_n, const CScript& script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : CTxIn(COutPoint(prev_hash, prev_n), script_sig, sequence) {}

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    /** Compares what the input serializes itself; the witness is not compared. */
    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }

    /** "CTxIn(<outpoint>, coinbase <script>" or ", scriptSig=<24 hex digits>", then the sequence unless final. */
    std::string ToString() const;
};

/** A transaction output: an amount and the script that must be satisfied to spend it. Null: nValue -1. */
class CTxOut
{
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(CAmount value, CScript script_pub_key) : nValue{value}, scriptPubKey{std::move(script_pub_key)} {}

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b) = default;

    /** "CTxOut(nValue=<coins>.<8 digits>, scriptPubKey=<first 30 hex digits>)". */
    std::string ToString() const;
};

class CTransaction;

/** A transaction under construction; its id is computed anew on each request. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{CURRENT_VERSION};
    uint32_t nLockTime{0};

    /** The version new transactions get. */
    static constexpr uint32_t CURRENT_VERSION{2};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);
    template <typename Stream>
    CMutableTransaction(deserialize_type, Stream& s)
    {
        Unserialize(s);
    }

    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);

    /** The id over the serialization without witness data, computed on every call. */
    Txid GetHash() const;

    /** Some input has witness data (scanned on every call). */
    bool HasWitness() const
    {
        for (const auto& in : vin) {
            if (!in.scriptWitness.IsNull()) return true;
        }
        return false;
    }
};

/**
 * A transaction that no longer changes. The constructor computes whether it has
 * witness data and both ids once; copies keep those values.
 */
class CTransaction
{
public:
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool m_has_witness;
    const Txid m_txid;
    const Wtxid m_wtxid;

    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;
    bool ComputeHasWitness() const;

public:
    explicit CTransaction(const CMutableTransaction& tx);
    /** Takes over the input and output vectors of tx, leaving them empty. */
    explicit CTransaction(CMutableTransaction&& tx);
    /** Reads into a fresh builder and takes it over: nothing of a failed read is kept. */
    template <typename Stream>
    CTransaction(deserialize_type, Stream& s) : CTransaction(CMutableTransaction(deserialize, s))
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const;

    const Txid& GetHash() const { return m_txid; }
    const Wtxid& GetWitnessHash() const { return m_wtxid; }
    bool HasWitness() const { return m_has_witness; }

    /** Exactly one input, and it spends the null outpoint. */
    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    /** The sum of the output amounts; throws std::runtime_error when an amount or the sum leaves MoneyRange. */
    CAmount GetValueOut() const;

    /** The length of the serialization with witness data. */
    unsigned int GetTotalSize() const;

    /** A multi-line summary: the header line, then one line per input, per witness and per output. */
    std::string ToString() const;

    /** Equal witness ids: the same bytes, witness data included. */
    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.m_wtxid == b.m_wtxid; }
};

/** A transaction shared between owners; the transaction itself never changes. */
using CTransactionRef = std::shared_ptr<const CTransaction>;

/** Makes a shared transaction in one allocation. */
template <typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

//
// The serialized form
//

/**
 * Writes version, [marker 0x00, flag 0x01], inputs, outputs, [one witness stack
 * per input], lock time. The bracketed parts are written when the parameters
 * allow witness data and the transaction has some.
 */
template <typename Stream, typename TxType>
void SerializeTransaction(const TxType& tx, Stream& s, const TransactionSerParams& params)
{
    const bool witness{params.allow_witness && tx.HasWitness()};
    s << tx.version;
    if (witness) {
        // An empty input vector, which older readers take for a transaction without inputs, then the flag.
        const std::vector<CTxIn> dummy;
        s << dummy;
        s << uint8_t{0x01};
    }
    s << tx.vin;
    s << tx.vout;
    if (witness) {
        for (const auto& in : tx.vin) s << in.scriptWitness.stack;
    }
    s << tx.nLockTime;
}

/**
 * Reads either form. An empty input vector followed by a non-zero flag byte
 * (with witness data allowed) announces the witness form; flag bit 0 then means
 * one witness stack per input follows. A witness section that is all empty
 * ("Superfluous witness record") and unknown flag bits ("Unknown transaction
 * optional data") fail with std::ios_base::failure.
 */
template <typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TransactionSerParams& params)
{
    uint8_t flags{0};
    s >> tx.version;
    tx.vin.clear();
    tx.vout.clear();
    s >> tx.vin;
    if (tx.vin.empty() && params.allow_witness) {
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if ((flags & 1) != 0) {
        flags ^= 1;
        for (auto& in : tx.vin) s >> in.scriptWitness.stack;
        if (!tx.HasWitness()) throw std::ios_base::failure("Superfluous witness record");
    }
    if (flags != 0) throw std::ios_base::failure("Unknown transaction optional data");
    s >> tx.nLockTime;
}

template <typename Stream>
void CMutableTransaction::Serialize(Stream& s) const
{
    SerializeTransaction(*this, s, s.template GetParams<TransactionSerParams>());
}

template <typename Stream>
void CMutableTransaction::Unserialize(Stream& s)
{
    UnserializeTransaction(*this, s, s.template GetParams<TransactionSerParams>());
}

template <typename Stream>
void CTransaction::Serialize(Stream& s) const
{
    SerializeTransaction(*this, s, s.template GetParams<TransactionSerParams>());
}

/** 3 x (size without witness) + (size with witness): a witness byte weighs 1, any other byte 4. */
int64_t GetTransactionWeight(const CTransaction& tx);

#endif // QUENTA_PRIMITIVES_TRANSACTION_H
