// Routing-table dumps as the kernel might send them, cut into datagrams: the
// scan never reads outside a datagram, stops for good at the first failure or
// at the end of the dump, and any gateway it reports is of the asked family.
#include <netif.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <sys/socket.h>

#include <cerrno>
#include <vector>

// Seed: the IPv4 family, then one datagram with a default route via 10.0.0.1
// (metric 100) and the end of the dump.
FUZZ_TARGET(netlink_route_dump,
            .seeds = {std::string{
                                  "\x00\x48\x00\x34\x00\x00\x00\x18\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\xfe"
                                  "\x03\x00\x01\x00\x00\x00\x00\x08\x00\x05\x00\x0a\x00\x00\x01\x08\x00\x06\x00\x64\x00\x00\x00\x08"
                                  "\x00\x04\x00\x02\x00\x00\x00\x14\x00\x00\x00\x03\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"
                                  "\x00\x00\x00",
                                  75}})
{
    fuzz::DataProvider provider{buffer};
    const int family{provider.ConsumeBool() ? AF_INET6 : AF_INET};
    netif::DefaultRouteScan scan{family};
    bool finished{false};
    netif::DumpStatus last{netif::DumpStatus::MORE};
    while (provider.RemainingBytes() > 0) {
        const size_t size{provider.ConsumeIntegralInRange<size_t>(0, 512)};
        const std::vector<uint8_t> datagram{provider.ConsumeBytes(size)};
        const auto status{scan.Feed(datagram)};
        if (finished) Assert(status == last);
        if (status != netif::DumpStatus::MORE) finished = true;
        if (status == netif::DumpStatus::FAILED) Assert(scan.Error() > 0);
        last = status;
    }
    if (const auto gateway{scan.Gateway()}) {
        Assert(family == AF_INET ? gateway->IsIPv4() : gateway->IsIPv6());
        Assert(!gateway->IsBindAny());
    }
}
