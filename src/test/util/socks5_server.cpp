#include <test/util/socks5_server.h>

#include <test/util/loopback_io.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

Socks5Server::Socks5Server(Socks5Script script) : m_script{std::move(script)}
{
    m_listen_fd = ListenLoopback(m_port);
    m_accept_thread = std::thread{[this] { AcceptLoop(); }};
}

Socks5Server::~Socks5Server()
{
    m_stop = true;
    m_accept_thread.join();
    for (auto& t : m_threads) t.join();
    close(m_listen_fd);
}

std::vector<Socks5Session> Socks5Server::Sessions() const
{
    std::lock_guard lock{m_mutex};
    return m_sessions;
}

void Socks5Server::AcceptLoop()
{
    while (!m_stop) {
        const int fd{AcceptSome(m_listen_fd)};
        if (fd < 0) continue;
        std::lock_guard lock{m_mutex};
        m_sessions.emplace_back();
        m_threads.emplace_back([this, fd, session = m_sessions.size() - 1] {
            Serve(fd, session);
            close(fd);
        });
    }
}

void Socks5Server::Serve(int fd, size_t session)
{
    const auto record{[&](auto&& update) {
        std::lock_guard lock{m_mutex};
        update(m_sessions[session]);
    }};
    std::string greeting;
    if (!ReadExact(fd, greeting, 2) || !ReadExact(fd, greeting, static_cast<uint8_t>(greeting[1]))) return;
    record([&](Socks5Session& s) { s.greeting = greeting; });
    if (m_script.close_after_greeting) return;
    WriteAll(fd, std::string{'\x05', static_cast<char>(m_script.method)});

    if (m_script.method == 0x02) {
        std::string auth, user, pass;
        if (!ReadExact(fd, auth, 2) || !ReadExact(fd, user, static_cast<uint8_t>(auth[1]))) return;
        std::string plen;
        if (!ReadExact(fd, plen, 1) || !ReadExact(fd, pass, static_cast<uint8_t>(plen[0]))) return;
        record([&](Socks5Session& s) {
            s.username = user;
            s.password = pass;
        });
        WriteAll(fd, std::string{'\x01', static_cast<char>(m_script.auth_status)});
        if (m_script.auth_status != 0) return;
    } else if (m_script.method != 0x00) {
        return;
    }

    std::string request;
    if (!ReadExact(fd, request, 5)) return;
    const auto name_len{static_cast<uint8_t>(request[4])};
    if (!ReadExact(fd, request, name_len + 2u)) return;
    record([&](Socks5Session& s) {
        s.request = request;
        s.destination = request.substr(5, name_len);
        s.port = static_cast<uint16_t>(static_cast<uint8_t>(request[5 + name_len]) << 8 | static_cast<uint8_t>(request[6 + name_len]));
    });

    std::string reply{static_cast<char>(m_script.reply_version), static_cast<char>(m_script.reply_code),
                      static_cast<char>(m_script.reply_reserved)};
    reply += m_script.bound;
    reply += std::string{"\x12\x34", 2};
    WriteAll(fd, reply);
    if (m_script.reply_code != 0 || m_script.splice_port == 0) {
        // Let the client read the whole reply before the connection goes away.
        std::string ignored;
        (void)ReadExact(fd, ignored, 1);
        return;
    }

    const int target{ConnectLoopback(m_script.splice_port)};
    if (target >= 0) {
        Relay(fd, target);
        close(target);
    }
}

EchoServer::EchoServer()
{
    m_listen_fd = ListenLoopback(m_port);
    m_thread = std::thread{[this] {
        while (!m_stop) {
            const int fd{AcceptSome(m_listen_fd)};
            if (fd < 0) continue;
            m_threads.emplace_back([fd] {
                while (true) {
                    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
                    if (poll(&pfd, 1, 10000) <= 0) break;
                    char buf[4096];
                    const ssize_t n{recv(fd, buf, sizeof(buf), 0)};
                    if (n <= 0) break;
                    WriteAll(fd, std::string(buf, static_cast<size_t>(n)));
                }
                close(fd);
            });
        }
    }};
}

EchoServer::~EchoServer()
{
    m_stop = true;
    m_thread.join();
    for (auto& t : m_threads) t.join();
    close(m_listen_fd);
}

} // namespace test
