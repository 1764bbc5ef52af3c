#include <test/util/pcp_gateway.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test {

namespace {

std::string BE16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string BE32(uint32_t v) { return BE16(static_cast<uint16_t>(v >> 16)) + BE16(static_cast<uint16_t>(v)); }

/** A real socket whose connect goes to a fixed loopback port. */
class RedirectedSock : public Sock
{
public:
    RedirectedSock(std::unique_ptr<Sock> inner, uint16_t ipv4_port, uint16_t ipv6_port)
        : Sock{INVALID_SOCKET}, m_ipv4_port{ipv4_port}, m_ipv6_port{ipv6_port}
    {
        // Take over the descriptor, so every other call is the real one.
        Sock::operator=(std::move(*inner));
    }

    int Connect(const sockaddr* addr, socklen_t len) const override
    {
        sockaddr_storage to{};
        std::memcpy(&to, addr, std::min<size_t>(len, sizeof(to)));
        if (to.ss_family == AF_INET) {
            auto& in{reinterpret_cast<sockaddr_in&>(to)};
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in.sin_port = htons(m_ipv4_port);
        } else if (to.ss_family == AF_INET6) {
            auto& in6{reinterpret_cast<sockaddr_in6&>(to)};
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = htons(m_ipv6_port);
        }
        return Sock::Connect(reinterpret_cast<const sockaddr*>(&to), len);
    }

private:
    const uint16_t m_ipv4_port;
    const uint16_t m_ipv6_port;
};

} // namespace

PcpGateway::PcpGateway(Script script, bool ipv6) : m_script{std::move(script)}
{
    m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    sockaddr_storage addr{};
    socklen_t len;
    if (ipv6) {
        auto& in6{reinterpret_cast<sockaddr_in6&>(addr)};
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        len = sizeof(in6);
    } else {
        auto& in{reinterpret_cast<sockaddr_in&>(addr)};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(in);
    }
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_fd);
        throw std::runtime_error("bind");
    }
    m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    m_thread = std::thread{[this] {
        while (!m_stop) {
            pollfd pfd{.fd = m_fd, .events = POLLIN, .revents = 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            char buf[2048];
            sockaddr_storage from{};
            socklen_t from_len{sizeof(from)};
            const ssize_t n{recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len)};
            if (n < 0) continue;
            const std::string request(buf, static_cast<size_t>(n));
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(request);
            }
            for (const auto& reply : m_script(request)) {
                (void)sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
    }};
}

PcpGateway::~PcpGateway()
{
    m_stop = true;
    m_thread.join();
    close(m_fd);
}

std::vector<std::string> PcpGateway::Requests() const
{
    std::lock_guard lock{m_mutex};
    return m_requests;
}

RedirectDatagrams::RedirectDatagrams(uint16_t ipv4_port, uint16_t ipv6_port) : m_previous{g_socket_factory}
{
    g_socket_factory = [previous = m_previous, ipv4_port, ipv6_port](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        auto sock{previous(domain, type, protocol)};
        if (!sock || type != SOCK_DGRAM) return sock;
        return std::make_unique<RedirectedSock>(std::move(sock), ipv4_port, ipv6_port);
    };
}

RedirectDatagrams::~RedirectDatagrams() { g_socket_factory = m_previous; }

std::string PcpMapResponse(const std::string& request, uint8_t result, uint32_t lifetime, uint16_t external_port,
                           const std::string& external_addr16)
{
    std::string r{request.substr(0, 60)};
    r.resize(60);
    r[1] = static_cast<char>(0x81);
    r[2] = 0;
    r[3] = static_cast<char>(result);
    r.replace(4, 4, BE32(lifetime));
    r.replace(8, 16, std::string(16, '\0')); // epoch time and reserved
    r.replace(42, 2, BE16(external_port));
    r.replace(44, 16, external_addr16);
    return r;
}

std::string NatpmpExternalResponse(uint16_t result, const std::string& addr4)
{
    return std::string{'\0', static_cast<char>(0x80)} + BE16(result) + BE32(1234) + addr4;
}

std::string NatpmpMapResponse(const std::string& request, uint16_t result, uint16_t external_port, uint32_t lifetime)
{
    return std::string{'\0', static_cast<char>(0x82)} + BE16(result) + BE32(1234) + request.substr(4, 2) + BE16(external_port) +
           BE32(lifetime);
}

} // namespace test
