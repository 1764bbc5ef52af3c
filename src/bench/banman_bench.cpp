// Checking an address against 10,000 bans, none of which covers it, against
// a bare loop of 10,000 CSubNet::Match calls over the same subnets. The check
// walks every ban, so it can only add the lock, the expiry test and the map
// walk; "vs_reference" must stay at 1/1.5 = 0.67 or more.
#include <addrdb.h>
#include <banman.h>
#include <bench/compare.h>
#include <init/option_defaults.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/net.h>
#include <test/util/temp_dir.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int BANS{10'000};

void BanManIsBanned(benchmark::State& state)
{
    std::vector<CSubNet> subnets;
    for (int i{0}; i < BANS; ++i) {
        // Single addresses and /24 networks of IPv4, and /64 networks of IPv6, in equal parts.
        const std::string text{i % 3 == 0   ? strprintf("10.%d.%d.%d", i >> 16, (i >> 8) & 0xFF, i & 0xFF)
                               : i % 3 == 1 ? strprintf("11.%d.%d.0/24", i >> 8, i & 0xFF)
                                            : strprintf("2001:db8:%x:%x::/64", i >> 8, i & 0xFF)};
        subnets.push_back(ParseSubNet(text));
    }
    // Every ban would write the whole list again: the list is written once and loaded.
    const test::TempDir dir;
    banmap_t bans;
    for (const CSubNet& subnet : subnets) bans.emplace(subnet, CBanRecord{GetTimeSeconds(), GetTimeSeconds() + 3600});
    if (!CBanDB{dir.path() / "banlist"}.Write(bans)) {
        state.SkipWithError("cannot write the ban list");
        return;
    }
    BanMan banman{dir.path() / "banlist", /*ui_signals=*/nullptr, DEFAULT_MISBEHAVING_BANTIME};
    const CNetAddr address{test::NumericAddr("12.34.56.78")};
    bench::CompareRounds(
        state, [&] { benchmark::DoNotOptimize(banman.IsBanned(address)); },
        [&] {
            bool matched{false};
            for (const CSubNet& subnet : subnets) matched |= subnet.Match(address);
            benchmark::DoNotOptimize(matched);
        });
}

} // namespace

BENCHMARK(BanManIsBanned)->Iterations(51)->Unit(benchmark::kMicrosecond);
