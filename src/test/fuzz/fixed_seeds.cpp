// Fixed-seed tables read from arbitrary bytes: reading either stops with a
// stream error or gives one endpoint per entry (at least four bytes each),
// every one with the seeded services and a last-seen time one to two weeks
// before now.
#include <net.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/time.h>

#include <ios>

FUZZ_TARGET(fixed_seeds, .seeds = {std::string("\x01\x04\xc0\x00\x02\x21\x4b\x85", 8),
                                   std::string("\x02\x10", 2) + std::string(16, '\x20') + std::string("\x4b\x85", 2),
                                   std::string("\x01\x04\xc0\x00\x02", 5)})
{
    std::vector<CAddress> seeds;
    try {
        seeds = ConvertSeeds(buffer);
    } catch (const std::ios_base::failure&) {
        return;
    }
    Assert(seeds.size() <= buffer.size() / 4);
    const auto now{std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now())};
    for (const CAddress& seed : seeds) {
        Assert(seed.nServices == NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2));
        Assert(seed.nTime <= now - std::chrono::days{7} && seed.nTime > now - std::chrono::days{14} - std::chrono::seconds{5});
    }
}
