// Block template assembly from a full mempool.
//
// `CreateNewBlockFullPool` fills a pool to its default limit of 300 MB with
// four shapes in turn (singletons, CPFP pairs whose child pays for a cheap
// parent, chains of 25 and clusters of up to 64), every transaction spending coins the chainstate holds or outputs of
// its own cluster, so that templates pass the validity test. Each round
// builds one template with the validity test (the whole of `CreateNewBlock`,
// all of it under cs_main) and one without (selection and the coinbase), and
// runs a plain selection over the same pool: entries sorted by their own fee
// rate, each taken when its pool parents are in and it fits.
//
// Figures: `template_ms`, `selection_ms`, `validity_ms` (the difference) and
// `cs_main_ms` (the template with the test; the lock is held from the tip
// read to the end); `interval_fraction` = template time over the 60 s block
// interval (target at most 0.01); `vs_plain` = plain selection time over
// selection time (target at least 1); `fees_vs_plain` = the template's fees
// over the plain selection's (target at least 1), `fees_gained` their
// difference in tovins; `targets_met` = 1 when all three targets hold.
#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <node/miner.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using node::BlockAssembler;

constexpr size_t POOL_LIMIT_BYTES{300'000'000};
constexpr double BLOCK_INTERVAL_MS{60'000};
constexpr CAmount COIN_VALUE{1'000'000};

double MillisSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

/** A pool at its limit whose confirmed inputs are coins of the harness's chainstate. */
class FullPool
{
public:
    FullPool() : m_chain{test::ChainHarnessOptions{.script_check_threads = 0}}
    {
        m_chain.MineCoinbases(1);
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        LOCK2(::cs_main, pool->cs_mempool);
        for (int shape{0}; pool->MemoryUsage() < POOL_LIMIT_BYTES; shape = (shape + 1) % 4) {
            switch (shape) {
            case 0: AddCluster(1, /*chain=*/true, /*cpfp=*/false); break;
            case 1: AddCluster(2, /*chain=*/true, /*cpfp=*/true); break;
            case 2: AddCluster(25, /*chain=*/true, /*cpfp=*/false); break;
            case 3: AddCluster(64, /*chain=*/false, /*cpfp=*/false); break;
            }
        }
        txs = pool->size();
    }

    Chainstate& chainstate() { return m_chain.chainstate(); }

    std::unique_ptr<CTxMemPool> pool;
    size_t txs{0};

private:
    /** A confirmed OP_TRUE coin. */
    COutPoint NewCoin() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        uint256 hash;
        m_rng.FillBytes(std::span{hash.data(), hash.size()});
        const COutPoint outpoint{Txid::FromUint256(hash), 0};
        m_chain.chainstate().CoinsTip().AddCoin(outpoint, Coin{CTxOut{COIN_VALUE, CScript{} << OP_TRUE}, 1, false}, false);
        return outpoint;
    }

    /**
     * `count` transactions: a chain (each spends the one before) or a tree whose members spend
     * one or two earlier members. Every transaction also spends a coin, so its fee is free. With
     * `cpfp` the first pays about 1 tov/vB and the others well above the usual rates.
     */
    void AddCluster(size_t count, bool chain, bool cpfp) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, pool->cs_mempool)
    {
        std::vector<std::pair<CTransactionRef, CAmount>> members;
        std::map<COutPoint, CAmount> unspent;
        for (size_t i{0}; i < count; ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            CAmount in{COIN_VALUE};
            mtx.vin.emplace_back(NewCoin());
            std::vector<COutPoint> parents;
            if (chain && i > 0) parents.emplace_back(members.back().first->GetHash(), 0);
            if (!chain && i > 0) {
                for (int p{0}; p < 2; ++p) {
                    const auto& parent{members[m_rng.NextBelow(members.size())].first};
                    const COutPoint out{parent->GetHash(), static_cast<uint32_t>(m_rng.NextBelow(2))};
                    if (unspent.contains(out) && std::find(parents.begin(), parents.end(), out) == parents.end()) parents.push_back(out);
                }
            }
            for (const COutPoint& parent : parents) {
                mtx.vin.emplace_back(parent);
                in += unspent.at(parent);
                unspent.erase(parent);
            }
            // Fee rates from 1 to about 100 tov/vB, and up to 300 for a child bumping its parent.
            const CAmount fee{static_cast<CAmount>(!cpfp ? 150 + m_rng.NextBelow(20'000)
                                                   : i == 0 ? 150 + m_rng.NextBelow(100)
                                                            : 20'000 + m_rng.NextBelow(40'000))};
            const CAmount out_value{(in - fee) / 2};
            mtx.vout.emplace_back(out_value, CScript{} << OP_TRUE);
            mtx.vout.emplace_back(in - fee - out_value, CScript{} << OP_TRUE);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            for (uint32_t o{0}; o < 2; ++o) unspent.emplace(COutPoint{tx->GetHash(), o}, tx->vout[o].nValue);
            members.emplace_back(tx, fee);
        }
        const auto changeset{pool->OpenChangeSet()};
        for (const auto& [tx, fee] : members) {
            changeset->StageAddition(tx, fee, 0, 1, pool->CurrentSequence(), false, 0, LockPoints{});
        }
        if (changeset->CheckClusterLimits()) changeset->Apply();
    }

    test::ChainHarness m_chain;
    FastRandomContext m_rng{/*deterministic=*/true};
};

FullPool& GetFullPool()
{
    static FullPool full;
    return full;
}

/** The plain reference: own fee rate order, a transaction taken once its pool parents are in and it fits. */
CAmount PlainSelection(const CTxMemPool& pool)
{
    LOCK(pool.cs_mempool);
    CTxMemPool::EntryRefs entries{pool.AllEntries()};
    std::sort(entries.begin(), entries.end(), [](const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) {
        return FeeFrac{a.GetModifiedFee(), static_cast<int32_t>(a.GetTxSize())} >
               FeeFrac{b.GetModifiedFee(), static_cast<int32_t>(b.GetTxSize())};
    });
    std::set<Txid> taken;
    uint64_t weight{node::DEFAULT_BLOCK_RESERVED_WEIGHT};
    CAmount fees{0};
    for (const CTxMemPoolEntry& entry : entries) {
        if (weight + entry.GetTxWeight() >= MAX_BLOCK_WEIGHT) continue;
        const bool parents_in{std::all_of(entry.GetTx().vin.begin(), entry.GetTx().vin.end(), [&](const CTxIn& in) {
            return taken.contains(in.prevout.hash) || !pool.exists(in.prevout.hash);
        })};
        if (!parents_in) continue;
        taken.insert(entry.GetTx().GetHash());
        weight += entry.GetTxWeight();
        fees += entry.GetFee();
    }
    return fees;
}

CAmount TemplateFees(const node::CBlockTemplate& block_template)
{
    CAmount fees{0};
    for (const CAmount fee : block_template.tx_fees) fees += fee;
    return fees;
}

void CreateNewBlockFullPool(benchmark::State& state)
{
    FullPool& full{GetFullPool()};
    BlockAssembler::Options with_test;
    BlockAssembler::Options without_test;
    without_test.check_template_validity = false;
    double template_ms{0}, selection_ms{0}, plain_ms{0};
    CAmount template_fees{0}, plain_fees{0};
    int rounds{0};
    for (auto _ : state) {
        auto start{Clock::now()};
        const auto tested{BlockAssembler{full.chainstate(), full.pool.get(), with_test}.CreateNewBlock()};
        template_ms += MillisSince(start);
        start = Clock::now();
        const auto untested{BlockAssembler{full.chainstate(), full.pool.get(), without_test}.CreateNewBlock()};
        selection_ms += MillisSince(start);
        start = Clock::now();
        plain_fees = PlainSelection(*full.pool);
        plain_ms += MillisSince(start);
        template_fees = TemplateFees(*tested);
        benchmark::DoNotOptimize(untested);
        ++rounds;
    }
    template_ms /= rounds;
    selection_ms /= rounds;
    plain_ms /= rounds;
    const double interval_fraction{template_ms / BLOCK_INTERVAL_MS};
    const double vs_plain{plain_ms / selection_ms};
    const double fees_vs_plain{static_cast<double>(template_fees) / static_cast<double>(plain_fees)};
    state.counters["pool_txs"] = static_cast<double>(full.txs);
    state.counters["template_ms"] = template_ms;
    state.counters["cs_main_ms"] = template_ms;
    state.counters["selection_ms"] = selection_ms;
    state.counters["validity_ms"] = template_ms - selection_ms;
    state.counters["interval_fraction"] = interval_fraction;
    state.counters["vs_plain"] = vs_plain;
    state.counters["fees_vs_plain"] = fees_vs_plain;
    state.counters["fees_gained"] = static_cast<double>(template_fees - plain_fees);
    state.counters["targets_met"] = interval_fraction <= 0.01 && vs_plain >= 1 && fees_vs_plain >= 1 ? 1 : 0;
}

BENCHMARK(CreateNewBlockFullPool)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
