// A blocking HTTP/1.x client for tests of the node's HTTP server: it connects
// over loopback, sends raw bytes (so tests can send malformed or pipelined
// requests) and reads replies one at a time with a deadline.
//
// Thread-safety: none; one client belongs to one thread.
#ifndef QUENTA_TEST_UTIL_HTTP_CLIENT_H
#define QUENTA_TEST_UTIL_HTTP_CLIENT_H

#include <netaddress.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

/** One reply as it arrived. */
struct HTTPTestReply {
    /** The status line without its line end. */
    std::string status_line;
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /** Values of every header with this name (any letter case), in order. */
    std::vector<std::string> All(std::string_view name) const;
    /** The first value of this header, if any. */
    std::optional<std::string> Find(std::string_view name) const;
};

class HTTPTestClient
{
public:
    /** Connects to `server` (a loopback endpoint); fails the test when that is impossible. */
    explicit HTTPTestClient(const CService& server);
    ~HTTPTestClient();
    HTTPTestClient(const HTTPTestClient&) = delete;
    HTTPTestClient& operator=(const HTTPTestClient&) = delete;

    /** Sends all bytes; false when the connection refuses them. */
    bool Send(std::string_view data);

    /**
     * Reads one reply: the body runs for Content-Length bytes, or to the end of the stream when
     * the reply has no length (`head`: a reply to HEAD, which has no body). None when the stream
     * ends or fails, or the deadline passes, before a whole reply arrived.
     */
    std::optional<HTTPTestReply> ReadReply(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds{10});

    /** Whether the server closes the connection (end of stream or reset) within `timeout`; unread bytes are discarded. */
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds{10});

    /** Whether the connection is still open and quiet after `wait`: no byte and no close arrived. */
    bool StaysQuiet(std::chrono::milliseconds wait);

    /** Closes with a reset instead of an orderly close. */
    void Reset();

private:
    /** Appends received bytes until `done` holds; false at end of stream, error or deadline. */
    template <typename Done>
    bool ReceiveUntil(Done done, std::chrono::steady_clock::time_point deadline);

    int m_fd{-1};
    std::string m_buffer;
    bool m_eof{false};
};

} // namespace test

#endif // QUENTA_TEST_UTIL_HTTP_CLIENT_H
