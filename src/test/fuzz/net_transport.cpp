// The plaintext transport on byte streams cut into any chunks: the chunking
// never changes which messages come out or where the stream fails, and what
// the send side writes (marked sent in any steps) reads back unchanged.
#include <chainparams.h>
#include <hash.h>
#include <net_transport.h>
#include <protocol.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/transport_stream.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void SelectRegtest()
{
    static const bool selected{(SelectChainParams(ChainType::CHAIN_REGTEST), true)};
    (void)selected;
}

/** Feeds the stream in the given chunk sizes (cycled), taking every completed message. */
fuzz::TransportFeedResult Feed(std::span<const uint8_t> stream, std::span<const size_t> chunks)
{
    V1Transport transport{0};
    return fuzz::FeedInChunks(transport, stream, chunks, [](const CNetMessage& msg) {
        Assert(msg.m_wire_size == msg.m_payload_size + CNetMsgHeader::HEADER_SIZE);
        Assert(msg.m_payload_size <= MAX_PROTOCOL_MESSAGE_LENGTH);
    });
}

} // namespace

FUZZ_TARGET(v1_transport, .seeds = {std::string("\x03\x01\x04ping\x05\x02\x05verack\x00\x03\x04\x10", 20),
                                    std::string("\x02\x00\x05\x01\x02\x03\x04\x05\x03\x02pong\x10", 15)})
{
    SelectRegtest();
    fuzz::DataProvider provider{buffer};
    const MessageStartChars magic{CurrentChainParams().MessageStart()};

    // A stream of records: well-framed messages (some with a spoilt checksum or size) and raw bytes.
    std::vector<uint8_t> stream;
    std::vector<CSerializedNetMsg> framed;
    const size_t records{provider.ConsumeIntegralInRange<size_t>(0, 8)};
    for (size_t i{0}; i < records; ++i) {
        const uint8_t kind{provider.ConsumeIntegral<uint8_t>()};
        if (kind % 4 == 0) {
            const auto raw{provider.ConsumeRandomLengthBytes(64)};
            stream.insert(stream.end(), raw.begin(), raw.end());
            continue;
        }
        CSerializedNetMsg msg;
        msg.msg_type = provider.ConsumeRandomLengthString(CNetMsgHeader::MESSAGE_TYPE_SIZE);
        msg.payload = provider.ConsumeRandomLengthBytes(provider.ConsumeIntegralInRange<size_t>(0, 3000));
        CNetMsgHeader header{magic, msg.msg_type.c_str(), uint32_t(msg.payload.size())};
        const uint256 hash{Hash(msg.payload)};
        std::memcpy(header.m_checksum.data(), hash.data(), CNetMsgHeader::CHECKSUM_SIZE);
        if (kind % 4 == 2) header.m_checksum[0] ^= 1;
        if (kind % 8 == 3) header.m_payload_size = provider.ConsumeIntegral<uint32_t>();
        std::vector<unsigned char> bytes;
        VectorWriter{bytes, 0, header};
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        stream.insert(stream.end(), msg.payload.begin(), msg.payload.end());
        if (msg.msg_type.find('\0') == std::string::npos) framed.push_back(std::move(msg));
    }
    std::vector<size_t> chunks;
    while (chunks.size() < 16 && provider.RemainingBytes() > 0) chunks.push_back(provider.ConsumeIntegralInRange<size_t>(1, 4096));

    Assert(Feed(stream, chunks) == Feed(stream, {}));

    // What the send side writes, marked sent in uneven steps, reads back as the same messages.
    V1Transport sender{1};
    std::vector<uint8_t> written;
    size_t step{1};
    for (CSerializedNetMsg& msg : framed) {
        const std::string type{msg.msg_type};
        const std::vector<unsigned char> payload{msg.payload};
        Assert(sender.QueueMessageForSending(msg));
        while (true) {
            const auto [bytes, more, msg_type]{sender.PeekBytesToSend(false)};
            if (bytes.empty()) break;
            Assert(msg_type == type);
            const size_t n{std::min(bytes.size(), step)};
            written.insert(written.end(), bytes.begin(), bytes.begin() + n);
            sender.MarkBytesSent(n);
            step = step * 7 % 97 + 1;
        }
        const fuzz::TransportFeedResult back{Feed(std::span{written}.last(payload.size() + CNetMsgHeader::HEADER_SIZE), {})};
        Assert(!back.failed && back.messages.size() == 1);
        Assert(std::get<0>(back.messages[0]) == type);
        Assert(std::get<3>(back.messages[0]) == std::vector<std::byte>(std::as_bytes(std::span{payload}).begin(), std::as_bytes(std::span{payload}).end()));
    }
}
