#include <test/util/sam_bridge.h>

#include <test/util/loopback_io.h>
#include <util/strencodings.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace test {

std::string MakeSamPrivateKey(uint8_t seed, uint16_t cert_len)
{
    std::string key;
    for (size_t i{0}; i < 385; ++i) key += static_cast<char>((seed * 131 + i * 7) & 0xff);
    key += static_cast<char>(cert_len >> 8);
    key += static_cast<char>(cert_len & 0xff);
    key.append(cert_len, static_cast<char>(seed));
    // Private encryption and signing keys follow the destination.
    for (size_t i{0}; i < 64; ++i) key += static_cast<char>((seed + i * 3) & 0xff);
    return key;
}

std::string ToI2PBase64(const std::string& bytes)
{
    std::string text{EncodeBase64(bytes)};
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '~');
    return text;
}

namespace {

/** The value of `key=` in a request line, if present. */
std::optional<std::string> Field(const std::string& line, const std::string& key)
{
    const std::string needle{" " + key + "="};
    const size_t pos{line.find(needle)};
    if (pos == std::string::npos) return std::nullopt;
    const size_t start{pos + needle.size()};
    return line.substr(start, line.find(' ', start) - start);
}

std::string Next(std::deque<std::string>& results)
{
    if (results.empty()) return "OK";
    std::string r{results.front()};
    results.pop_front();
    return r;
}

} // namespace

SamBridge::SamBridge(SamScript script) : m_script{std::move(script)}
{
    m_listen_fd = ListenLoopback(m_port);
    m_accept_thread = std::thread{[this] { AcceptLoop(); }};
}

SamBridge::~SamBridge()
{
    m_stop = true;
    m_accept_thread.join();
    {
        std::lock_guard lock{m_mutex};
        for (const int fd : m_open_fds) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_threads) t.join();
    close(m_listen_fd);
}

std::vector<std::string> SamBridge::Requests() const
{
    std::lock_guard lock{m_mutex};
    return m_requests;
}

size_t SamBridge::Connections() const
{
    std::lock_guard lock{m_mutex};
    return m_connections;
}

void SamBridge::DropSessions()
{
    std::lock_guard lock{m_mutex};
    for (const int fd : m_control_fds) shutdown(fd, SHUT_RDWR);
    m_control_fds.clear();
}

void SamBridge::SetScript(SamScript script)
{
    std::lock_guard lock{m_mutex};
    m_script = std::move(script);
}

void SamBridge::AcceptLoop()
{
    while (!m_stop) {
        const int fd{AcceptSome(m_listen_fd)};
        if (fd < 0) continue;
        std::lock_guard lock{m_mutex};
        ++m_connections;
        m_open_fds.push_back(fd);
        m_threads.emplace_back([this, fd] {
            Serve(fd);
            {
                std::lock_guard inner{m_mutex};
                std::erase(m_control_fds, fd);
                std::erase(m_open_fds, fd);
            }
            close(fd);
        });
    }
}

void SamBridge::Serve(int fd)
{
    std::string line;
    while (!m_stop && ReadLine(fd, line)) {
        std::unique_lock lock{m_mutex};
        m_requests.push_back(line);
        SamScript& s{m_script};
        if (line.starts_with("HELLO VERSION")) {
            WriteAll(fd, "HELLO REPLY RESULT=" + s.hello_result + " VERSION=3.1\n");
        } else if (line.starts_with("DEST GENERATE")) {
            WriteAll(fd, "DEST REPLY PUB=unused PRIV=" + ToI2PBase64(s.key) + "\n");
        } else if (line.starts_with("SESSION CREATE")) {
            std::string reply{"SESSION STATUS RESULT=" + s.session_result};
            if (Field(line, "DESTINATION") == "TRANSIENT") reply += " DESTINATION=" + ToI2PBase64(s.key);
            WriteAll(fd, reply + "\n");
            // The session lives as long as this connection.
            if (s.session_result == "OK") m_control_fds.push_back(fd);
        } else if (line.starts_with("NAMING LOOKUP")) {
            WriteAll(fd, "NAMING REPLY RESULT=OK NAME=" + Field(line, "NAME").value_or("") + " VALUE=" +
                             ToI2PBase64(MakeSamPrivateKey(9).substr(0, 394)) + "\n");
        } else if (line.starts_with("STREAM CONNECT") || line.starts_with("STREAM ACCEPT")) {
            const bool connect{line.starts_with("STREAM CONNECT")};
            const std::string result{Next(connect ? s.connect_results : s.accept_results)};
            WriteAll(fd, "STREAM STATUS RESULT=" + result + "\n");
            if (result != "OK") continue;
            const std::string accept_line{s.accept_line};
            const uint16_t splice_port{s.splice_port};
            lock.unlock();
            if (!connect) {
                if (accept_line.empty()) {
                    // No peer ever comes; hold the stream until the client or the bridge ends it.
                    std::string ignored;
                    (void)ReadExact(fd, ignored, 1);
                    return;
                }
                WriteAll(fd, accept_line + "\n");
            }
            if (splice_port != 0) {
                const int target{ConnectLoopback(splice_port)};
                if (target >= 0) {
                    Relay(fd, target);
                    close(target);
                }
            } else {
                std::string ignored;
                (void)ReadExact(fd, ignored, 1);
            }
            return;
        } else {
            WriteAll(fd, "UNKNOWN REPLY RESULT=I2P_ERROR\n");
        }
    }
}

} // namespace test
