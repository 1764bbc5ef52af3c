#include <netaddress.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

std::vector<CNetAddr> MixedAddresses(size_t count)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<CNetAddr> addrs;
    addrs.reserve(count);
    for (size_t i{0}; i < count; ++i) {
        std::array<uint8_t, 16> legacy;
        rng.FillBytes(legacy);
        if (rng.NextBits(1) != 0) {
            std::fill_n(legacy.begin(), 10, 0);
            legacy[10] = legacy[11] = 0xFF;
        } else {
            legacy[0] = 0x2A; // outside every special prefix
        }
        CNetAddr addr;
        addr.SetFromLegacyIPv6(legacy);
        addrs.push_back(addr);
    }
    return addrs;
}

/**
 * Copying and sorting 65536 mixed IPv4/IPv6 addresses against the same work on a plain
 * 17-byte key (network byte, then the legacy form) ordered with memcmp; "ratio" is the
 * address time over the key time.
 */
void NetAddrSortAndCopy(benchmark::State& state)
{
    const std::vector<CNetAddr> addrs{MixedAddresses(65536)};
    using Key = std::array<uint8_t, 17>;
    std::vector<Key> keys;
    keys.reserve(addrs.size());
    for (const CNetAddr& addr : addrs) {
        Key key;
        key[0] = static_cast<uint8_t>(addr.IsIPv4() ? NET_IPV4 : NET_IPV6);
        const auto legacy{addr.SerializeV1Array()};
        std::copy(legacy.begin(), legacy.end(), key.begin() + 1);
        keys.push_back(key);
    }
    std::chrono::nanoseconds addr_time{0}, key_time{0};
    for (auto _ : state) {
        const auto t0{std::chrono::steady_clock::now()};
        std::vector<CNetAddr> addr_copy{addrs};
        std::sort(addr_copy.begin(), addr_copy.end());
        benchmark::DoNotOptimize(addr_copy.data());
        const auto t1{std::chrono::steady_clock::now()};
        std::vector<Key> key_copy{keys};
        std::sort(key_copy.begin(), key_copy.end(), [](const Key& a, const Key& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; });
        benchmark::DoNotOptimize(key_copy.data());
        const auto t2{std::chrono::steady_clock::now()};
        addr_time += t1 - t0;
        key_time += t2 - t1;
    }
    state.counters["ratio"] = static_cast<double>(addr_time.count()) / static_cast<double>(key_time.count());
}

/** Decoding an "addrv2" payload of 1000 entries of every network; reported in entries per second. */
void AddrV2Decode(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<CAddress> entries;
    for (const CNetAddr& addr : MixedAddresses(1000)) {
        CNetAddr stored{addr};
        if (entries.size() % 4 == 3) {
            std::array<uint8_t, 34> onion;
            rng.FillBytes(onion);
            onion[0] = 4;
            onion[1] = 32;
            SpanReader reader{std::as_bytes(std::span{onion})};
            stored.UnserializeV2(reader);
        }
        entries.emplace_back(CService{stored, static_cast<uint16_t>(rng.NextBits(16))}, NODE_NETWORK);
    }
    DataStream payload;
    payload << CAddress::V2_NETWORK(entries);
    for (auto _ : state) {
        SpanReader reader{std::span{payload}};
        std::vector<CAddress> decoded;
        reader >> CAddress::V2_NETWORK(decoded);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(entries.size()));
}

} // namespace

BENCHMARK(NetAddrSortAndCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(AddrV2Decode)->Unit(benchmark::kMicrosecond);
