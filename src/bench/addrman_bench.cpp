// The address manager at capacity against the same manager holding about a
// thousand entries, and loading a full peers.dat body against computing the
// placement and self-check hashes it needs.
#include <addrman.h>
#include <addrman_impl.h>
#include <bench/compare.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <test/util/addrman.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

const NodeSeconds NOW{std::chrono::seconds{1'700'000'000}};

/** Random routable IPv4 addresses (and every 64th one IPv6), seen in the last hour. */
std::vector<CAddress> RandomAddresses(FastRandomContext& rng, size_t count)
{
    std::vector<CAddress> addrs;
    addrs.reserve(count);
    for (size_t i{0}; i < count; ++i) {
        const uint32_t n{static_cast<uint32_t>(rng.Next32())};
        const std::string ip{i % 64 == 0 ? strprintf("2a01:%x:%x::1", n >> 16, n & 0xffff)
                                         : strprintf("%u.%u.%u.%u", 12 + (n >> 24) % 100, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff)};
        addrs.push_back(test::MakeAddress(ip, 8333, NOW - std::chrono::seconds{rng.NextBelow(3600)}));
    }
    return addrs;
}

CNetAddr RandomSource(FastRandomContext& rng)
{
    return CNetAddr{test::MakeService(strprintf("%u.%u.1.1", 100 + rng.NextBelow(100), rng.NextBelow(256)))};
}

/** A manager filled to `new_target` new and `tried_target` tried entries, or as close as collisions allow. */
std::unique_ptr<AddrMan> FilledManager(const NetGroupManager& groups, size_t new_target, size_t tried_target)
{
    FastRandomContext rng{/*deterministic=*/true};
    auto addrman{std::make_unique<AddrMan>(groups, true, 0)};
    for (int round{0}; addrman->Count(std::nullopt, false) < tried_target && round < 200; ++round) {
        const std::vector<CAddress> batch{RandomAddresses(rng, 2000)};
        addrman->Add(batch, RandomSource(rng));
        for (const CAddress& addr : batch) {
            if (addrman->Count(std::nullopt, false) >= tried_target) break;
            addrman->Good(addr, NOW);
        }
    }
    for (int round{0}; addrman->Count(std::nullopt, true) < new_target && round < 2000; ++round) {
        addrman->Add(RandomAddresses(rng, 1000), RandomSource(rng));
    }
    return addrman;
}

struct Managers {
    NetGroupManager groups{{}, {}};
    // 99 % of the slots: beyond that, filling by chance takes millions of additions.
    std::unique_ptr<AddrMan> full{FilledManager(groups, 65536 * 99 / 100, 16384 * 99 / 100)};
    std::unique_ptr<AddrMan> small{FilledManager(groups, 800, 200)};
};

/** The managers, built once; the clock is set to their time so that their entries are not stale. */
Managers& Setup()
{
    SetMockTime(NOW.time_since_epoch().count());
    static Managers managers;
    return managers;
}

/** Adding a batch of 1000 new addresses to the full manager; "vs_small" is the cost at about 1000 entries over it. */
void AddrManAddBatch(benchmark::State& state)
{
    Managers& m{Setup()};
    FastRandomContext rng{/*deterministic=*/true};
    DataStream small_body;
    small_body << *m.small;
    std::chrono::nanoseconds full_time{0}, small_time{0};
    for (auto _ : state) {
        const std::vector<CAddress> batch{RandomAddresses(rng, 1000)};
        const CNetAddr source{RandomSource(rng)};
        AddrMan small{m.groups, true, 0};
        DataStream copy{small_body};
        copy >> small;
        const auto t0{std::chrono::steady_clock::now()};
        m.full->Add(batch, source);
        const auto t1{std::chrono::steady_clock::now()};
        small.Add(batch, source);
        const auto t2{std::chrono::steady_clock::now()};
        full_time += t1 - t0;
        small_time += t2 - t1;
    }
    state.counters["vs_small"] = static_cast<double>(small_time.count()) / static_cast<double>(full_time.count());
    state.counters["full_new"] = static_cast<double>(m.full->Count(std::nullopt, true));
    state.counters["full_tried"] = static_cast<double>(m.full->Count(std::nullopt, false));
    SetMockTime(0);
}

/** Select on the full manager against the manager of about 1000 entries. */
void AddrManSelect(benchmark::State& state)
{
    Managers& m{Setup()};
    bench::CompareRounds(
        state, [&] { benchmark::DoNotOptimize(m.full->Select()); }, [&] { benchmark::DoNotOptimize(m.small->Select()); });
    SetMockTime(0);
}

/** Select restricted to the rare IPv6 entries (1 in 64) against unrestricted selection, both on the full manager. */
void AddrManSelectPerNetwork(benchmark::State& state)
{
    Managers& m{Setup()};
    bench::CompareRounds(
        state, [&] { benchmark::DoNotOptimize(m.full->Select(false, {Network::NET_IPV6})); },
        [&] { benchmark::DoNotOptimize(m.full->Select()); });
    SetMockTime(0);
}

/** The self-check of the full manager. */
void AddrManCheckFull(benchmark::State& state)
{
    Managers& m{Setup()};
    for (auto _ : state) benchmark::DoNotOptimize(AddrManTestAccess::CheckAddrman(*m.full));
    SetMockTime(0);
}

/**
 * Reading the full manager's body against computing alone the hashes that reading needs: a tried
 * bucket and position per tried entry for placement and again for the self-check, and a position
 * per new slot for each. "vs_reference" is the hash time over the load time.
 */
void AddrManLoadFull(benchmark::State& state)
{
    Managers& m{Setup()};
    DataStream body;
    body << *m.full;
    const auto tried{m.full->ListEntries(true)};
    const auto fresh{m.full->ListEntries(false)};
    const uint256 key{AddrManTestAccess::Key(*m.full)};
    bench::CompareRounds(
        state,
        [&] {
            AddrMan addrman{m.groups, true, 0};
            DataStream copy{body};
            copy >> addrman;
        },
        [&] {
            int sum{0};
            for (int pass{0}; pass < 2; ++pass) {
                for (const auto& [info, location] : tried) {
                    const int bucket{info.TriedBucket(key, m.groups)};
                    sum += info.BucketPosition(key, false, bucket);
                }
                for (const auto& [info, location] : fresh) sum += info.BucketPosition(key, true, location.bucket);
            }
            benchmark::DoNotOptimize(sum);
        },
        static_cast<int64_t>(body.size()), 0.5);
    SetMockTime(0);
}

} // namespace

BENCHMARK(AddrManAddBatch)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(AddrManSelect)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(AddrManSelectPerNetwork)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(AddrManCheckFull)->Unit(benchmark::kMillisecond);
BENCHMARK(AddrManLoadFull)->Unit(benchmark::kMillisecond)->Iterations(6);
