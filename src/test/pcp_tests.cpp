// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>

#include <common/pcp.h>

#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/pcp_gateway.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr PCPMappingNonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::string MAPPED_203_0_113_7{std::string(10, '\0') + "\xff\xff\xcb\x00\x71\x07"s};

std::string WithByte(std::string s, size_t pos, char value)
{
    s[pos] = value;
    return s;
}

/** A gateway on one family, the redirection to it and a log capture with the net category. */
class PcpTest : public testing::Test
{
protected:
    void Start(test::PcpGateway::Script script, bool ipv6 = false)
    {
        m_gateway = std::make_unique<test::PcpGateway>(std::move(script), ipv6);
        m_redirect = std::make_unique<test::RedirectDatagrams>(m_gateway->Port(), m_gateway->Port());
    }

    std::variant<MappingResult, MappingError> MapPCP(int tries = 1, std::chrono::milliseconds timeout = 500ms)
    {
        return PCPRequestPortMap(NONCE, test::NumericAddr("127.0.0.1"), test::NumericAddr("0.0.0.0"), 8333, 2400, m_interrupt,
                                 tries, timeout);
    }
    std::variant<MappingResult, MappingError> MapNATPMP(int tries = 1, std::chrono::milliseconds timeout = 500ms)
    {
        return NATPMPRequestPortMap(test::NumericAddr("127.0.0.1"), 8333, 2400, m_interrupt, tries, timeout);
    }

    test::LogCapture m_log;
    CThreadInterrupt m_interrupt;
    std::unique_ptr<test::PcpGateway> m_gateway;
    std::unique_ptr<test::RedirectDatagrams> m_redirect;

public:
    PcpTest() { m_log.logger().EnableCategory(BCLog::NET); }
    ~PcpTest() override
    {
        m_redirect.reset();
        m_gateway.reset();
    }
};

MappingError ErrorOf(const std::variant<MappingResult, MappingError>& r)
{
    EXPECT_TRUE(std::holds_alternative<MappingError>(r));
    return std::holds_alternative<MappingError>(r) ? std::get<MappingError>(r) : MappingError::NetworkFailure;
}

} // namespace

TEST(PcpNamesTest, ResultStringsAndAddresses)
{
    EXPECT_EQ(PCPResultString(4), "UNSUPP_OPCODE (code 4)");
    EXPECT_EQ(PCPResultString(13), "EXCESSIVE_REMOTE_PEER (code 13)");
    EXPECT_EQ(PCPResultString(200), "(unknown) (code 200)");
    EXPECT_EQ(NATPMPResultString(4), "NO_RESOURCES (code 4)");
    EXPECT_EQ(NATPMPResultString(6), "(unknown) (code 6)");

    std::array<uint8_t, 16> out{};
    ASSERT_TRUE(ToPCPAddress(test::NumericAddr("203.0.113.7"), out));
    EXPECT_EQ(std::string(out.begin(), out.end()), MAPPED_203_0_113_7);
    ASSERT_TRUE(ToPCPAddress(test::NumericAddr("2001:db8::1"), out));
    EXPECT_EQ(out[0], 0x20);
    EXPECT_EQ(out[15], 0x01);
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    EXPECT_FALSE(ToPCPAddress(onion, out));

    const MappingResult v6{.version = 2,
                           .internal = CService{test::NumericAddr("2001:db8::2"), 8333},
                           .external = CService{test::NumericAddr("2001:db8::3"), 18333},
                           .lifetime = 600};
    EXPECT_EQ(v6.ToString(), "pcp:[2001:db8::3]:18333 -> [2001:db8::2]:8333 (for 600s)");
}

TEST_F(PcpTest, PCPMappingAndRequestLayout)
{
    Start([](const std::string& req) { return std::vector{test::PcpMapResponse(req, 0, 2400, 8333, MAPPED_203_0_113_7)}; });
    const auto result{MapPCP()};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(result));
    const auto& mapping{std::get<MappingResult>(result)};
    EXPECT_EQ(mapping.version, 2);
    // The IPv4-mapped external address is reported as IPv4.
    EXPECT_TRUE(mapping.external.IsIPv4());
    EXPECT_EQ(mapping.ToString(), "pcp:203.0.113.7:8333 -> 127.0.0.1:8333 (for 2400s)");

    const auto requests{m_gateway->Requests()};
    ASSERT_EQ(requests.size(), 1u);
    const std::string expected{std::string{"\x02\x01\x00\x00", 4} + "\x00\x00\x09\x60"s +                     // version, opcode, lifetime 2400
                               std::string(10, '\0') + "\xff\xff\x7f\x00\x00\x01"s +                          // client 127.0.0.1
                               std::string(NONCE.begin(), NONCE.end()) + std::string{"\x06\x00\x00\x00", 4} + // nonce, TCP
                               "\x20\x8d\x20\x8d" +                                                          // ports 8333
                               std::string(10, '\0') + "\xff\xff" + std::string(4, '\0')};                   // suggested 0.0.0.0
    EXPECT_EQ(requests[0], expected);
}

TEST_F(PcpTest, PCPResponseTable)
{
    const auto ok{[](const std::string& req) { return test::PcpMapResponse(req, 0, 2400, 8333, MAPPED_203_0_113_7); }};
    const struct {
        std::string name;
        test::PcpGateway::Script script;
        std::optional<MappingError> error; // nullopt: a mapping
        std::string log;
    } cases[]{
        {"unsupported version", [](const std::string&) { return std::vector<std::string>{{"\x00\x81\x00\x01\x00\x00\x00\x00", 8}}; },
         MappingError::UnsupportedVersion, ""},
        {"other 8 bytes", [](const std::string&) { return std::vector<std::string>{{"\x00\x81\x00\x02\x00\x00\x00\x00", 8}}; },
         MappingError::NetworkFailure, "pcp: Response too small"},
        {"short", [](const std::string& req) { return std::vector{test::PcpMapResponse(req, 0, 2400, 8333, MAPPED_203_0_113_7).substr(0, 59)}; },
         MappingError::NetworkFailure, "pcp: Response too small"},
        {"wrong command", [=](const std::string& req) { return std::vector{WithByte(ok(req), 1, '\x82')}; },
         MappingError::NetworkFailure, "pcp: Response to wrong command"},
        {"wrong protocol", [=](const std::string& req) { return std::vector{WithByte(ok(req), 36, '\x11')}; },
         MappingError::NetworkFailure, "pcp: Response protocol or port doesn't match request"},
        {"wrong port", [=](const std::string& req) { return std::vector{WithByte(ok(req), 41, '\x8e')}; },
         MappingError::NetworkFailure, "pcp: Response protocol or port doesn't match request"},
        {"wrong nonce then right", [=](const std::string& req) { return std::vector{WithByte(ok(req), 30, '\x00'), ok(req)}; },
         std::nullopt, "pcp: Mapping nonce mismatch"},
        {"no resources", [](const std::string& req) { return std::vector{test::PcpMapResponse(req, 8, 0, 0, MAPPED_203_0_113_7)}; },
         MappingError::NoResources, "pcp: Mapping failed with result NO_RESOURCES (code 8)"},
        {"unsupported opcode", [](const std::string& req) { return std::vector{test::PcpMapResponse(req, 4, 0, 0, MAPPED_203_0_113_7)}; },
         MappingError::ProtocolFailure, "pcp: Mapping failed with result UNSUPP_OPCODE (code 4)"},
    };
    for (const auto& c : cases) {
        m_log.Clear();
        Start(c.script);
        const auto result{MapPCP(1, 300ms)};
        if (c.error) {
            EXPECT_EQ(ErrorOf(result), *c.error) << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<MappingResult>(result)) << c.name;
        }
        if (!c.log.empty()) {
            EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(c.log))) << c.name;
        }
        m_redirect.reset();
    }
}

TEST_F(PcpTest, SilenceUsesEveryTry)
{
    Start([](const std::string&) { return std::vector<std::string>{}; });
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(ErrorOf(MapPCP(3, 1000ms)), MappingError::NetworkFailure);
    const auto elapsed{std::chrono::steady_clock::now() - start};
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 4500ms);
    EXPECT_EQ(m_gateway->Requests().size(), 3u);
    const auto lines{m_log.Lines()};
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.find("pcp: Timeout") != std::string::npos; }), 3);
    EXPECT_THAT(lines, Contains(HasSubstr("pcp: Retrying (1)")));
    EXPECT_THAT(lines, Contains(HasSubstr("pcp: Retrying (2)")));
    EXPECT_THAT(lines, Contains(HasSubstr("pcp: Giving up after 3 tries")));
}

TEST_F(PcpTest, InterruptEndsTheExchange)
{
    Start([](const std::string&) { return std::vector<std::string>{}; });
    m_interrupt.Interrupt();
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(ErrorOf(MapPCP(3, 1000ms)), MappingError::NetworkFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The datagram is sent before the interrupt is seen.
    for (int i{0}; i < 100 && m_gateway->Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
}

TEST_F(PcpTest, NotAuthorizedWarnsOnce)
{
    Start([](const std::string& req) {
        if (req.size() == 2) return std::vector{test::NatpmpExternalResponse(0, "\xcb\x00\x71\x07"s)};
        if (req.size() == 12) return std::vector{test::NatpmpMapResponse(req, 2, 0, 0)};
        return std::vector{test::PcpMapResponse(req, 2, 0, 0, MAPPED_203_0_113_7)};
    });
    for (int i{0}; i < 2; ++i) {
        EXPECT_EQ(ErrorOf(MapPCP()), MappingError::ProtocolFailure);
        EXPECT_EQ(ErrorOf(MapNATPMP()), MappingError::ProtocolFailure);
    }
    const auto lines{m_log.Lines()};
    for (const std::string text : {"pcp: Mapping failed with result NOT_AUTHORIZED (code 2)",
                                   "natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)"}) {
        EXPECT_EQ(std::ranges::count_if(lines, [&](const auto& l) { return l.find(text) != std::string::npos; }), 2) << text;
        EXPECT_EQ(std::ranges::count_if(lines, [&](const auto& l) { return l.find(text) != std::string::npos && l.find("[warning]") != std::string::npos; }), 1) << text;
    }
}

TEST_F(PcpTest, PCPOverIPv6)
{
    const std::string external{"\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x05"};
    Start([&](const std::string& req) { return std::vector{test::PcpMapResponse(req, 0, 600, 18333, external)}; }, /*ipv6=*/true);
    const auto result{PCPRequestPortMap(NONCE, test::NumericAddr("::1"), test::NumericAddr("::1"), 8333, 2400, m_interrupt, 1, 500ms)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(result));
    EXPECT_EQ(std::get<MappingResult>(result).ToString(), "pcp:[2001:db8::5]:18333 -> [::1]:8333 (for 600s)");
    const auto requests{m_gateway->Requests()};
    ASSERT_EQ(requests.size(), 1u);
    // Client and suggested external address are both ::1.
    const std::string loopback{std::string(15, '\0') + "\x01"};
    EXPECT_EQ(requests[0].substr(8, 16), loopback);
    EXPECT_EQ(requests[0].substr(44, 16), loopback);

    // Families that differ are refused before any socket is made.
    EXPECT_EQ(ErrorOf(PCPRequestPortMap(NONCE, test::NumericAddr("::1"), test::NumericAddr("0.0.0.0"), 8333, 2400, m_interrupt, 1, 100ms)),
              MappingError::NetworkFailure);
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
}

TEST_F(PcpTest, NATPMPMappingAndRequestLayout)
{
    Start([](const std::string& req) {
        if (req.size() == 2) return std::vector{test::NatpmpExternalResponse(0, "\xcb\x00\x71\x07"s)};
        return std::vector{test::NatpmpMapResponse(req, 0, 18333, 2400)};
    });
    const auto result{MapNATPMP()};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(result));
    EXPECT_EQ(std::get<MappingResult>(result).ToString(), "natpmp:203.0.113.7:18333 -> 127.0.0.1:8333 (for 2400s)");
    const auto requests{m_gateway->Requests()};
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], std::string("\x00\x00", 2));
    EXPECT_EQ(requests[1], std::string("\x00\x02\x00\x00\x20\x8d\x20\x8d\x00\x00\x09\x60", 12));
}

TEST_F(PcpTest, NATPMPResponseTable)
{
    const std::string ext_ok{test::NatpmpExternalResponse(0, "\xcb\x00\x71\x07"s)};
    const struct {
        std::string name;
        std::function<std::string(const std::string&)> external;
        std::function<std::string(const std::string&)> map;
        MappingError error;
        std::string log;
    } cases[]{
        {"external refused", [](const std::string&) { return test::NatpmpExternalResponse(3, "\0\0\0\0"s); }, nullptr,
         MappingError::ProtocolFailure, "natpmp: Getting external address failed with result NETWORK_FAILURE (code 3)"},
        {"external short", [=](const std::string&) { return ext_ok.substr(0, 11); }, nullptr, MappingError::NetworkFailure,
         "natpmp: Response too small"},
        {"external wrong command", [=](const std::string&) { return WithByte(ext_ok, 1, '\x82'); }, nullptr,
         MappingError::NetworkFailure, "natpmp: Response to wrong command"},
        {"map short", [=](const std::string&) { return ext_ok; },
         [](const std::string& req) { return test::NatpmpMapResponse(req, 0, 1, 2400).substr(0, 15); }, MappingError::NetworkFailure,
         "natpmp: Response too small"},
        {"map wrong port", [=](const std::string&) { return ext_ok; },
         [](const std::string& req) { return WithByte(test::NatpmpMapResponse(req, 0, 1, 2400), 9, '\x8e'); },
         MappingError::NetworkFailure, "natpmp: Response port doesn't match request"},
        {"no resources", [=](const std::string&) { return ext_ok; },
         [](const std::string& req) { return test::NatpmpMapResponse(req, 4, 0, 0); }, MappingError::NoResources,
         "natpmp: Port mapping failed with result NO_RESOURCES (code 4)"},
        {"unsupported opcode", [=](const std::string&) { return ext_ok; },
         [](const std::string& req) { return test::NatpmpMapResponse(req, 5, 0, 0); }, MappingError::ProtocolFailure,
         "natpmp: Port mapping failed with result UNSUPP_OPCODE (code 5)"},
    };
    for (const auto& c : cases) {
        m_log.Clear();
        Start([&](const std::string& req) {
            if (req.size() == 2) return std::vector{c.external(req)};
            return c.map ? std::vector{c.map(req)} : std::vector<std::string>{};
        });
        EXPECT_EQ(ErrorOf(MapNATPMP(1, 300ms)), c.error) << c.name;
        EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(c.log))) << c.name;
        m_redirect.reset();
        m_gateway.reset();
    }

    // NAT-PMP has no IPv6: nothing is sent.
    Start([](const std::string&) { return std::vector<std::string>{}; });
    EXPECT_EQ(ErrorOf(NATPMPRequestPortMap(test::NumericAddr("::1"), 8333, 2400, m_interrupt, 1, 100ms)), MappingError::NetworkFailure);
    EXPECT_TRUE(m_gateway->Requests().empty());
}
