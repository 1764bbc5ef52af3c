// The Tor control connection against a scripted control port on 127.0.0.1:
// replies assembled across reads and line ends, codes, events, handler order,
// the line and length bounds; and the reply-text helpers (line split, KEY=VALUE
// mapping with quoting and escapes, redaction, key file contents).
#include <torcontrol.h>

#include <netbase.h>
#include <test/util/log_capture.h>
#include <test/util/loopback_io.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

class ControlPortTest : public testing::Test
{
protected:
    ControlPortTest()
    {
        log.logger().EnableCategory(BCLog::TOR);
        m_listen_fd = test::ListenLoopback(m_port);
        EXPECT_TRUE(conn.Connect("127.0.0.1:" + std::to_string(m_port)));
        for (int i = 0; i < 100 && m_server_fd < 0; ++i) m_server_fd = test::AcceptSome(m_listen_fd);
        EXPECT_GE(m_server_fd, 0);
    }
    ~ControlPortTest() override
    {
        conn.Disconnect();
        if (m_server_fd >= 0) close(m_server_fd);
        close(m_listen_fd);
    }

    /** Queues a handler that records the reply it gets under `name`. */
    void Expect(const std::string& name)
    {
        ASSERT_TRUE(conn.Command("GETINFO " + name, [this, name](TorControlConnection&, const TorControlReply& reply) {
            replies.emplace_back(name, reply);
        }));
        std::string line;
        ASSERT_TRUE(test::ReadLine(m_server_fd, line));
        EXPECT_EQ(line, "GETINFO " + name + "\r");
    }

    /** The control port sends `text`; the connection reads until nothing more comes. False when it gave up. */
    bool Feed(const std::string& text)
    {
        test::WriteAll(m_server_fd, text);
        while (conn.WaitForData(std::chrono::milliseconds{100})) {
            if (!conn.ReceiveAndProcess()) return false;
        }
        return true;
    }

    test::LogCapture log;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    std::vector<std::pair<std::string, TorControlReply>> replies;
    uint16_t m_port{0};
    int m_listen_fd{-1};
    int m_server_fd{-1};
};

} // namespace

TEST_F(ControlPortTest, RepliesAreAssembledAndHandedOutInOrder)
{
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        int code;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"one line", {"250 OK\r\n"}, 250, {"OK"}},
        {"mid-reply lines", {"250-A\r\n250-B\r\n250 OK\r\n"}, 250, {"A", "B", "OK"}},
        {"split mid-line", {"250-net/listeners/so", "cks=\"127.0.0.1:9050\"\r", "\n250 OK\r\n"}, 250,
         {"net/listeners/socks=\"127.0.0.1:9050\"", "OK"}},
        {"bare line feeds", {"250-A\n250 OK\n"}, 250, {"A", "OK"}},
        {"data reply", {"250+onions/current=\r\nabcd\r\n.\r\n250 OK\r\n"}, 250, {"onions/current=", "", "OK"}},
        {"code not a number", {"2x0 OK\r\n"}, 0, {"OK"}},
        {"short lines skipped", {"250\r\n\r\n25\r\n552 Unrecognized\r\n"}, 552, {"Unrecognized"}},
        {"event before the reply", {"650 CIRC 1 BUILT\r\n", "251 OK\r\n"}, 251, {"OK"}},
    };
    for (const Case& c : cases) {
        replies.clear();
        Expect(c.name);
        for (const std::string& chunk : c.chunks) {
            EXPECT_TRUE(replies.empty()) << c.name;
            ASSERT_TRUE(Feed(chunk)) << c.name;
        }
        ASSERT_EQ(replies.size(), 1U) << c.name;
        EXPECT_EQ(replies[0].second.code, c.code) << c.name;
        EXPECT_EQ(replies[0].second.lines, c.lines) << c.name;
    }
    EXPECT_EQ(log.LinesWith("Received async notification 650").size(), 1U);

    // Two commands, then both replies in one read: the first reply goes to the first handler.
    replies.clear();
    Expect("first");
    Expect("second");
    ASSERT_TRUE(Feed("250 one\r\n251 two\r\n"));
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].first, "first");
    EXPECT_EQ(replies[0].second.lines, std::vector<std::string>{"one"});
    EXPECT_EQ(replies[1].first, "second");
    EXPECT_EQ(replies[1].second.code, 251);

    // A reply nobody waits for is dropped.
    ASSERT_TRUE(Feed("250 stray\r\n"));
    EXPECT_EQ(log.LinesWith("Received unexpected sync reply 250").size(), 1U);
}

TEST_F(ControlPortTest, HandlerMaySendTheNextCommand)
{
    std::vector<int> codes;
    ASSERT_TRUE(conn.Command("FIRST", [&](TorControlConnection& c, const TorControlReply& reply) {
        codes.push_back(reply.code);
        EXPECT_TRUE(c.Command("SECOND", [&](TorControlConnection&, const TorControlReply& r) { codes.push_back(r.code); }));
    }));
    ASSERT_TRUE(Feed("250 OK\r\n"));
    std::string line;
    ASSERT_TRUE(test::ReadLine(m_server_fd, line));
    ASSERT_TRUE(test::ReadLine(m_server_fd, line));
    EXPECT_EQ(line, "SECOND\r");
    ASSERT_TRUE(Feed("251 OK\r\n"));
    EXPECT_EQ(codes, (std::vector<int>{250, 251}));
}

TEST_F(ControlPortTest, ReplyBoundsEndTheConnection)
{
    std::string thousand;
    for (int i = 0; i < 999; ++i) thousand += "250-line\r\n";
    Expect("thousand");
    ASSERT_TRUE(Feed(thousand + "250 OK\r\n"));
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].second.lines.size(), 1000U);

    // A line of exactly the maximum length is fine (a carriage return counts towards it).
    replies.clear();
    Expect("long");
    ASSERT_TRUE(Feed("250 " + std::string(100000 - 4, 'x') + "\n"));
    ASSERT_EQ(replies.size(), 1U);

    EXPECT_FALSE(Feed(thousand + "250-one too many\r\n250 OK\r\n"));
    EXPECT_EQ(log.LinesWith("Error processing receive buffer: Control port reply exceeded 1000 lines, disconnecting").size(), 1U);
}

TEST_F(ControlPortTest, OverlongLineEndsTheConnection)
{
    EXPECT_FALSE(Feed("250 " + std::string(100001 - 4, 'x')));
    EXPECT_EQ(log.LinesWith("Error processing receive buffer: max_line_length exceeded by LineReader").size(), 1U);
}

TEST_F(ControlPortTest, EndOfStreamAndDisconnect)
{
    Expect("pending");
    close(m_server_fd);
    m_server_fd = -1;
    ASSERT_TRUE(conn.WaitForData(std::chrono::milliseconds{1000}));
    EXPECT_FALSE(conn.ReceiveAndProcess());
    EXPECT_EQ(log.LinesWith("End of stream").size(), 1U);
    conn.Disconnect();
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_FALSE(conn.Command("AFTER", [](TorControlConnection&, const TorControlReply&) {}));
    EXPECT_FALSE(conn.WaitForData(std::chrono::milliseconds{1}));
}

TEST(TorControlConnectionTest, UnreachableControlPortFails)
{
    test::LogCapture log;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    uint16_t port;
    const int fd{test::ListenLoopback(port)};
    close(fd);
    EXPECT_FALSE(conn.Connect("127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(log.LinesWith("tor: Error connecting to address 127.0.0.1:" + std::to_string(port)).size(), 1U);
    // Without name lookup a name cannot be resolved.
    g_dns_allowed = false;
    EXPECT_FALSE(conn.Connect("localhost"));
    g_dns_allowed = true;
    EXPECT_EQ(log.LinesWith("tor: Failed to look up control center localhost").size(), 1U);
}

TEST(TorReplyTextTest, SplitReplyLine)
{
    EXPECT_EQ(SplitReplyLine("AUTH METHODS=NULL"), (std::pair<std::string, std::string>{"AUTH", "METHODS=NULL"}));
    EXPECT_EQ(SplitReplyLine("OK"), (std::pair<std::string, std::string>{"OK", ""}));
    EXPECT_EQ(SplitReplyLine("A "), (std::pair<std::string, std::string>{"A", ""}));
    EXPECT_EQ(SplitReplyLine("A B C"), (std::pair<std::string, std::string>{"A", "B C"}));
}

TEST(TorReplyTextTest, ParseReplyMapping)
{
    using Map = std::map<std::string, std::string>;
    const std::vector<std::pair<std::string, Map>> cases{
        {R"(METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/home/x/tor dir/control_auth_cookie")",
         {{"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "/home/x/tor dir/control_auth_cookie"}}},
        {"A=b=c", {{"A", "b=c"}}},
        {"A=1 B", {}},
        {"A=1 B C", {{"A", "1"}}},
        {"A=", {{"A", ""}}},
        {"A=1 A=2", {{"A", "2"}}},
        {R"(A="unterminated)", {}},
        {R"(A="x\"y")", {{"A", "x\"y"}}},
        {R"(A="\101")", {{"A", "A"}}},
        {R"(A="\777")", {{"A", "?7"}}},
        {R"(A="\400")", {{"A", " 0"}}},
        {R"(A="\0")", {{"A", std::string(1, '\0')}}},
        {R"(A="\q\n\t\r")", {{"A", "q\n\t\r"}}},
        {R"(A="a\\" B=2)", {{"A", "a\\"}, {"B", "2"}}},
        {R"(A="1"B=2)", {{"A", "1"}, {"B", "2"}}},
        {"", {}},
        {"NOEQUALS", {}},
        {"ServiceID=abc PrivateKey=ED25519-V3:xyz", {{"ServiceID", "abc"}, {"PrivateKey", "ED25519-V3:xyz"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseReplyMapping(text), expected) << text;
}

TEST(TorReplyTextTest, SecretsAreRedactedAndKeysChecked)
{
    EXPECT_EQ(RedactReplyLine("PrivateKey=ED25519-V3:c2VjcmV0"), "PrivateKey=<redacted>");
    EXPECT_EQ(RedactReplyLine("ClientAuthV3=abc ServiceID=xyz"), "ClientAuthV3=<redacted> ServiceID=xyz");
    EXPECT_EQ(RedactReplyLine("OK"), "OK");

    const std::vector<std::pair<std::string, bool>> keys{
        {"NEW:ED25519-V3", true},
        {"ED25519-V3:c2VjcmV0a2V5", true},
        {"ED25519-V3:", false},
        {"ED25519-V3:not base64!", false},
        {"ED25519-V3:abc Port=1", false},
        {"NEW:BEST", false},
        {"RSA1024:abcd", false},
        {"", false},
    };
    for (const auto& [key, ok] : keys) EXPECT_EQ(IsWellFormedOnionKey(key), ok) << key;
}
