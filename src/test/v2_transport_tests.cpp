// The encrypted transport: two transports talking through any chunking, the
// responder's plaintext detection, the byte-exact limits of garbage, packet
// size and type encoding (driven by a scripted peer built on the packet
// cipher), and when a failed connection should be retried in plaintext.
#include <chainparams.h>
#include <key.h>
#include <net_transport.h>
#include <random.h>
#include <test/util/alloc_counter.h>
#include <test/util/keys.h>
#include <test/util/log_capture.h>
#include <test/util/v1_wire.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <v2_packet_cipher.h>
#include <v2_short_ids.h>
#include <v2_transport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::span<const std::byte> bytes)
{
    const auto* data{reinterpret_cast<const uint8_t*>(bytes.data())};
    return {data, data + bytes.size()};
}

std::array<std::byte, 32> Entropy()
{
    std::array<std::byte, 32> ent;
    GetRandBytes(ent);
    return ent;
}

CSerializedNetMsg Message(std::string type, Bytes payload)
{
    CSerializedNetMsg msg;
    msg.msg_type = std::move(type);
    msg.payload = std::move(payload);
    return msg;
}

/** Everything the transport offers, marked sent. */
Bytes TakeSendBytes(Transport& transport)
{
    Bytes out;
    while (true) {
        const auto [bytes, more, type]{transport.PeekBytesToSend(false)};
        if (bytes.empty()) return out;
        out.insert(out.end(), bytes.begin(), bytes.end());
        transport.MarkBytesSent(bytes.size());
    }
}

struct Taken {
    std::string type;
    bool reject;
    uint32_t wire_size;
    Bytes payload;
    friend bool operator==(const Taken&, const Taken&) = default;
};

/** Feeds everything, taking each completed message. False when the transport fails. */
bool FeedAll(Transport& transport, std::span<const uint8_t> bytes, std::vector<Taken>& taken)
{
    while (!bytes.empty()) {
        if (!transport.FeedReceivedBytes(bytes)) return false;
        if (transport.HasCompleteMessage()) {
            bool reject;
            CNetMessage msg{transport.GetReceivedMessage(NodeClockNow(), reject)};
            const auto* data{reinterpret_cast<const uint8_t*>(msg.m_payload.data())};
            taken.push_back({msg.m_msg_type, reject, msg.m_wire_size, {data, data + msg.m_payload.size()}});
        }
    }
    return true;
}

/** The far end of a connection, written directly on the packet cipher so it can send what a transport never would. */
struct ScriptedPeer {
    const bool initiator;
    CKey key{MakeRandomKey()};
    V2PacketCipher cipher{key, Entropy()};

    explicit ScriptedPeer(bool initiator_) : initiator{initiator_} {}

    Bytes PublicKey() const { return ToBytes(cipher.OurPublicKey()); }
    void Derive(std::span<const uint8_t> their_key)
    {
        cipher.DeriveKeys(EllSwiftKey{std::as_bytes(their_key.first(EllSwiftKey::size()))}, initiator, false,
                          CurrentChainParams().MessageStart());
    }
    Bytes Terminator() const { return ToBytes(cipher.SendTerminator()); }
    Bytes Packet(const Bytes& contents, const Bytes& aad = {}, bool ignore = false)
    {
        std::vector<std::byte> packet(contents.size() + V2PacketCipher::EXPANSION);
        cipher.EncryptPacket(std::as_bytes(std::span{contents}), std::as_bytes(std::span{aad}), ignore, packet);
        return ToBytes(packet);
    }
    /** Contents in the long type form. */
    static Bytes LongForm(const std::string& type, const Bytes& payload = {})
    {
        Bytes contents(V2_LONG_TYPE_SIZE, 0);
        std::copy(type.begin(), type.end(), contents.begin() + 1);
        contents.insert(contents.end(), payload.begin(), payload.end());
        return contents;
    }
};

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class V2TransportTest : public test::EccTest
{
protected:
    V2TransportTest() { SelectChainParams(ChainType::CHAIN_REGTEST); }

    /**
     * An initiating transport with the given garbage and a scripted responder
     * that has read the transport's key; the transport has not received anything.
     */
    struct Outbound {
        std::unique_ptr<V2Transport> transport;
        std::unique_ptr<ScriptedPeer> peer{std::make_unique<ScriptedPeer>(false)};
        Bytes sent;
    };
    static Outbound MakeOutbound(Bytes garbage = {})
    {
        Outbound out;
        out.transport = std::make_unique<V2Transport>(1, true, MakeRandomKey(), Entropy(), std::move(garbage));
        out.sent = TakeSendBytes(*out.transport);
        out.peer->Derive(out.sent);
        return out;
    }

    /** An outbound transport that has completed the handshake with its scripted peer (garbage of `garbage_len`). */
    static Outbound MakeEstablished(size_t garbage_len = 7)
    {
        Outbound out{MakeOutbound()};
        const Bytes garbage(garbage_len, 0xAB);
        const Bytes handshake{Concat({out.peer->PublicKey(), garbage, out.peer->Terminator(), out.peer->Packet({}, garbage)})};
        std::vector<Taken> taken;
        EXPECT_TRUE(FeedAll(*out.transport, handshake, taken));
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(out.transport->QueryInfo().transport_type, TransportType::V2);
        return out;
    }
};

TEST_F(V2TransportTest, TwoTransportsExchangeMessagesThroughAnyChunking)
{
    std::mt19937 rng{42};
    const std::vector<std::pair<std::string, Bytes>> messages{
        {"version", Bytes(100, 1)}, {"ping", Bytes(8, 2)}, {"block", Bytes(300'000, 3)}, {"verack", {}},
        {"feature", Bytes(40, 4)}};
    std::vector<Taken> expected;
    for (const auto& [type, payload] : messages) expected.push_back({type, false, 0, payload});

    for (int round{0}; round < 4; ++round) {
        SCOPED_TRACE(round);
        V2Transport initiator{1, true};
        V2Transport responder{2, false};
        // The responder says nothing before it has heard from the initiator.
        EXPECT_TRUE(std::get<0>(responder.PeekBytesToSend(false)).empty());
        std::vector<Taken> at_initiator, at_responder;
        std::vector<CSerializedNetMsg> queue;
        for (const auto& [type, payload] : messages) queue.push_back(Message(type, payload));
        size_t next{0};
        // Pump bytes both ways in random chunks until every message has arrived at the responder.
        const size_t max_chunk{std::array<size_t, 4>{16, 1000, 70'000, 400'000}[round]};
        for (int turn{0}; turn < 1'000'000 && at_responder.size() < messages.size(); ++turn) {
            for (auto [from, to, received] : {std::tuple{&initiator, &responder, &at_responder},
                                              std::tuple{&responder, &initiator, &at_initiator}}) {
                if (from == &initiator && next < queue.size() && initiator.QueueMessageForSending(queue[next])) ++next;
                const auto [bytes, more, type]{from->PeekBytesToSend(false)};
                if (bytes.empty()) continue;
                const size_t n{std::min<size_t>(bytes.size(), 1 + rng() % max_chunk)};
                const Bytes chunk(bytes.begin(), bytes.begin() + n);
                from->MarkBytesSent(n);
                ASSERT_TRUE(FeedAll(*to, chunk, *received));
            }
        }
        for (auto& t : at_responder) t.wire_size = 0;
        EXPECT_EQ(at_responder, expected);
        EXPECT_TRUE(at_initiator.empty());

        const TransportInfo a{initiator.QueryInfo()}, b{responder.QueryInfo()};
        EXPECT_EQ(a.transport_type, TransportType::V2);
        EXPECT_EQ(b.transport_type, TransportType::V2);
        ASSERT_TRUE(a.session_id && b.session_id);
        EXPECT_EQ(*a.session_id, *b.session_id);
    }
}

TEST_F(V2TransportTest, ResponderDetectsPlaintextAfterSixteenBytes)
{
    V2Transport responder{1, false};
    const Bytes wire{test::V1WireBytes(Message("version", Bytes(90, 7)))};
    std::vector<Taken> taken;
    for (size_t i{0}; i < V2Transport::V1_PREFIX_LEN - 1; ++i) {
        ASSERT_TRUE(FeedAll(responder, std::span{wire}.subspan(i, 1), taken));
        EXPECT_TRUE(std::get<0>(responder.PeekBytesToSend(true)).empty()) << "byte " << i;
        EXPECT_EQ(responder.QueryInfo().transport_type, TransportType::DETECTING);
    }
    // The 16th byte decides; none of the bytes is lost.
    ASSERT_TRUE(FeedAll(responder, std::span{wire}.subspan(V2Transport::V1_PREFIX_LEN - 1), taken));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (Taken{"version", false, uint32_t(wire.size()), Bytes(90, 7)}));
    EXPECT_EQ(responder.QueryInfo().transport_type, TransportType::V1);
    EXPECT_FALSE(responder.QueryInfo().session_id);

    // It answers in plaintext, byte for byte what the plaintext transport writes.
    auto reply{Message("verack", {})};
    ASSERT_TRUE(responder.QueueMessageForSending(reply));
    EXPECT_EQ(TakeSendBytes(responder), test::V1WireBytes(Message("verack", {})));
    EXPECT_FALSE(responder.ShouldRetryWithV1());
}

TEST_F(V2TransportTest, ResponderSwitchesToV2AtTheFirstDifferentByte)
{
    V2Transport responder{1, false, MakeRandomKey(), Entropy(), Bytes(33, 0x5C)};
    std::vector<Taken> taken;
    const Bytes first{uint8_t(CurrentChainParams().MessageStart()[0] ^ 0xFF)};
    ASSERT_TRUE(FeedAll(responder, first, taken));
    const auto [bytes, more, type]{responder.PeekBytesToSend(true)};
    EXPECT_EQ(bytes.size(), EllSwiftKey::size() + 33);
    EXPECT_FALSE(more);
    EXPECT_TRUE(type.empty());
    EXPECT_EQ(responder.QueryInfo().transport_type, TransportType::DETECTING);
}

TEST_F(V2TransportTest, PlaintextPeerOfAnotherChainFailsAtTheSixteenthByte)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    V2Transport responder{1, false};
    const MessageStartChars main_magic{0xa1, 0xc0, 0x26, 0x11};
    // The two chains' message starts share their first two bytes, so the prefix check runs for a while.
    Bytes prefix(main_magic.begin(), main_magic.end());
    for (char c : std::string{"version"}) prefix.push_back(uint8_t(c));
    prefix.resize(V2Transport::V1_PREFIX_LEN, 0);
    std::vector<Taken> taken;
    for (size_t i{0}; i + 1 < prefix.size(); ++i) ASSERT_TRUE(FeedAll(responder, std::span{prefix}.subspan(i, 1), taken));
    EXPECT_FALSE(FeedAll(responder, std::span{prefix}.last(1), taken));
    EXPECT_EQ(log.LinesWith("V2 transport error: V1 peer with wrong MessageStart " + HexStr(main_magic)).size(), 1u);
}

TEST_F(V2TransportTest, GarbageLimit)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    for (const size_t garbage_len : {size_t{0}, V2Transport::MAX_GARBAGE_LEN, V2Transport::MAX_GARBAGE_LEN + 1}) {
        SCOPED_TRACE(garbage_len);
        Outbound out{MakeOutbound()};
        std::mt19937 rng{uint32_t(garbage_len)};
        Bytes garbage(garbage_len);
        for (auto& b : garbage) b = uint8_t(rng());
        const Bytes stream{Concat({out.peer->PublicKey(), garbage, out.peer->Terminator(), out.peer->Packet({}, garbage),
                                   out.peer->Packet({18, 1, 2, 3, 4, 5, 6, 7, 8})})};
        std::vector<Taken> taken;
        if (garbage_len <= V2Transport::MAX_GARBAGE_LEN) {
            EXPECT_TRUE(FeedAll(*out.transport, stream, taken));
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0], (Taken{"ping", false, 9 + 20, {1, 2, 3, 4, 5, 6, 7, 8}}));
            continue;
        }
        // Byte by byte: the 4111th byte after the key is the one that fails.
        const size_t fail_at{EllSwiftKey::size() + V2Transport::MAX_GARBAGE_LEN + V2PacketCipher::TERMINATOR_LEN};
        for (size_t i{0}; i < fail_at - 1; ++i) {
            ASSERT_TRUE(FeedAll(*out.transport, std::span{stream}.subspan(i, 1), taken)) << "byte " << i;
        }
        EXPECT_FALSE(FeedAll(*out.transport, std::span{stream}.subspan(fail_at - 1, 1), taken));
        EXPECT_EQ(log.LinesWith("V2 transport error: missing garbage terminator, peer=1").size(), 1u);
    }
}

TEST_F(V2TransportTest, TerminatorFoundWhereverTheReadsSplitIt)
{
    for (const size_t split : {size_t{1}, size_t{8}, size_t{15}, size_t{16}}) {
        SCOPED_TRACE(split);
        Outbound out{MakeOutbound()};
        // The garbage holds a false start: all but the last byte of the terminator.
        Bytes garbage{out.peer->Terminator()};
        garbage.back() ^= 0xFF;
        garbage.insert(garbage.begin(), 3, 0x99);
        const Bytes head{Concat({out.peer->PublicKey(), garbage})};
        const Bytes terminator{out.peer->Terminator()};
        const Bytes tail{Concat({out.peer->Packet({}, garbage), out.peer->Packet({19, 4})})};
        std::vector<Taken> taken;
        ASSERT_TRUE(FeedAll(*out.transport, Concat({head, Bytes(terminator.begin(), terminator.begin() + split)}), taken));
        ASSERT_TRUE(FeedAll(*out.transport, Concat({Bytes(terminator.begin() + split, terminator.end()), tail}), taken));
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0], (Taken{"pong", false, 22, {4}}));
    }
}

TEST_F(V2TransportTest, ContentsLimit)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    {
        Outbound out{MakeEstablished()};
        const Bytes contents{ScriptedPeer::LongForm("block", Bytes(MAX_PROTOCOL_MESSAGE_LENGTH, 0x11))};
        ASSERT_EQ(contents.size(), V2Transport::MAX_CONTENTS_LEN);
        std::vector<Taken> taken;
        ASSERT_TRUE(FeedAll(*out.transport, out.peer->Packet(contents), taken));
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].type, "block");
        EXPECT_FALSE(taken[0].reject);
        EXPECT_EQ(taken[0].payload.size(), MAX_PROTOCOL_MESSAGE_LENGTH);
        EXPECT_EQ(taken[0].wire_size, V2Transport::MAX_CONTENTS_LEN + V2PacketCipher::EXPANSION);
    }
    {
        Outbound out{MakeEstablished()};
        const Bytes packet{out.peer->Packet(Bytes(V2Transport::MAX_CONTENTS_LEN + 1, 0))};
        std::vector<Taken> taken;
        // Refused on the length field alone.
        EXPECT_FALSE(FeedAll(*out.transport, std::span{packet}.first(V2PacketCipher::LENGTH_LEN), taken));
        EXPECT_EQ(log.LinesWith("V2 transport error: packet too large (4000014 bytes), peer=1").size(), 1u);
    }
}

TEST_F(V2TransportTest, LargePacketAllocatesOnlyAheadAndMovesAtMostTwice)
{
    {
        // An announced packet the peer never sends costs little memory.
        Outbound out{MakeEstablished()};
        const Bytes packet{out.peer->Packet(Bytes(V2Transport::MAX_CONTENTS_LEN, 0))};
        test::AllocationCounter counter;
        std::vector<Taken> taken;
        ASSERT_TRUE(FeedAll(*out.transport, std::span{packet}.first(V2PacketCipher::LENGTH_LEN + 10), taken));
        EXPECT_LE(counter.Bytes(), 262'160u);
    }
    {
        Outbound out{MakeEstablished()};
        const Bytes packet{out.peer->Packet(ScriptedPeer::LongForm("block", Bytes(MAX_PROTOCOL_MESSAGE_LENGTH, 0x5A)))};
        test::AllocationCounter counter;
        for (std::span<const uint8_t> rest{packet}; !rest.empty();) {
            // The socket loop hands over at most 64 KiB at a time.
            std::span<const uint8_t> read{rest.first(std::min<size_t>(rest.size(), 65536))};
            rest = rest.subspan(read.size());
            while (!read.empty()) ASSERT_TRUE(out.transport->FeedReceivedBytes(read));
        }
        ASSERT_TRUE(out.transport->HasCompleteMessage());
        // 320 KiB, 1.25 MiB, then the whole packet, where growing by the reads alone would move it a dozen times.
        EXPECT_LE(counter.Bytes(), 5'700'000u);
    }
}

TEST_F(V2TransportTest, ReceivedTypeEncodings)
{
    struct Case {
        Bytes contents;
        std::optional<std::string> type;
        Bytes payload;
    };
    const std::vector<Case> cases{
        {{14, 0xAA}, "inv", {0xAA}},
        {{21}, "tx", {}},
        {{29, 1}, "", {1}},
        {{36}, "", {}},
        {{37, 5}, "feature", {5}},
        {{38}, std::nullopt, {}},
        {{0xFF}, std::nullopt, {}},
        {{}, std::nullopt, {}},
        {ScriptedPeer::LongForm("version", {9, 9}), "version", {9, 9}},
        {ScriptedPeer::LongForm("abcdefghijkl"), "abcdefghijkl", {}},
        {ScriptedPeer::LongForm(""), "", {}},
        {Bytes(V2_LONG_TYPE_SIZE - 1, 0), std::nullopt, {}},
        {{0, 'a', 'b', 0, 'c', 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, {}},
        {{0, 'a', 'b', 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, {}},
        {{0, 'a', 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, {}},
    };
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    Outbound out{MakeEstablished()};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.contents));
        std::vector<Taken> taken;
        ASSERT_TRUE(FeedAll(*out.transport, out.peer->Packet(c.contents), taken));
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].reject, !c.type.has_value());
        EXPECT_EQ(taken[0].wire_size, c.contents.size() + V2PacketCipher::EXPANSION);
        if (c.type) {
            EXPECT_EQ(taken[0].type, *c.type);
            EXPECT_EQ(taken[0].payload, c.payload);
        }
    }
    EXPECT_EQ(log.LinesWith("V2 transport error: invalid message type (").size(), 7u);
}

TEST_F(V2TransportTest, ShortIdMap)
{
    const std::vector<std::pair<std::string, std::optional<uint8_t>>> cases{
        {"addr", 1}, {"tx", 21}, {"addrv2", 28}, {"feature", 37}, {"", 29},
        {"version", std::nullopt}, {"verack", std::nullopt}, {"sendaddrv2", std::nullopt}, {"wtxidrelay", std::nullopt},
    };
    for (const auto& [type, id] : cases) EXPECT_EQ(g_v2_short_id_map.Find(type), id) << type;
    // Every assigned id maps back to itself.
    for (size_t id{1}; id <= 28; ++id) EXPECT_EQ(g_v2_short_id_map.Find(V2ShortMessageIds[id]), id);
}

TEST_F(V2TransportTest, SentTypeEncodings)
{
    Outbound out{MakeEstablished()};
    // Our terminator and version packet follow the key and garbage; only then may a message be queued.
    auto ping{Message("ping", Bytes(8, 1))};
    const Bytes rest{TakeSendBytes(*out.transport)};
    EXPECT_EQ(rest.size(), V2PacketCipher::TERMINATOR_LEN + V2PacketCipher::EXPANSION);
    ASSERT_TRUE(out.transport->QueueMessageForSending(ping));
    auto [bytes, more, type]{out.transport->PeekBytesToSend(true)};
    EXPECT_EQ(bytes.size(), 1 + 8 + V2PacketCipher::EXPANSION);
    EXPECT_TRUE(more);
    EXPECT_EQ(type, "ping");
    // Busy until the packet is written.
    auto version{Message("version", Bytes(5, 2))};
    EXPECT_FALSE(out.transport->QueueMessageForSending(version));
    EXPECT_GT(out.transport->SendBufferMemoryUsage(), bytes.size());
    const Bytes ping_packet{TakeSendBytes(*out.transport)};
    ASSERT_TRUE(out.transport->QueueMessageForSending(version));
    const Bytes version_packet{TakeSendBytes(*out.transport)};
    EXPECT_EQ(version_packet.size(), V2_LONG_TYPE_SIZE + 5 + V2PacketCipher::EXPANSION);

    // The peer reads the handshake tail and both messages.
    V2PacketCipher& cipher{out.peer->cipher};
    const auto read{[&](std::span<const uint8_t> packet) {
        const auto bytes{std::as_bytes(packet)};
        Bytes contents(cipher.DecryptPacketLength(bytes.first(V2PacketCipher::LENGTH_LEN)));
        bool ignore;
        EXPECT_TRUE(cipher.DecryptPacket(bytes.subspan(V2PacketCipher::LENGTH_LEN), {}, ignore,
                                         std::as_writable_bytes(std::span{contents})));
        return contents;
    }};
    EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span{rest}.first(V2PacketCipher::TERMINATOR_LEN)),
                                   cipher.ReceiveTerminator()));
    EXPECT_EQ(read(std::span{rest}.subspan(V2PacketCipher::TERMINATOR_LEN)), Bytes{});
    EXPECT_EQ(read(ping_packet), Concat({{18}, Bytes(8, 1)}));
    EXPECT_EQ(read(version_packet), ScriptedPeer::LongForm("version", Bytes(5, 2)));
}

TEST_F(V2TransportTest, QueueingWaitsForTheWholeHandshake)
{
    Outbound out{MakeOutbound(Bytes(10, 3))};
    auto ping{Message("ping", Bytes(8, 1))};
    EXPECT_FALSE(out.transport->QueueMessageForSending(ping));
    std::vector<Taken> taken;
    ASSERT_TRUE(FeedAll(*out.transport, out.peer->PublicKey(), taken));
    // Terminator and version packet wait to be written.
    EXPECT_FALSE(out.transport->QueueMessageForSending(ping));
    const auto [bytes, more, type]{out.transport->PeekBytesToSend(false)};
    ASSERT_EQ(bytes.size(), V2PacketCipher::TERMINATOR_LEN + V2PacketCipher::EXPANSION);
    out.transport->MarkBytesSent(bytes.size() - 1);
    EXPECT_FALSE(out.transport->QueueMessageForSending(ping));
    out.transport->MarkBytesSent(1);
    EXPECT_TRUE(out.transport->QueueMessageForSending(ping));
}

TEST_F(V2TransportTest, DecoysAreInvisible)
{
    Outbound out{MakeOutbound()};
    const Bytes garbage(5, 0x42);
    std::vector<Taken> taken;
    // A decoy is the first packet, so it authenticates the garbage; the version packet then has none.
    ASSERT_TRUE(FeedAll(*out.transport,
                        Concat({out.peer->PublicKey(), garbage, out.peer->Terminator(),
                                out.peer->Packet({1, 2, 3}, garbage, /*ignore=*/true)}),
                        taken));
    EXPECT_EQ(out.transport->QueryInfo().transport_type, TransportType::DETECTING);
    ASSERT_TRUE(FeedAll(*out.transport, out.peer->Packet({}), taken));
    EXPECT_EQ(out.transport->QueryInfo().transport_type, TransportType::V2);
    ASSERT_TRUE(FeedAll(*out.transport,
                        Concat({out.peer->Packet({18, 0}, {}, true), out.peer->Packet({19, 7}),
                                out.peer->Packet({0xFF}, {}, true)}),
                        taken));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (Taken{"pong", false, 22, {7}}));
}

TEST_F(V2TransportTest, ForgedPacketDropsTheConnection)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    // A wrong tag on the version packet (garbage not authenticated) and on a message packet.
    for (const bool on_version : {true, false}) {
        SCOPED_TRACE(on_version);
        Outbound out{on_version ? MakeOutbound() : MakeEstablished()};
        Bytes stream{on_version ? Concat({out.peer->PublicKey(), out.peer->Terminator(), out.peer->Packet({}, {9})})
                                : out.peer->Packet({18, 1, 2})};
        if (!on_version) stream.back() ^= 1;
        std::vector<Taken> taken;
        EXPECT_FALSE(FeedAll(*out.transport, stream, taken));
        EXPECT_TRUE(taken.empty());
    }
    EXPECT_EQ(log.LinesWith("V2 transport error: packet decryption failure").size(), 2u);
}

TEST_F(V2TransportTest, RetryWithV1OnlyAfterAHeaderWorthAndSilence)
{
    V2Transport initiator{1, true, MakeRandomKey(), Entropy(), {}};
    EXPECT_FALSE(initiator.ShouldRetryWithV1());
    initiator.MarkBytesSent(V2Transport::V1_HEADER_WORTH - 1);
    EXPECT_FALSE(initiator.ShouldRetryWithV1());
    initiator.MarkBytesSent(1);
    EXPECT_TRUE(initiator.ShouldRetryWithV1());
    std::vector<Taken> taken;
    ASSERT_TRUE(FeedAll(initiator, Bytes{0}, taken));
    EXPECT_FALSE(initiator.ShouldRetryWithV1());

    V2Transport responder{2, false};
    ASSERT_TRUE(FeedAll(responder, Bytes{0}, taken));
    TakeSendBytes(responder);
    EXPECT_FALSE(responder.ShouldRetryWithV1());
}

} // namespace
