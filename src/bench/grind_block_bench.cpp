// The nonce search of in-node mining against a bare proof-of-work loop.
//
// `GrindBlockVsBareLoop`: one thread, the same header in both, a target no
// hash meets so that every hash fails. Ours is GrindBlock given 64 tries (the
// Merkle root, the check, the interrupt poll and the try accounting around
// each hash); the reference increments the nonce and hashes the header, 64
// times. Figure: `vs_reference` = the bare loop's time over GrindBlock's for
// the same number of hashes, that is GrindBlock's hash rate as a fraction of
// the bare rate; target at least 0.97 (`target_met` = 1 when it holds).
#include <bench/compare.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <test/util/chain_harness.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

constexpr uint64_t HASHES_PER_CALL{64};

void GrindBlockVsBareLoop(benchmark::State& state)
{
    test::ChainHarness harness{test::ChainHarnessOptions{.script_check_threads = 0}};
    CBlock block{harness.MakeBlock()};
    // The smallest positive target: no hash meets it.
    block.nBits = 0x03000001;

    const auto ours = [&] {
        uint64_t tries{HASHES_PER_CALL};
        std::shared_ptr<const CBlock> out;
        CBlock copy{block};
        copy.nNonce = 0;
        if (GrindBlock(*harness.chainman, std::move(copy), tries, out, /*process_new_block=*/false) || out) {
            state.SkipWithError("a hash met the impossible target");
        }
    };
    // MakeBlock set the Merkle root GrindBlock recomputes, so both hash the same header.
    CBlockHeader header{block};
    const auto reference = [&] {
        header.nNonce = 0;
        for (uint64_t i = 0; i < HASHES_PER_CALL; ++i) {
            benchmark::DoNotOptimize(header.GetPoWHash());
            ++header.nNonce;
        }
    };
    bench::CompareRounds(state, ours, reference, /*bytes=*/0, /*round_seconds=*/0.2);
    state.counters["target_met"] = state.counters["vs_reference"] >= 0.97 ? 1 : 0;
}

BENCHMARK(GrindBlockVsBareLoop)->Iterations(21)->Unit(benchmark::kMillisecond);

} // namespace
