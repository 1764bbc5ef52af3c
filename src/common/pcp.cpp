#include <common/pcp.h>

#include <logging.h>
#include <netbase.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

namespace {

// NAT-PMP (RFC 6886).
constexpr uint8_t NATPMP_VERSION{0};
constexpr uint8_t NATPMP_OP_GETEXTERNAL{0x00};
constexpr uint8_t NATPMP_OP_MAP_TCP{0x02};
constexpr uint8_t NATPMP_RESPONSE{0x80};
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_SIZE{12};
constexpr size_t NATPMP_MAP_REQUEST_SIZE{12};
constexpr size_t NATPMP_MAP_RESPONSE_SIZE{16};
constexpr uint16_t NATPMP_RESULT_SUCCESS{0};
constexpr uint16_t NATPMP_RESULT_NOT_AUTHORIZED{2};
constexpr uint16_t NATPMP_RESULT_NO_RESOURCES{4};

// PCP (RFC 6887).
constexpr uint8_t PCP_VERSION{2};
constexpr uint8_t PCP_OP_MAP{0x01};
constexpr uint8_t PCP_RESPONSE{0x80};
constexpr uint8_t PCP_PROTOCOL_TCP{6};
constexpr size_t PCP_MAP_SIZE{60};
constexpr uint8_t PCP_RESULT_SUCCESS{0};
constexpr uint8_t PCP_RESULT_NOT_AUTHORIZED{2};
constexpr uint8_t PCP_RESULT_NO_RESOURCES{8};
/** A NAT-PMP gateway answers a request of an unknown version with just its 8-byte header. */
constexpr size_t NATPMP_UNSUPP_VERSION_SIZE{8};
constexpr uint8_t NATPMP_RESULT_UNSUPP_VERSION{1};

/** Larger than any response either protocol sends. */
constexpr size_t MAX_RESPONSE_SIZE{1100};

const std::map<uint16_t, std::string> NATPMP_RESULT_NAMES{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
};

const std::map<uint8_t, std::string> PCP_RESULT_NAMES{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "MALFORMED_REQUEST"}, {4, "UNSUPP_OPCODE"},
    {5, "UNSUPP_OPTION"}, {6, "MALFORMED_OPTION"}, {7, "NETWORK_FAILURE"}, {8, "NO_RESOURCES"}, {9, "UNSUPP_PROTOCOL"},
    {10, "USER_EX_QUOTA"}, {11, "CANNOT_PROVIDE_EXTERNAL"}, {12, "ADDRESS_MISMATCH"}, {13, "EXCESSIVE_REMOTE_PEER"},
};

/** Whether NOT_AUTHORIZED was already warned about; a router that forbids mapping says so on every renewal. */
std::atomic<bool> g_natpmp_warned_not_authorized{false};
std::atomic<bool> g_pcp_warned_not_authorized{false};

uint16_t ReadBE16(std::span<const uint8_t> p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t ReadBE32(std::span<const uint8_t> p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void WriteBE16(std::span<uint8_t> p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void WriteBE32(std::span<uint8_t> p, uint32_t v)
{
    WriteBE16(p, static_cast<uint16_t>(v >> 16));
    WriteBE16(p.subspan(2), static_cast<uint16_t>(v));
}

CNetAddr PCPUnwrapAddress(std::span<const uint8_t, 16> wrapped)
{
    if (std::equal(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), wrapped.begin())) {
        in_addr addr;
        std::memcpy(&addr, wrapped.data() + 12, 4);
        return CNetAddr{addr};
    }
    in6_addr addr;
    std::memcpy(&addr, wrapped.data(), 16);
    return CNetAddr{addr, 0};
}

/** Logs a failed result code: NOT_AUTHORIZED as a warning the first time only. */
void LogMappingFailure(std::atomic<bool>& warned, bool not_authorized, const std::string& text)
{
    if (not_authorized && warned.exchange(true)) {
        LogDebug(BCLog::NET, "%s", text);
    } else {
        LogWarning("%s", text);
    }
}

/** Whether a NAT-PMP response is long enough and answers the opcode; a warning says why not. */
bool NATPMPResponseFits(std::span<const uint8_t> r, size_t min_size, uint8_t opcode)
{
    if (r.size() < min_size) {
        LogWarning("natpmp: Response too small\n");
        return false;
    }
    if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | opcode)) {
        LogWarning("natpmp: Response to wrong command\n");
        return false;
    }
    return true;
}

/** A UDP socket connected to the gateway's port; null after logging the failing step. */
std::unique_ptr<Sock> GatewaySocket(const std::string& protocol, int family, const sockaddr_storage& gateway, socklen_t gateway_len,
                                    const sockaddr_storage* bind, socklen_t bind_len)
{
    auto sock{g_socket_factory(family, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogWarning("%s: Could not create UDP socket: %s\n", protocol, SocketErrorText(LastSocketError()));
        return nullptr;
    }
    if (bind && sock->Bind(reinterpret_cast<const sockaddr*>(bind), bind_len) != 0) {
        LogWarning("%s: Could not bind to address: %s\n", protocol, SocketErrorText(LastSocketError()));
        return nullptr;
    }
    if (sock->Connect(reinterpret_cast<const sockaddr*>(&gateway), gateway_len) != 0) {
        LogWarning("%s: Could not connect to gateway: %s\n", protocol, SocketErrorText(LastSocketError()));
        return nullptr;
    }
    return sock;
}

} // namespace

std::string MappingResult::ToString() const
{
    return strprintf("%s:%s -> %s (for %ds)", version == NATPMP_VERSION ? "natpmp" : "pcp", external.ToAddrPortString(),
                     internal.ToAddrPortString(), lifetime);
}

std::string NATPMPResultString(uint16_t result_code)
{
    const auto it{NATPMP_RESULT_NAMES.find(result_code)};
    return strprintf("%s (code %d)", it == NATPMP_RESULT_NAMES.end() ? "(unknown)" : it->second, result_code);
}

std::string PCPResultString(uint8_t result_code)
{
    const auto it{PCP_RESULT_NAMES.find(result_code)};
    return strprintf("%s (code %d)", it == PCP_RESULT_NAMES.end() ? "(unknown)" : it->second, result_code);
}

bool ToPCPAddress(const CNetAddr& addr, std::span<uint8_t, 16> out)
{
    if (addr.IsIPv4()) {
        in_addr a;
        if (!addr.CopyToInAddr(a)) return false;
        std::ranges::copy(IPV4_IN_IPV6_PREFIX, out.begin());
        std::memcpy(out.data() + 12, &a, 4);
        return true;
    }
    if (addr.IsIPv6()) {
        in6_addr a;
        if (!addr.CopyToIn6Addr(a)) return false;
        std::memcpy(out.data(), &a, 16);
        return true;
    }
    return false;
}

std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check_packet,
                                                CThreadInterrupt& interrupt)
{
    using namespace std::chrono;
    std::vector<uint8_t> response(MAX_RESPONSE_SIZE);
    for (int ntry{0}; ntry < num_tries; ++ntry) {
        if (ntry > 0) LogDebug(BCLog::NET, "%s: Retrying (%d)\n", protocol, ntry);
        if (sock.Send(request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            LogDebug(BCLog::NET, "%s: Could not send request: %s\n", protocol, SocketErrorText(LastSocketError()));
            return std::nullopt;
        }
        const auto deadline{time_point_cast<milliseconds>(MockableSteadyClockNow()) + timeout_per_try};
        while (true) {
            const auto now{time_point_cast<milliseconds>(MockableSteadyClockNow())};
            if (now >= deadline) break;
            if (interrupt.IsInterrupted()) return std::nullopt;
            Sock::Event occurred{0};
            if (!sock.Wait(deadline - now, Sock::RECV, &occurred)) {
                LogWarning("%s: Could not wait on socket: %s\n", protocol, SocketErrorText(LastSocketError()));
                return std::nullopt;
            }
            if (occurred == 0) {
                LogDebug(BCLog::NET, "%s: Timeout\n", protocol);
                break;
            }
            const ssize_t got{sock.Recv(response.data(), response.size(), 0)};
            if (got < 0) {
                LogDebug(BCLog::NET, "%s: Could not receive response: %s\n", protocol, SocketErrorText(LastSocketError()));
                return std::nullopt;
            }
            const std::span<const uint8_t> packet{response.data(), static_cast<size_t>(got)};
            LogDebug(BCLog::NET, "%s: Received response of %d bytes: %s\n", protocol, got, HexStr(packet));
            if (check_packet(packet)) return std::vector<uint8_t>(packet.begin(), packet.end());
        }
    }
    LogDebug(BCLog::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                                CThreadInterrupt& interrupt, int num_tries,
                                                                std::chrono::milliseconds timeout_per_try)
{
    LogDebug(BCLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.ToAddrString());

    sockaddr_storage dest{};
    socklen_t dest_len{sizeof(dest)};
    if (!CService{gateway, PCP_SERVER_PORT}.GetSockAddr(reinterpret_cast<sockaddr*>(&dest), &dest_len) || dest.ss_family != AF_INET) {
        return MappingError::NetworkFailure;
    }
    const auto sock{GatewaySocket("natpmp", AF_INET, dest, dest_len, nullptr, 0)};
    if (!sock) return MappingError::NetworkFailure;
    sockaddr_in internal{};
    socklen_t internal_len{sizeof(internal)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal), &internal_len) != 0) {
        LogWarning("natpmp: Could not get sock name: %s\n", SocketErrorText(LastSocketError()));
        return MappingError::NetworkFailure;
    }

    // The external address first: the mapping answer carries only the port.
    const std::array<uint8_t, 2> external_request{NATPMP_VERSION, NATPMP_OP_GETEXTERNAL};
    const auto external_response{PCPSendRecv(*sock, "natpmp", external_request, num_tries, timeout_per_try,
                                             [](std::span<const uint8_t> r) {
                                                 return NATPMPResponseFits(r, NATPMP_GETEXTERNAL_RESPONSE_SIZE, NATPMP_OP_GETEXTERNAL);
                                             },
                                             interrupt)};
    if (!external_response) return MappingError::NetworkFailure;
    const uint16_t external_result{ReadBE16(std::span{*external_response}.subspan(2))};
    if (external_result != NATPMP_RESULT_SUCCESS) {
        LogWarning("natpmp: Getting external address failed with result %s\n", NATPMPResultString(external_result));
        return MappingError::ProtocolFailure;
    }
    in_addr external_addr;
    std::memcpy(&external_addr, external_response->data() + 8, 4);

    std::array<uint8_t, NATPMP_MAP_REQUEST_SIZE> map_request{};
    map_request[0] = NATPMP_VERSION;
    map_request[1] = NATPMP_OP_MAP_TCP;
    WriteBE16(std::span{map_request}.subspan(4), port);
    WriteBE16(std::span{map_request}.subspan(6), port);
    WriteBE32(std::span{map_request}.subspan(8), lifetime);
    const auto map_response{PCPSendRecv(*sock, "natpmp", map_request, num_tries, timeout_per_try,
                                        [port](std::span<const uint8_t> r) {
                                            if (!NATPMPResponseFits(r, NATPMP_MAP_RESPONSE_SIZE, NATPMP_OP_MAP_TCP)) return false;
                                            if (ReadBE16(r.subspan(8)) != port) {
                                                LogWarning("natpmp: Response port doesn't match request\n");
                                                return false;
                                            }
                                            return true;
                                        },
                                        interrupt)};
    if (!map_response) return MappingError::NetworkFailure;
    const std::span<const uint8_t> r{*map_response};
    const uint16_t result{ReadBE16(r.subspan(2))};
    if (result != NATPMP_RESULT_SUCCESS) {
        LogMappingFailure(g_natpmp_warned_not_authorized, result == NATPMP_RESULT_NOT_AUTHORIZED,
                          strprintf("natpmp: Port mapping failed with result %s\n", NATPMPResultString(result)));
        return result == NATPMP_RESULT_NO_RESOURCES ? MappingError::NoResources : MappingError::ProtocolFailure;
    }
    return MappingResult{.version = NATPMP_VERSION,
                         .internal = CService{internal.sin_addr, port},
                         .external = CService{external_addr, ReadBE16(r.subspan(10))},
                         .lifetime = ReadBE32(r.subspan(12))};
}

std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                             const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                             CThreadInterrupt& interrupt, int num_tries,
                                                             std::chrono::milliseconds timeout_per_try)
{
    LogDebug(BCLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n", bind.ToAddrString(), port,
             gateway.ToAddrString());

    sockaddr_storage dest{};
    socklen_t dest_len{sizeof(dest)};
    sockaddr_storage bind_addr{};
    socklen_t bind_len{sizeof(bind_addr)};
    if (!CService{gateway, PCP_SERVER_PORT}.GetSockAddr(reinterpret_cast<sockaddr*>(&dest), &dest_len) ||
        !CService{bind, 0}.GetSockAddr(reinterpret_cast<sockaddr*>(&bind_addr), &bind_len) || dest.ss_family != bind_addr.ss_family) {
        return MappingError::NetworkFailure;
    }
    const auto sock{GatewaySocket("pcp", dest.ss_family, dest, dest_len, &bind_addr, bind_len)};
    if (!sock) return MappingError::NetworkFailure;
    sockaddr_storage internal_addr{};
    socklen_t internal_len{sizeof(internal_addr)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal_addr), &internal_len) != 0) {
        LogWarning("pcp: Could not get sock name: %s\n", SocketErrorText(LastSocketError()));
        return MappingError::NetworkFailure;
    }
    CService internal;
    if (!internal.SetSockAddr(reinterpret_cast<const sockaddr*>(&internal_addr), internal_len)) return MappingError::NetworkFailure;
    LogDebug(BCLog::NET, "pcp: Internal address after connect: %s\n", internal.ToAddrString());

    std::array<uint8_t, PCP_MAP_SIZE> request{};
    const std::span<uint8_t> req{request};
    request[0] = PCP_VERSION;
    request[1] = PCP_OP_MAP;
    WriteBE32(req.subspan(4), lifetime);
    if (!ToPCPAddress(internal, req.subspan<8, 16>())) return MappingError::NetworkFailure;
    std::ranges::copy(nonce, request.begin() + 24);
    request[36] = PCP_PROTOCOL_TCP;
    WriteBE16(req.subspan(40), port);
    WriteBE16(req.subspan(42), port);
    if (!ToPCPAddress(bind, req.subspan<44, 16>())) return MappingError::NetworkFailure;

    bool unsupported_version{false};
    const auto response{PCPSendRecv(*sock, "pcp", request, num_tries, timeout_per_try,
                                    [&](std::span<const uint8_t> r) {
                                        if (r.size() == NATPMP_UNSUPP_VERSION_SIZE) {
                                            if (r[0] == NATPMP_VERSION && r[3] == NATPMP_RESULT_UNSUPP_VERSION) {
                                                unsupported_version = true;
                                                return true;
                                            }
                                            LogWarning("pcp: Response too small\n");
                                            return false;
                                        }
                                        if (r.size() < PCP_MAP_SIZE) {
                                            LogWarning("pcp: Response too small\n");
                                            return false;
                                        }
                                        if (r[0] != PCP_VERSION || r[1] != (PCP_RESPONSE | PCP_OP_MAP)) {
                                            LogWarning("pcp: Response to wrong command\n");
                                            return false;
                                        }
                                        if (!std::equal(nonce.begin(), nonce.end(), r.begin() + 24)) {
                                            LogWarning("pcp: Mapping nonce mismatch\n");
                                            return false;
                                        }
                                        if (r[36] != PCP_PROTOCOL_TCP || ReadBE16(r.subspan(40)) != port) {
                                            LogWarning("pcp: Response protocol or port doesn't match request\n");
                                            return false;
                                        }
                                        return true;
                                    },
                                    interrupt)};
    if (!response) return MappingError::NetworkFailure;
    if (unsupported_version) return MappingError::UnsupportedVersion;

    const std::span<const uint8_t> r{*response};
    const uint8_t result{r[3]};
    if (result != PCP_RESULT_SUCCESS) {
        LogMappingFailure(g_pcp_warned_not_authorized, result == PCP_RESULT_NOT_AUTHORIZED,
                          strprintf("pcp: Mapping failed with result %s\n", PCPResultString(result)));
        return result == PCP_RESULT_NO_RESOURCES ? MappingError::NoResources : MappingError::ProtocolFailure;
    }
    return MappingResult{.version = PCP_VERSION,
                         .internal = CService{internal, port},
                         .external = CService{PCPUnwrapAddress(r.subspan<44, 16>()), ReadBE16(r.subspan(42))},
                         .lifetime = ReadBE32(r.subspan(4))};
}
