// Arbitrary parameters for the header and height queries on a small regtest
// chain with a side branch: every call ends in a result that matches its
// description or in one of the methods' documented errors, never in a failed
// internal check or another kind of failure.
#include <common/args.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/rpc_request.h>
#include <test/util/chain_harness.h>
#include <util/check.h>
#include <validation.h>

#include <array>
#include <set>
#include <string>

using namespace std::string_literals;

namespace {

/** Ten blocks and a two-block branch, served by a table of the blockchain methods; kept for the whole process. */
struct BlockchainRPCSetup {
    test::ChainHarness harness{{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    node::NodeContext node;
    CRPCTable table;

    BlockchainRPCSetup()
    {
        harness.MineCoinbases(10);
        const CBlockIndex* const fork{WITH_LOCK(::cs_main, return harness.chainstate().m_chain[5])};
        const CBlock branch{harness.MakeBlock({}, {}, fork)};
        Assert(harness.Store(branch).IsValid());
        Assert(harness.Store(harness.MakeBlock({}, {}, WITH_LOCK(::cs_main, return harness.chainman->m_blockman.LookupBlockIndex(branch.GetHash())))).IsValid());
        node.chainman.reset(harness.chainman.get());
        g_option_registry.ForceSetOption("-rpcdoccheck", "1");
        RegisterBlockchainCommands(table);
        if (QueryRPCWarmup()) FinishRPCWarmup();
    }
    ~BlockchainRPCSetup() { (void)node.chainman.release(); }
};

} // namespace

FUZZ_TARGET(rpc_blockchain, .seeds = {"\x03[\"c9808f2f710cc6370b8d4c5692235fcf5e86d9af3e6cd742af0212f06da23d80\",false]"s,
                                      "\x02[10]"s, "\x02[-1]"s, "\x03{\"blockhash\":\"00\",\"verbose\":null}"s, "\x00[]"s})
{
    static BlockchainRPCSetup setup;
    static const std::array<std::string, 4> methods{"getbestblockhash", "getblockcount", "getblockhash", "getblockheader"};
    static const std::set<int> documented_codes{-1, -3, -5, -8};
    fuzz::DataProvider provider{buffer};
    fuzz::CheckRpcRequest(setup.table, provider, methods, documented_codes, &setup.node);
}
