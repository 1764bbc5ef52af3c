// Streams of address-manager operations chosen by the input, on a small
// address space so that slots, references and collisions are shared: the
// manager must stay consistent whatever the order and the clock do.
#include <addrman.h>
#include <netgroup.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/addrman.h>
#include <util/check.h>
#include <util/time.h>

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

CAddress PickAddress(fuzz::DataProvider& provider, NodeSeconds now)
{
    const uint8_t n{provider.ConsumeIntegral<uint8_t>()};
    const NodeSeconds seen{now - std::chrono::seconds{provider.ConsumeIntegralInRange<int64_t>(-1000, 40 * 86400)}};
    const std::string ip{n % 8 == 0 ? strprintf("2a01:%x::%x", n % 3, n) : strprintf("%u.%u.%u.1", 12 + n % 5, n % 7, n)};
    return test::MakeAddress(ip, static_cast<uint16_t>(8333 + n % 2), seen);
}

} // namespace

FUZZ_TARGET(addrman_operations)
{
    static const NetGroupManager groups{{}, {}};
    fuzz::DataProvider provider{buffer};
    AddrMan addrman{groups, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    NodeSeconds now{std::chrono::seconds{1'700'000'000}};
    for (int op{0}; op < 200 && provider.ConsumeBool(); ++op) {
        now += std::chrono::seconds{provider.ConsumeIntegralInRange<int64_t>(0, 20000)};
        SetMockTime(now.time_since_epoch().count());
        provider.CallOneOf(
            [&] {
                std::vector<CAddress> batch;
                for (int i{provider.ConsumeIntegralInRange<int>(1, 5)}; i > 0; --i) batch.push_back(PickAddress(provider, now));
                const CNetAddr source{test::MakeService(strprintf("250.%u.1.1", provider.ConsumeIntegralInRange<int>(0, 9)))};
                addrman.Add(batch, source, std::chrono::seconds{provider.ConsumeIntegralInRange<int64_t>(0, 7200)});
            },
            [&] { addrman.Good(PickAddress(provider, now), now - std::chrono::seconds{provider.ConsumeIntegralInRange<int64_t>(0, 20000)}); },
            [&] { addrman.RecordAttempt(PickAddress(provider, now), provider.ConsumeBool(), now); },
            [&] { addrman.RecordConnected(PickAddress(provider, now), now); },
            [&] { addrman.UpdateServices(PickAddress(provider, now), NODE_NETWORK); },
            [&] { addrman.ResolveCollisions(); },
            [&] { addrman.SelectEvictionCandidate(); },
            [&] {
                const bool new_only{provider.ConsumeBool()};
                addrman.Select(new_only, provider.ConsumeBool() ? std::unordered_set<Network>{} : std::unordered_set<Network>{Network::NET_IPV6});
            },
            [&] { addrman.GetAddr(provider.ConsumeIntegralInRange<size_t>(0, 50), provider.ConsumeIntegralInRange<size_t>(0, 100), std::nullopt, provider.ConsumeBool()); });
    }
    SetMockTime(0);
    Assert(AddrManTestAccess::CheckAddrman(addrman) == 0);
}
