// Message capture: the record layout, the per-peer directories and files,
// serialized appends from several threads, and that a capture failure never
// costs the connection.
#include <net_capture.h>

#include <net.h>
#include <test/util/connman.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/temp_dir.h>
#include <util/readwritefile.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Record {
    int64_t time;
    std::string type_field;
    uint32_t length;
    std::string payload;
};

uint64_t ReadLE(const std::string& s, size_t pos, int bytes)
{
    uint64_t v{0};
    for (int i{bytes - 1}; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[pos + i]);
    return v;
}

/** Splits a capture file into its records; fails the test on a torn record. */
std::vector<Record> ReadRecords(const fs::path& file)
{
    const auto [ok, data]{ReadFileText(file)};
    EXPECT_TRUE(ok) << PathToString(file);
    std::vector<Record> records;
    size_t pos{0};
    while (pos < data.size()) {
        if (data.size() - pos < 24) {
            ADD_FAILURE() << "torn record header";
            break;
        }
        Record r{static_cast<int64_t>(ReadLE(data, pos, 8)), data.substr(pos + 8, 12), static_cast<uint32_t>(ReadLE(data, pos + 20, 4)), ""};
        if (data.size() - pos - 24 < r.length) {
            ADD_FAILURE() << "torn record payload";
            break;
        }
        r.payload = data.substr(pos + 24, r.length);
        records.push_back(r);
        pos += 24 + r.length;
    }
    return records;
}

CAddress Peer(const std::string& ip, uint16_t port) { return CAddress{CService{test::NumericAddr(ip), port}, NODE_NONE}; }

class CaptureTest : public testing::Test
{
protected:
    ~CaptureTest() override { SetMockTime(0); }
    test::TempDir m_dir;
};

TEST_F(CaptureTest, RecordLayout)
{
    SetMockTime(1'700'000'000);
    const CAddress peer{Peer("1.2.3.4", 8333)};
    WriteCapturedMessageTo(m_dir.path(), peer, "verack", {}, /*is_incoming=*/false);
    const std::vector<unsigned char> payload{1, 2, 3, 4, 5};
    WriteCapturedMessageTo(m_dir.path(), peer, "getcfheaders", payload, /*is_incoming=*/false);
    WriteCapturedMessageTo(m_dir.path(), peer, "ping", payload, /*is_incoming=*/true);

    const fs::path dir{m_dir.path() / "message_capture" / "1.2.3.4_8333"};
    EXPECT_EQ(fs::file_size(dir / "msgs_sent.dat"), 24u + 24u + 5u);
    const auto sent{ReadRecords(dir / "msgs_sent.dat")};
    ASSERT_EQ(sent.size(), 2u);
    // The time field carries the mock time in microseconds.
    EXPECT_EQ(sent[0].time, 1'700'000'000'000'000);
    EXPECT_EQ(sent[0].type_field, std::string("verack\0\0\0\0\0\0", 12));
    EXPECT_EQ(sent[0].length, 0u);
    // A 12-character type fills its field without any NUL.
    EXPECT_EQ(sent[1].type_field, "getcfheaders");
    EXPECT_EQ(sent[1].payload, "\x01\x02\x03\x04\x05");

    const auto received{ReadRecords(dir / "msgs_recv.dat")};
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].type_field, std::string("ping\0\0\0\0\0\0\0\0", 12));
}

TEST_F(CaptureTest, PeerDirectoryNames)
{
    const struct {
        CAddress peer;
        std::string dir;
    } cases[]{
        {Peer("2001:db8::1", 1234), "[2001_db8__1]_1234"},
        {Peer("::1", 18444), "[__1]_18444"},
        {Peer("127.0.0.1", 0), "127.0.0.1_0"},
    };
    for (const auto& c : cases) {
        WriteCapturedMessageTo(m_dir.path(), c.peer, "ping", {}, /*is_incoming=*/true);
        EXPECT_TRUE(fs::exists(m_dir.path() / "message_capture" / c.dir / "msgs_recv.dat")) << c.dir;
        EXPECT_EQ(c.dir.find(':'), std::string::npos);
    }
}

TEST_F(CaptureTest, AppendsFromThreadsNeverInterleave)
{
    const CAddress peer{Peer("1.2.3.4", 8333)};
    std::vector<std::thread> threads;
    for (int t{0}; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<unsigned char> payload(1000 + t * 777, static_cast<unsigned char>(t));
            for (int i{0}; i < 50; ++i) WriteCapturedMessageTo(m_dir.path(), peer, "block", payload, false);
        });
    }
    for (auto& t : threads) t.join();
    const auto records{ReadRecords(m_dir.path() / "message_capture" / "1.2.3.4_8333" / "msgs_sent.dat")};
    ASSERT_EQ(records.size(), 200u);
    for (const auto& r : records) {
        ASSERT_FALSE(r.payload.empty());
        EXPECT_EQ(r.payload, std::string(r.payload.size(), r.payload[0]));
        EXPECT_EQ(r.length, 1000u + static_cast<uint8_t>(r.payload[0]) * 777u);
    }
}

TEST_F(CaptureTest, FailuresAreThrownByTheWriterAndContainedByTheHook)
{
    // A file where the capture directory should be.
    ASSERT_TRUE(WriteFileText(m_dir.path() / "message_capture", "x"));
    EXPECT_ANY_THROW(WriteCapturedMessageTo(m_dir.path(), Peer("1.2.3.4", 8333), "ping", {}, false));

    test::LogCapture log;
    const CaptureMessageFn previous{MessageCaptureHook};
    MessageCaptureHook = [&](const CAddress& a, const std::string& t, std::span<const unsigned char> d, bool in) {
        WriteCapturedMessageTo(m_dir.path(), a, t, d, in);
    };
    EXPECT_NO_THROW(CaptureMessage(Peer("1.2.3.4", 8333), "ping", {}, false));
    EXPECT_EQ(log.LinesWith("Could not capture sent message ping peer 1.2.3.4:8333").size(), 1u);

    // A connection manager that captures keeps sending when the capture fails.
    CConnman::Options options{.send_buffer_max = 1'000'000, .recv_flood_size = 5'000'000};
    options.capture_messages = true;
    TestConnman test{options};
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours, ConnectionType::INBOUND, Peer("5.6.7.8", 8333))};
    CSerializedNetMsg msg;
    msg.msg_type = "verack";
    test.connman().PushMessage(node, std::move(msg));
    char buf[64];
    EXPECT_EQ(theirs->Recv(buf, sizeof(buf), 0), 24);
    EXPECT_FALSE(node->m_marked_for_disconnect);
    EXPECT_EQ(log.LinesWith("Could not capture sent message verack peer 5.6.7.8:8333").size(), 1u);

    // Once the directory can be made, the same manager captures what it sends.
    fs::remove(m_dir.path() / "message_capture");
    CSerializedNetMsg ping;
    ping.msg_type = "ping";
    ping.payload.assign(8, 0x42);
    test.connman().PushMessage(node, std::move(ping));
    const auto records{ReadRecords(m_dir.path() / "message_capture" / "5.6.7.8_8333" / "msgs_sent.dat")};
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, std::string(8, '\x42'));
    MessageCaptureHook = previous;
}

} // namespace
