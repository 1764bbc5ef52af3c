// The peer object: what a new peer holds, how received bytes are counted per
// type and queued for processing with back-pressure, closing the socket, and
// the statistics row it fills.
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <net_node.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class CNodeTest : public testing::Test
{
protected:
    CNodeTest() { SelectChainParams(ChainType::CHAIN_REGTEST); }

    static std::unique_ptr<CNode> MakeNode(const std::string& destination = "", ConnectionType type = ConnectionType::INBOUND,
                                           CNodeOptions options = {}, std::shared_ptr<Sock> sock = nullptr)
    {
        const CAddress address{CService{test::NumericAddr("1.2.3.4"), 8333}, NODE_NETWORK};
        return std::make_unique<CNode>(5, sock ? sock : std::make_shared<Sock>(INVALID_SOCKET), address, 11, 12,
                                       CService{test::NumericAddr("127.0.0.1"), 18444}, destination, type,
                                       /*inbound_onion=*/false, 13, std::move(options));
    }

    static std::vector<uint8_t> Frame(const std::string& type, size_t payload_size, bool bad_checksum = false)
    {
        const auto magic{CurrentChainParams().MessageStart()};
        std::vector<uint8_t> payload(payload_size, 0x5A);
        std::vector<uint8_t> out(magic.begin(), magic.end());
        std::string padded{type};
        padded.resize(12, '\0');
        out.insert(out.end(), padded.begin(), padded.end());
        for (int i{0}; i < 4; ++i) out.push_back(uint8_t(payload_size >> (8 * i)));
        const uint256 hash{Hash(payload)};
        out.insert(out.end(), hash.begin(), hash.begin() + 4);
        if (bad_checksum) out.back() ^= 1;
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

TEST_F(CNodeTest, NewPeer)
{
    auto node{MakeNode()};
    EXPECT_EQ(node->m_display_name, "1.2.3.4:8333");
    EXPECT_EQ(node->m_destination_text, "");
    EXPECT_EQ(MakeNode("seed.example:8333")->m_display_name, "seed.example:8333");
    EXPECT_EQ(node->GetCommonVersion(), 209);
    EXPECT_EQ(node->m_peer_transport->QueryInfo().transport_type, TransportType::V1);
    {
        LOCK(node->m_recv_mutex);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.size(), MESSAGE_TYPE_LIST.size() + 1);
        EXPECT_TRUE(node->mapRecvBytesPerMsgType.contains(OTHER_MESSAGE_TYPE));
        for (const auto& [type, bytes] : node->mapRecvBytesPerMsgType) EXPECT_EQ(bytes, 0u) << type;
    }
    EXPECT_TRUE(WITH_LOCK(node->m_send_mutex, return node->m_sent_bytes_by_type.empty()));
    EXPECT_FALSE(CNode::IsConnectedAndActive(nullptr));
    EXPECT_FALSE(CNode::IsConnectedAndActive(node.get()));
    node->m_handshake_complete = true;
    EXPECT_TRUE(CNode::IsConnectedAndActive(node.get()));
    // A v2 request runs the encrypted transport, which reports nothing definite before the handshake.
    const EccContextHolder ecc;
    CNodeOptions v2;
    v2.use_v2_transport = true;
    EXPECT_EQ(MakeNode("", ConnectionType::OUTBOUND_FULL_RELAY, std::move(v2))->m_peer_transport->QueryInfo().transport_type,
              TransportType::DETECTING);
}

TEST_F(CNodeTest, ReceivedBytesCountedPerType)
{
    auto node{MakeNode()};
    std::vector<uint8_t> bytes;
    for (const auto& frame : {Frame("ping", 8), Frame("ping", 8), Frame("madeup", 3), Frame("tx", 10, /*bad_checksum=*/true), Frame("pong", 0)}) {
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    bool complete{false};
    ASSERT_TRUE(node->ReceiveBytes(bytes, complete));
    EXPECT_TRUE(complete);
    {
        LOCK(node->m_recv_mutex);
        EXPECT_EQ(node->m_bytes_received, bytes.size());
        EXPECT_EQ(node->mapRecvBytesPerMsgType["ping"], 64u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType["pong"], 24u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType["tx"], 0u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType[OTHER_MESSAGE_TYPE], 27u + 34u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.size(), MESSAGE_TYPE_LIST.size() + 1);
    }
    EXPECT_GT(node->m_last_recv_time.load().time_since_epoch().count(), 0);
    node->MoveReceivedToProcessQueue();
    std::vector<std::string> types;
    while (auto polled{node->PollProcessQueue()}) {
        types.push_back(polled->first.m_msg_type);
        EXPECT_EQ(polled->second, types.size() < 4);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"ping", "ping", "madeup", "pong"}));
}

TEST_F(CNodeTest, FramingErrorKeepsEarlierMessages)
{
    auto node{MakeNode()};
    auto bytes{Frame("ping", 8)};
    auto bad{Frame("ping", 8)};
    bad[0] ^= 0xFF;
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bool complete{false};
    EXPECT_FALSE(node->ReceiveBytes(bytes, complete));
    EXPECT_TRUE(complete);
    node->MoveReceivedToProcessQueue();
    EXPECT_TRUE(node->PollProcessQueue());
}

TEST_F(CNodeTest, ProcessQueuePausesReading)
{
    CNodeOptions options;
    options.recv_queue_limit = 1000;
    auto node{MakeNode("", ConnectionType::INBOUND, std::move(options))};
    bool complete;
    ASSERT_TRUE(node->ReceiveBytes(Frame("block", 500), complete));
    node->MoveReceivedToProcessQueue();
    EXPECT_FALSE(node->m_pause_recv);
    ASSERT_TRUE(node->ReceiveBytes(Frame("block", 500), complete));
    node->MoveReceivedToProcessQueue();
    EXPECT_TRUE(node->m_pause_recv);
    ASSERT_TRUE(node->PollProcessQueue());
    EXPECT_FALSE(node->m_pause_recv);
}

TEST_F(CNodeTest, CloseSocketDisconnectOnce)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto other{std::make_shared<Sock>(fds[1])};
    auto node{MakeNode("", ConnectionType::INBOUND, {}, std::make_shared<Sock>(fds[0]))};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_marked_for_disconnect);
    EXPECT_FALSE(WITH_LOCK(node->m_socket_mutex, return node->m_socket));
    char byte;
    EXPECT_EQ(other->Recv(&byte, 1, 0), 0) << "the peer sees the close";
    node->CloseSocketDisconnect();
    EXPECT_EQ(log.LinesWith("Resetting socket for peer=5").size(), 1u);
}

TEST_F(CNodeTest, FillStats)
{
    auto node{MakeNode("", ConnectionType::MANUAL)};
    node->m_compact_hb_from = true;
    node->m_peer_version = 70016;
    PeerConnectionStats stats;
    node->FillStats(stats);
    EXPECT_EQ(stats.m_node_id, 5);
    EXPECT_EQ(stats.m_addr_name, "1.2.3.4:8333");
    EXPECT_EQ(stats.m_addr_bind.ToAddrPortString(), "127.0.0.1:18444");
    EXPECT_EQ(stats.m_network, NET_IPV4);
    EXPECT_FALSE(stats.m_inbound);
    EXPECT_FALSE(stats.m_hb_to);
    EXPECT_TRUE(stats.m_hb_from);
    EXPECT_EQ(stats.m_version, 70016);
    EXPECT_EQ(stats.m_last_send.time_since_epoch().count(), 0);
    EXPECT_EQ(stats.m_last_recv.time_since_epoch().count(), 0);
    EXPECT_EQ(stats.m_min_ping, std::chrono::nanoseconds::max());
    EXPECT_EQ(stats.m_addr_local, "");
    EXPECT_EQ(stats.m_conn_type, ConnectionType::MANUAL);
    EXPECT_EQ(stats.m_transport, TransportType::V1);
    EXPECT_EQ(stats.m_session_id, "");
    EXPECT_EQ(stats.m_bytes_recv_per_type.size(), MESSAGE_TYPE_LIST.size() + 1);

    node->SetReportedLocalAddress(CService{test::NumericAddr("5.6.7.8"), 1});
    node->SetReportedLocalAddress(CService{test::NumericAddr("9.9.9.9"), 1});
    node->FillStats(stats);
    EXPECT_EQ(stats.m_addr_local, "5.6.7.8:1");
}

} // namespace
