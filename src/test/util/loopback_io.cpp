#include <test/util/loopback_io.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test {

int ListenLoopback(uint16_t& port)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("listen");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int AcceptSome(int listen_fd)
{
    pollfd pfd{.fd = listen_fd, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 100) <= 0) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool ReadExact(int fd, std::string& out, size_t n)
{
    while (n > 0) {
        pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 10000) <= 0) return false;
        char buf[512];
        const ssize_t got{recv(fd, buf, std::min(n, sizeof(buf)), 0)};
        if (got <= 0) return false;
        out.append(buf, static_cast<size_t>(got));
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool ReadLine(int fd, std::string& line, size_t max)
{
    line.clear();
    while (line.size() < max) {
        std::string c;
        if (!ReadExact(fd, c, 1)) return false;
        if (c[0] == '\n') return true;
        line += c;
    }
    return false;
}

void WriteAll(int fd, const std::string& data)
{
    size_t sent{0};
    while (sent < data.size()) {
        const ssize_t n{send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL)};
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

int ConnectLoopback(uint16_t port)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Relay(int a, int b)
{
    while (true) {
        pollfd pfds[2]{{.fd = a, .events = POLLIN, .revents = 0}, {.fd = b, .events = POLLIN, .revents = 0}};
        if (poll(pfds, 2, 10000) <= 0) return;
        for (int i{0}; i < 2; ++i) {
            if (pfds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n{recv(pfds[i].fd, buf, sizeof(buf), 0)};
            if (n <= 0) return;
            WriteAll(pfds[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
        }
    }
}

} // namespace test
