// The peer list through getpeerinfo with 125 peers: the node-list lock is
// held only while every peer is referenced, and the statistics are copied
// after it. The reference does what happens under the lock (and the release
// of the references after it), so "vs_reference" is an upper bound of the
// lock's share of the call; it must stay at 0.1 or less.
#include <addrman.h>
#include <bench/compare.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/connman.h>
#include <test/util/peer_manager.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <memory>
#include <vector>

namespace {

constexpr int PEERS{125};

/** Knows every peer, each with a few blocks in flight. */
class KnowsEveryPeer final : public test::RecordingPeerManager
{
public:
    bool GetPeerSyncStats(NodeId, PeerSyncStats& stats) const override
    {
        stats.heights_in_flight = {100, 101, 102};
        stats.sync_height = 99;
        stats.common_height = 99;
        return true;
    }
};

void GetPeerInfoLockShare(benchmark::State& state)
{
    SelectChainParams(ChainType::CHAIN_REGTEST);
    ResetRPCServerStateForTesting();
    FinishRPCWarmup();
    CRPCTable table;
    RegisterNetworkRpcMethods(table);

    KnowsEveryPeer peerman;
    node::NodeContext node;
    node.netgroupman = std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
    node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, CurrentChainParams());
    ConnmanTestAccess::ApplyOptions(*node.connman, CConnman::Options{.msgproc = &peerman});
    node.peerman.reset(&peerman);
    std::vector<std::shared_ptr<Sock>> far_ends;
    for (int i{0}; i < PEERS; ++i) {
        auto [ours, theirs]{SockPair()};
        far_ends.push_back(theirs);
        const in_addr address{htonl(0x0a000000u + static_cast<uint32_t>(i) + 1)};
        ConnmanTestAccess::AddPeer(*node.connman, ours, i % 3 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::INBOUND,
                                   CAddress{CService{CNetAddr{address}, 8333}, NODE_NETWORK});
    }

    JSONRPCRequest request;
    request.method = "getpeerinfo";
    request.params = UniValue{UniValue::VARR};
    request.context = &node;
    if (table.executeRequest(request).Size() != PEERS) {
        state.SkipWithError("not every peer was listed");
    } else {
        bench::CompareRounds(
            state, [&] { benchmark::DoNotOptimize(table.executeRequest(request)); },
            [&] { benchmark::DoNotOptimize(ConnmanTestAccess::ReferencePeers(*node.connman)); });
        state.counters["target_met"] = state.counters["vs_reference"] <= 0.1 ? 1 : 0;
    }
    node.connman->StopNodes();
    (void)node.peerman.release();
    ResetRPCServerStateForTesting();
}
BENCHMARK(GetPeerInfoLockShare)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
