// The mempool file loaded from arbitrary bytes into a pool over a regtest
// chain: the loader either reads the whole file or stops with a clean false,
// never crashes, and leaves a pool that passes its consistency check. Counts
// are never trusted for allocation, so forged ones end at the end of the data.
#include <kernel/mempool_options.h>
#include <node/mempool_persist.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A short chain and the pool its chainstate keeps. */
struct LoadSetup {
    LoadSetup() { harness.MineCoinbases(2); }
    std::unique_ptr<CTxMemPool> pool{[] {
        bilingual_str error;
        kernel::MemPoolOptions opts;
        opts.check_interval = 1;
        return std::make_unique<CTxMemPool>(opts, error);
    }()};
    test::ChainHarness harness{{.script_check_threads = 1, .prevout_fetch_threads = 0, .mempool = pool.get()}};
};

LoadSetup& Setup()
{
    static LoadSetup setup;
    return setup;
}

/** A plain file of one record: a spend of a coin that does not exist. */
std::string OneRecord()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    DataStream s;
    s << uint64_t{1} << uint64_t{1} << TX_WITH_WITNESS(mtx) << int64_t{2'000'000'000} << int64_t{5};
    s << std::map<Txid, CAmount>{{Txid{}, 3}} << std::set<Txid>{Txid{}};
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

} // namespace

FUZZ_TARGET(mempool_file, .seeds = {OneRecord(), std::string{"\x02\x00\x00\x00\x00\x00\x00\x00\x08\x01\x02\x03\x04\x05\x06\x07\x08", 17}})
{
    LoadSetup& setup{Setup()};
    std::vector<uint8_t> bytes(buffer.begin(), buffer.end());
    const auto open{[&](const fs::path&, const char*) -> FILE* {
        return bytes.empty() ? nullptr : fmemopen(bytes.data(), bytes.size(), "rb");
    }};
    (void)node::LoadMempool(*setup.pool, "mempool.dat", setup.harness.chainstate(),
                            {.open_file = open, .reset_entry_times = (bytes.size() & 1) != 0});
    LOCK(::cs_main);
    setup.pool->check(setup.harness.chainstate().CoinsTip(), setup.harness.Tip().nHeight + 1);
    // Start every input from an empty pool without prioritisations.
    LOCK(setup.pool->cs_mempool);
    std::vector<CTransactionRef> loaded;
    for (const CTxMemPool::txiter& it : setup.pool->GetEntriesInMainOrder()) loaded.push_back(it->GetSharedTx());
    for (const CTransactionRef& tx : loaded) {
        if (setup.pool->exists(tx->GetHash())) setup.pool->RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
    }
    for (const CTxMemPool::FeeDeltaInfo& delta : setup.pool->ListFeeDeltas()) setup.pool->DropFeeDelta(delta.txid);
}
