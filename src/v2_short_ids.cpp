#include <v2_short_ids.h>

#include <protocol.h>

const std::array<std::string, 38> V2ShortMessageIds{
    "",
    NetMsgType::ADDR, NetMsgType::BLOCK, NetMsgType::BLOCKTXN, NetMsgType::CMPCTBLOCK, NetMsgType::FEEFILTER,
    NetMsgType::FILTERADD, NetMsgType::FILTERCLEAR, NetMsgType::FILTERLOAD, NetMsgType::GETBLOCKS,
    NetMsgType::GETBLOCKTXN, NetMsgType::GETDATA, NetMsgType::GETHEADERS, NetMsgType::HEADERS, NetMsgType::INV,
    NetMsgType::MEMPOOL, NetMsgType::MERKLEBLOCK, NetMsgType::NOTFOUND, NetMsgType::PING, NetMsgType::PONG,
    NetMsgType::SENDCMPCT, NetMsgType::TX, NetMsgType::GETCFILTERS, NetMsgType::CFILTER, NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::ADDRV2,
    // 29 to 36: not assigned yet.
    "", "", "", "", "", "", "", "",
    NetMsgType::FEATURE,
};

V2ShortIdMap::V2ShortIdMap()
{
    for (size_t id{1}; id < V2ShortMessageIds.size(); ++id) {
        m_ids.try_emplace(V2ShortMessageIds[id], uint8_t(id));
    }
}

std::optional<uint8_t> V2ShortIdMap::Find(const std::string& msg_type) const
{
    const auto it{m_ids.find(msg_type)};
    if (it == m_ids.end()) return std::nullopt;
    return it->second;
}

const V2ShortIdMap g_v2_short_id_map;

std::optional<std::string> DecodeV2MessageType(std::span<const uint8_t>& contents)
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first{contents[0]};
    if (first != 0) {
        if (first >= V2ShortMessageIds.size()) return std::nullopt;
        contents = contents.subspan(1);
        return V2ShortMessageIds[first];
    }
    if (contents.size() < V2_LONG_TYPE_SIZE) return std::nullopt;
    const auto field{contents.subspan(1, V2_LONG_TYPE_SIZE - 1)};
    std::string type;
    size_t i{0};
    for (; i < field.size() && field[i] != 0; ++i) {
        if (field[i] < ' ' || field[i] > '~') return std::nullopt;
        type.push_back(char(field[i]));
    }
    // Only NUL padding may follow the type.
    for (; i < field.size(); ++i) {
        if (field[i] != 0) return std::nullopt;
    }
    contents = contents.subspan(V2_LONG_TYPE_SIZE);
    return type;
}
