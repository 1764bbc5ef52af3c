#include <test/util/http_client.h>

#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test {

std::vector<std::string> HTTPTestReply::All(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [header, value] : headers) {
        if (SpanEquals(header, name)) values.push_back(value);
    }
    return values;
}

std::optional<std::string> HTTPTestReply::Find(std::string_view name) const
{
    const auto values{All(name)};
    if (values.empty()) return std::nullopt;
    return values.front();
}

HTTPTestClient::HTTPTestClient(const CService& server)
{
    sockaddr_storage storage{};
    socklen_t length{sizeof(storage)};
    EXPECT_TRUE(server.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &length));
    m_fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(m_fd, 0);
    EXPECT_EQ(connect(m_fd, reinterpret_cast<const sockaddr*>(&storage), length), 0) << server.ToAddrPortString();
}

HTTPTestClient::~HTTPTestClient()
{
    if (m_fd >= 0) close(m_fd);
}

bool HTTPTestClient::Send(std::string_view data)
{
    while (!data.empty()) {
        const ssize_t sent{send(m_fd, data.data(), data.size(), MSG_NOSIGNAL)};
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

template <typename Done>
bool HTTPTestClient::ReceiveUntil(Done done, std::chrono::steady_clock::time_point deadline)
{
    while (!done()) {
        if (m_eof) return false;
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
        if (left.count() <= 0) return false;
        pollfd pfd{.fd = m_fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t received{recv(m_fd, chunk, sizeof(chunk), 0)};
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            m_eof = true;
            continue;
        }
        m_buffer.append(chunk, static_cast<size_t>(received));
    }
    return true;
}

std::optional<HTTPTestReply> HTTPTestClient::ReadReply(bool head, std::chrono::milliseconds timeout)
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    if (!ReceiveUntil([&] { return m_buffer.find("\r\n\r\n") != std::string::npos; }, deadline)) return std::nullopt;
    const size_t header_end{m_buffer.find("\r\n\r\n")};
    const std::vector<std::string> lines{SplitString(std::string_view{m_buffer}.substr(0, header_end), "\n")};
    HTTPTestReply reply;
    reply.status_line = std::string{TrimStringView(lines[0], "\r")};
    const std::vector<std::string> words{SplitString(reply.status_line, ' ')};
    if (words.size() >= 2) reply.status = ParseIntegral<int>(words[1]);
    for (size_t i{1}; i < lines.size(); ++i) {
        const std::string_view line{TrimStringView(lines[i], "\r")};
        const size_t colon{line.find(':')};
        reply.headers.emplace_back(std::string{line.substr(0, colon)}, std::string{TrimStringView(line.substr(colon + 1))});
    }
    m_buffer.erase(0, header_end + 4);
    const bool bodiless{head || reply.status == 204 || (reply.status >= 100 && reply.status < 200)};
    if (bodiless) return reply;
    if (const auto length{reply.Find("Content-Length")}) {
        const size_t size{ParseIntegral<size_t>(*length)};
        if (!ReceiveUntil([&] { return m_buffer.size() >= size; }, deadline)) return std::nullopt;
        reply.body = m_buffer.substr(0, size);
        m_buffer.erase(0, size);
        return reply;
    }
    ReceiveUntil([] { return false; }, deadline);
    if (!m_eof) return std::nullopt;
    reply.body = std::move(m_buffer);
    m_buffer.clear();
    return reply;
}

bool HTTPTestClient::WaitClosed(std::chrono::milliseconds timeout)
{
    ReceiveUntil([] { return false; }, std::chrono::steady_clock::now() + timeout);
    m_buffer.clear();
    return m_eof;
}

bool HTTPTestClient::StaysQuiet(std::chrono::milliseconds wait)
{
    pollfd pfd{.fd = m_fd, .events = POLLIN, .revents = 0};
    return poll(&pfd, 1, static_cast<int>(wait.count())) == 0;
}

void HTTPTestClient::Reset()
{
    const linger hard{.l_onoff = 1, .l_linger = 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(m_fd);
    m_fd = -1;
}

} // namespace test
