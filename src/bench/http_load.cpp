#include <bench/http_load.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace bench {

int ConnectLoopback(uint16_t port)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error{"connect failed"};
    const int one{1};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

std::string FetchHTTPReply(uint16_t port, const std::string& request)
{
    const int fd{ConnectLoopback(port)};
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    while (true) {
        const size_t header_end{reply.find("\r\n\r\n")};
        if (header_end != std::string::npos) {
            const size_t length_at{reply.find("Content-Length: ")};
            if (length_at == std::string::npos || length_at > header_end) throw std::runtime_error{"reply without length"};
            const size_t body_size{std::stoul(reply.substr(length_at + 16))};
            if (reply.size() >= header_end + 4 + body_size) break;
        }
        const ssize_t n{recv(fd, buf, sizeof(buf), 0)};
        if (n <= 0) throw std::runtime_error{"no reply"};
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::chrono::nanoseconds RunHTTPLoad(uint16_t port, const std::string& request, size_t reply_size, int connections, int requests)
{
    const int epoll_fd{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<int> fds;
    std::vector<size_t> pending(connections, 0);
    std::vector<int> left(connections, requests);
    for (int i{0}; i < connections; ++i) {
        fds.push_back(ConnectLoopback(port));
        epoll_event ev{.events = EPOLLIN, .data = {.u32 = static_cast<uint32_t>(i)}};
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fds.back(), &ev);
    }
    const auto start{std::chrono::steady_clock::now()};
    for (int i{0}; i < connections; ++i) {
        send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
        pending[i] = reply_size;
    }
    int active{connections};
    std::vector<char> buf(65536);
    std::vector<epoll_event> events(connections);
    while (active > 0) {
        const int n{epoll_wait(epoll_fd, events.data(), connections, 10000)};
        if (n <= 0) throw std::runtime_error{"client stalled"};
        for (int e{0}; e < n; ++e) {
            const uint32_t i{events[e].data.u32};
            const ssize_t got{recv(fds[i], buf.data(), buf.size(), 0)};
            if (got <= 0) throw std::runtime_error{"connection closed"};
            pending[i] -= std::min(pending[i], static_cast<size_t>(got));
            if (pending[i] > 0) continue;
            if (--left[i] == 0) {
                --active;
                continue;
            }
            send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
            pending[i] = reply_size;
        }
    }
    const auto elapsed{std::chrono::steady_clock::now() - start};
    for (const int fd : fds) close(fd);
    close(epoll_fd);
    return elapsed;
}

} // namespace bench
