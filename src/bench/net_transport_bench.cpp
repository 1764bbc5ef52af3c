// Decoding with the plaintext transport against its floor: copying the same
// bytes and hashing them with SHA-256. Payloads arrive in 64 KiB reads, as
// the socket loop hands them over.
#include <bench/compare.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <net_transport.h>
#include <test/util/v1_wire.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t READ_SIZE{65536};

std::vector<uint8_t> FramedMessage(size_t payload_size)
{
    SelectChainParams(ChainType::CHAIN_REGTEST);
    // The hash implementation the node picks at start.
    SHA256AutoDetect();
    CSerializedNetMsg msg;
    msg.msg_type = payload_size == 8 ? "ping" : "block";
    msg.payload.assign(payload_size, 0x5A);
    return test::V1WireBytes(std::move(msg));
}

/** "vs_reference" is the floor's time over the transport's: 0.8 or more for 1 MB and 4 MB, 0.3 or more for pings. */
void V1TransportDecode(benchmark::State& state)
{
    const auto wire{FramedMessage(size_t(state.range(0)))};
    V1Transport transport{0};
    const auto decode{[&] {
        std::span<const uint8_t> rest{wire};
        while (!rest.empty()) {
            std::span<const uint8_t> read{rest.first(std::min(rest.size(), READ_SIZE))};
            rest = rest.subspan(read.size());
            while (!read.empty()) {
                if (!transport.FeedReceivedBytes(read)) std::abort();
                if (transport.HasCompleteMessage()) {
                    bool reject;
                    CNetMessage msg{transport.GetReceivedMessage({}, reject)};
                    benchmark::DoNotOptimize(msg);
                }
            }
        }
    }};
    std::vector<uint8_t> copy(wire.size());
    const auto floor{[&] {
        for (size_t pos{0}; pos < wire.size(); pos += READ_SIZE) {
            const size_t n{std::min(READ_SIZE, wire.size() - pos)};
            std::memcpy(copy.data() + pos, wire.data() + pos, n);
        }
        unsigned char hash[CSHA256::OUTPUT_SIZE];
        CSHA256{}.Write(copy.data() + 24, copy.size() - 24).Finalize(hash);
        benchmark::DoNotOptimize(hash);
    }};
    bench::CompareRounds(state, decode, floor, int64_t(wire.size()));
}

} // namespace

BENCHMARK(V1TransportDecode)->Arg(8)->Arg(1'000'000)->Arg(4'000'000)->Iterations(21)->Unit(benchmark::kMillisecond);
