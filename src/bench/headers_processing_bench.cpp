// A full "headers" message of 2000 regtest headers from a peer, through the
// peer manager's message loop, against the proof-of-work hashes of the same
// headers, same run. Fresh: a node that has never seen the headers, with an
// empty proof-of-work result cache; its "vs_reference" should stay at 1/1.1 or
// more (nothing but the hashes may cost; the new node's set-up counts against
// it). Repeated: the same message again, every proof of work coming from the
// cache; "vs_reference" at 50 or more.
#include <bench/compare.h>
#include <net_payloads.h>
#include <net_processing.h>
#include <pow.h>
#include <streams.h>
#include <test/util/peer_manager.h>
#include <test/util/regtest_headers.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int HEADERS{2000};

struct HeadersMessageFixture {
    std::vector<CBlockHeader> headers;
    std::vector<uint8_t> payload;

    explicit HeadersMessageFixture(const CChainParams& params)
        : headers{test::HeaderChain(params.GenesisBlock(), params.GetConsensus(), HEADERS)}
    {
        VectorWriter writer{payload, 0};
        WriteCompactSize(writer, headers.size());
        for (const CBlockHeader& header : headers) {
            writer << header;
            WriteCompactSize(writer, 0);
        }
    }

    void BareHashes() const
    {
        for (const CBlockHeader& header : headers) benchmark::DoNotOptimize(header.GetPoWHash());
    }
};

/** A node with one handshaken outbound peer, ready to take the peer's messages. */
struct SyncingNode {
    test::PeerManagerHarness harness;
    test::PeerManagerHarness::TestPeer& peer{harness.Add(ConnectionType::OUTBOUND_FULL_RELAY)};

    SyncingNode()
    {
        harness.Turn(peer);
        std::vector<uint8_t> version;
        VectorWriter{version, 0,
                     VersionRecord{.version = 70017, .services = uint64_t{NODE_NETWORK | NODE_WITNESS}, .time = GetTimeSeconds(),
                                   .receiver = {}, .nonce = 5, .user_agent = "/bench/", .start_height = 0, .relay = true}};
        harness.Deliver(peer, "version", version);
        harness.Deliver(peer, "verack");
        harness.TurnAll(peer);
    }

    int Process(const std::vector<uint8_t>& payload)
    {
        harness.Deliver(peer, "headers", payload);
        harness.TurnAll(peer);
        harness.Sent(peer);
        return WITH_LOCK(::cs_main, return harness.chain().chainman->m_best_header->nHeight);
    }
};

void HeadersMessageFreshVsBareHashes(benchmark::State& state)
{
    const auto params{CChainParams::MakeRegTest({})};
    const HeadersMessageFixture fixture{*params};
    bool ok{true};
    bench::CompareRounds(
        state,
        [&] {
            SyncingNode node;
            SetMockTime(fixture.headers.back().nTime);
            pow_testing::ClearResultCache();
            ok &= node.Process(fixture.payload) == HEADERS;
        },
        [&] { fixture.BareHashes(); });
    if (!ok) state.SkipWithError("the node did not take the headers");
}
BENCHMARK(HeadersMessageFreshVsBareHashes)->Iterations(3)->Unit(benchmark::kSecond);

void HeadersMessageRepeatedVsBareHashes(benchmark::State& state)
{
    const auto params{CChainParams::MakeRegTest({})};
    const HeadersMessageFixture fixture{*params};
    SyncingNode node;
    SetMockTime(fixture.headers.back().nTime);
    bool ok{node.Process(fixture.payload) == HEADERS};
    bench::CompareRounds(
        state, [&] { ok &= node.Process(fixture.payload) == HEADERS; }, [&] { fixture.BareHashes(); });
    if (!ok) state.SkipWithError("the node did not take the headers");
}
BENCHMARK(HeadersMessageRepeatedVsBareHashes)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace
