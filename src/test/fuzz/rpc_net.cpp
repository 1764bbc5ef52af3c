// Arbitrary parameters for every network method, against a connection
// manager that is not started and has networking switched off (so no call
// reaches a socket beyond its own socket pairs) and a scripted peer manager:
// every call ends in a result that matches its description or in one of the
// methods' documented errors, never in a failed internal check or a crash.
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/rpc_request.h>
#include <test/util/connman.h>
#include <test/util/peer_manager.h>
#include <util/chaintype.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

/** Knows peers 0 and 1 (peer 2 is in the connection list only). */
class FakePeerManager final : public test::RecordingPeerManager
{
public:
    bool GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const override
    {
        if (id > 1) return false;
        stats.heights_in_flight = {1, 2};
        stats.ping_wait = std::chrono::microseconds{id * 1000};
        return true;
    }
};

struct NetRPCSetup {
    CRPCTable table;
    FakePeerManager peerman;

    NetRPCSetup()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        g_option_registry.ForceSetOption("-rpcdoccheck", "1");
        RegisterNetworkRpcMethods(table);
        if (QueryRPCWarmup()) FinishRPCWarmup();
    }
};

/**
 * A fresh node per input: a connection manager with three peers on socket
 * pairs and networking off, so that "onetry" and addconnection never dial.
 * One call per input: switching networking on ends with the node.
 */
struct FuzzNode {
    node::NodeContext node;
    std::vector<std::shared_ptr<Sock>> far_ends;

    explicit FuzzNode(PeerManager& peerman)
    {
        node.netgroupman = std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, CurrentChainParams());
        ConnmanTestAccess::ApplyOptions(*node.connman, CConnman::Options{.msgproc = &peerman});
        node.connman->SetNetworkActive(false);
        for (const ConnectionType type : {ConnectionType::INBOUND, ConnectionType::MANUAL, ConnectionType::OUTBOUND_FULL_RELAY}) {
            auto [ours, theirs]{SockPair()};
            far_ends.push_back(theirs);
            CNode* peer{ConnmanTestAccess::AddPeer(*node.connman, ours, type, CAddress{CService{CNetAddr{}, 1}, NODE_NONE})};
            peer->m_handshake_complete = true;
        }
    }
    ~FuzzNode()
    {
        node.connman->StopNodes();
        (void)node.peerman.release();
    }
};

} // namespace

FUZZ_TARGET(rpc_net, .seeds = {"\x00[]"s, "\x03[\"1.2.3.4\",\"add\"]"s, "\x04[\"\",1]"s, "\x0a[1,\"ping\",\"ff ff\"]"s,
                               "\x09[\"1.2.3.4:1\",\" feeler \",false]"s, "\x05[\"1.2.3.4\"]"s, "\x08[false]"s})
{
    static NetRPCSetup setup;
    static const std::array<std::string, 11> methods{"getconnectioncount", "ping", "getpeerinfo", "addnode",
                                                     "disconnectnode", "getaddednodeinfo", "getnettotals",
                                                     "getnetworkinfo", "setnetworkactive", "addconnection",
                                                     "sendmsgtopeer"};
    // getnetworkinfo has no mempool here, hence -33.
    static const std::set<int> documented_codes{-1, -3, -8, -23, -24, -29, -33, -34, -32602};
    fuzz::DataProvider provider{buffer};
    FuzzNode fuzz_node{setup.peerman};
    fuzz_node.node.peerman.reset(&setup.peerman);
    fuzz::CheckRpcRequest(setup.table, provider, methods, documented_codes, &fuzz_node.node);
}
