// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>

#include <netbase.h>

#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/scripted_sock.h>
#include <test/util/socks5_server.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

/** Runs the client against a fake proxy with this script; returns the result and the proxy's record. */
struct Exchange {
    bool ok{false};
    std::vector<test::Socks5Session> sessions;
    std::vector<std::string> log;
};

Exchange RunAgainstFake(const test::Socks5Script& script, const std::string& dest, uint16_t port, const ProxyCredentials* auth)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    test::Socks5Server server{script};
    Exchange result;
    {
        const auto sock{ConnectDirectly(CService{test::NumericAddr("127.0.0.1"), server.Port()}, true, 2s)};
        EXPECT_NE(sock, nullptr);
        if (sock) result.ok = Socks5(dest, port, auth, *sock);
    }
    result.sessions = server.Sessions();
    result.log = log.Lines();
    return result;
}

/** The client against a scripted proxy reply; returns what it sent and whether it succeeded. */
std::pair<bool, std::string> RunScripted(std::deque<std::string> replies, const ProxyCredentials* auth = nullptr)
{
    test::ScriptedSock sock{std::move(replies)};
    const bool ok{Socks5("peer.example", 1, auth, sock)};
    return {ok, sock.Sent()};
}

} // namespace

TEST(Socks5Test, WithoutAuthentication)
{
    const auto exchange{RunAgainstFake({}, "peer.example", 9735, nullptr)};
    EXPECT_TRUE(exchange.ok);
    ASSERT_EQ(exchange.sessions.size(), 1u);
    EXPECT_EQ(exchange.sessions[0].greeting, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(exchange.sessions[0].request, std::string("\x05\x01\x00\x03\x0cpeer.example\x26\x07", 19));
    EXPECT_FALSE(exchange.sessions[0].username.has_value());
    EXPECT_THAT(exchange.log, Contains(HasSubstr("SOCKS5 connected peer.example")));
}

TEST(Socks5Test, UserPasswordAuthentication)
{
    const ProxyCredentials auth{.username = "alice", .password = "s3cret"};
    {
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::PROXY);
        const auto exchange{RunAgainstFake({.method = 0x02}, "peer.example", 1, &auth)};
        EXPECT_TRUE(exchange.ok);
        ASSERT_EQ(exchange.sessions.size(), 1u);
        EXPECT_EQ(exchange.sessions[0].greeting, std::string("\x05\x02\x00\x02", 4));
        EXPECT_EQ(exchange.sessions[0].username, "alice");
        EXPECT_EQ(exchange.sessions[0].password, "s3cret");
        for (const auto& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
    // A proxy that needs no authentication is fine with offered credentials.
    EXPECT_TRUE(RunAgainstFake({.method = 0x00}, "peer.example", 1, &auth).ok);

    const auto refused{RunAgainstFake({.method = 0x02, .auth_status = 0x01}, "peer.example", 1, &auth)};
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.log, Contains(HasSubstr("Proxy authentication unsuccessful")));
    EXPECT_TRUE(refused.sessions[0].request.empty());
}

TEST(Socks5Test, MethodChoiceFailures)
{
    // Method 02 although no credentials were offered: nothing more is sent.
    const auto wrong{RunAgainstFake({.method = 0x02}, "peer.example", 1, nullptr)};
    EXPECT_FALSE(wrong.ok);
    EXPECT_THAT(wrong.log, Contains(HasSubstr("Proxy requested wrong authentication method 02")));
    EXPECT_FALSE(wrong.sessions[0].username.has_value());
    EXPECT_TRUE(wrong.sessions[0].request.empty());

    const auto none{RunAgainstFake({.method = 0xFF}, "peer.example", 1, nullptr)};
    EXPECT_FALSE(none.ok);
    EXPECT_THAT(none.log, Contains(HasSubstr("Proxy requested wrong authentication method ff")));

    const auto closed{RunAgainstFake({.close_after_greeting = true}, "peer.example", 77, nullptr)};
    EXPECT_FALSE(closed.ok);
    EXPECT_THAT(closed.log, Contains(HasSubstr("Socks5() connect to peer.example:77 failed: InterruptibleRecv() timeout or other failure")));

    const auto [bad_version_ok, sent]{RunScripted({std::string("\x04\x00", 2)})};
    EXPECT_FALSE(bad_version_ok);
    EXPECT_EQ(sent, std::string("\x05\x01\x00", 3));
}

TEST(Socks5Test, LengthLimits)
{
    const auto max_name{RunAgainstFake({}, std::string(255, 'a'), 1, nullptr)};
    EXPECT_TRUE(max_name.ok);
    EXPECT_EQ(static_cast<uint8_t>(max_name.sessions[0].request[4]), 0xFF);
    EXPECT_EQ(max_name.sessions[0].destination, std::string(255, 'a'));

    test::LogCapture log;
    test::ScriptedSock sock{{std::string("\x05\x00", 2)}};
    EXPECT_FALSE(Socks5(std::string(256, 'a'), 1, nullptr, sock));
    EXPECT_EQ(sock.Sent(), "");
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("Hostname too long")));

    const ProxyCredentials long_password{.username = "u", .password = std::string(256, 'p')};
    const auto [ok, sent]{RunScripted({std::string("\x05\x02", 2)}, &long_password)};
    EXPECT_FALSE(ok);
    EXPECT_EQ(sent, std::string("\x05\x02\x00\x02", 4)); // greeting only, no authentication request
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("Proxy username or password too long")));

    const ProxyCredentials max{.username = std::string(255, 'u'), .password = std::string(255, 'p')};
    const auto accepted{RunAgainstFake({.method = 0x02}, "x", 1, &max)};
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.sessions[0].username, std::string(255, 'u'));
}

TEST(Socks5Test, ReplyCodes)
{
    const std::vector<std::pair<uint8_t, std::string>> codes{
        {0x01, "general failure"},
        {0x02, "connection not allowed"},
        {0x03, "network unreachable"},
        {0x04, "host unreachable"},
        {0x05, "connection refused"},
        {0x06, "TTL expired"},
        {0x07, "protocol error"},
        {0x08, "address type not supported"},
        {0xF0, "onion service descriptor can not be found"},
        {0xF1, "onion service descriptor is invalid"},
        {0xF2, "onion service introduction failed"},
        {0xF3, "onion service rendezvous failed"},
        {0xF4, "onion service missing client authorization"},
        {0xF5, "onion service wrong client authorization"},
        {0xF6, "onion service invalid address"},
        {0xF7, "onion service introduction timed out"},
        {0x09, "unknown (0x09)"},
        {0xF8, "unknown (0xf8)"},
    };
    for (const auto& [code, text] : codes) {
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::NET);
        const auto [ok, sent]{RunScripted({std::string("\x05\x00", 2), std::string{'\x05', static_cast<char>(code), '\x00', '\x01'}})};
        EXPECT_FALSE(ok);
        EXPECT_THAT(log.Lines(), Contains(HasSubstr("Socks5() connect to peer.example:1 failed: " + text)));
    }
}

TEST(Socks5Test, BoundAddressTypes)
{
    const std::string method{"\x05\x00", 2};
    struct Case {
        std::string reply;
        bool ok;
        std::string log;
    };
    const std::vector<Case> cases{
        {std::string("\x05\x00\x00\x01" "\x7f\x00\x00\x01" "\x00\x50", 10), true, ""},
        {std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + std::string("\x00\x50", 2), true, ""},
        {std::string("\x05\x00\x00\x03\x04host\x00\x50", 11), true, ""},
        {std::string("\x05\x00\x00\x03\x00\x00\x50", 7), true, ""},
        {std::string("\x05\x00\x00\x02", 4), false, "Error: malformed proxy response"},
        {std::string("\x05\x00\x01\x01", 4), false, "Error: malformed proxy response"},
        {std::string("\x04\x00\x00\x01", 4), false, "Proxy failed to accept request"},
        {std::string("\x05\x00\x00\x01\x7f\x00", 6), false, "Error reading from proxy"},
        {std::string("\x05\x00\x00\x03", 4), false, "Error reading from proxy"},
        {std::string("\x05\x00\x00\x03\x04ho", 7), false, "Error reading from proxy"},
        {std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00", 9), false, "Error reading from proxy"},
        {std::string("\x05\x00", 2), false, "Error while reading proxy response"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        test::ScriptedSock sock{{method, c.reply}};
        EXPECT_EQ(Socks5("peer.example", 1, nullptr, sock), c.ok) << ::testing::PrintToString(c.reply);
        if (!c.log.empty()) {
            EXPECT_THAT(log.Lines(), Contains(HasSubstr(c.log)));
        }
        // The bound address is read to its end and nothing more.
        if (c.ok) {
            EXPECT_EQ(sock.Sent(), std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03\x0cpeer.example\x00\x01", 19));
        }
    }
}

TEST(Socks5Test, InterruptibleRecv)
{
    uint8_t buf[8];
    test::ScriptedSock empty;
    EXPECT_EQ(InterruptibleRecv(buf, 0, 1s, empty), RecvResult::Ok);
    EXPECT_EQ(empty.RecvCalls(), 0u);

    test::ScriptedSock chunks{{"ab", "", "cd"}};
    EXPECT_EQ(InterruptibleRecv(buf, 4, 1s, chunks), RecvResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");

    test::ScriptedSock closes{{"ab"}, /*eof_at_end=*/true};
    EXPECT_EQ(InterruptibleRecv(buf, 4, 1s, closes), RecvResult::Disconnected);
    test::ScriptedSock quiet{{"ab"}, /*eof_at_end=*/false};
    EXPECT_EQ(InterruptibleRecv(buf, 4, 20ms, quiet), RecvResult::Timeout);
}

TEST(Socks5Test, ProxyInterrupt)
{
    // The node never clears it; the test does, so later tests of this process are not affected.
    struct Reset {
        ~Reset() { g_proxy_interrupt.Reset(); }
    } reset;
    g_proxy_interrupt.Interrupt();
    test::LogCapture log;
    test::ScriptedSock sock{{std::string("\x05\x00", 2)}};
    EXPECT_FALSE(Socks5("peer.example", 5, nullptr, sock));
    EXPECT_EQ(sock.Sent(), std::string("\x05\x01\x00", 3));
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("Socks5() connect to peer.example:5 failed: InterruptibleRecv() timeout or other failure")));
}
