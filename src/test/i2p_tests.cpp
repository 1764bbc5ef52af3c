// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>

#include <i2p.h>

#include <crypto/sha256.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/sam_bridge.h>
#include <test/util/socks5_server.h>
#include <test/util/temp_dir.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

/** The address a bridge key stands for: base32 of SHA-256 over its destination head. */
CNetAddr AddressOfKey(const std::string& key)
{
    const uint16_t cert_len{static_cast<uint16_t>(static_cast<uint8_t>(key[385]) << 8 | static_cast<uint8_t>(key[386]))};
    return i2p::I2PDestinationToAddress(Bytes(key.substr(0, 387 + cert_len)));
}

size_t CountStartingWith(const std::vector<std::string>& lines, std::string_view prefix)
{
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

/** A bridge, a log capture with the i2p category and a data directory, as one test's world. */
class I2PSessionTest : public testing::Test
{
protected:
    I2PSessionTest() { m_log.logger().EnableCategory(BCLog::I2P); }

    Proxy BridgeProxy() const { return Proxy{CService{test::NumericAddr("127.0.0.1"), m_bridge.Port()}}; }
    fs::path KeyFile() const { return m_dir.path() / "i2p_private_key"; }
    i2p::sam::Session Persistent() const { return i2p::sam::Session{KeyFile(), BridgeProxy(), m_interrupt}; }

    /** No log line holds the key in either encoding. */
    void ExpectNoKeyInLog(const std::string& key) const
    {
        const std::string encoded{test::ToI2PBase64(key)};
        for (const auto& line : m_log.Lines()) {
            EXPECT_THAT(line, Not(HasSubstr(encoded.substr(0, 40))));
        }
    }

    test::TempDir m_dir;
    test::LogCapture m_log;
    test::SamBridge m_bridge;
    std::shared_ptr<CThreadInterrupt> m_interrupt{std::make_shared<CThreadInterrupt>()};
};

} // namespace

TEST(I2PBase64Test, SwapAndDecode)
{
    EXPECT_EQ(i2p::I2PBase64Swap("a+b-c/d~e"), "a-b+c~d/e");
    EXPECT_EQ(i2p::I2PBase64Swap(i2p::I2PBase64Swap("+-/~xyz=")), "+-/~xyz=");

    // "-~" is I2P for "+/": bytes fb ff.
    EXPECT_EQ(i2p::I2PBase64Decode("-~~~"), (i2p::Binary{0xfb, 0xff, 0xff}));
    const std::vector<uint8_t> all{0xfb, 0xef, 0xbe, 0xff, 0x00, 0x10};
    const auto round{i2p::I2PBase64Decode(i2p::I2PBase64Encode(all))};
    EXPECT_EQ(std::vector<uint8_t>(round.begin(), round.end()), all);

    for (const std::string bad : {"+AAA", "/AAA", "AA", "A===", "AAAA\n"}) {
        try {
            (void)i2p::I2PBase64Decode(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            // Only the length: the text may be a private key.
            EXPECT_EQ(e.what(), strprintf("Cannot decode Base64 (%u characters)", bad.size()));
        }
    }
}

TEST(I2PBase64Test, DestinationToAddress)
{
    const std::string key{test::MakeSamPrivateKey(3)};
    const CNetAddr address{AddressOfKey(key)};
    ASSERT_TRUE(address.IsI2P());
    const std::string text{address.ToAddrString()};
    ASSERT_EQ(text.size(), 52u + 8u);
    EXPECT_TRUE(text.ends_with(".b32.i2p"));
    uint8_t hash[32];
    CSHA256{}.Write(reinterpret_cast<const uint8_t*>(key.data()), 394).Finalize(hash);
    EXPECT_EQ(text, EncodeBase32(hash, false) + ".b32.i2p");
}

TEST(SamReplyTest, Parsing)
{
    const auto reply{i2p::sam::ParseReply("A=1 A=2 B  C=x=y D=", "X Y")};
    EXPECT_EQ(reply.Value("A"), "1");
    EXPECT_EQ(reply.Value("C"), "x=y");
    EXPECT_EQ(reply.Value("D"), "");
    EXPECT_TRUE(reply.keys.contains(""));
    // A word without "=" is a key without a value.
    EXPECT_TRUE(reply.keys.contains("B"));
    try {
        (void)reply.Value("B");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Missing B= in the reply to \"X Y\"");
    }
    EXPECT_THROW((void)reply.Value("Z"), std::runtime_error);

    EXPECT_EQ(i2p::sam::MaskRequest("SESSION CREATE STYLE=STREAM DESTINATION=secret"), "SESSION CREATE ...");
    EXPECT_EQ(i2p::sam::MaskRequest("STREAM ACCEPT ID=x"), "STREAM ACCEPT ID=x");
}

TEST_F(I2PSessionTest, PersistentKeyCreatedOnceAndReused)
{
    i2p::Connection first;
    {
        auto session{Persistent()};
        ASSERT_TRUE(session.Listen(first));
    }
    const auto requests{m_bridge.Requests()};
    EXPECT_EQ(CountStartingWith(requests, "DEST GENERATE SIGNATURE_TYPE=7"), 1u);
    const auto create{std::ranges::find_if(requests, [](const auto& r) { return r.starts_with("SESSION CREATE"); })};
    ASSERT_NE(create, requests.end());
    const std::string id{create->substr(create->find("ID=") + 3, 10)};
    EXPECT_EQ(*create, "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=" + test::ToI2PBase64(test::MakeSamPrivateKey(1)) +
                           " i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3");
    EXPECT_THAT(requests, Contains("STREAM ACCEPT ID=" + id + " SILENT=false"));

    // The raw key bytes, owner-only.
    const auto [ok, content]{ReadFileText(KeyFile())};
    ASSERT_TRUE(ok);
    EXPECT_EQ(content, test::MakeSamPrivateKey(1));
    struct stat st{};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(first.local_addr, CService(AddressOfKey(content), 0));
    EXPECT_EQ(first.local_addr.GetPort(), 0);

    // A restart reads the file: no new key, the same address, the same key sent to the bridge.
    m_bridge.SetScript({.key = test::MakeSamPrivateKey(2)});
    i2p::Connection second;
    {
        auto session{Persistent()};
        ASSERT_TRUE(session.Listen(second));
    }
    EXPECT_EQ(CountStartingWith(m_bridge.Requests(), "DEST GENERATE"), 1u);
    EXPECT_EQ(second.local_addr, first.local_addr);
    EXPECT_EQ(ReadFileText(KeyFile()).second, test::MakeSamPrivateKey(1));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Persistent I2P SAM session ")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("created, my address=" + first.local_addr.ToAddrPortString())));
    ExpectNoKeyInLog(content);
}

TEST_F(I2PSessionTest, RefusalsAreReportedWithoutTheKey)
{
    m_bridge.SetScript({.hello_result = "NOVERSION"});
    i2p::Connection conn;
    {
        auto session{Persistent()};
        EXPECT_FALSE(session.Listen(conn));
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Couldn't listen: Reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": had a RESULT not equal to OK.")));

    m_log.Clear();
    m_bridge.SetScript({.session_result = "I2P_ERROR"});
    {
        auto session{Persistent()};
        EXPECT_FALSE(session.Listen(conn));
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Couldn't listen: Reply to \"SESSION CREATE ...\": had a RESULT not equal to OK.")));
    ExpectNoKeyInLog(test::MakeSamPrivateKey(1));

    m_log.Clear();
    const std::string key{test::MakeSamPrivateKey(1)};
    m_bridge.SetScript({.session_result = "I2P_ERROR", .key = key});
    {
        i2p::sam::Session transient{BridgeProxy(), m_interrupt};
        bool proxy_error{false};
        EXPECT_FALSE(transient.Connect(CService{AddressOfKey(key), 0}, conn, proxy_error));
        EXPECT_TRUE(proxy_error);
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Reply to \"SESSION CREATE ...\": had a RESULT not equal to OK.")));
}

TEST_F(I2PSessionTest, BadKeyFiles)
{
    const struct {
        std::string content;
        std::string error;
    } cases[]{
        {test::MakeSamPrivateKey(1).substr(0, 386), "The private key is too short (386 < 387)"},
        {test::MakeSamPrivateKey(1, 20).substr(0, 400),
         "Certificate length (20) designates that the private key should be 407 bytes, but it is only 400 bytes"},
    };
    for (const auto& c : cases) {
        m_log.Clear();
        ASSERT_TRUE(WriteFileText(KeyFile(), c.content));
        i2p::Connection conn;
        auto session{Persistent()};
        EXPECT_FALSE(session.Listen(conn));
        EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Couldn't listen: " + c.error))) << c.error;
        // The file is never replaced once it could be read.
        EXPECT_EQ(ReadFileText(KeyFile()).second, c.content);
    }
    EXPECT_EQ(CountStartingWith(m_bridge.Requests(), "DEST GENERATE"), 0u);

    m_log.Clear();
    fs::remove(KeyFile());
    i2p::sam::Session unwritable{m_dir.path() / "missing" / "key", BridgeProxy(), m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(unwritable.Listen(conn));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Couldn't listen: Cannot save I2P private key to \"" +
                                                  PathToString(m_dir.path() / "missing" / "key") + "\"")));
}

TEST_F(I2PSessionTest, ConnectResults)
{
    const CService peer{AddressOfKey(test::MakeSamPrivateKey(9)), 0};
    const struct {
        std::string result;
        bool ok;
        bool proxy_error;
    } cases[]{
        {"OK", true, true},
        {"CANT_REACH_PEER", false, false},
        {"TIMEOUT", false, false},
        {"I2P_ERROR", false, true},
        {"INVALID_KEY", false, true},
    };
    auto session{Persistent()};
    for (const auto& c : cases) {
        m_bridge.SetScript({.connect_results = {c.result}});
        i2p::Connection conn;
        bool proxy_error{!c.proxy_error};
        EXPECT_EQ(session.Connect(peer, conn, proxy_error), c.ok) << c.result;
        EXPECT_EQ(proxy_error, c.proxy_error) << c.result;
        EXPECT_EQ(conn.sock != nullptr, c.ok);
        if (conn.sock) {
            // The stream becomes a peer socket, which must never block the socket loop.
            char byte;
            EXPECT_EQ(conn.sock->Recv(&byte, 1, 0), -1);
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        }
        EXPECT_EQ(conn.peer_addr, peer);
        EXPECT_EQ(conn.local_addr, CService(AddressOfKey(test::MakeSamPrivateKey(1)), 0));
        if (!c.ok) {
            EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("\"STREAM STATUS RESULT=" + c.result + "\"")));
        }
    }
    // One session served them all; each stream looked the peer up by its name.
    EXPECT_EQ(CountStartingWith(m_bridge.Requests(), "SESSION CREATE"), 1u);
    EXPECT_EQ(CountStartingWith(m_bridge.Requests(), "NAMING LOOKUP NAME=" + peer.ToAddrString()), std::size(cases));
}

TEST_F(I2PSessionTest, InvalidIdMakesANewSession)
{
    const CService peer{AddressOfKey(test::MakeSamPrivateKey(9)), 0};
    auto session{Persistent()};
    m_bridge.SetScript({.connect_results = {"INVALID_ID"}});
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(peer, conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Invalid session id")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Destroying I2P SAM session ")));

    EXPECT_TRUE(session.Connect(peer, conn, proxy_error));
    std::vector<std::string> ids;
    for (const auto& r : m_bridge.Requests()) {
        if (r.starts_with("SESSION CREATE")) ids.push_back(r.substr(r.find("ID=") + 3, 10));
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(I2PSessionTest, ArbitraryPortRefusedAtOnce)
{
    i2p::sam::Session session{BridgeProxy(), m_interrupt};
    i2p::Connection conn;
    bool proxy_error{true};
    EXPECT_FALSE(session.Connect(CService{AddressOfKey(test::MakeSamPrivateKey(9)), 8333}, conn, proxy_error));
    EXPECT_FALSE(proxy_error);
    EXPECT_EQ(m_bridge.Connections(), 0u);
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("connection refused due to arbitrary port 8333")));
}

TEST_F(I2PSessionTest, AcceptOutcomes)
{
    const std::string peer_key{test::MakeSamPrivateKey(5)};
    const struct {
        std::string line;
        bool ok;
        bool session_dropped;
        std::string log;
    } cases[]{
        {test::ToI2PBase64(peer_key.substr(0, 394)), true, false, ""},
        {"STREAM STATUS RESULT=I2P_ERROR MESSAGE=gone", false, true,
         "Error accepting (will close the session): unexpected reply that hints the session is unusable: STREAM STATUS RESULT=I2P_ERROR"},
        {"garbage!", false, false, "Error accepting: Cannot decode Base64 (8 characters)"},
    };
    auto session{Persistent()};
    for (const auto& c : cases) {
        m_log.Clear();
        m_bridge.SetScript({.accept_line = c.line});
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        EXPECT_EQ(session.Accept(conn), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(conn.peer_addr, CService(i2p::I2PDestinationToAddress(Bytes(peer_key.substr(0, 394))), 0));
        }
        if (!c.log.empty()) {
            EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(c.log)));
        }
        EXPECT_EQ(CountStartingWith(m_log.Lines(), "Destroying I2P SAM session"), c.session_dropped ? 1u : 0u) << c.line;
    }
    // Only the I2P_ERROR line dropped the session; the Listen after it made the second one.
    EXPECT_EQ(CountStartingWith(m_bridge.Requests(), "SESSION CREATE"), 2u);
}

TEST_F(I2PSessionTest, AcceptRefusedAndInterrupted)
{
    auto session{Persistent()};
    i2p::Connection conn;
    m_bridge.SetScript({.accept_results = {"INVALID_ID"}});
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Couldn't listen: \"STREAM STATUS RESULT=INVALID_ID\"")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Destroying I2P SAM session ")));

    // No peer arrives; the interrupt ends the wait within one step.
    m_bridge.SetScript({});
    ASSERT_TRUE(session.Listen(conn));
    std::thread interrupter{[&] {
        std::this_thread::sleep_for(200ms);
        m_interrupt->Interrupt();
    }};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    interrupter.join();
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Accept was interrupted")));
}

TEST_F(I2PSessionTest, DeadControlSocketIsReplaced)
{
    auto session{Persistent()};
    const CService peer{AddressOfKey(test::MakeSamPrivateKey(9)), 0};
    i2p::Connection conn;
    bool proxy_error{false};
    ASSERT_TRUE(session.Connect(peer, conn, proxy_error));
    m_bridge.DropSessions();
    // The next use notices the dead control connection and makes a new session.
    for (int i{0}; i < 50 && CountStartingWith(m_bridge.Requests(), "SESSION CREATE") < 2; ++i) {
        ASSERT_TRUE(session.Connect(peer, conn, proxy_error));
        if (CountStartingWith(m_bridge.Requests(), "SESSION CREATE") < 2) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(CountStartingWith(m_bridge.Requests(), "SESSION CREATE"), 2u);
}

TEST_F(I2PSessionTest, TransientSessionAndUnreachableBridge)
{
    const std::string key{test::MakeSamPrivateKey(4)};
    m_bridge.SetScript({.key = key});
    {
        i2p::sam::Session session{BridgeProxy(), m_interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        ASSERT_TRUE(session.Connect(CService{AddressOfKey(test::MakeSamPrivateKey(9)), 0}, conn, proxy_error));
        EXPECT_EQ(conn.local_addr, CService(AddressOfKey(key), 0));
    }
    const auto requests{m_bridge.Requests()};
    EXPECT_THAT(requests, Contains(testing::MatchesRegex("SESSION CREATE STYLE=STREAM ID=[0-9a-f]{10} DESTINATION=TRANSIENT "
                                                         "SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1")));
    EXPECT_EQ(CountStartingWith(requests, "DEST GENERATE"), 0u);
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Transient I2P SAM session ")));
    ExpectNoKeyInLog(key);

    // Nothing listens on the bridge's port once it is gone.
    uint16_t closed_port{0};
    {
        test::EchoServer gone;
        closed_port = gone.Port();
    }
    m_log.Clear();
    i2p::sam::Session session{Proxy{CService{test::NumericAddr("127.0.0.1"), closed_port}}, m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(strprintf("Couldn't listen: Cannot connect to 127.0.0.1:%u", closed_port))));
}
