// The plaintext transport: framing limits and errors, any split of a byte
// stream, the send side's states, and the memory it allocates ahead.
#include <chainparams.h>
#include <hash.h>
#include <memusage.h>
#include <net_transport.h>
#include <random.h>
#include <test/util/alloc_counter.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace {

class V1TransportTest : public testing::Test
{
protected:
    V1TransportTest() { SelectChainParams(ChainType::CHAIN_REGTEST); }

    static MessageStartChars Magic() { return CurrentChainParams().MessageStart(); }

    /** Header and payload as a peer would send them; the checksum may be spoilt and the type is raw bytes. */
    static std::vector<uint8_t> Frame(const std::string& type_bytes, std::span<const uint8_t> payload,
                                      bool bad_checksum = false, std::optional<uint32_t> announced = std::nullopt,
                                      MessageStartChars magic = Magic())
    {
        std::vector<uint8_t> out(magic.begin(), magic.end());
        std::string type{type_bytes};
        type.resize(CNetMsgHeader::MESSAGE_TYPE_SIZE, '\0');
        out.insert(out.end(), type.begin(), type.end());
        const uint32_t size{announced.value_or(uint32_t(payload.size()))};
        for (int i{0}; i < 4; ++i) out.push_back(uint8_t(size >> (8 * i)));
        const uint256 hash{Hash(payload)};
        out.insert(out.end(), hash.begin(), hash.begin() + 4);
        if (bad_checksum) out.back() ^= 1;
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    /** Feeds everything, taking each completed message: (type, rejected, wire size, payload). */
    struct Taken {
        std::string type;
        bool reject;
        uint32_t wire_size;
        std::vector<uint8_t> payload;
        friend bool operator==(const Taken&, const Taken&) = default;
    };
    static bool FeedAll(V1Transport& transport, std::span<const uint8_t> bytes, std::vector<Taken>& taken)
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
};

TEST_F(V1TransportTest, HeaderFedOneByteAtATime)
{
    V1Transport transport{0};
    const std::vector<uint8_t> payload{1, 2, 3};
    const auto frame{Frame("ping", payload)};
    for (size_t i{0}; i < CNetMsgHeader::HEADER_SIZE; ++i) {
        std::span<const uint8_t> one{frame.data() + i, 1};
        ASSERT_TRUE(transport.FeedReceivedBytes(one));
        EXPECT_TRUE(one.empty()) << "byte " << i;
        EXPECT_FALSE(transport.HasCompleteMessage());
    }
    std::vector<Taken> taken;
    ASSERT_TRUE(FeedAll(transport, std::span{frame}.subspan(CNetMsgHeader::HEADER_SIZE), taken));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (Taken{"ping", false, 27, payload}));
}

TEST_F(V1TransportTest, FramingTable)
{
    const std::vector<uint8_t> small{9, 8, 7};
    const MessageStartChars other_magic{0xf9, 0xbe, 0xb4, 0xd9};
    ASSERT_NE(other_magic, Magic());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool accepted;
        const char* log;
        std::vector<Taken> taken;
    };
    const std::vector<Case> cases{
        {"exactly the limit is accepted", Frame("block", {}, false, 4'000'000), true, nullptr, {}},
        {"one above the limit", Frame("block", {}, false, 4'000'001), false, "Header error: Size too large (block, 4000001 bytes), peer=7", {}},
        {"another network's magic, before its size", Frame("ping", {}, false, 0xFFFFFFFF, other_magic), false,
         "Header error: Wrong MessageStart f9beb4d9 received, peer=7", {}},
        {"empty payload completes with the header", Frame("verack", {}), true, nullptr, {{"verack", false, 24, {}}}},
        {"bad checksum drops only that message", [&] {
             auto bytes{Frame("ping", small, /*bad_checksum=*/true)};
             const auto next{Frame("pong", small)};
             bytes.insert(bytes.end(), next.begin(), next.end());
             return bytes;
         }(),
         true, "Header error: Wrong checksum (ping, 3 bytes)", {{"ping", true, 27, small}, {"pong", false, 27, small}}},
        {"type with bytes after its NUL", Frame(std::string("ab\0c", 4), small), true,
         "Header error: Invalid message type (ab, 3 bytes), peer=7", {{"ab", true, 27, small}}},
        {"unprintable type", Frame("p\x01ng", small), true, "Header error: Invalid message type (png, 3 bytes)",
         {{"p\x01ng", true, 27, small}}},
        {"12-character type", Frame("abcdefghijkl", small), true, nullptr, {{"abcdefghijkl", false, 27, small}}},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::NET);
        V1Transport transport{7};
        std::vector<Taken> taken;
        EXPECT_EQ(FeedAll(transport, c.bytes, taken), c.accepted) << c.name;
        EXPECT_EQ(taken, c.taken) << c.name;
        if (c.log) {
            EXPECT_EQ(log.LinesWith(c.log).size(), 1u) << c.name;
        }
    }
}

TEST_F(V1TransportTest, EachFeedStopsAtAMessageBoundary)
{
    V1Transport transport{0};
    const std::vector<uint8_t> payload(100, 0x42);
    auto bytes{Frame("tx", payload)};
    const auto second{Frame("inv", payload)};
    bytes.insert(bytes.end(), second.begin(), second.end());
    std::span<const uint8_t> rest{bytes};
    ASSERT_TRUE(transport.FeedReceivedBytes(rest));
    EXPECT_EQ(rest.size(), bytes.size() - CNetMsgHeader::HEADER_SIZE);
    ASSERT_TRUE(transport.FeedReceivedBytes(rest));
    EXPECT_EQ(rest.size(), second.size());
    ASSERT_TRUE(transport.HasCompleteMessage());
}

TEST_F(V1TransportTest, AnnouncedSizeAllocatesOnlyAhead)
{
    V1Transport transport{0};
    auto bytes{Frame("block", {}, false, 4'000'000)};
    bytes.insert(bytes.end(), 10, 0xAA);
    test::AllocationCounter counter;
    std::vector<Taken> taken;
    ASSERT_TRUE(FeedAll(transport, bytes, taken));
    EXPECT_LE(counter.Bytes(), 262'154u);
    EXPECT_GE(counter.Bytes(), 10u);
}

TEST_F(V1TransportTest, LargePayloadIsMovedAtMostTwice)
{
    V1Transport transport{0};
    const std::vector<uint8_t> payload(4'000'000, 0x5A);
    const auto bytes{Frame("block", payload)};
    test::AllocationCounter counter;
    for (std::span<const uint8_t> rest{bytes}; !rest.empty();) {
        // The socket loop hands over at most 64 KiB at a time.
        std::span<const uint8_t> read{rest.first(std::min<size_t>(rest.size(), 65536))};
        rest = rest.subspan(read.size());
        while (!read.empty()) ASSERT_TRUE(transport.FeedReceivedBytes(read));
    }
    ASSERT_TRUE(transport.HasCompleteMessage());
    // 320 KiB, 1.25 MiB, then the full payload: 5.64 MB in all, where doubling would ask for 8.9 MB.
    EXPECT_LE(counter.Bytes(), 5'700'000u);
    bool reject;
    const CNetMessage msg{transport.GetReceivedMessage(NodeClockNow(), reject)};
    EXPECT_FALSE(reject);
    EXPECT_EQ(msg.m_payload.size(), payload.size());
}

TEST_F(V1TransportTest, AnySplitGivesTheSameMessages)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 50; ++round) {
        std::vector<uint8_t> stream;
        std::vector<Taken> expected;
        const int count{1 + int(rng.NextBelow(20))};
        for (int i{0}; i < count; ++i) {
            std::vector<uint8_t> payload(rng.NextBelow(4) == 0 ? rng.NextBelow(600'000) : rng.NextBelow(300));
            rng.FillBytes(payload);
            const std::string type{MESSAGE_TYPE_LIST[rng.NextBelow(MESSAGE_TYPE_LIST.size())]};
            const bool bad{rng.NextBelow(10) == 0};
            const auto frame{Frame(type, payload, bad)};
            stream.insert(stream.end(), frame.begin(), frame.end());
            expected.push_back({type, bad, uint32_t(payload.size() + 24), payload});
        }
        V1Transport transport{0};
        std::vector<Taken> taken;
        std::span<const uint8_t> rest{stream};
        while (!rest.empty()) {
            const size_t chunk{std::min<size_t>(rest.size(), 1 + rng.NextBelow(rng.NextBelow(2) ? 30 : 100'000))};
            ASSERT_TRUE(FeedAll(transport, rest.first(chunk), taken));
            rest = rest.subspan(chunk);
        }
        EXPECT_EQ(taken, expected) << "round " << round;
    }
}

TEST_F(V1TransportTest, MemoryUsageFormula)
{
    for (const size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{1000}, size_t{4'000'000}}) {
        EXPECT_EQ(memusage::MallocUsage(n), n == 0 ? 0 : (n + 31) & ~size_t{15}) << n;
        CSerializedNetMsg msg;
        msg.msg_type = "tx";
        msg.payload.reserve(n);
        EXPECT_EQ(msg.GetMemoryUsage(), sizeof(CSerializedNetMsg) + memusage::MallocUsage(n)) << n;
    }
    // A type longer than the short-string buffer is counted by its capacity.
    CSerializedNetMsg msg;
    msg.msg_type = std::string(100, 'x');
    EXPECT_EQ(msg.GetMemoryUsage(), sizeof(CSerializedNetMsg) + memusage::MallocUsage(msg.msg_type.capacity() + 1));
}

TEST_F(V1TransportTest, SendSideStates)
{
    V1Transport transport{0};
    const auto peek{[&](bool next) {
        const auto [span, more, type]{transport.PeekBytesToSend(next)};
        return std::tuple{std::vector<uint8_t>(span.begin(), span.end()), more, type};
    }};
    EXPECT_EQ(std::get<0>(peek(false)).size(), 0u);

    // An empty payload: the header's more flag follows only the caller's next message.
    CSerializedNetMsg verack;
    verack.msg_type = "verack";
    ASSERT_TRUE(transport.QueueMessageForSending(verack));
    auto [header, more, type]{peek(false)};
    EXPECT_EQ(header, Frame("verack", {}));
    EXPECT_FALSE(more);
    EXPECT_TRUE(std::get<1>(peek(true)));
    EXPECT_EQ(type, "verack");
    transport.MarkBytesSent(24);
    EXPECT_TRUE(std::get<0>(peek(false)).empty());

    // A payload: the header promises more; a half-sent payload keeps the transport busy.
    CSerializedNetMsg ping;
    ping.msg_type = "ping";
    ping.payload = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(transport.QueueMessageForSending(ping));
    EXPECT_TRUE(ping.payload.empty());
    EXPECT_TRUE(std::get<1>(peek(false)));
    transport.MarkBytesSent(10);
    transport.MarkBytesSent(14);
    EXPECT_EQ(std::get<0>(peek(false)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_GT(transport.SendBufferMemoryUsage(), sizeof(CSerializedNetMsg));
    transport.MarkBytesSent(4);
    CSerializedNetMsg pong;
    pong.msg_type = "pong";
    pong.payload = {9};
    EXPECT_FALSE(transport.QueueMessageForSending(pong));
    EXPECT_EQ(pong.payload.size(), 1u);
    transport.MarkBytesSent(4);
    EXPECT_EQ(transport.SendBufferMemoryUsage(), sizeof(CSerializedNetMsg));
    EXPECT_TRUE(transport.QueueMessageForSending(pong));
    const auto pong_frame{Frame("pong", std::vector<uint8_t>{9})};
    EXPECT_EQ(std::get<0>(peek(false)), std::vector<uint8_t>(pong_frame.begin(), pong_frame.begin() + 24));
}

TEST_F(V1TransportTest, QueryInfoAndRetry)
{
    V1Transport transport{0};
    EXPECT_EQ(transport.QueryInfo().transport_type, TransportType::V1);
    EXPECT_FALSE(transport.QueryInfo().session_id);
    EXPECT_FALSE(transport.ShouldRetryWithV1());
}

} // namespace
