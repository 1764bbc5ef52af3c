// The SOCKS5 client (RFC 1928, with the user name and password method of
// RFC 1929): CONNECT to a destination given as a domain-name text.
#include <netbase.h>

#include <logging.h>
#include <tinyformat.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

CThreadInterrupt g_proxy_interrupt;

namespace {

constexpr uint8_t SOCKS_VERSION{0x05};
constexpr uint8_t SOCKS_AUTH_VERSION{0x01};
constexpr uint8_t METHOD_NOAUTH{0x00};
constexpr uint8_t METHOD_USER_PASS{0x02};
constexpr uint8_t CMD_CONNECT{0x01};
constexpr uint8_t ATYP_IPV4{0x01};
constexpr uint8_t ATYP_DOMAINNAME{0x03};
constexpr uint8_t ATYP_IPV6{0x04};
constexpr uint8_t REPLY_SUCCEEDED{0x00};
/** Longest destination, user name or password: one length byte each. */
constexpr size_t MAX_FIELD_SIZE{255};

std::string Socks5ErrorString(uint8_t err)
{
    switch (err) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    // Tor's codes for onion services.
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    default: return strprintf("unknown (0x%02x)", err);
    }
}

void SendAllOrThrow(const Sock& sock, const std::vector<uint8_t>& message)
{
    sock.SendAll(std::span{message}, g_socks5_io_timeout, g_proxy_interrupt);
}

} // namespace

RecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock)
{
    using Clock = std::chrono::steady_clock;
    auto now{Clock::now()};
    const auto end{now + timeout};
    while (len > 0 && now < end) {
        const ssize_t ret{sock.Recv(data, len, 0)};
        if (ret > 0) {
            data += ret;
            len -= static_cast<size_t>(ret);
        } else if (ret == 0) {
            return RecvResult::Disconnected;
        } else {
            if (!IOErrorIsTransient(LastSocketError())) return RecvResult::NetworkError;
            const auto remaining{std::chrono::duration_cast<std::chrono::milliseconds>(end - now)};
            if (!sock.Wait(std::min(remaining, std::chrono::milliseconds{MAX_WAIT_FOR_IO}), Sock::RECV)) {
                return RecvResult::NetworkError;
            }
        }
        if (g_proxy_interrupt.IsInterrupted()) return RecvResult::Interrupted;
        now = Clock::now();
    }
    return len == 0 ? RecvResult::Ok : RecvResult::Timeout;
}

bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    try {
        LogDebug(BCLog::NET, "SOCKS5 connecting %s\n", dest);
        if (dest.size() > MAX_FIELD_SIZE) {
            LogError("Hostname too long\n");
            return false;
        }

        std::vector<uint8_t> greeting{SOCKS_VERSION};
        if (auth) {
            greeting.insert(greeting.end(), {0x02, METHOD_NOAUTH, METHOD_USER_PASS});
        } else {
            greeting.insert(greeting.end(), {0x01, METHOD_NOAUTH});
        }
        SendAllOrThrow(sock, greeting);

        std::array<uint8_t, 2> method;
        if (InterruptibleRecv(method.data(), method.size(), g_socks5_io_timeout, sock) != RecvResult::Ok) {
            LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest, port);
            return false;
        }
        if (method[0] != SOCKS_VERSION) {
            LogError("Proxy failed to initialize\n");
            return false;
        }
        if (method[1] == METHOD_USER_PASS && auth) {
            if (auth->username.size() > MAX_FIELD_SIZE || auth->password.size() > MAX_FIELD_SIZE) {
                LogError("Proxy username or password too long\n");
                return false;
            }
            // The credentials themselves never reach the log.
            LogDebug(BCLog::PROXY, "SOCKS5 sending username/password authentication\n");
            std::vector<uint8_t> request{SOCKS_AUTH_VERSION, static_cast<uint8_t>(auth->username.size())};
            request.insert(request.end(), auth->username.begin(), auth->username.end());
            request.push_back(static_cast<uint8_t>(auth->password.size()));
            request.insert(request.end(), auth->password.begin(), auth->password.end());
            SendAllOrThrow(sock, request);
            std::array<uint8_t, 2> status;
            if (InterruptibleRecv(status.data(), status.size(), g_socks5_io_timeout, sock) != RecvResult::Ok) {
                LogError("Error reading proxy authentication response\n");
                return false;
            }
            if (status[0] != SOCKS_AUTH_VERSION || status[1] != 0x00) {
                LogError("Proxy authentication unsuccessful\n");
                return false;
            }
        } else if (method[1] != METHOD_NOAUTH) {
            LogError("Proxy requested wrong authentication method %02x\n", method[1]);
            return false;
        }

        std::vector<uint8_t> connect{SOCKS_VERSION, CMD_CONNECT, 0x00, ATYP_DOMAINNAME, static_cast<uint8_t>(dest.size())};
        connect.insert(connect.end(), dest.begin(), dest.end());
        connect.push_back(static_cast<uint8_t>(port >> 8));
        connect.push_back(static_cast<uint8_t>(port & 0xFF));
        SendAllOrThrow(sock, connect);

        std::array<uint8_t, 4> reply;
        if (const auto result{InterruptibleRecv(reply.data(), reply.size(), g_socks5_io_timeout, sock)}; result != RecvResult::Ok) {
            if (result != RecvResult::Timeout) LogError("Error while reading proxy response\n");
            return false;
        }
        if (reply[0] != SOCKS_VERSION) {
            LogError("Proxy failed to accept request\n");
            return false;
        }
        if (reply[1] != REPLY_SUCCEEDED) {
            LogDebug(BCLog::NET, "Socks5() connect to %s:%d failed: %s\n", dest, port, Socks5ErrorString(reply[1]));
            return false;
        }
        if (reply[2] != 0x00) {
            LogError("Error: malformed proxy response\n");
            return false;
        }

        // The bound address and port are read and dropped.
        std::array<uint8_t, 256> bound;
        RecvResult result;
        switch (reply[3]) {
        case ATYP_IPV4: result = InterruptibleRecv(bound.data(), 4, g_socks5_io_timeout, sock); break;
        case ATYP_IPV6: result = InterruptibleRecv(bound.data(), 16, g_socks5_io_timeout, sock); break;
        case ATYP_DOMAINNAME:
            result = InterruptibleRecv(bound.data(), 1, g_socks5_io_timeout, sock);
            if (result != RecvResult::Ok) {
                LogError("Error reading from proxy\n");
                return false;
            }
            result = InterruptibleRecv(bound.data(), bound[0], g_socks5_io_timeout, sock);
            break;
        default:
            LogError("Error: malformed proxy response\n");
            return false;
        }
        if (result != RecvResult::Ok) {
            LogError("Error reading from proxy\n");
            return false;
        }
        if (InterruptibleRecv(bound.data(), 2, g_socks5_io_timeout, sock) != RecvResult::Ok) {
            LogError("Error reading from proxy\n");
            return false;
        }
        LogDebug(BCLog::NET, "SOCKS5 connected %s\n", dest);
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}
