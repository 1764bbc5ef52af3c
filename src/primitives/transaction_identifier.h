// The two identifiers of a transaction as distinct types, so that one cannot
// be passed where the other is meant: `Txid` (the hash of the transaction
// without witness data) and `Wtxid` (the hash with it).
//
// `GenTxid` holds either of them with the knowledge of which it is, for code
// that handles announcements by txid and by wtxid alike.
//
// Each identifier holds exactly one uint256 and compares, orders, serializes and prints as
// that uint256. Thread-safety: plain values.
#ifndef QUENTA_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define QUENTA_PRIMITIVES_TRANSACTION_IDENTIFIER_H

#include <uint256.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    explicit constexpr transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    /** The all-zero identifier (the one a null outpoint carries). */
    constexpr transaction_identifier() = default;

    /** Names a hash as this kind of identifier. */
    static constexpr transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }

    /** Parses 64 hex digits in display order (last byte first). */
    static std::optional<transaction_identifier> FromHex(std::string_view hex)
    {
        const auto id{uint256::FromHex(hex)};
        if (!id) return std::nullopt;
        return FromUint256(*id);
    }

    const uint256& ToUint256() const { return m_wrapped; }

    friend bool operator==(const transaction_identifier& a, const transaction_identifier& b) = default;
    friend std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.m_wrapped <=> b.m_wrapped;
    }

    bool IsNull() const { return m_wrapped.IsNull(); }
    void SetNull() { m_wrapped.SetNull(); }

    std::string GetHex() const { return m_wrapped.GetHex(); }
    std::string ToString() const { return m_wrapped.ToString(); }

    const unsigned char* data() const { return m_wrapped.data(); }
    const unsigned char* begin() const { return m_wrapped.begin(); }
    const unsigned char* end() const { return m_wrapped.end(); }
    static constexpr unsigned int size() { return uint256::size(); }

    /** Bytes 8*pos .. 8*pos+7 as a little-endian number, for hash tables. */
    uint64_t GetUint64(int pos) const { return m_wrapped.GetUint64(pos); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        m_wrapped.Serialize(s);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_wrapped.Unserialize(s);
    }
};

/** The id of a transaction: the double SHA-256 of its serialization without witness data. */
using Txid = transaction_identifier<false>;
/** The witness id of a transaction: the double SHA-256 of its serialization with witness data. */
using Wtxid = transaction_identifier<true>;

/** A transaction id or a witness transaction id, tagged with which one it is. */
class GenTxid
{
    std::variant<Txid, Wtxid> m_id;

public:
    GenTxid(const Txid& id) : m_id{id} {}
    GenTxid(const Wtxid& id) : m_id{id} {}

    bool IsWtxid() const { return std::holds_alternative<Wtxid>(m_id); }
    const uint256& ToUint256() const
    {
        return std::visit([](const auto& id) -> const uint256& { return id.ToUint256(); }, m_id);
    }

    friend bool operator==(const GenTxid& a, const GenTxid& b) = default;
};

#endif // QUENTA_PRIMITIVES_TRANSACTION_IDENTIFIER_H
