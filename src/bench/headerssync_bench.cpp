// Headers pre-synchronisation against the work it cannot avoid, same run:
// - the commitment bit queue against std::deque<bool> as a first-in,
//   first-out queue of bits, the way the sync uses it;
// - one 2000-header message of fresh headers (proof of work checked, then
//   presynced) against 2000 bare yespower hashes, and the same message
//   repeated, when every proof of work comes from the result cache.
#include <arith_uint256.h>
#include <bench/compare.h>
#include <chain.h>
#include <headerssync.h>
#include <kernel/chainparams.h>
#include <pow.h>
#include <primitives/block.h>
#include <test/util/regtest_headers.h>
#include <util/packed_bit_deque.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace {

template <typename Queue>
uint64_t FillAndDrain(uint64_t bits)
{
    Queue queue;
    uint64_t x{0x9e3779b97f4a7c15};
    for (uint64_t i{0}; i < bits; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        queue.push_back(x & 1);
    }
    uint64_t ones{0};
    while (queue.size() > 0) {
        ones += queue.front();
        queue.pop_front();
    }
    return ones;
}

void PackedBitDequeVsStdDeque(benchmark::State& state)
{
    const uint64_t bits{static_cast<uint64_t>(state.range(0))};
    uint64_t sink{0};
    bench::CompareRounds(
        state, [&] { sink += FillAndDrain<PackedBitDeque>(bits); }, [&] { sink += FillAndDrain<std::deque<bool>>(bits); });
    benchmark::DoNotOptimize(sink);
}
// A main-chain sync keeps a few dozen commitments a year of chain; a hostile
// peer can make it keep up to its limit, some hundred thousand.
BENCHMARK(PackedBitDequeVsStdDeque)->Arg(1'000)->Arg(300'000)->Iterations(31);

/** A regtest genesis entry to presync from, and 2000 headers on it whose proof of work passes. */
struct PresyncFixture {
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    CBlockHeader start_header{params->GenesisBlock()};
    uint256 start_hash{start_header.GetHash()};
    CBlockIndex start{start_header};
    std::vector<CBlockHeader> headers{test::HeaderChain(start_header, params->GetConsensus(), 2000)};

    PresyncFixture()
    {
        start.phashBlock = &start_hash;
        start.DeriveFromParent();
        SetMockTime(start.nTime + 24 * 3600);
    }
    ~PresyncFixture() { SetMockTime(0); }

    /** What the peer manager does with a full message of low-work headers: check every proof of work, then presync. */
    bool ProcessMessage() const
    {
        for (const CBlockHeader& header : headers) {
            if (!CheckProofOfWork(header, params->GetConsensus())) return false;
        }
        HeadersSyncState sync{0, params->GetConsensus(), params->HeadersSync(), start, arith_uint256{1} << 200};
        return sync.ProcessNextHeaders(headers, true).want_more;
    }

    void BareHashes() const
    {
        for (const CBlockHeader& header : headers) benchmark::DoNotOptimize(header.GetPoWHash());
    }
};

void PresyncFreshHeadersVsBareHashes(benchmark::State& state)
{
    PresyncFixture fixture;
    bool ok{true};
    bench::CompareRounds(
        state,
        [&] {
            pow_testing::ClearResultCache();
            ok &= fixture.ProcessMessage();
        },
        [&] { fixture.BareHashes(); });
    if (!ok) state.SkipWithError("presync refused the headers");
}
BENCHMARK(PresyncFreshHeadersVsBareHashes)->Iterations(3)->Unit(benchmark::kSecond);

void PresyncRepeatedHeadersVsBareHashes(benchmark::State& state)
{
    PresyncFixture fixture;
    bool ok{fixture.ProcessMessage()}; // fills the result cache
    bench::CompareRounds(state, [&] { ok &= fixture.ProcessMessage(); }, [&] { fixture.BareHashes(); });
    if (!ok) state.SkipWithError("presync refused the headers");
}
BENCHMARK(PresyncRepeatedHeadersVsBareHashes)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace
