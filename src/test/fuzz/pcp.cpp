// The port-mapping clients against arbitrary gateway datagrams: the response
// checks let through only mappings of the requested port with an IPv4 or IPv6
// external address, and every request ends with a mapping or an error.
#include <common/pcp.h>
#include <netbase.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/scripted_sock.h>
#include <util/check.h>

#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <variant>

namespace {

/** A datagram socket on 127.0.0.1 whose gateway sends the script's chunks, one datagram each. */
class GatewaySock : public test::ScriptedSock
{
public:
    using ScriptedSock::ScriptedSock;
    int Bind(const sockaddr*, socklen_t) const override { return 0; }
    int GetSockName(sockaddr* name, socklen_t* name_len) const override
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(name, &local, std::min<size_t>(*name_len, sizeof(local)));
        *name_len = sizeof(local);
        return 0;
    }
};

} // namespace

FUZZ_TARGET(pcp_response, .seeds = {std::string("\x01\x00\x81\x00\x01\x00\x00\x00\x00", 9)})
{
    fuzz::DataProvider provider{buffer};
    const bool natpmp{provider.ConsumeBool()};
    std::deque<std::string> datagrams;
    while (provider.RemainingBytes() > 0) datagrams.push_back(provider.ConsumeRandomLengthString(1200));

    const SockFactory previous{g_socket_factory};
    g_socket_factory = [&](int, int, int) -> std::unique_ptr<Sock> {
        return std::make_unique<GatewaySock>(std::move(datagrams), /*eof_at_end=*/false);
    };
    CThreadInterrupt interrupt;
    const CNetAddr gateway{in_addr{htonl(INADDR_LOOPBACK)}};
    const PCPMappingNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto result{natpmp ? NATPMPRequestPortMap(gateway, 8333, 2400, interrupt, 2, std::chrono::milliseconds{10})
                             : PCPRequestPortMap(nonce, gateway, CNetAddr{in_addr{}}, 8333, 2400, interrupt, 2,
                                                 std::chrono::milliseconds{10})};
    g_socket_factory = previous;
    if (const auto* mapping{std::get_if<MappingResult>(&result)}) {
        Assert(mapping->version == (natpmp ? 0 : 2));
        Assert(mapping->internal.GetPort() == 8333);
        Assert(mapping->external.IsIPv4() || mapping->external.IsIPv6());
    }
}
