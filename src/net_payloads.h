// Payload records of the peer-to-peer messages that only the peer manager
// uses, and the limits that apply while reading them: the "version" record
// with its optional tail, the entries of a "headers" list, the "feature"
// payload, and the size limits of received lists and strings. (The block
// locator lives with the block types, the compact-block records in
// blockencodings.h, the Bloom filter in common/bloom.h.)
//
// Every reader fails by throwing std::ios_base::failure; the message loop
// drops such a message without penalising its sender unless the handler says
// otherwise. Counts and lengths are range-checked compact sizes and vectors
// grow only as their elements arrive (see serialize.h).
//
// Thread-safety: plain values and constants.
#ifndef QUENTA_NET_PAYLOADS_H
#define QUENTA_NET_PAYLOADS_H

#include <netaddress.h>
#include <primitives/block.h>
#include <serialize.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** Most hashes a received block locator ("getheaders", "getblocks") may hold. */
inline constexpr size_t MAX_LOCATOR_SZ{101};
/** Most entries of a received "inv" or "getdata". */
inline constexpr size_t MAX_INV_SZ{50000};
/** A received "notfound" with more entries than this is ignored whole. */
inline constexpr size_t MAX_NOTFOUND_SZ{5016};
/** Most entries of a received "addr" or "addrv2". */
inline constexpr size_t MAX_ADDR_TO_SEND{1000};
/** Longest user agent a "version" may carry. */
inline constexpr size_t MAX_SUBVERSION_LENGTH{256};
/** Lowest protocol version a peer may announce. */
inline constexpr int32_t MIN_PEER_PROTO_VERSION{31800};
/** Above this negotiated version pings carry a nonce and are answered with a pong. */
inline constexpr int32_t BIP0031_VERSION{60000};

/** Bounds of the "feature" payload: its identifier and its data. */
inline constexpr size_t MIN_FEATURE_ID_LENGTH{4};
inline constexpr size_t MAX_FEATURE_ID_LENGTH{80};
inline constexpr size_t MAX_FEATURE_DATA_LENGTH{512};

/**
 * The "version" record. On receipt the fields up to the receiver's address are
 * required; the rest is read group by group only while bytes remain, and a
 * missing group keeps its default (nonce 1, empty user agent, start height -1,
 * relay on). The sender's own address is written as the all-zero address with
 * port 0 and the sender's services, and skipped on receipt.
 */
struct VersionRecord {
    int32_t version{0};
    uint64_t services{0};
    /** The sender's clock, seconds since 1970. */
    int64_t time{0};
    /** The services and address of the receiver as the sender sees it: for a received record, our own. */
    uint64_t receiver_services{0};
    CService receiver;
    uint64_t nonce{1};
    /** At most MAX_SUBVERSION_LENGTH bytes; raw, the reader sanitizes it before use. */
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << version << services << time << receiver_services << CNetAddr::V1(receiver);
        s << services << CNetAddr::V1(CService{}) << nonce << Using<LimitedString<MAX_SUBVERSION_LENGTH>>(user_agent);
        s << start_height << relay;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        UnserializeRequired(s);
        UnserializeOptional(s);
    }

    /** The fields every version message has: version to the receiver's address. */
    template <typename Stream>
    void UnserializeRequired(Stream& s)
    {
        s >> version >> services >> time >> receiver_services >> CNetAddr::V1(receiver);
    }

    /** The optional tail, each group read only while bytes remain, the rest left at their defaults. */
    template <typename Stream>
    void UnserializeOptional(Stream& s)
    {
        nonce = 1;
        user_agent.clear();
        start_height = -1;
        relay = true;
        if (s.empty()) return;
        s.ignore(SENDER_ADDRESS_SIZE);
        s >> nonce;
        if (s.empty()) return;
        s >> Using<LimitedString<MAX_SUBVERSION_LENGTH>>(user_agent);
        if (s.empty()) return;
        s >> start_height;
        if (s.empty()) return;
        s >> relay;
    }

private:
    /** The sender's services and legacy address with port, skipped on receipt. */
    static constexpr size_t SENDER_ADDRESS_SIZE{8 + 16 + 2};
};

/**
 * One entry of a "headers" list, formatting a CBlockHeader: the header and a
 * transaction count that is written as 0 and read and discarded, so a
 * received count never leads to reading transactions.
 */
struct HeadersEntryFormatter {
    template <typename Stream>
    static void Ser(Stream& s, const CBlockHeader& header)
    {
        s << header;
        WriteCompactSize(s, 0);
    }
    template <typename Stream>
    static void Unser(Stream& s, CBlockHeader& header)
    {
        s >> header;
        (void)ReadCompactSize(s);
    }
};

/** A "headers" payload: `s >> HeadersList(headers)` or `MakeSerializedNetMsg("headers", HeadersList(headers))`. */
template <typename V>
auto HeadersList(V& headers)
{
    return Using<VectorFormatter<HeadersEntryFormatter>>(headers);
}

/** The "feature" payload: an identifier and opaque data. No identifier is recognised yet. */
struct FeaturePayload {
    std::string id;
    std::vector<unsigned char> data;

    SERIALIZE_METHODS(FeaturePayload, obj)
    {
        READWRITE(Using<LimitedString<MAX_FEATURE_ID_LENGTH>>(obj.id), Using<LimitedBytes<MAX_FEATURE_DATA_LENGTH>>(obj.data));
    }
};

/**
 * Reads a whole "feature" payload: none when it cannot be read, its identifier
 * is shorter than MIN_FEATURE_ID_LENGTH or any byte follows the data.
 */
std::optional<FeaturePayload> ReadFeaturePayload(std::span<const std::byte> payload);

#endif // QUENTA_NET_PAYLOADS_H
