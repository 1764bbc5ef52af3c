// The encrypted transport on byte streams in both roles. A scripted peer
// (the packet cipher with keys from the input) writes a handshake and then a
// mix of well-formed packets, decoys, forged packets and raw bytes, so the
// packet parser is reached and not only the key exchange. Chunking never
// changes which messages come out or where the stream fails. A second
// target decodes packet type encodings alone.
#include <chainparams.h>
#include <key.h>
#include <net_transport.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/transport_stream.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <v2_packet_cipher.h>
#include <v2_short_ids.h>
#include <v2_transport.h>

#include <array>
#include <string>
#include <vector>

namespace {

void Setup()
{
    static const bool done{(SelectChainParams(ChainType::CHAIN_REGTEST), ECC_Start(), true)};
    (void)done;
}

/** A valid key from 32 input bytes, or a fixed one. */
CKey KeyFrom(fuzz::DataProvider& provider)
{
    CKey key;
    const auto secret{provider.ConsumeBytes(32)};
    key.Assign(secret, true);
    if (!key.IsValid()) key.Assign(std::vector<uint8_t>(32, 0x01), true);
    return key;
}

constexpr std::array<std::byte, 32> ENTROPY{};

fuzz::TransportFeedResult Feed(bool initiator, const CKey& key, const std::vector<uint8_t>& garbage,
                               std::span<const uint8_t> stream, std::span<const size_t> chunks)
{
    V2Transport transport{0, initiator, key, ENTROPY, garbage};
    auto result{fuzz::FeedInChunks(transport, stream, chunks, [&](const CNetMessage& msg) {
        Assert(msg.m_wire_size <= V2Transport::MAX_CONTENTS_LEN + V2PacketCipher::EXPANSION ||
               transport.QueryInfo().transport_type == TransportType::V1);
    })};
    // Whatever state it ended in, the transport answers these.
    (void)transport.QueryInfo();
    (void)transport.ShouldRetryWithV1();
    (void)transport.SendBufferMemoryUsage();
    return result;
}

void RunStream(fuzz::DataProvider& provider, bool initiator)
{
    Setup();
    const CKey key{KeyFrom(provider)};
    const CKey peer_key{KeyFrom(provider)};
    std::vector<uint8_t> garbage{provider.ConsumeRandomLengthBytes(V2Transport::MAX_GARBAGE_LEN)};
    // The transport's public key is fixed by its key and entropy.
    const EllSwiftKey transport_pubkey{V2PacketCipher{key, ENTROPY}.OurPublicKey()};
    V2PacketCipher peer{peer_key, ENTROPY};

    std::vector<uint8_t> stream;
    const auto append{[&](std::span<const std::byte> bytes) {
        const auto* data{reinterpret_cast<const uint8_t*>(bytes.data())};
        stream.insert(stream.end(), data, data + bytes.size());
    }};
    if (provider.ConsumeBool()) {
        // Raw bytes only: a plaintext peer, a cut key, anything.
        const auto raw{provider.ConsumeRandomLengthBytes(5000)};
        stream.insert(stream.end(), raw.begin(), raw.end());
    } else {
        append(peer.OurPublicKey());
        peer.DeriveKeys(transport_pubkey, !initiator, false, CurrentChainParams().MessageStart());
        const auto peer_garbage{provider.ConsumeRandomLengthBytes(V2Transport::MAX_GARBAGE_LEN + 2)};
        stream.insert(stream.end(), peer_garbage.begin(), peer_garbage.end());
        append(peer.SendTerminator());
        bool first{true};
        const size_t records{provider.ConsumeIntegralInRange<size_t>(0, 10)};
        for (size_t i{0}; i < records; ++i) {
            const uint8_t kind{provider.ConsumeIntegral<uint8_t>()};
            if (kind % 8 == 0) {
                const auto raw{provider.ConsumeRandomLengthBytes(64)};
                stream.insert(stream.end(), raw.begin(), raw.end());
                continue;
            }
            const auto contents{provider.ConsumeRandomLengthBytes(provider.ConsumeIntegralInRange<size_t>(0, 2000))};
            std::vector<std::byte> packet(contents.size() + V2PacketCipher::EXPANSION);
            peer.EncryptPacket(std::as_bytes(std::span{contents}),
                               first ? std::as_bytes(std::span{peer_garbage}) : std::span<const std::byte>{},
                               /*ignore=*/kind % 8 == 1, packet);
            first = false;
            if (kind % 8 == 2) packet[provider.ConsumeIntegralInRange<size_t>(0, packet.size() - 1)] ^= std::byte{1};
            append(packet);
        }
    }
    std::vector<size_t> chunks;
    while (chunks.size() < 16 && provider.RemainingBytes() > 0) chunks.push_back(provider.ConsumeIntegralInRange<size_t>(1, 4200));

    Assert(Feed(initiator, key, garbage, stream, chunks) == Feed(initiator, key, garbage, stream, {}));
}

} // namespace

FUZZ_TARGET(v2_transport_initiator, .seeds = {std::string(70, '\x01'), std::string("\x00\x00\x05\x02\x03", 5)})
{
    fuzz::DataProvider provider{buffer};
    RunStream(provider, true);
}

FUZZ_TARGET(v2_transport_responder, .seeds = {std::string(70, '\x01'), std::string(80, '\x02')})
{
    fuzz::DataProvider provider{buffer};
    RunStream(provider, false);
}

FUZZ_TARGET(v2_message_type, .seeds = {std::string("\x0e\x01", 2), std::string("\x00version\x00\x00\x00\x00\x00", 13)})
{
    std::span<const uint8_t> contents{buffer};
    const auto type{DecodeV2MessageType(contents)};
    if (!type) {
        Assert(contents.size() == buffer.size());
        return;
    }
    const size_t consumed{buffer.size() - contents.size()};
    Assert(consumed == 1 || consumed == V2_LONG_TYPE_SIZE);
    Assert(type->size() <= V2_LONG_TYPE_SIZE - 1);
    for (const char c : *type) Assert(c >= ' ' && c <= '~');
    // The encoding a sender would choose decodes back to the same type.
    std::vector<uint8_t> encoded;
    if (const auto id{g_v2_short_id_map.Find(*type)}) {
        encoded.push_back(*id);
    } else {
        encoded.assign(V2_LONG_TYPE_SIZE, 0);
        std::copy(type->begin(), type->end(), encoded.begin() + 1);
    }
    std::span<const uint8_t> again{encoded};
    Assert(DecodeV2MessageType(again) == type && again.empty());
}
