// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>

#include <mapport.h>

#include <chainparams.h>
#include <net_local_addresses.h>
#include <netif.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/pcp_gateway.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Contains;
using testing::HasSubstr;

namespace {

/** A routable external address for the gateway to grant; it only travels inside responses. */
const std::string MAPPED_11_1_0_1{std::string(10, '\0') + "\xff\xff\x0b\x01\x00\x01"s};

/** The renewal wait on a mock clock: records each wait and returns at once, true `renewals` times. */
class MockClockInterrupt : public CThreadInterrupt
{
public:
    explicit MockClockInterrupt(int renewals) : m_renewals{renewals} {}
    bool SleepFor(Clock::duration rel_time) override
    {
        std::lock_guard lock{m_mutex};
        m_waits.push_back(rel_time);
        return m_renewals-- > 0;
    }
    std::vector<Clock::duration> Waits()
    {
        std::lock_guard lock{m_mutex};
        return m_waits;
    }

private:
    std::mutex m_mutex;
    int m_renewals;
    std::vector<Clock::duration> m_waits;
};

/** An IPv4 gateway at 127.0.0.1 (a scripted responder), no IPv6 gateway, discovery on. */
class PortMappingTest : public testing::Test
{
protected:
    PortMappingTest()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        m_log.logger().EnableCategory(BCLog::NET);
        g_discover = true;
        g_default_gateway_query = [](Network net) -> std::optional<CNetAddr> {
            if (net == NET_IPV4) return test::NumericAddr("127.0.0.1");
            return std::nullopt;
        };
    }
    ~PortMappingTest() override
    {
        m_redirect.reset();
        m_gateway.reset();
        g_default_gateway_query = m_saved_gateway_query;
        g_discover = m_saved_discover;
        LOCK(g_local_addresses_mutex);
        g_local_addresses.clear();
    }

    void Start(test::PcpGateway::Script script)
    {
        m_gateway = std::make_unique<test::PcpGateway>(std::move(script));
        m_redirect = std::make_unique<test::RedirectDatagrams>(m_gateway->Port(), m_gateway->Port());
    }

    size_t LinesWith(const std::string& text) const { return m_log.LinesWith(text).size(); }

    const DefaultGatewayQuery m_saved_gateway_query{g_default_gateway_query};
    const bool m_saved_discover{g_discover};
    test::LogCapture m_log;
    std::unique_ptr<test::PcpGateway> m_gateway;
    std::unique_ptr<test::RedirectDatagrams> m_redirect;
};

} // namespace

TEST_F(PortMappingTest, RenewalWithTheSameNonce)
{
    Start([](const std::string& req) { return std::vector{test::PcpMapResponse(req, 0, 2400, 8333, MAPPED_11_1_0_1)}; });
    MockClockInterrupt interrupt{/*renewals=*/1};
    ProcessPCP(interrupt);

    // One renewal, then the interrupted second wait ends the run.
    const auto waits{interrupt.Waits()};
    ASSERT_EQ(waits.size(), 2u);
    for (const auto& wait : waits) {
        EXPECT_GE(wait, 1200s);
        EXPECT_LT(wait, 1500s);
    }
    const auto requests{m_gateway->Requests()};
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(24, 12), requests[1].substr(24, 12));
    // The mapped port is the listening port.
    const uint16_t port{GetListenPort()};
    EXPECT_EQ(requests[0].substr(40, 2), std::string({static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}));

    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(strprintf("portmap: Added mapping pcp:11.1.0.1:8333 -> 127.0.0.1:%u (for 2400s)", port))));
    const auto local{LocalAddressesSnapshot()};
    const auto it{local.find(test::NumericAddr("11.1.0.1"))};
    ASSERT_NE(it, local.end());
    EXPECT_GE(it->second.score, SCORE_MAPPED);
    EXPECT_EQ(it->second.port, 8333);
}

TEST_F(PortMappingTest, ShortLifetimeEndsTheRun)
{
    Start([](const std::string& req) { return std::vector{test::PcpMapResponse(req, 0, 20, 8333, MAPPED_11_1_0_1)}; });
    MockClockInterrupt interrupt{/*renewals=*/5};
    ProcessPCP(interrupt);
    EXPECT_TRUE(interrupt.Waits().empty());
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
    EXPECT_EQ(LinesWith("portmap: Got impossibly short mapping lifetime of 20 seconds"), 1u);
    // The mapping was registered before the run ended.
    EXPECT_TRUE(LocalAddressesSnapshot().contains(test::NumericAddr("11.1.0.1")));
}

TEST_F(PortMappingTest, NATPMPFallbackInTheSamePass)
{
    Start([](const std::string& req) -> std::vector<std::string> {
        if (req.size() == 60) return {"\x00\x81\x00\x01\x00\x00\x00\x00"s};
        if (req.size() == 2) return {test::NatpmpExternalResponse(0, "\x0b\x01\x00\x01"s)};
        return {test::NatpmpMapResponse(req, 0, 8333, 600)};
    });
    MockClockInterrupt interrupt{/*renewals=*/0};
    ProcessPCP(interrupt);
    EXPECT_EQ(LinesWith("portmap: Got unsupported PCP version response, falling back to NAT-PMP"), 1u);
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(strprintf("portmap: Added mapping natpmp:11.1.0.1:8333 -> 127.0.0.1:%u (for 600s)", GetListenPort()))));
    // The renewal follows the granted lifetime: 300 to 375 s.
    ASSERT_EQ(interrupt.Waits().size(), 1u);
    EXPECT_GE(interrupt.Waits()[0], 300s);
    EXPECT_LT(interrupt.Waits()[0], 375s);
}

TEST_F(PortMappingTest, FailedPassEndsTheRun)
{
    const struct {
        uint8_t result;
        size_t no_resources_warnings;
    } cases[]{{8, 1}, {2, 0}};
    for (const auto& c : cases) {
        m_log.Clear();
        Start([&](const std::string& req) { return std::vector{test::PcpMapResponse(req, c.result, 0, 0, MAPPED_11_1_0_1)}; });
        MockClockInterrupt interrupt{/*renewals=*/5};
        ProcessPCP(interrupt);
        EXPECT_TRUE(interrupt.Waits().empty());
        EXPECT_EQ(LinesWith("portmap: At least one mapping failed because of a NO_RESOURCES error."), c.no_resources_warnings);
        EXPECT_EQ(LinesWith("portmap: Could not determine IPv6 default gateway"), 1u);
    }
}

TEST_F(PortMappingTest, ThreadStartsOnceAndStopsWithinOneTry)
{
    // A gateway that never answers keeps the thread inside a request.
    Start([](const std::string&) { return std::vector<std::string>{}; });
    StartPortMapping(false); // nothing runs: a no-op
    StartPortMapping(true);
    StartPortMapping(true); // already running: a no-op
    for (int i{0}; i < 200 && m_gateway->Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(m_gateway->Requests().size(), 1u);
    const auto start{std::chrono::steady_clock::now()};
    StartPortMapping(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // The interrupt was cleared: a new thread runs a fresh pass.
    const size_t before{m_gateway->Requests().size()};
    StartPortMapping(true);
    for (int i{0}; i < 200 && m_gateway->Requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(m_gateway->Requests().size(), before);
    StartPortMapping(false);
}
