// Values of the peer-to-peer protocol that the network code passes around:
// the 24-byte plaintext message header (`CNetMsgHeader`) and the list of
// known message types, the service bits a node offers (`NodeServiceFlags`), the
// peer address record (`CAddress`: an endpoint with its last-seen time and
// service bits, in the network or the disk layout) and the inventory item
// (`CInv`); and `MakeSerializedNetMsg`, which builds every outgoing message
// from its type and payload values.
//
// Thread-safety: plain values; `MESSAGE_TYPE_LIST` is built during static
// start-up and never changed.
#ifndef QUENTA_PROTOCOL_H
#define QUENTA_PROTOCOL_H

#include <kernel/chainparams.h>
#include <netaddress.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <serialized_net_msg.h>
#include <streams.h>
#include <uint256.h>
#include <util/time.h>

#include <array>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

/** Plaintext message header: message start, type, payload size and checksum. */
class CNetMsgHeader
{
public:
    static constexpr size_t MESSAGE_TYPE_SIZE{12};
    static constexpr size_t MESSAGE_SIZE_SIZE{4};
    static constexpr size_t CHECKSUM_SIZE{4};
    static constexpr size_t HEADER_SIZE{4 + MESSAGE_TYPE_SIZE + MESSAGE_SIZE_SIZE + CHECKSUM_SIZE};

    CNetMsgHeader() = default;
    /**
     * A header with a zero checksum, which the transport fills in. Requires: msg_type has at
     * most 12 characters (a longer one stops the process).
     */
    CNetMsgHeader(const MessageStartChars& message_start, const char* msg_type, uint32_t payload_size);

    /** The type up to the first NUL, or all 12 bytes when there is none. */
    std::string GetMessageType() const;
    /** Printable ASCII (0x20..0x7E) up to the first NUL, and only NULs after it. */
    bool CheckMessageType() const;

    SERIALIZE_METHODS(CNetMsgHeader, obj) { READWRITE(obj.m_message_start, obj.m_msg_type, obj.m_payload_size, obj.m_checksum); }

    MessageStartChars m_message_start{};
    /** NUL-padded; a 12-character type has no terminating NUL. */
    std::array<char, MESSAGE_TYPE_SIZE> m_msg_type{};
    uint32_t m_payload_size{0};
    /** First four bytes of the payload's double SHA-256. */
    std::array<uint8_t, CHECKSUM_SIZE> m_checksum{};
};

/** The message types the node knows; `MESSAGE_TYPE_LIST` holds them in this order. */
namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
inline constexpr const char* FEATURE{"feature"};
} // namespace NetMsgType

/** Every known message type, in protocol order (36 entries). */
extern const std::array<std::string, 36> MESSAGE_TYPE_LIST;

/** The services a node offers, as a 64-bit set; unnamed bits are kept and printed as unknown. */
enum NodeServiceFlags : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = (1 << 0),
    NODE_BLOOM = (1 << 2),
    NODE_WITNESS = (1 << 3),
    NODE_COMPACT_FILTERS = (1 << 6),
    NODE_NETWORK_LIMITED = (1 << 10),
    NODE_P2P_V2 = (1 << 11),
};

/** For each set bit in ascending order its name, or "UNKNOWN[2^n]". */
std::vector<std::string> ServiceFlagsToStrings(uint64_t flags);

/** A peer's endpoint with the time it was last seen and its service bits. */
class CAddress : public CService
{
    /** Disk version word: the layout version in the low bits, bit 29 for the BIP155 layout. */
    static constexpr uint32_t DISK_VERSION_INIT{220000};
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK{0b00000000'00000111'11111111'11111111};
    static constexpr uint32_t DISK_VERSION_ADDRV2{1 << 29};
    static_assert((DISK_VERSION_INIT & ~DISK_VERSION_IGNORE_MASK) == 0);
    static_assert((DISK_VERSION_ADDRV2 & DISK_VERSION_IGNORE_MASK) == 0);

public:
    /** Default of the last-seen time: long before any peer existed. */
    static constexpr std::chrono::seconds TIME_INIT{100000000};

    /** Whether each entry carries a version word (peers.dat, anchors.dat) or not (P2P messages). */
    enum class Format {
        Disk,
        Network,
    };
    struct SerParams : CNetAddr::SerParams {
        Format fmt;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams V1_NETWORK{{CNetAddr::Encoding::V1}, Format::Network};
    static constexpr SerParams V2_NETWORK{{CNetAddr::Encoding::V2}, Format::Network};
    static constexpr SerParams V1_DISK{{CNetAddr::Encoding::V1}, Format::Disk};
    static constexpr SerParams V2_DISK{{CNetAddr::Encoding::V2}, Format::Disk};

    CAddress() = default;
    CAddress(const CService& service, NodeServiceFlags services) : CService{service}, nServices{services} {}
    CAddress(const CService& service, NodeServiceFlags services, NodeSeconds time)
        : CService{service}, nTime{time}, nServices{services} {}

    friend bool operator==(const CAddress& a, const CAddress& b)
    {
        return a.nTime == b.nTime && a.nServices == b.nServices &&
               static_cast<const CService&>(a) == static_cast<const CService&>(b);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const auto& params{s.template GetParams<SerParams>()};
        Assert(params.fmt == Format::Disk || params.fmt == Format::Network);
        const bool v2{params.enc == Encoding::V2};
        if (params.fmt == Format::Disk) {
            ser_writedata32(s, v2 ? (DISK_VERSION_INIT | DISK_VERSION_ADDRV2) : DISK_VERSION_INIT);
        }
        // The time travels as 32 bits: later times are cut to their low 32 bits.
        ser_writedata32(s, static_cast<uint32_t>(nTime.time_since_epoch().count()));
        if (v2) {
            WriteCompactSize(s, nServices);
            SerializeV2Stream(s);
        } else {
            ser_writedata64(s, nServices);
            SerializeV1Stream(s);
        }
        SerializePort(s);
    }

    /** Throws std::ios_base::failure for a disk version word this layout cannot read. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const auto& params{s.template GetParams<SerParams>()};
        Assert(params.fmt == Format::Disk || params.fmt == Format::Network);
        bool v2{params.enc == Encoding::V2};
        if (params.fmt == Format::Disk) {
            const uint32_t stored{ser_readdata32(s) & ~DISK_VERSION_IGNORE_MASK};
            if (stored == 0) {
                v2 = false;
            } else if (stored != DISK_VERSION_ADDRV2 || !v2) {
                throw std::ios_base::failure("Unsupported CAddress disk format version");
            }
        }
        nTime = NodeSeconds{std::chrono::seconds{ser_readdata32(s)}};
        if (v2) {
            nServices = static_cast<NodeServiceFlags>(ReadCompactSize(s, /*range_check=*/false));
            UnserializeV2(s);
        } else {
            nServices = static_cast<NodeServiceFlags>(ser_readdata64(s));
            UnserializeV1(s);
        }
        UnserializePort(s);
    }

    /** When the address was last seen, in seconds since 1970. */
    NodeSeconds nTime{TIME_INIT};
    NodeServiceFlags nServices{NODE_NONE};
};

/** Inventory types: the low 30 bits name the item, bit 30 asks for the witness form. */
inline constexpr uint32_t INV_WITNESS_FLAG{1 << 30};
inline constexpr uint32_t INV_TYPE_MASK{0xFFFFFFFF >> 2};
enum InvType : uint32_t {
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_WITNESS_TX = INV_TX | INV_WITNESS_FLAG,
    INV_WITNESS_BLOCK = INV_BLOCK | INV_WITNESS_FLAG,
    INV_FILTERED_WITNESS_BLOCK = INV_FILTERED_BLOCK | INV_WITNESS_FLAG,
};

/** An inventory item: what is announced or requested (a type and a hash). */
class CInv
{
public:
    CInv() = default;
    CInv(uint32_t type, const uint256& hash) : type{type}, hash{hash} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.type, obj.hash); }

    /** By type, then by the hash bytes in stored order. */
    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }

    /** "witness-" for bit 30, then the base name; throws std::out_of_range for an unknown type. */
    std::string GetMessageType() const;
    /** "name hash", or "0x%08x hash" when the type has no name. */
    std::string ToString() const;

    /** A transaction announcement of either kind. */
    bool IsGenTxMsg() const { return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX; }

    uint32_t type{0};
    uint256 hash;
};

/** The transaction an item names: a wtxid for INV_WTX, a txid otherwise. Requires: inv.IsGenTxMsg(). */
GenTxid GenTxidFromInv(const CInv& inv);

/**
 * A message of the given type whose payload is the values serialized in order. A serialization
 * failure passes to the caller and no message results.
 */
template <typename... Args>
CSerializedNetMsg MakeSerializedNetMsg(std::string msg_type, const Args&... args)
{
    CSerializedNetMsg msg;
    msg.msg_type = std::move(msg_type);
    VectorWriter{msg.payload, 0, args...};
    return msg;
}

#endif // QUENTA_PROTOCOL_H
