#include <net_payloads.h>

#include <primitives/block.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/alloc_counter.h>
#include <test/util/hex.h>
#include <test/util/ios_failure.h>
#include <test/util/net.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test::Hex;

namespace {

VersionRecord SampleVersion()
{
    VersionRecord v;
    v.version = 70017;
    v.services = NODE_NETWORK | NODE_WITNESS | NODE_NETWORK_LIMITED;
    v.time = 1700000000;
    v.receiver_services = NODE_NETWORK;
    v.receiver = CService{test::NumericAddr("1.2.3.4"), 8333};
    v.nonce = 0x0102030405060708;
    v.user_agent = "/q:1/";
    v.start_height = 100;
    v.relay = true;
    return v;
}

// The sample record's bytes, field by field.
const std::string VERSION_HEAD{"81110100"                                               // version 70017
                               "0904000000000000"                                       // services
                               "00f1536500000000"                                       // time
                               "0100000000000000" "00000000000000000000ffff01020304" "208d"}; // receiver
const std::string VERSION_SENDER{"0904000000000000" "00000000000000000000000000000000" "0000"};
const std::string VERSION_NONCE{"0807060504030201"};
const std::string VERSION_UA{"05" "2f713a312f"};
const std::string VERSION_HEIGHT{"64000000"};

VersionRecord ReadVersion(const std::string& hex)
{
    DataStream s{Hex(hex)};
    VersionRecord v;
    s >> v;
    EXPECT_TRUE(s.empty());
    return v;
}

} // namespace

TEST(VersionRecordTest, WritesEveryFieldInOrder)
{
    const CSerializedNetMsg msg{MakeSerializedNetMsg(NetMsgType::VERSION, SampleVersion())};
    EXPECT_EQ(HexStr(msg.payload), VERSION_HEAD + VERSION_SENDER + VERSION_NONCE + VERSION_UA + VERSION_HEIGHT + "01");
    EXPECT_EQ(msg.payload.size(), 91u);

    VersionRecord no_relay{SampleVersion()};
    no_relay.relay = false;
    EXPECT_EQ(HexStr(MakeSerializedNetMsg(NetMsgType::VERSION, no_relay).payload).substr(180), "00");
}

TEST(VersionRecordTest, OptionalTailKeepsDefaultsForMissingGroups)
{
    struct Case {
        std::string tail;
        uint64_t nonce;
        std::string user_agent;
        int32_t start_height;
        bool relay;
    };
    const Case cases[]{
        {"", 1, "", -1, true},
        {VERSION_SENDER + VERSION_NONCE, 0x0102030405060708, "", -1, true},
        {VERSION_SENDER + VERSION_NONCE + VERSION_UA, 0x0102030405060708, "/q:1/", -1, true},
        {VERSION_SENDER + VERSION_NONCE + VERSION_UA + VERSION_HEIGHT, 0x0102030405060708, "/q:1/", 100, true},
        {VERSION_SENDER + VERSION_NONCE + VERSION_UA + VERSION_HEIGHT + "00", 0x0102030405060708, "/q:1/", 100, false},
        // Any non-zero relay byte means relay.
        {VERSION_SENDER + VERSION_NONCE + VERSION_UA + VERSION_HEIGHT + "02", 0x0102030405060708, "/q:1/", 100, true},
        // Bytes after the relay flag are ignored.
        {VERSION_SENDER + VERSION_NONCE + VERSION_UA + VERSION_HEIGHT + "00ffff", 0x0102030405060708, "/q:1/", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        DataStream s{Hex(VERSION_HEAD + c.tail)};
        VersionRecord v;
        s >> v;
        EXPECT_EQ(v.version, 70017);
        EXPECT_EQ(v.services, 0x409u);
        EXPECT_EQ(v.time, 1700000000);
        EXPECT_EQ(v.receiver_services, 1u);
        EXPECT_EQ(v.receiver.ToAddrPortString(), "1.2.3.4:8333");
        EXPECT_EQ(v.nonce, c.nonce);
        EXPECT_EQ(v.user_agent, c.user_agent);
        EXPECT_EQ(v.start_height, c.start_height);
        EXPECT_EQ(v.relay, c.relay);
    }
}

TEST(VersionRecordTest, RoundTrip)
{
    const VersionRecord v{ReadVersion(HexStr(MakeSerializedNetMsg("version", SampleVersion()).payload))};
    EXPECT_EQ(v.nonce, 0x0102030405060708u);
    EXPECT_EQ(v.user_agent, "/q:1/");
    EXPECT_EQ(v.start_height, 100);
    EXPECT_TRUE(v.relay);
}

TEST(VersionRecordTest, ReadFailures)
{
    struct Case {
        std::string hex;
        std::string error;
    };
    const Case cases[]{
        // The required fields must all be there.
        {VERSION_HEAD.substr(0, VERSION_HEAD.size() - 2), "DataStream::read(): end of data"},
        {"81110100", "DataStream::read(): end of data"},
        // A tail that starts must reach the end of the nonce.
        {VERSION_HEAD + VERSION_SENDER, "DataStream::read(): end of data"},
        {VERSION_HEAD + VERSION_SENDER.substr(0, 10), "DataStream::ignore(): end of data"},
        {VERSION_HEAD + VERSION_SENDER + VERSION_NONCE.substr(0, 8), "DataStream::read(): end of data"},
        // The user agent is limited before any of its bytes are read.
        {VERSION_HEAD + VERSION_SENDER + VERSION_NONCE + "fd0101", "String length limit exceeded"},
        {VERSION_HEAD + VERSION_SENDER + VERSION_NONCE + "fe01000002", "ReadCompactSize(): size too large"},
        {VERSION_HEAD + VERSION_SENDER + VERSION_NONCE + "fdfc00", "non-canonical ReadCompactSize()"},
        {VERSION_HEAD + VERSION_SENDER + VERSION_NONCE + VERSION_UA + "6400", "DataStream::read(): end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DataStream s{Hex(c.hex)};
        VersionRecord v;
        test::ExpectIosFailure([&] { s >> v; }, c.error);
    }

    // The longest user agent is 256 bytes.
    const std::string ua256(256, 'a');
    const VersionRecord v{ReadVersion(VERSION_HEAD + VERSION_SENDER + VERSION_NONCE + "fd0001" + HexStr(std::as_bytes(std::span{ua256})))};
    EXPECT_EQ(v.user_agent, ua256);
}

TEST(VersionRecordTest, RequiredAndOptionalPartsReadSeparately)
{
    // A handler may check the version before it reads (and possibly fails on) the tail.
    DataStream s{Hex("57110000" + VERSION_HEAD.substr(8) + VERSION_SENDER)};
    VersionRecord v;
    v.UnserializeRequired(s);
    EXPECT_EQ(v.version, 4439);
    EXPECT_LT(v.version, MIN_PEER_PROTO_VERSION);
    test::ExpectIosFailure([&] { v.UnserializeOptional(s); }, "DataStream::read(): end of data");
}

TEST(HeadersListTest, WritesZeroCountsAndDiscardsReceivedOnes)
{
    CBlockHeader header;
    header.nVersion = 1;
    header.nTime = 2;
    header.nBits = 3;
    header.nNonce = 4;
    const std::vector<CBlockHeader> headers{header, header};
    DataStream header_bytes;
    header_bytes << header;
    const std::string h{HexStr(std::span{header_bytes})};

    const CSerializedNetMsg msg{MakeSerializedNetMsg(NetMsgType::HEADERS, HeadersList(headers))};
    EXPECT_EQ(HexStr(msg.payload), "02" + h + "00" + h + "00");

    // A non-zero count is accepted and discarded; no transaction is read.
    DataStream s{Hex("02" + h + "fd0010" + h + "05")};
    std::vector<CBlockHeader> read;
    s >> HeadersList(read);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].GetHash(), header.GetHash());

    struct Case {
        std::string hex;
        std::string error;
    };
    const Case cases[]{
        {"02" + h + "00", "DataStream::read(): end of data"},
        {"01" + h, "DataStream::read(): end of data"},
        {"01" + h + "fe01000002", "ReadCompactSize(): size too large"},
        {"fe01000002", "ReadCompactSize(): size too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DataStream bad{Hex(c.hex)};
        test::ExpectIosFailure([&] { bad >> HeadersList(read); }, c.error);
    }
}

TEST(LocatorPayloadTest, ReadsHashesAndIgnoresTheVersion)
{
    // "getheaders": locator (version, hashes) then the stop hash.
    const std::string hash1(64, '1');
    const std::string hash2(64, '2');
    DataStream s{Hex("ffffffff" "02" + hash1 + hash2 + std::string(64, '0'))};
    CBlockLocator locator;
    uint256 stop;
    s >> locator >> stop;
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(locator.m_hashes.size(), 2u);
    EXPECT_EQ(HexStr(locator.m_hashes[1]), hash2);
    EXPECT_TRUE(stop.IsNull());

    EXPECT_EQ(HexStr(MakeSerializedNetMsg(NetMsgType::GETHEADERS, CBlockLocator{std::vector<uint256>{}}, uint256{}).payload),
              "80110100" "00" + std::string(64, '0'));
}

TEST(PayloadReadLimitsTest, CountsAboveTheLimitFailBeforeAnyElement)
{
    struct Case {
        std::string count;
        std::string error;
    };
    const Case cases[]{
        {"fe00000002", ""},
        {"fe01000002", "ReadCompactSize(): size too large"},
        {"ffffffffffffffffff", "ReadCompactSize(): size too large"},
        {"fd0500", "non-canonical ReadCompactSize()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        DataStream s{Hex(c.count)};
        std::vector<CInv> invs;
        test::ExpectIosFailure([&] { s >> invs; }, c.error.empty() ? "DataStream::read(): end of data" : c.error);
    }
}

TEST(PayloadReadLimitsTest, HugeCountWithFewBytesAllocatesLittle)
{
    // 0x2000000 inventory items announced (1.2 GB), 36 bytes sent.
    DataStream s{Hex("fe00000002" "01000000" + std::string(64, 'a'))};
    std::vector<CInv> invs;
    test::AllocationCounter counter;
    test::ExpectIosFailure([&] { s >> invs; }, "DataStream::read(): end of data");
    EXPECT_LE(counter.Bytes(), 5'000'000u + 4096u);

    // The same for a locator and for the headers list.
    DataStream locator_stream{Hex("00000000" "fe00000002" + std::string(64, 'a'))};
    CBlockLocator locator;
    test::AllocationCounter locator_counter;
    test::ExpectIosFailure([&] { locator_stream >> locator; }, "DataStream::read(): end of data");
    EXPECT_LE(locator_counter.Bytes(), 5'000'000u + 4096u);

    DataStream headers_stream{Hex("fe00000002")};
    std::vector<CBlockHeader> headers;
    test::AllocationCounter headers_counter;
    test::ExpectIosFailure([&] { headers_stream >> HeadersList(headers); }, "DataStream::read(): end of data");
    EXPECT_LE(headers_counter.Bytes(), 5'000'000u + 4096u);
}

TEST(FeaturePayloadTest, Validity)
{
    const auto feature = [](size_t id_len, size_t data_len, std::string extra = "") {
        DataStream s;
        s << FeaturePayload{std::string(id_len, 'f'), {}};
        std::string hex{HexStr(std::span{s})};
        // Replace the empty data by data_len bytes, written without the payload's own limit.
        hex.resize(hex.size() - 2);
        DataStream data;
        data << std::vector<unsigned char>(data_len, 0xdd);
        return Hex(hex + HexStr(std::span{data}) + extra);
    };
    struct Case {
        std::vector<unsigned char> payload;
        bool valid;
    };
    const Case cases[]{
        {feature(4, 0), true},
        {feature(3, 0), false},
        {feature(0, 0), false},
        {feature(80, 512), true},
        {feature(81, 0), false},
        {feature(4, 513), false},
        {feature(4, 1, "00"), false},
        {Hex(""), false},
        {Hex("0466656174"), false},
    };
    for (size_t i{0}; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto result{ReadFeaturePayload(std::as_bytes(std::span{cases[i].payload}))};
        EXPECT_EQ(result.has_value(), cases[i].valid);
    }
    const auto longest{feature(80, 512)};
    const auto ok{ReadFeaturePayload(std::as_bytes(std::span{longest}))};
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, std::string(80, 'f'));
    EXPECT_EQ(ok->data.size(), 512u);
}
