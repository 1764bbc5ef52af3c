// Host, endpoint and subnet texts: lookups through a table resolver never
// return internal addresses or more than asked for, and a subnet that parses
// prints as a text that parses back to it. No name service is ever asked.
#include <netbase.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>
#include <vector>

FUZZ_TARGET(lookup, .seeds = {"1.2.3.4:8333", "[2001:db8::1]:1/24", "1.2.3.4/255.255.0.0", "fc00::1/64", "seed.example"})
{
    fuzz::DataProvider provider{buffer};
    const auto max_results{provider.ConsumeIntegralInRange<unsigned int>(0, 4)};
    const auto port{provider.ConsumeIntegral<uint16_t>()};
    const std::string text{provider.ConsumeRemainingString()};

    // Every name "resolves" to a few addresses derived from it, an internal one among them.
    const DNSLookupFn table{[](const std::string& name, bool) {
        std::vector<CNetAddr> out;
        CNetAddr internal;
        if (internal.SetFromInternalName(name)) out.push_back(internal);
        for (const CNetAddr& numeric : GetAddrInfoResolve(name, /*allow_lookup=*/false)) out.push_back(numeric);
        out.insert(out.end(), out.begin(), out.end());
        return out;
    }};
    const auto services{LookupServices(text, port, /*allow_lookup=*/true, max_results, table)};
    Assert(max_results == 0 || services.size() <= max_results);
    for (const CService& service : services) Assert(!service.IsInternal());
    if (text.find('\0') != std::string::npos) Assert(services.empty());

    const CSubNet subnet{ParseSubNet(text)};
    if (subnet.IsValid()) {
        const CSubNet again{ParseSubNet(subnet.ToString())};
        Assert(again.IsValid() && again == subnet);
    }
}
