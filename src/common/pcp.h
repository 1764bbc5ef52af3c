// A minimal client of the two router port-mapping protocols, NAT-PMP
// (RFC 6886, IPv4) and PCP (RFC 6887, IPv4 and IPv6): ask a gateway to
// forward one TCP port to this machine for a lifetime. Each request is one
// blocking call that opens its own UDP socket (through `g_socket_factory`)
// to the gateway's port 5351, exchanges one or two request/response pairs
// with retries and per-try timeouts, checks every response and returns a
// mapping or the reason it failed. Nothing is thrown.
//
// Thread-safety: the calls share no state except the read-only result-name
// tables and two process-wide warn-once flags (atomics). An interrupt ends an
// exchange within one per-try timeout.
#ifndef QUENTA_COMMON_PCP_H
#define QUENTA_COMMON_PCP_H

#include <netaddress.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

/** Chosen at random by the caller and echoed by the gateway; renewals in one run reuse it. */
using PCPMappingNonce = std::array<uint8_t, 12>;

/** Why a request failed. */
enum class MappingError {
    NetworkFailure = 0,     //!< socket failure, unusable address, or no acceptable response after all tries
    ProtocolFailure = 1,    //!< the gateway answered with a failure code other than NO_RESOURCES
    UnsupportedVersion = 2, //!< a NAT-PMP gateway answered a PCP request with "unsupported version"
    NoResources = 3,        //!< the gateway answered NO_RESOURCES
};

/** A mapping the gateway granted. */
struct MappingResult {
    /** 0 for NAT-PMP, 2 for PCP. */
    uint8_t version;
    /** The local endpoint the gateway forwards to. */
    CService internal;
    /** The public endpoint the gateway assigned. */
    CService external;
    /** Seconds the mapping lasts. */
    uint32_t lifetime;

    /** "natpmp:EXTERNAL -> INTERNAL (for Ns)", or "pcp:..." */
    std::string ToString() const;
};

/** The UDP port gateways serve both protocols on. */
inline constexpr uint16_t PCP_SERVER_PORT{5351};

/** "NAME (code N)", with "(unknown)" for a code without a name. */
std::string NATPMPResultString(uint16_t result_code);
std::string PCPResultString(uint8_t result_code);

/** The 16-byte PCP form of an IPv4 (IPv4-mapped) or IPv6 address; false for other networks. */
bool ToPCPAddress(const CNetAddr& addr, std::span<uint8_t, 16> out);

/**
 * Sends `request` up to `num_tries` times, each time waiting `timeout_per_try`
 * for a response that `check_packet` accepts; other datagrams are ignored.
 * Socket failures and the interrupt end the exchange at once. The protocol name
 * prefixes the log lines.
 */
std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol,
                                                std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check_packet,
                                                CThreadInterrupt& interrupt);

/** Maps TCP `port` through a NAT-PMP gateway (IPv4 only). */
std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                                CThreadInterrupt& interrupt, int num_tries = 3,
                                                                std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

/**
 * Maps TCP `port` through a PCP gateway. `bind` selects the local interface and
 * family (0.0.0.0 for IPv4, a local IPv6 address for IPv6) and is sent as the
 * suggested external address.
 */
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                             const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                             CThreadInterrupt& interrupt, int num_tries = 3,
                                                             std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

#endif // QUENTA_COMMON_PCP_H
