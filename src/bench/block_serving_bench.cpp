// Serving blocks to a peer that asks for them with "getdata": as decoded
// blocks (type 2, read, checked and encoded again without witness data) and
// as witness blocks (stored bytes handed over as they are), each against
// reading the same blocks straight from the block files with ReadBlock or
// ReadRawBlock. The proof-of-work result cache is emptied before every call of
// either side, so each decoded read pays for its check as a node that has not
// seen the block recently does. `vs_reference` is the direct read's time over
// serving's; "blocks_per_s" is serving's rate.
#include <bench/compare.h>
#include <net_payloads.h>
#include <pow.h>
#include <test/util/peer_manager.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int BLOCKS{32};

void ServeBlocks(benchmark::State& state, uint32_t inv_type)
{
    test::PeerManagerHarness harness;
    std::vector<CInv> request;
    std::vector<FlatFilePos> positions;
    for (const CBlock& block : harness.chain().MineCoinbases(BLOCKS)) request.emplace_back(inv_type, block.GetHash());
    {
        LOCK(cs_main);
        for (const CInv& inv : request) {
            positions.push_back(harness.chain().chainman->m_blockman.LookupBlockIndex(inv.hash)->GetBlockPosition());
        }
    }
    auto& peer{harness.Add(ConnectionType::INBOUND)};
    VersionRecord record;
    record.version = 70017;
    record.services = NODE_NETWORK | NODE_WITNESS;
    record.time = GetTimeSeconds();
    record.nonce = 7;
    std::vector<uint8_t> version;
    VectorWriter{version, 0, record};
    harness.Deliver(peer, "version", std::move(version));
    harness.Deliver(peer, "verack");
    harness.TurnAll(peer);
    harness.Sent(peer);
    std::vector<uint8_t> getdata;
    VectorWriter{getdata, 0, request};

    size_t served{0};
    const auto count_blocks{[&] {
        for (const auto& msg : harness.Sent(peer)) served += msg.type == "block";
    }};
    const auto ours{[&] {
        pow_testing::ClearResultCache();
        harness.Deliver(peer, "getdata", getdata);
        while (harness.Turn(peer)) count_blocks();
        count_blocks();
    }};
    const node::BlockManager& blockman{harness.chain().chainman->m_blockman};
    const auto reference{[&] {
        pow_testing::ClearResultCache();
        for (size_t i{0}; i < positions.size(); ++i) {
            if (inv_type == INV_WITNESS_BLOCK) {
                benchmark::DoNotOptimize(blockman.ReadRawBlock(positions[i]));
            } else {
                CBlock block;
                benchmark::DoNotOptimize(blockman.ReadBlock(block, positions[i], request[i].hash));
            }
        }
    }};
    bench::CompareRounds(state, ours, reference);
    if (served == 0 || served % BLOCKS != 0) state.SkipWithError("a block was not served");
    state.counters["blocks_per_s"] = BLOCKS * 1e9 / state.counters["ours_ns_per_call"];
}

void ServeDecodedBlocks(benchmark::State& state) { ServeBlocks(state, INV_BLOCK); }
void ServeWitnessBlocks(benchmark::State& state) { ServeBlocks(state, INV_WITNESS_BLOCK); }

} // namespace

BENCHMARK(ServeDecodedBlocks)->UseRealTime()->Iterations(20);
BENCHMARK(ServeWitnessBlocks)->UseRealTime()->Iterations(20);
