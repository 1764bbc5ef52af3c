// A scripted SOCKS5 proxy (RFC 1928, user name and password of RFC 1929) on
// 127.0.0.1, for tests of the client side. It answers every connection with
// the script's method choice, authentication status and CONNECT reply,
// records what the client sent (credentials included), and after a successful
// reply can splice the connection to a listener on 127.0.0.1.
//
// It is written against the socket calls directly, not the node's socket
// layer, so that it checks that layer rather than repeating it.
//
// Thread-safety: the server runs a thread per connection; Sessions() may be
// read from the test thread at any time.
#ifndef QUENTA_TEST_UTIL_SOCKS5_SERVER_H
#define QUENTA_TEST_UTIL_SOCKS5_SERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct Socks5Script {
    /** The method byte of the method choice. */
    uint8_t method{0x00};
    /** Close the connection right after reading the greeting, without an answer. */
    bool close_after_greeting{false};
    /** The status byte of the authentication reply (0 is success). */
    uint8_t auth_status{0x00};
    /** The CONNECT reply: version, code, reserved byte, then `bound` (address type and address) and a port. */
    uint8_t reply_version{0x05};
    uint8_t reply_code{0x00};
    uint8_t reply_reserved{0x00};
    std::string bound{"\x01\x7f\x00\x00\x01", 5};
    /** When non-zero, a successful CONNECT is spliced to 127.0.0.1 at this port. */
    uint16_t splice_port{0};
};

/** What one client connection sent. */
struct Socks5Session {
    std::string greeting;
    std::optional<std::string> username;
    std::optional<std::string> password;
    /** The whole CONNECT request as sent. */
    std::string request;
    std::string destination;
    uint16_t port{0};
};

class Socks5Server
{
public:
    explicit Socks5Server(Socks5Script script);
    ~Socks5Server();
    Socks5Server(const Socks5Server&) = delete;
    Socks5Server& operator=(const Socks5Server&) = delete;

    uint16_t Port() const { return m_port; }
    /** Every connection's record, in the order they were accepted. */
    std::vector<Socks5Session> Sessions() const;

private:
    void AcceptLoop();
    void Serve(int fd, size_t session);

    const Socks5Script m_script;
    int m_listen_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::thread m_accept_thread;
    mutable std::mutex m_mutex;
    std::vector<Socks5Session> m_sessions;
    std::vector<std::thread> m_threads;
};

/** A listener on 127.0.0.1 that echoes back every byte of every connection. */
class EchoServer
{
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    uint16_t Port() const { return m_port; }

private:
    int m_listen_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_threads;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_SOCKS5_SERVER_H
