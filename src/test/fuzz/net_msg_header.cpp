// Plaintext message headers and inventory lists from arbitrary bytes: every
// 24 bytes are a header whose type check agrees with its type text, and an
// inventory list either fails with a stream error or re-encodes to the same
// bytes, each item printable whatever its type.
#include <protocol.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <span>
#include <string>
#include <vector>

FUZZ_TARGET(net_msg_header, .seeds = {std::string("\xf9\xbe\xb4\xd9tx\0\0\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 24)})
{
    DataStream stream{buffer};
    CNetMsgHeader header;
    try {
        stream >> header;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const std::string type{header.GetMessageType()};
    Assert(type.size() <= CNetMsgHeader::MESSAGE_TYPE_SIZE);
    if (header.CheckMessageType()) {
        Assert(std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
        const CNetMsgHeader rebuilt{header.m_message_start, type.c_str(), header.m_payload_size};
        Assert(rebuilt.m_msg_type == header.m_msg_type);
    }
    DataStream out;
    out << header;
    Assert(std::ranges::equal(std::span{out}, fuzz::AsBytes(buffer).first(out.size())));
}

FUZZ_TARGET(inv_vector, .seeds = {std::string("\x01\x01\x00\x00\x40", 5) + std::string(32, '\x07'), std::string("\x02", 1) + std::string(72, '\xff')})
{
    DataStream stream{buffer};
    std::vector<CInv> items;
    try {
        stream >> items;
    } catch (const std::ios_base::failure&) {
        return;
    }
    for (const CInv& inv : items) {
        const std::string text{inv.ToString()};
        Assert(text.size() > 64);
        if (inv.IsGenTxMsg()) Assert(GenTxidFromInv(inv).ToUint256() == inv.hash);
    }
    DataStream out;
    out << items;
    Assert(out.size() + stream.size() == buffer.size());
    Assert(std::ranges::equal(std::span{out}, fuzz::AsBytes(buffer).first(out.size())));
}
