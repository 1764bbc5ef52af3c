#include <httpremoteclient.h>

#include <logging.h>
#include <util/time.h>

#include <array>

namespace {

/** The most one read takes from a socket. */
constexpr size_t RECV_CHUNK_SIZE{65536};

} // namespace

HTTPRemoteClient::HTTPRemoteClient(uint64_t id, const CService& addr, std::shared_ptr<Sock> sock,
                                   std::shared_ptr<const WakeupEvent> wakeup)
    : m_id{id},
      m_addr{addr},
      m_origin{addr.ToAddrPortString()},
      m_wakeup{std::move(wakeup)},
      m_sock{std::move(sock)},
      m_last_activity{SteadyNow().count()}
{
}

std::chrono::seconds HTTPRemoteClient::SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClockNow().time_since_epoch());
}

void HTTPRemoteClient::NotifySocketThread() const
{
    if (m_wakeup) m_wakeup->Notify();
}

void HTTPRemoteClient::Receive()
{
    std::array<char, RECV_CHUNK_SIZE> buffer;
    ssize_t received;
    int error;
    {
        LOCK(m_sock_mutex);
        received = m_sock->Recv(buffer.data(), buffer.size(), 0);
        error = LastSocketError();
    }
    if (received < 0) {
        if (IOErrorIsTransient(error)) return;
        LogDebug(BCLog::HTTP, "Permanent read error from %s (id=%llu): %s", m_origin, m_id, SocketErrorText(error));
        m_disconnect = true;
        return;
    }
    if (received == 0) {
        LogDebug(BCLog::HTTP, "Received EOF from %s (id=%llu)", m_origin, m_id);
        m_disconnect = true;
        return;
    }
    m_last_activity = SteadyNow().count();
    m_busy = true;
    m_recv_buffer.append(buffer.data(), static_cast<size_t>(received));
    m_total_received += static_cast<uint64_t>(received);
    LogDebug(BCLog::HTTP, "Received %d bytes from %s (id=%llu): total=%llu buffered=%zu",
             received, m_origin, m_id, m_total_received, m_recv_buffer.size());
}

void HTTPRemoteClient::Send(const HTTPResponse& response, std::span<const std::byte> body, bool keep_alive)
{
    const std::string header{response.HeaderBlock()};
    bool was_empty;
    {
        LOCK(m_send_mutex);
        // Changed with the buffer, so a send that drains an earlier reply never closes for this one.
        if (!keep_alive) m_keep_alive = false;
        was_empty = m_send_offset == m_send_buffer.size();
        m_send_buffer.erase(0, m_send_offset);
        m_send_offset = 0;
        m_send_buffer.append(header);
        m_send_buffer.append(reinterpret_cast<const char*>(body.data()), body.size());
        if (!was_empty) m_send_ready = true;
    }
    LogDebug(BCLog::HTTP, "HTTPResponse (status code: %d size: %lld) added to send buffer for client %s (id=%llu)",
             static_cast<int32_t>(response.m_status), static_cast<long long>(header.size() + body.size()), m_origin, m_id);
    if (was_empty) MaybeSendBytesFromBuffer();
    m_request_in_flight = false;
    // Sequentially consistent with TryReadRequest: it sets m_waiting_requests before it reads
    // m_request_in_flight, so either it sees the flag cleared or this sees its requests waiting.
    if (m_waiting_requests || m_disconnect || SendReady()) NotifySocketThread();
}

bool HTTPRemoteClient::MaybeSendBytesFromBuffer()
{
    LOCK(m_send_mutex);
    if (m_send_offset == m_send_buffer.size()) return true;
    ssize_t sent;
    int error;
    {
        LOCK(m_sock_mutex);
        sent = m_sock->Send(m_send_buffer.data() + m_send_offset, m_send_buffer.size() - m_send_offset, 0);
        error = LastSocketError();
    }
    if (sent < 0) {
        if (IOErrorIsTransient(error)) {
            m_send_ready = true;
            m_busy = true;
            return true;
        }
        LogDebug(BCLog::HTTP, "Error sending HTTP response data to client %s (id=%llu): %s", m_origin, m_id, SocketErrorText(error));
        m_send_ready = false;
        m_disconnect = true;
        return false;
    }
    m_send_offset += static_cast<size_t>(sent);
    LogDebug(BCLog::HTTP, "Sent %d bytes to client %s (id=%llu)", sent, m_origin, m_id);
    if (m_send_offset == m_send_buffer.size()) {
        m_send_buffer.clear();
        m_send_offset = 0;
        m_send_ready = false;
        m_busy = false;
        if (m_keep_alive) {
            m_last_activity = SteadyNow().count();
            return true;
        }
        m_disconnect = true;
        return false;
    }
    m_send_ready = true;
    m_busy = true;
    m_last_activity = SteadyNow().count();
    return true;
}

std::unique_ptr<HTTPRequest> HTTPRemoteClient::TryReadRequest(const std::shared_ptr<HTTPRemoteClient>& client)
{
    HTTPRemoteClient& self{*client};
    // One request at a time; those behind it wait in the receive buffer.
    if (!self.m_recv_buffer.empty()) self.m_waiting_requests = true;
    if (self.m_request_in_flight) return nullptr;
    self.m_waiting_requests = false;
    // Nothing after a reply that closes the connection is served.
    if (!self.m_keep_alive) return nullptr;

    if (!self.m_pending_request) self.m_pending_request = std::make_unique<HTTPRequest>(client);
    HTTPRequest& request{*self.m_pending_request};
    try {
        ParseBufferedInput(self.m_recv_buffer, request);
    } catch (const quenta_http::ContentTooLargeError& e) {
        LogDebug(BCLog::HTTP, "HTTP request body too large from client %s (id=%llu): %s", self.m_origin, self.m_id, e.what());
        request.SendErrorReply(HTTP_CONTENT_TOO_LARGE);
        self.m_disconnect = true;
        return nullptr;
    } catch (const std::runtime_error& e) {
        LogDebug(BCLog::HTTP, "Error reading HTTP request from client %s (id=%llu): %s", self.m_origin, self.m_id, e.what());
        request.SendErrorReply(HTTP_BAD_REQUEST);
        self.m_disconnect = true;
        return nullptr;
    }
    if (request.ParseState() != HTTPParseState::COMPLETE) return nullptr;
    // Bound the memory of a peer that sends requests but does not read the replies.
    if (WITH_LOCK(self.m_send_mutex, return self.m_send_buffer.size() - self.m_send_offset) > quenta_http::MAX_BODY_SIZE) {
        return nullptr;
    }
    LogDebug(BCLog::HTTP, "Received a %s request for %s from %s (id=%llu)", MethodName(request.Method()), request.Target(),
             self.m_origin, self.m_id);
    // Pipelined requests behind this one: its reply must wake the socket thread to parse them.
    self.m_waiting_requests = !self.m_recv_buffer.empty();
    self.m_request_in_flight = true;
    return std::move(self.m_pending_request);
}

bool HTTPRemoteClient::MaybeDisconnect(std::chrono::seconds now, std::chrono::seconds idle_timeout, bool shutting_down)
{
    if (idle_timeout.count() > 0 && now.count() - m_last_activity > idle_timeout.count() && !m_request_in_flight) {
        LogDebug(BCLog::HTTP, "HTTP client idle timeout %s (id=%llu)", m_origin, m_id);
    } else if (!m_disconnect && !(shutting_down && !m_busy)) {
        return false;
    }
    LogDebug(BCLog::HTTP, "Disconnecting HTTP client %s (id=%llu)", m_origin, m_id);
    return true;
}
