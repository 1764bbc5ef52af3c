// The mempool under an input-driven sequence of operations: additions and
// replacements through change sets, blocks with conflicts, expiry, trimming,
// prioritisation with extreme deltas, chunk walks and announcement selection.
// After every operation the pool runs its exhaustive consistency check, which
// asserts on any broken invariant.
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/mempool.h>
#include <txmempool.h>
#include <util/check.h>

#include <limits>
#include <vector>

namespace {

constexpr size_t MAX_OPS{80};

/** Outputs of pool transactions that no pool transaction spends. */
std::vector<COutPoint> FreeOutputs(CTxMemPool& pool)
{
    LOCK(pool.cs_mempool);
    std::vector<COutPoint> free;
    for (const auto& it : pool.GetEntriesInMainOrder()) {
        for (uint32_t n{0}; n < it->GetTx().vout.size(); ++n) {
            if (pool.GetSpender({it->GetTx().GetHash(), n}) == nullptr) free.emplace_back(it->GetTx().GetHash(), n);
        }
    }
    return free;
}

void AddOrReplace(fuzz::DataProvider& provider, test::MempoolHarness& h)
{
    std::vector<COutPoint> inputs;
    const std::vector<COutPoint> free{FreeOutputs(*h.pool)};
    if (!free.empty() && provider.ConsumeBool()) inputs.push_back(provider.PickValue(std::span{free}));
    std::vector<CTxMemPool::txiter> conflicts;
    {
        LOCK(h.pool->cs_mempool);
        const auto entries{h.pool->GetEntriesInMainOrder()};
        if (!entries.empty() && provider.ConsumeBool()) {
            const auto victim{provider.PickValue(std::span{entries})};
            const COutPoint contested{victim->GetTx().vin[0].prevout};
            if (std::find(inputs.begin(), inputs.end(), contested) == inputs.end()) inputs.push_back(contested);
        }
    }
    const size_t outputs{provider.ConsumeIntegralInRange<size_t>(1, 3)};
    inputs.push_back(h.NewCoin(static_cast<CAmount>(outputs) * test::MempoolHarness::OUTPUT_VALUE +
                               provider.ConsumeIntegralInRange<CAmount>(0, 100'000)));
    const CTransactionRef tx{h.MakeTx(inputs, outputs, provider.ConsumeIntegralInRange<int64_t>(1200, 8000))};

    LOCK(h.pool->cs_mempool);
    CTxMemPool::EntrySet replaced;
    for (const CTxIn& in : tx->vin) {
        if (const CTransaction* spender{h.pool->GetSpender(in.prevout)}) {
            h.pool->CalculateDescendants(*h.pool->GetIter(spender->GetHash()), replaced);
        }
    }
    // A transaction cannot replace its own parents.
    for (const CTxIn& in : tx->vin) {
        if (const auto parent{h.pool->GetIter(in.prevout.hash)}; parent && replaced.count(*parent)) return;
    }
    const auto changeset{h.pool->OpenChangeSet()};
    const int64_t sigops{provider.ConsumeBool() ? provider.ConsumeIntegralInRange<int64_t>(0, 20'000) : 0};
    const auto handle{changeset->StageAddition(tx, h.FeeOf(*tx), provider.ConsumeIntegralInRange<int64_t>(0, 100), 1,
                                               h.pool->CurrentSequence(), false, sigops, LockPoints{})};
    for (const auto& it : replaced) changeset->StageRemoval(it);
    (void)changeset->CollectInMempoolAncestors(handle);
    if (changeset->GetChunkFeeratesForReplacement() && provider.ConsumeBool()) changeset->Apply();
}

void Block(fuzz::DataProvider& provider, test::MempoolHarness& h)
{
    std::vector<CTransactionRef> vtx;
    {
        LOCK(h.pool->cs_mempool);
        CTxMemPool::EntrySet chosen;
        for (const auto& it : h.pool->GetEntriesInMainOrder()) {
            if (!provider.ConsumeBool()) continue;
            chosen.insert(it);
            for (const auto& a : h.pool->CollectInMempoolAncestors(*it)) chosen.insert(a);
        }
        for (const auto& it : h.pool->GetEntriesInMainOrder()) {
            if (chosen.count(it)) vtx.push_back(it->GetSharedTx());
        }
        for (const auto& it : h.pool->GetEntriesInMainOrder()) {
            if (chosen.count(it) || !provider.ConsumeBool()) continue;
            const COutPoint& prevout{it->GetTx().vin[0].prevout};
            if (h.coins.HaveCoin(prevout)) {
                vtx.push_back(h.MakeTx({prevout}, 0));
                break;
            }
        }
        h.pool->removeForBlock(vtx);
    }
    for (const CTransactionRef& tx : vtx) {
        for (const CTxIn& in : tx->vin) h.coins.SpendCoin(in.prevout);
        for (uint32_t n{0}; n < tx->vout.size(); ++n) h.coins.AddCoin({tx->GetHash(), n}, Coin{tx->vout[n], 2, false}, false);
    }
}

} // namespace

FUZZ_TARGET(mempool)
{
    fuzz::DataProvider provider{buffer};
    kernel::MemPoolOptions opts;
    opts.cluster_limits.max_cluster_count = provider.ConsumeIntegralInRange<uint32_t>(1, 12);
    opts.cluster_limits.max_cluster_vbytes = provider.ConsumeIntegralInRange<int64_t>(2'000, 20'000);
    test::MempoolHarness h{opts, /*record=*/false};
    for (size_t op{0}; op < MAX_OPS && provider.RemainingBytes() > 0; ++op) {
        provider.CallOneOf(
            [&] { AddOrReplace(provider, h); },
            [&] { AddOrReplace(provider, h); },
            [&] { Block(provider, h); },
            [&] {
                LOCK(h.pool->cs_mempool);
                h.pool->Expire(provider.ConsumeIntegralInRange<int64_t>(0, 100));
            },
            [&] {
                LOCK(h.pool->cs_mempool);
                std::vector<COutPoint> no_spends;
                h.pool->TrimToSize(h.pool->MemoryUsage() * provider.ConsumeIntegralInRange<size_t>(0, 100) / 100, &no_spends);
                for (const COutPoint& outpoint : no_spends) Assert(!h.pool->exists(outpoint.hash));
            },
            [&] {
                const auto free{FreeOutputs(*h.pool)};
                if (free.empty()) return;
                const CAmount delta{provider.PickValue({CAmount{-1000}, CAmount{1000}, std::numeric_limits<CAmount>::max(),
                                                        std::numeric_limits<CAmount>::min(), CAmount{1} << 62})};
                h.pool->PrioritiseTransaction(provider.PickValue(std::span{free}).hash, delta);
            },
            [&] {
                LOCK(h.pool->cs_mempool);
                h.pool->BeginChunkWalk();
                CTxMemPool::EntryRefs chunk;
                while (h.pool->CurrentWalkChunk(chunk).size != 0) {
                    if (provider.ConsumeBool()) {
                        h.pool->AcceptWalkChunk();
                    } else {
                        h.pool->RejectWalkChunk();
                    }
                }
                h.pool->EndChunkWalk();
            },
            [&] {
                LOCK(h.pool->cs_mempool);
                std::vector<Wtxid> wtxids;
                std::vector<Txid> txids;
                for (const auto& it : h.pool->GetEntriesInMainOrder()) {
                    if (provider.ConsumeBool()) wtxids.push_back(it->GetTx().GetWitnessHash());
                    txids.push_back(it->GetTx().GetHash());
                }
                const size_t n{provider.ConsumeIntegralInRange<size_t>(0, 5)};
                const size_t asked{wtxids.size()};
                const auto best{h.pool->SelectBestForAnnouncement(wtxids, n)};
                Assert(best.size() <= n && best.size() + wtxids.size() <= asked);
                Assert(h.pool->CollectClustersOf(txids).size() == txids.size());
            });
        h.Check();
    }
}
