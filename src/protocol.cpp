#include <protocol.h>

#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

const std::array<std::string, 36> MESSAGE_TYPE_LIST{
    NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::ADDR, NetMsgType::ADDRV2,
    NetMsgType::SENDADDRV2, NetMsgType::INV, NetMsgType::GETDATA, NetMsgType::MERKLEBLOCK,
    NetMsgType::GETBLOCKS, NetMsgType::GETHEADERS, NetMsgType::TX, NetMsgType::HEADERS,
    NetMsgType::BLOCK, NetMsgType::GETADDR, NetMsgType::MEMPOOL, NetMsgType::PING,
    NetMsgType::PONG, NetMsgType::NOTFOUND, NetMsgType::FILTERLOAD, NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER, NetMsgType::SENDCMPCT,
    NetMsgType::CMPCTBLOCK, NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN, NetMsgType::GETCFILTERS,
    NetMsgType::CFILTER, NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT,
    NetMsgType::CFCHECKPT, NetMsgType::WTXIDRELAY, NetMsgType::SENDTXRCNCL, NetMsgType::FEATURE,
};

CNetMsgHeader::CNetMsgHeader(const MessageStartChars& message_start, const char* msg_type, uint32_t payload_size)
    : m_message_start{message_start}, m_payload_size{payload_size}
{
    size_t i{0};
    for (; i < MESSAGE_TYPE_SIZE && msg_type[i] != 0; ++i) m_msg_type[i] = msg_type[i];
    // A longer type would be cut off silently; callers guarantee the limit.
    Assert(msg_type[i] == 0);
}

std::string CNetMsgHeader::GetMessageType() const
{
    const auto end{std::find(m_msg_type.begin(), m_msg_type.end(), '\0')};
    return {m_msg_type.begin(), end};
}

bool CNetMsgHeader::CheckMessageType() const
{
    bool nul_seen{false};
    for (const char c : m_msg_type) {
        const auto byte{static_cast<uint8_t>(c)};
        if (nul_seen) {
            if (byte != 0) return false;
        } else if (byte == 0) {
            nul_seen = true;
        } else if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> ServiceFlagsToStrings(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned bit{0}; bit < 64; ++bit) {
        const uint64_t flag{uint64_t{1} << bit};
        if ((flags & flag) == 0) continue;
        switch (flag) {
        case NODE_NETWORK: names.emplace_back("NETWORK"); break;
        case NODE_BLOOM: names.emplace_back("BLOOM"); break;
        case NODE_WITNESS: names.emplace_back("WITNESS"); break;
        case NODE_COMPACT_FILTERS: names.emplace_back("COMPACT_FILTERS"); break;
        case NODE_NETWORK_LIMITED: names.emplace_back("NETWORK_LIMITED"); break;
        case NODE_P2P_V2: names.emplace_back("P2P_V2"); break;
        default: names.push_back(strprintf("UNKNOWN[2^%u]", bit)); break;
        }
    }
    return names;
}

std::string CInv::GetMessageType() const
{
    const std::string prefix{(type & INV_WITNESS_FLAG) ? "witness-" : ""};
    switch (type & INV_TYPE_MASK) {
    case INV_TX: return prefix + NetMsgType::TX;
    case INV_BLOCK: return prefix + NetMsgType::BLOCK;
    case INV_FILTERED_BLOCK: return prefix + NetMsgType::MERKLEBLOCK;
    case INV_CMPCT_BLOCK: return prefix + NetMsgType::CMPCTBLOCK;
    case INV_WTX: return prefix + "wtx";
    default:
        throw std::out_of_range(strprintf("CInv::GetMessageType(): type=%d unknown type", static_cast<int32_t>(type)));
    }
}

std::string CInv::ToString() const
{
    try {
        return strprintf("%s %s", GetMessageType(), hash.ToString());
    } catch (const std::out_of_range&) {
        return strprintf("0x%08x %s", type, hash.ToString());
    }
}

GenTxid GenTxidFromInv(const CInv& inv)
{
    Assert(inv.IsGenTxMsg());
    if (inv.type == INV_WTX) return Wtxid::FromUint256(inv.hash);
    return Txid::FromUint256(inv.hash);
}
