// A scripted NAT-PMP/PCP gateway for tests: a UDP responder on 127.0.0.1 or
// ::1 at a free port, and a socket factory that sends every datagram socket's
// connect to that port instead of the gateway port 5351, so real sockets and
// real timeouts are exercised without touching any other address.
//
// Thread-safety: the responder runs one thread; Requests() may be read from
// the test thread at any time. The factory redirection is installed and
// removed by the test thread while no request runs.
#ifndef QUENTA_TEST_UTIL_PCP_GATEWAY_H
#define QUENTA_TEST_UTIL_PCP_GATEWAY_H

#include <netbase.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class PcpGateway
{
public:
    /** Answers a request with any number of datagrams (none: silence). */
    using Script = std::function<std::vector<std::string>(const std::string& request)>;

    /** Listens on ::1 when `ipv6`, else on 127.0.0.1. */
    explicit PcpGateway(Script script, bool ipv6 = false);
    ~PcpGateway();
    PcpGateway(const PcpGateway&) = delete;
    PcpGateway& operator=(const PcpGateway&) = delete;

    uint16_t Port() const { return m_port; }
    /** Every request received, in order. */
    std::vector<std::string> Requests() const;

private:
    Script m_script;
    int m_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

/**
 * While it lives, datagram sockets from `g_socket_factory` connect to the
 * given ports of the loopback address of their family instead of the port
 * they ask for; other sockets are made as before.
 */
class RedirectDatagrams
{
public:
    RedirectDatagrams(uint16_t ipv4_port, uint16_t ipv6_port);
    ~RedirectDatagrams();
    RedirectDatagrams(const RedirectDatagrams&) = delete;
    RedirectDatagrams& operator=(const RedirectDatagrams&) = delete;

private:
    SockFactory m_previous;
};

/** A PCP MAP response to `request` (60 bytes): result, lifetime, external port and 16-byte address. */
std::string PcpMapResponse(const std::string& request, uint8_t result, uint32_t lifetime, uint16_t external_port,
                           const std::string& external_addr16);
/** NAT-PMP responses: the external address (4 bytes) and a mapping answer to `request`. */
std::string NatpmpExternalResponse(uint16_t result, const std::string& addr4);
std::string NatpmpMapResponse(const std::string& request, uint16_t result, uint16_t external_port, uint32_t lifetime);

} // namespace test

#endif // QUENTA_TEST_UTIL_PCP_GATEWAY_H
