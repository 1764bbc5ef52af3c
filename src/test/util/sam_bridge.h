// A scripted SAM 3.1 bridge on 127.0.0.1 for tests of the I2P session. It
// answers HELLO, DEST GENERATE, SESSION CREATE, NAMING LOOKUP, STREAM
// CONNECT and STREAM ACCEPT from its script, records every request line, and
// can splice a connected or accepted stream to a listener on 127.0.0.1.
//
// It is written against the socket calls directly, not the node's socket
// layer, so that it checks that layer rather than repeating it.
//
// Thread-safety: the bridge runs a thread per connection; the script is
// guarded and may be changed from the test thread between operations.
#ifndef QUENTA_TEST_UTIL_SAM_BRIDGE_H
#define QUENTA_TEST_UTIL_SAM_BRIDGE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

/** A private key as a bridge hands it out: a 387-byte destination head with a certificate of `cert_len` bytes, then private parts. */
std::string MakeSamPrivateKey(uint8_t seed, uint16_t cert_len = 7);
/** Standard base64 turned into I2P base64. */
std::string ToI2PBase64(const std::string& bytes);

struct SamScript {
    /** RESULT of every HELLO reply. */
    std::string hello_result{"OK"};
    /** RESULT of SESSION CREATE replies. */
    std::string session_result{"OK"};
    /** The raw key DEST GENERATE hands out (PRIV) and the transient SESSION CREATE returns (DESTINATION). */
    std::string key{MakeSamPrivateKey(1)};
    /** RESULT of STREAM CONNECT replies, used front to back; "OK" once empty. */
    std::deque<std::string> connect_results{};
    /** RESULT of STREAM ACCEPT replies, used front to back; "OK" once empty. */
    std::deque<std::string> accept_results{};
    /** What an accepted stream announces as its first line; empty: nothing until the client leaves. */
    std::string accept_line{};
    /** When non-zero, streams that were set up are spliced to 127.0.0.1 at this port. */
    uint16_t splice_port{0};
};

class SamBridge
{
public:
    explicit SamBridge(SamScript script = {});
    ~SamBridge();
    SamBridge(const SamBridge&) = delete;
    SamBridge& operator=(const SamBridge&) = delete;

    uint16_t Port() const { return m_port; }
    /** Every request line received, in order of arrival, without its line feed. */
    std::vector<std::string> Requests() const;
    /** The number of TCP connections accepted so far. */
    size_t Connections() const;
    /** Closes every control connection (one that created a session), as a restarting router would. */
    void DropSessions();
    /** Replaces the script; connections already set up keep going. */
    void SetScript(SamScript script);

private:
    void AcceptLoop();
    void Serve(int fd);

    int m_listen_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::thread m_accept_thread;
    mutable std::mutex m_mutex;
    SamScript m_script;
    std::vector<std::string> m_requests;
    std::vector<int> m_control_fds;
    std::vector<int> m_open_fds;
    size_t m_connections{0};
    std::vector<std::thread> m_threads;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_SAM_BRIDGE_H
