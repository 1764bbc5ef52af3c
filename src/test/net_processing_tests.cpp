#include <common/args.h>
#include <init/node_options.h>
#include <net_processing.h>
#include <node/user_agent.h>
#include <streams.h>
#include <test/util/command_line.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

using test::PeerManagerHarness;
using test::WireMessage;
using Types = std::vector<std::string>;

namespace {

/** Where a version payload ends. */
enum class VersionEnd { AfterReceiver, AfterSender, AfterNonce, Full };

struct VersionFields {
    int32_t version{70017};
    uint64_t services{NODE_NETWORK | NODE_WITNESS};
    int64_t time{0};
    uint64_t nonce{0x1234};
    std::string user_agent{"/test:1.0/"};
    int32_t start_height{0};
    bool relay{true};
    VersionEnd end{VersionEnd::Full};
};

std::vector<uint8_t> VersionPayload(const VersionFields& f)
{
    DataStream s;
    s << f.version << f.services << (f.time ? f.time : GetTimeSeconds()) << uint64_t{0} << CNetAddr::V1(CService{});
    if (f.end != VersionEnd::AfterReceiver) s << f.services << CNetAddr::V1(CService{});
    if (f.end == VersionEnd::AfterNonce || f.end == VersionEnd::Full) s << f.nonce;
    if (f.end == VersionEnd::Full) s << f.user_agent << f.start_height << f.relay;
    const auto* data{reinterpret_cast<const uint8_t*>(s.data())};
    return {data, data + s.size()};
}

template <typename... Args>
std::vector<uint8_t> Payload(const Args&... args)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, args...};
    return out;
}

/** A routable address of the group 11.<n>.0.0/16. */
CAddress OtherRoutable(int n)
{
    return CAddress{CService{test::NumericAddr(strprintf("11.%d.0.1", n)), 18444}, NODE_NONE};
}

bool Contains(const Types& types, const std::string& type) { return std::ranges::find(types, type) != types.end(); }

class PeerManagerTest : public testing::Test
{
protected:
    PeerManagerTest() { log.logger().EnableCategory(BCLog::NET); }

    /** Version from the peer, then verack: the node completes its side of the handshake. */
    void Handshake(PeerManagerHarness::TestPeer& peer, VersionFields fields = {}, bool wtxidrelay = true)
    {
        h.Turn(peer); // an outbound connection sends its version first
        h.Deliver(peer, "version", VersionPayload(fields));
        if (wtxidrelay) h.Deliver(peer, "wtxidrelay");
        h.Deliver(peer, "verack");
        h.TurnAll(peer);
        ASSERT_TRUE(peer.node->m_handshake_complete);
    }

    test::LogCapture log;
    PeerManagerHarness h;
};

} // namespace

TEST(PeerManagerOptionsTest, ArgsAreClampedAndDefaultsKept)
{
    struct Case {
        std::vector<std::string> words;
        PeerManagerOptions expected;
    };
    const PeerManagerOptions defaults;
    const auto with{[&](auto change) {
        PeerManagerOptions options{defaults};
        change(options);
        return options;
    }};
    const std::vector<Case> cases{
        {{}, defaults},
        {{"-txsendrate=0"}, with([](auto& o) { o.tx_send_rate = 1; })},
        {{"-txsendrate=-7"}, with([](auto& o) { o.tx_send_rate = 1; })},
        {{"-txsendrate=5000"}, with([](auto& o) { o.tx_send_rate = 1000; })},
        {{"-txsendrate=1000"}, with([](auto& o) { o.tx_send_rate = 1000; })},
        {{"-blockreconstructionextratxn=-5"}, with([](auto& o) { o.extra_tx_pool_size = 0; })},
        {{"-blockreconstructionextratxn=99999999999"}, with([](auto& o) { o.extra_tx_pool_size = 4294967295; })},
        {{"-blocksonly", "-txreconciliation", "-capturemessages", "-privatebroadcast"}, with([](auto& o) {
             o.blocks_only = o.tx_reconciliation = o.record_messages = o.private_broadcast = true;
         })},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        RegisterNodeOptions(args, /*can_listen_ipc=*/false);
        ASSERT_EQ(test::ParseWords(args, c.words), "");
        PeerManagerOptions options;
        ApplyPeerManagerArgs(args, options);
        const std::string what{c.words.empty() ? "(none)" : c.words.front()};
        EXPECT_EQ(options.blocks_only, c.expected.blocks_only) << what;
        EXPECT_EQ(options.tx_reconciliation, c.expected.tx_reconciliation) << what;
        EXPECT_EQ(options.extra_tx_pool_size, c.expected.extra_tx_pool_size) << what;
        EXPECT_EQ(options.record_messages, c.expected.record_messages) << what;
        EXPECT_EQ(options.max_headers_per_message, 2000) << what;
        EXPECT_EQ(options.private_broadcast, c.expected.private_broadcast) << what;
        EXPECT_EQ(options.tx_send_rate, c.expected.tx_send_rate) << what;
    }
}

TEST_F(PeerManagerTest, InboundHandshakeNegotiatesFeatures)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    h.peerman().SetTipInfo(7, std::chrono::seconds{GetTimeSeconds()});
    h.Deliver(peer, "version", VersionPayload({}));
    h.Turn(peer);
    const auto reply{h.Sent(peer)};
    EXPECT_EQ(PeerManagerHarness::Types(reply), (Types{"version", "wtxidrelay", "sendaddrv2", "verack"}));
    // Our version: 70017, our services, start height from the tip info, relay on.
    DataStream ours{reply.front().payload};
    int32_t version;
    uint64_t services;
    ours >> version >> services;
    EXPECT_EQ(version, 70017);
    EXPECT_EQ(services, uint64_t{NODE_NETWORK | NODE_WITNESS});
    EXPECT_EQ(reply.front().payload.size(), 4u + 8 + 8 + 26 + 26 + 8 + 1 + 0 + 4 + 1 + node::g_user_agent.size());
    EXPECT_EQ(reply.front().payload[reply.front().payload.size() - 1], 1);
    EXPECT_EQ(reply.front().payload[reply.front().payload.size() - 5], 7);

    h.Deliver(peer, "wtxidrelay");
    h.Deliver(peer, "sendaddrv2");
    h.Deliver(peer, "verack");
    h.TurnAll(peer);
    EXPECT_TRUE(peer.node->m_handshake_complete);
    // The peer serves blocks: the first send cycle after the handshake also starts the header sync.
    EXPECT_EQ(PeerManagerHarness::Types(h.Sent(peer)), (Types{"sendcmpct", "ping", "getheaders"}));
    EXPECT_EQ(peer.node->GetCommonVersion(), 70017);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).wtxid_relay, 1);
    EXPECT_TRUE(PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())->m_peer_wants_addrv2);
    // An inbound peer without noban never counts as a preferred download source.
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).preferred_download, 0);
}

TEST_F(PeerManagerTest, OutboundSendsVersionFirstAndOnce)
{
    auto& peer{h.Add(ConnectionType::MANUAL)};
    h.Deliver(peer, "version", VersionPayload({}));
    // Nothing is read before our own version went out; the first turn sends it and handles the message.
    h.Turn(peer);
    h.Turn(peer);
    const auto sent{PeerManagerHarness::Types(h.Sent(peer))};
    EXPECT_EQ(std::ranges::count(sent, "version"), 1);
    EXPECT_EQ(sent, (Types{"version", "wtxidrelay", "sendaddrv2", "verack", "getaddr"}));
    EXPECT_TRUE(PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())->m_addr_relay_on);
    // A manual peer offering full service is a preferred download source.
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).preferred_download, 1);
}

TEST_F(PeerManagerTest, VersionAcceptanceTable)
{
    struct Case {
        const char* name;
        VersionFields fields;
        bool accepted;
        bool disconnected;
        const char* log_text;
    };
    const std::vector<Case> cases{
        {"obsolete", {.version = 31799}, false, true, "peer using obsolete version 31799"},
        {"oldest accepted", {.version = 31800}, true, false, "receive version message"},
        {"ends after receiver", {.end = VersionEnd::AfterReceiver}, true, false, "<no user agent>"},
        {"ends after sender", {.end = VersionEnd::AfterSender}, false, false, "end of data"},
        {"ends after nonce", {.end = VersionEnd::AfterNonce}, true, false, "<no user agent>"},
        {"user agent too long", {.user_agent = std::string(257, 'a')}, false, false, "String length limit exceeded"},
    };
    for (const Case& c : cases) {
        log.Clear();
        auto& peer{h.Add(ConnectionType::INBOUND)};
        h.Deliver(peer, "version", VersionPayload(c.fields));
        h.Turn(peer);
        EXPECT_EQ(peer.node->m_peer_version != 0, c.accepted) << c.name;
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        EXPECT_FALSE(log.LinesWith(c.log_text).empty()) << c.name;
    }
}

TEST_F(PeerManagerTest, TruncatedVersionTakesDefaults)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    h.Deliver(peer, "version", VersionPayload({.end = VersionEnd::AfterReceiver}));
    h.Turn(peer);
    ASSERT_EQ(peer.node->m_peer_version, 70017);
    EXPECT_TRUE(peer.node->m_relays_txs);
    EXPECT_FALSE(log.LinesWith("<no user agent>: version 70017, blocks=-1,").empty());
}

TEST_F(PeerManagerTest, RepeatedVersionAndVerackAreIgnored)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Handshake(peer);
    h.Sent(peer);
    h.Deliver(peer, "version", VersionPayload({}));
    h.Deliver(peer, "verack");
    h.TurnAll(peer);
    EXPECT_FALSE(log.LinesWith("redundant version message from peer=").empty());
    EXPECT_FALSE(log.LinesWith("ignoring redundant verack message from peer=").empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    EXPECT_TRUE(h.Sent(peer).empty());
}

TEST_F(PeerManagerTest, AlertGoesOnlyToOldVersions)
{
    for (const int version : {70012, 70013}) {
        auto& peer{h.Add(ConnectionType::INBOUND)};
        h.Deliver(peer, "version", VersionPayload({.version = version}));
        h.Turn(peer);
        const auto sent{h.Sent(peer)};
        if (version == 70012) {
            ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"version", "verack", "alert"}));
            EXPECT_EQ(sent.back().payload.size(), 168u);
            EXPECT_EQ(sent.back().payload[0], 96);
            EXPECT_EQ(sent.back().payload[97], 70);
            const std::string status{"URGENT: Alert key compromised, upgrade required"};
            EXPECT_NE(std::search(sent.back().payload.begin(), sent.back().payload.end(), status.begin(), status.end()),
                      sent.back().payload.end());
        } else {
            EXPECT_EQ(PeerManagerHarness::Types(sent), (Types{"version", "verack"}));
        }
    }
}

TEST_F(PeerManagerTest, GatesBeforeVersionAndVerack)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    h.Deliver(peer, "ping", Payload(uint64_t{5}));
    h.Turn(peer);
    EXPECT_FALSE(log.LinesWith("non-version message before version handshake. Message \"ping\"").empty());
    h.Deliver(peer, "version", VersionPayload({}));
    h.Deliver(peer, "tx", {1, 2, 3});
    h.TurnAll(peer);
    EXPECT_FALSE(log.LinesWith("Unsupported message \"tx\" prior to verack").empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    EXPECT_FALSE(Contains(PeerManagerHarness::Types(h.Sent(peer)), "pong"));
    h.Deliver(peer, "frobnicate");
    h.Deliver(peer, "verack");
    h.Deliver(peer, "frobnicate");
    h.TurnAll(peer);
    EXPECT_EQ(log.LinesWith("Unknown message type \"frobnicate\"").size(), 1u);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(PeerManagerTest, FeatureNegotiationAfterVerackDisconnects)
{
    for (const char* type : {"wtxidrelay", "sendaddrv2", "feature"}) {
        auto& peer{h.Add(ConnectionType::INBOUND)};
        Handshake(peer);
        h.Deliver(peer, type, Payload(std::string{"abcd"}, std::vector<uint8_t>{}));
        h.Turn(peer);
        EXPECT_TRUE(peer.node->m_marked_for_disconnect) << type;
        EXPECT_FALSE(log.LinesWith(std::string{type} + " received after verack").empty()) << type;
    }
}

TEST_F(PeerManagerTest, FeatureMessages)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int version;
        bool disconnected;
        const char* log_text;
    };
    const std::vector<Case> cases{
        {"3-byte id", Payload(std::string{"abc"}, std::vector<uint8_t>{}), 70017, true, "invalid feature payload"},
        {"4-byte id", Payload(std::string{"abcd"}, std::vector<uint8_t>{}), 70017, false, "unknown feature advertised: abcd"},
        {"trailing byte", Payload(std::string{"abcd"}, std::vector<uint8_t>{}, uint8_t{0}), 70017, true, "invalid feature payload"},
        {"id over 80 bytes", Payload(std::string(81, 'x'), std::vector<uint8_t>{}), 70017, true, "invalid feature payload"},
        {"data over 512 bytes", Payload(std::string{"abcd"}, std::vector<uint8_t>(513)), 70017, true, "invalid feature payload"},
        {"data of 512 bytes", Payload(std::string{"abcd"}, std::vector<uint8_t>(512)), 70017, false, "unknown feature"},
        {"old common version", Payload(std::string{"abcd"}, std::vector<uint8_t>{}), 70016, true, "incompatible version 70016"},
    };
    for (const Case& c : cases) {
        log.Clear();
        auto& peer{h.Add(ConnectionType::INBOUND)};
        h.Deliver(peer, "version", VersionPayload({.version = c.version}));
        h.Deliver(peer, "feature", c.payload);
        h.TurnAll(peer);
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        EXPECT_FALSE(log.LinesWith(c.log_text).empty()) << c.name;
    }
}

TEST_F(PeerManagerTest, OldCommonVersionGetsNoFeatureMessages)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    h.Deliver(peer, "version", VersionPayload({.version = 70015}));
    h.Deliver(peer, "wtxidrelay");
    h.TurnAll(peer);
    EXPECT_EQ(PeerManagerHarness::Types(h.Sent(peer)), (Types{"version", "verack"}));
    EXPECT_FALSE(log.LinesWith("ignoring wtxidrelay due to old common version=70015").empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).wtxid_relay, 0);
}

TEST_F(PeerManagerTest, SendCmpct)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Handshake(peer);
    h.Deliver(peer, "sendcmpct", Payload(uint8_t{1}, uint64_t{1}));
    h.Turn(peer);
    EXPECT_FALSE(peer.node->m_compact_hb_from);
    h.Deliver(peer, "sendcmpct", Payload(uint8_t{1}, uint64_t{2}));
    h.Turn(peer);
    EXPECT_TRUE(peer.node->m_compact_hb_from);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(PeerManagerTest, MisbehaviourByAddressAndPermission)
{
    struct Case {
        const char* name;
        ConnectionType type;
        CAddress address;
        NetPermissionFlags permissions;
        bool disconnected;
        bool discouraged;
        const char* log_text;
    };
    const std::vector<Case> cases{
        {"loopback", ConnectionType::INBOUND, PeerManagerHarness::Loopback(), NetPermissionFlags::None, true, false,
         "disconnecting but not discouraging local peer"},
        {"routable", ConnectionType::INBOUND, PeerManagerHarness::Routable(), NetPermissionFlags::None, true, true,
         "Disconnecting and discouraging peer"},
        // Addresses of their own, so that the routable case's mark does not show here.
        {"noban", ConnectionType::INBOUND, OtherRoutable(2), NetPermissionFlags::NoBan, false, false,
         "Not punishing noban peer"},
        {"manual", ConnectionType::MANUAL, OtherRoutable(3), NetPermissionFlags::None, false, false,
         "Not punishing manually connected peer"},
    };
    for (const Case& c : cases) {
        log.Clear();
        auto& peer{h.Add(c.type, c.address, c.permissions)};
        Handshake(peer);
        h.Deliver(peer, "sendcmpct", Payload(uint8_t{2}, uint64_t{2}));
        h.Turn(peer);
        EXPECT_FALSE(log.LinesWith("Misbehaving: peer=" + std::to_string(peer.id()) + ": invalid sendcmpct announce field").empty())
            << c.name;
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        EXPECT_EQ(h.banman()->IsAddressDiscouraged(c.address), c.discouraged) << c.name;
        EXPECT_FALSE(log.LinesWith(c.log_text).empty()) << c.name;
        // The mark is consumed: the warning is not repeated on the next cycle.
        log.Clear();
        h.Turn(peer);
        EXPECT_TRUE(log.LinesWith(c.log_text).empty()) << c.name;
    }
}

TEST_F(PeerManagerTest, ThrowingPayloadIsDroppedAndNextHandled)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Handshake(peer);
    h.Sent(peer);
    h.Deliver(peer, "ping", {1, 2, 3});
    h.Deliver(peer, "ping", Payload(uint64_t{77}));
    h.TurnAll(peer);
    EXPECT_FALSE(log.LinesWith("ProcessMessages(ping, 3 bytes): Exception 'DataStream::read(): end of data").empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    const auto sent{h.Sent(peer)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"pong"}));
    EXPECT_EQ(sent[0].payload, Payload(uint64_t{77}));
}

TEST_F(PeerManagerTest, ExpectedServicesAtTheTipAgeBoundary)
{
    const int64_t spacing{h.chain().params->GetConsensus().nTargetSpacing};
    const int64_t tip_time{GetTimeSeconds()};
    h.peerman().SetTipInfo(1, std::chrono::seconds{tip_time});
    const auto limited{NodeServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    struct Case {
        int64_t age;
        bool kept;
    };
    for (const Case c : {Case{0, true}, Case{143 * spacing, true}, Case{144 * spacing - 1, true}, Case{144 * spacing, false}}) {
        SetMockTime(tip_time + c.age);
        EXPECT_EQ(h.peerman().ServicesExpectedFrom(limited), c.kept ? limited : NodeServiceFlags(NODE_NETWORK | NODE_WITNESS)) << c.age;
        auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        h.Turn(peer);
        h.Deliver(peer, "version", VersionPayload({.services = limited}));
        h.Turn(peer);
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), !c.kept) << c.age;
    }
    // Full service is always enough; inbound and manual connections are not checked.
    EXPECT_EQ(h.peerman().ServicesExpectedFrom(NodeServiceFlags(NODE_NETWORK | NODE_WITNESS)), NodeServiceFlags(NODE_NETWORK | NODE_WITNESS));
    auto& inbound{h.Add(ConnectionType::INBOUND)};
    h.Deliver(inbound, "version", VersionPayload({.services = NODE_NONE}));
    h.Turn(inbound);
    EXPECT_FALSE(inbound.node->m_marked_for_disconnect);
}

TEST_F(PeerManagerTest, PingIntervalAndTimeout)
{
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Handshake(peer, {.services = NODE_NETWORK | NODE_WITNESS});
    // The first cycle after the handshake pings at once.
    auto sent{h.Sent(peer)};
    ASSERT_TRUE(Contains(PeerManagerHarness::Types(sent), "ping"));
    const int64_t start{GetTimeSeconds()};
    // Unanswered, no second ping goes out; the timeout needs 20 minutes past the ping.
    SetMockTime(start + 1200);
    h.Turn(peer);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    EXPECT_FALSE(Contains(PeerManagerHarness::Types(h.Sent(peer)), "ping"));
    SetMockTime(start + 1201);
    h.Turn(peer);
    EXPECT_TRUE(peer.node->m_marked_for_disconnect);
    EXPECT_FALSE(log.LinesWith("ping timeout: 1201.000000s, disconnecting peer=").empty());
}

TEST_F(PeerManagerTest, RequestedPingReplacesOutstandingOne)
{
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Handshake(peer);
    h.Sent(peer);
    const auto first{PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())->m_ping_nonce.load()};
    ASSERT_NE(first, 0u);
    SetMockTime(GetTimeSeconds() + 1000);
    h.peerman().RequestPingAll();
    h.Turn(peer);
    const auto sent{h.Sent(peer)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"ping"}));
    const auto second{PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())->m_ping_nonce.load()};
    EXPECT_NE(second, first);
    EXPECT_EQ(sent[0].payload, Payload(second));
    // The timer restarted with the new ping.
    SetMockTime(GetTimeSeconds() + 1000);
    h.Turn(peer);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(PeerManagerTest, PongOutcomes)
{
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> payload; // none: the matching nonce
        bool cleared;
        const char* problem;
    };
    const std::vector<Case> cases{
        {"match", std::nullopt, true, nullptr},
        {"mismatch", Payload(uint64_t{0xdead}), false, "Nonce mismatch"},
        {"zero", Payload(uint64_t{0}), true, "Nonce zero"},
        {"short", std::vector<uint8_t>{1, 2, 3, 4}, true, "Short payload"},
    };
    for (const Case& c : cases) {
        log.Clear();
        auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        Handshake(peer);
        h.Sent(peer);
        const PeerRef record{PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())};
        const uint64_t nonce{record->m_ping_nonce};
        ASSERT_NE(nonce, 0u) << c.name;
        SetMockTime(GetTimeSeconds() + 1);
        h.Deliver(peer, "pong", c.payload.value_or(Payload(nonce)));
        h.Turn(peer);
        EXPECT_EQ(record->m_ping_nonce == 0, c.cleared) << c.name;
        if (c.problem) {
            EXPECT_FALSE(log.LinesWith(std::string{": "} + c.problem).empty()) << c.name;
            EXPECT_EQ(peer.node->m_last_ping_duration.load().count(), 0) << c.name;
        } else {
            EXPECT_EQ(peer.node->m_last_ping_duration.load(), std::chrono::seconds{1}) << c.name;
            EXPECT_EQ(peer.node->m_min_ping_duration.load(), std::chrono::seconds{1}) << c.name;
        }
    }
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Handshake(peer);
    PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())->m_ping_nonce = 0;
    h.Deliver(peer, "pong", Payload(uint64_t{9}));
    h.Turn(peer);
    EXPECT_FALSE(log.LinesWith("Unsolicited pong without ping").empty());
    EXPECT_FALSE(log.LinesWith(", 0 expected, 9 received, 8 bytes").empty());
}

TEST_F(PeerManagerTest, PingsWithoutNonceForOldPeers)
{
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Handshake(peer, {.version = 60000}, /*wtxidrelay=*/false);
    auto sent{h.Sent(peer)};
    h.Deliver(peer, "ping");
    h.Turn(peer);
    sent = h.Sent(peer);
    EXPECT_FALSE(Contains(PeerManagerHarness::Types(sent), "pong"));
    SetMockTime(GetTimeSeconds() + 121);
    h.Turn(peer);
    sent = h.Sent(peer);
    ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"ping"}));
    EXPECT_TRUE(sent[0].payload.empty());
}

TEST_F(PeerManagerTest, AddrFetchLifetime)
{
    auto& peer{h.Add(ConnectionType::ADDR_FETCH)};
    const int64_t start{GetTimeSeconds()};
    Handshake(peer);
    SetMockTime(start + 300);
    h.Turn(peer);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    SetMockTime(start + 301);
    h.Turn(peer);
    EXPECT_TRUE(peer.node->m_marked_for_disconnect);
    EXPECT_FALSE(log.LinesWith("addrfetch connection timeout, disconnecting peer=").empty());
}

TEST_F(PeerManagerTest, SelfConnectionIsDropped)
{
    auto& outbound{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& inbound{h.Add(ConnectionType::INBOUND)};
    h.Deliver(inbound, "version", VersionPayload({.nonce = outbound.node->GetLocalNonce()}));
    h.Turn(inbound);
    EXPECT_TRUE(inbound.node->m_marked_for_disconnect);
    EXPECT_FALSE(log.LinesWith("connected to self at 127.0.0.1:18444, disconnecting").empty());
    EXPECT_TRUE(h.Sent(inbound).empty());
}

TEST_F(PeerManagerTest, SyncStats)
{
    PeerSyncStats stats;
    EXPECT_FALSE(h.peerman().GetPeerSyncStats(999, stats));
    auto& blocks_only{h.Add(ConnectionType::BLOCK_RELAY_ONLY)};
    Handshake(blocks_only);
    ASSERT_TRUE(h.peerman().GetPeerSyncStats(blocks_only.id(), stats));
    EXPECT_FALSE(stats.relays_txs);
    EXPECT_EQ(stats.inv_queue_size, 0);
    EXPECT_EQ(stats.fee_filter_received, 0);
    EXPECT_EQ(stats.their_services, NodeServiceFlags(NODE_NETWORK | NODE_WITNESS));
    // The first ping went out with the handshake; it has been outstanding for as long as the clock moved.
    SetMockTime(GetTimeSeconds() + 5);
    ASSERT_TRUE(h.peerman().GetPeerSyncStats(blocks_only.id(), stats));
    EXPECT_EQ(stats.ping_wait, std::chrono::seconds{5});
    auto& relaying{h.Add(ConnectionType::INBOUND)};
    Handshake(relaying);
    ASSERT_TRUE(h.peerman().GetPeerSyncStats(relaying.id(), stats));
    EXPECT_TRUE(stats.relays_txs);
    EXPECT_EQ(stats.last_inv_sequence, 1u);
}

TEST_F(PeerManagerTest, CountersStayConsistentOverRandomLifecycles)
{
    std::mt19937 rng{20261218};
    const CBlockIndex* genesis{WITH_LOCK(::cs_main, return h.chain().chainman->ActiveTip())};
    for (int round = 0; round < 5; ++round) {
        std::vector<NodeId> ids;
        const ConnectionType types[]{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
                                     ConnectionType::BLOCK_RELAY_ONLY};
        for (int i = 0; i < 8; ++i) {
            auto& peer{h.Add(types[rng() % 4])};
            ids.push_back(peer.id());
            if (rng() % 3) Handshake(peer, {}, /*wtxidrelay=*/rng() % 2);
            if (rng() % 2) PeerManagerTestAccess::SetSyncStarted(h.peerman(), peer.id());
            if (rng() % 2) PeerManagerTestAccess::SetProtected(h.peerman(), peer.id());
            // Several peers may be asked for the same block.
            if (rng() % 2) PeerManagerTestAccess::AddBlockInFlight(h.peerman(), peer.id(), genesis);
        }
        ASSERT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()), PeerManagerTestAccess::CountFromRecords(h.peerman()));
        std::shuffle(ids.begin(), ids.end(), rng);
        for (const NodeId id : ids) {
            {
                const auto snapshot{ConnmanTestAccess::Snapshot(h.connman())};
                for (CNode* node : snapshot->Nodes()) {
                    if (node->GetId() == id) node->CloseSocketDisconnect();
                }
            }
            h.Reap();
            const auto counters{PeerManagerTestAccess::GetCounters(h.peerman())};
            auto counted{PeerManagerTestAccess::CountFromRecords(h.peerman())};
            // A sync-started peer is only counted down; the others must match exactly.
            counted.sync_started = counters.sync_started;
            ASSERT_EQ(counters, counted) << "round " << round;
        }
        const auto empty{PeerManagerTestAccess::GetCounters(h.peerman())};
        EXPECT_EQ(empty, (PeerManagerTestAccess::Counters{0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(UserAgentTest, CommentsAreCheckedAndLengthLimited)
{
    struct Case {
        std::vector<std::string> words;
        std::string expected;
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, "/Varnel:32.1.0/", ""},
        {{"-uacomment=a b", "-uacomment=c"}, "/Varnel:32.1.0(a b; c)/", ""},
        {{"-uacomment=a/b"}, "", "User Agent comment (a/b) contains unsafe characters."},
        {{"-uacomment=" + std::string(256 - 17, 'x')}, "/Varnel:32.1.0(" + std::string(256 - 17, 'x') + ")/", ""},
        {{"-uacomment=" + std::string(256 - 16, 'x')}, "",
         "Total length of network version string (257) exceeds maximum length (256). Reduce the number or size of uacomments."},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        RegisterNodeOptions(args, /*can_listen_ipc=*/false);
        ASSERT_EQ(test::ParseWords(args, c.words), "");
        const auto result{node::UserAgentFromArgs(args)};
        if (c.error.empty()) {
            ASSERT_TRUE(result) << util::ErrorString(result).original;
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(util::ErrorString(result).original, c.error);
        }
    }
}

TEST(PeerManagerReconciliationTest, SendTxRcnclOutcomes)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    struct Case {
        const char* name;
        bool tracker;
        bool relay;
        std::vector<std::vector<uint8_t>> payloads;
        bool after_verack;
        bool disconnected;
        const char* log_text;
    };
    const auto rcncl{[](uint32_t version, uint64_t salt) { return Payload(version, salt); }};
    const std::vector<Case> cases{
        {"registered", true, true, {rcncl(1, 7)}, false, false, "receive version message"},
        {"duplicate", true, true, {rcncl(1, 7), rcncl(1, 8)}, false, true, "(sendtxrcncl received from already registered peer)"},
        {"version 0", true, true, {rcncl(0, 7)}, false, true, "txreconciliation protocol violation, disconnecting"},
        {"after verack", true, true, {rcncl(1, 7)}, true, true, "sendtxrcncl received after verack"},
        {"peer relays nothing", true, false, {rcncl(1, 7)}, false, true, "sendtxrcncl received which indicated no tx relay to us"},
        {"no tracker", false, true, {rcncl(1, 7)}, false, false, "as our node does not have txreconciliation enabled"},
    };
    for (const Case& c : cases) {
        log.Clear();
        PeerManagerHarness h{PeerManagerOptions{.tx_reconciliation = c.tracker}};
        auto& peer{h.Add(ConnectionType::INBOUND)};
        h.Deliver(peer, "version", VersionPayload({.relay = c.relay}));
        h.Turn(peer);
        const auto types{PeerManagerHarness::Types(h.Sent(peer))};
        EXPECT_EQ(Contains(types, "sendtxrcncl"), c.tracker && c.relay) << c.name;
        if (c.after_verack) {
            h.Deliver(peer, "verack");
            h.Turn(peer);
        }
        for (const auto& payload : c.payloads) h.Deliver(peer, "sendtxrcncl", payload);
        h.TurnAll(peer);
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        EXPECT_FALSE(log.LinesWith(c.log_text).empty()) << c.name;
    }
}

TEST_F(PeerManagerTest, PeerFilterMessages)
{
    const auto filterload{[](size_t bytes, uint32_t funcs) {
        return Payload(std::vector<uint8_t>(bytes, 0xff), funcs, uint32_t{0}, uint8_t{0});
    }};
    struct Step {
        std::string type;
        std::vector<uint8_t> payload;
    };
    struct Case {
        const char* name;
        NetPermissionFlags permissions;
        std::vector<Step> steps;
        bool disconnected;
        bool loaded;
        const char* log_text;
    };
    const std::vector<Case> cases{
        {"not offered", NetPermissionFlags::None, {{"filterload", filterload(10, 1)}}, true, false,
         "filterload received despite not offering bloom services"},
        {"largest filter", NetPermissionFlags::BloomFilter, {{"filterload", filterload(36000, 50)}}, false, true, "received: filterload"},
        {"filter too large", NetPermissionFlags::BloomFilter, {{"filterload", filterload(36001, 50)}}, true, false,
         "too-large bloom filter"},
        {"too many functions", NetPermissionFlags::BloomFilter, {{"filterload", filterload(10, 51)}}, true, false,
         "too-large bloom filter"},
        {"largest element", NetPermissionFlags::BloomFilter,
         {{"filterload", filterload(10, 1)}, {"filteradd", Payload(std::vector<uint8_t>(520))}}, false, true, "received: filteradd"},
        {"element too large", NetPermissionFlags::BloomFilter,
         {{"filterload", filterload(10, 1)}, {"filteradd", Payload(std::vector<uint8_t>(521))}}, true, true, "bad filteradd message"},
        {"add before load", NetPermissionFlags::BloomFilter, {{"filteradd", Payload(std::vector<uint8_t>(1))}}, true, false,
         "bad filteradd message"},
        {"clear", NetPermissionFlags::BloomFilter, {{"filterload", filterload(10, 1)}, {"filterclear", {}}}, false, false,
         "received: filterclear"},
    };
    for (const Case& c : cases) {
        log.Clear();
        // A routable address: a misbehaving peer is then discouraged and dropped.
        auto& peer{h.Add(ConnectionType::INBOUND, PeerManagerHarness::Routable(), c.permissions)};
        Handshake(peer);
        for (const Step& step : c.steps) {
            h.Deliver(peer, step.type, step.payload);
            h.Turn(peer);
        }
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        EXPECT_EQ(peer.node->m_bloom_filter_loaded.load(), c.loaded) << c.name;
        EXPECT_FALSE(log.LinesWith(c.log_text).empty()) << c.name;
    }
}
