// A Sock without a descriptor whose peer is a script: what the peer sends
// arrives in chunks (an empty chunk stands for "nothing yet", EAGAIN), what we
// send is recorded, and every wait reports the socket ready at once. For tests
// and fuzz targets of code built on Sock.
//
// Thread-safety: the recorded output may be read from another thread
// (Sent()); everything else belongs to the thread that uses the socket.
#ifndef QUENTA_TEST_UTIL_SCRIPTED_SOCK_H
#define QUENTA_TEST_UTIL_SCRIPTED_SOCK_H

#include <util/sock.h>

#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

namespace test {

class ScriptedSock : public Sock
{
public:
    /** The peer sends `chunks` in order; after the last one it closes when `eof_at_end`, else goes quiet. */
    explicit ScriptedSock(std::deque<std::string> chunks = {}, bool eof_at_end = true);

    /** At most this many bytes per Send call (short writes); 0 makes every send fail with EAGAIN. */
    size_t m_max_send{std::numeric_limits<size_t>::max()};
    /** When set, Send fails with this error code. */
    int m_send_error{0};
    /** What Connect reports: 0 for success, else it fails with this error code. */
    int m_connect_error{0};
    /** What a wait reports: the requested events, or nothing (a socket that never becomes ready). */
    bool m_ready{true};

    ssize_t Send(const void* data, size_t len, int flags) const override;
    ssize_t Recv(void* buf, size_t len, int flags) const override;
    int Connect(const sockaddr*, socklen_t) const override;
    int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const override;
    bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const override;
    bool WaitMultiple(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const override;

    /** Everything sent so far. */
    std::string Sent() const;
    /** Calls of Recv so far, peeks included. */
    size_t RecvCalls() const { return m_recv_calls; }

private:
    mutable std::deque<std::string> m_chunks;
    bool m_eof_at_end;
    mutable size_t m_recv_calls{0};
    mutable std::mutex m_sent_mutex;
    mutable std::string m_sent;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_SCRIPTED_SOCK_H
