// The indexes over 1,000 blocks of 200 transactions each:
// - IndexCatchUp: the transaction and spent-output indexes catch up from
//   nothing at the same time, against reading the same blocks alone from the
//   block files (vs_read: the read's time over the catch-up's; the floor is 0.5);
// - FilterIndexCatchUp: the block-filter index catches up from nothing, against
//   reading the same blocks and their undo data alone (vs_read; the floor is 0.5);
// - CoinStatsIndexCatchUp: the coin-statistics index catches up from nothing,
//   against reading the blocks and undo data and doing the index's MuHash work
//   alone: one insertion per output, one removal per spent coin and one digest
//   per block (vs_muhash: that time over the catch-up's; the floor is 1/1.3);
// - IndexFindTx: FindTx of confirmed transactions, against reading each one
//   directly at its known position (vs_direct: the direct read's time over
//   FindTx's; the floor is 1/3).
// The chain is built once per run, through the regtest chain harness.
#include <chain.h>
#include <consensus/consensus.h>
#include <flatfile.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <kernel/coinstats.h>
#include <index/txospenderindex.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>
#include <undo.h>
#include <sync.h>
#include <test/util/index_node.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int BLOCKS{1000};
constexpr int TXS_PER_BLOCK{200};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/** The chain: one coinbase split into 200 outputs, then 1,000 blocks each moving every output one step. */
struct BenchChain {
    test::IndexNode node{test::ChainHarnessOptions{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    /** Every transaction of the 1,000 blocks, with where it lies in the block files. */
    std::vector<std::pair<Txid, FlatFilePos>> txs;

    BenchChain()
    {
        const std::vector<test::SpendableOutput> mature{node.MatureOutputs(1)};
        std::vector<CTxOut> split_outputs(TXS_PER_BLOCK, CTxOut{mature[0].out.nValue / TXS_PER_BLOCK - 1000, test::OpTrueOutputScript()});
        const CTransactionRef split{MakeTransactionRef(test::SpendOpTrue(mature, std::move(split_outputs)))};
        node.harness.Mine({split});
        std::vector<test::SpendableOutput> outputs;
        for (uint32_t n{0}; n < TXS_PER_BLOCK; ++n) outputs.push_back({COutPoint{split->GetHash(), n}, split->vout[n]});
        for (int b{0}; b < BLOCKS; ++b) {
            std::vector<CTransactionRef> block_txs;
            for (test::SpendableOutput& out : outputs) {
                const CTransactionRef tx{MakeTransactionRef(
                    test::SpendOpTrue({out}, {CTxOut{out.out.nValue - 200, test::OpTrueOutputScript()}}))};
                out = {COutPoint{tx->GetHash(), 0}, tx->vout[0]};
                block_txs.push_back(tx);
            }
            const CBlock block{node.harness.Mine(block_txs)};
            const FlatFilePos pos{WITH_LOCK(::cs_main, return node.harness.Tip().GetBlockPosition())};
            uint64_t offset{80 + GetSizeOfCompactSize(block.vtx.size())};
            for (const CTransactionRef& tx : block.vtx) {
                txs.emplace_back(tx->GetHash(), FlatFilePos{pos.nFile, pos.nPos + offset});
                offset += tx->GetTotalSize();
            }
        }
        node.Flush();
    }

    /**
     * Reads every block of the chain once, as an index's catch-up does, with its undo data when
     * `with_undo`, and hands each block to `use`.
     */
    void ReadAll(bool with_undo = false, const std::function<void(const CBlock&, const CBlockUndo&, int)>& use = {})
    {
        const int height{node.harness.Tip().nHeight};
        for (int h{0}; h <= height; ++h) {
            const CBlockIndex* const entry{WITH_LOCK(::cs_main, return node.harness.chainstate().m_chain[h])};
            CBlock block;
            if (!node.harness.chainman->m_blockman.ReadBlock(block, *entry)) throw std::runtime_error{"block read failed"};
            CBlockUndo undo;
            if (with_undo && h > 0 && !node.harness.chainman->m_blockman.ReadBlockUndo(undo, *entry)) {
                throw std::runtime_error{"undo read failed"};
            }
            if (use) use(block, undo, h);
            benchmark::DoNotOptimize(block);
            benchmark::DoNotOptimize(undo);
        }
    }
};

BenchChain& Chain()
{
    static BenchChain chain;
    return chain;
}

void Report(benchmark::State& state, const char* name, std::vector<double> ratios)
{
    if (ratios.empty()) return;
    std::ranges::sort(ratios);
    state.counters[name] = ratios[ratios.size() / 2];
    state.counters["lowest"] = ratios.front();
    state.counters["highest"] = ratios.back();
}

void IndexCatchUp(benchmark::State& state)
{
    BenchChain& chain{Chain()};
    std::vector<double> ratios;
    int run{0};
    for (auto _ : state) {
        const auto read_start{Clock::now()};
        chain.ReadAll();
        const double read_time{Seconds(read_start)};

        const fs::path dir{chain.node.IndexesDir() / ("run" + std::to_string(run++))};
        TxIndex txindex{chain.node.MakeChain(), dir, 8 << 20};
        TxoSpenderIndex spenders{chain.node.MakeChain(), dir, 8 << 20};
        if (!txindex.Initialize() || !spenders.Initialize()) throw std::runtime_error{"index start failed"};
        const auto start{Clock::now()};
        txindex.StartBackgroundSync();
        spenders.StartBackgroundSync();
        while (!txindex.Summarize().synced || !spenders.Summarize().synced) std::this_thread::sleep_for(std::chrono::microseconds{200});
        ratios.push_back(read_time / Seconds(start));
    }
    Report(state, "vs_read", std::move(ratios));
}

/** The time `index`, new and empty, takes to catch up with the chain. */
double CatchUpTime(BaseIndex& index)
{
    if (!index.Initialize()) throw std::runtime_error{"index start failed"};
    const auto start{Clock::now()};
    index.StartBackgroundSync();
    while (!index.Summarize().synced) std::this_thread::sleep_for(std::chrono::microseconds{200});
    return Seconds(start);
}

void FilterIndexCatchUp(benchmark::State& state)
{
    BenchChain& chain{Chain()};
    std::vector<double> ratios;
    int run{0};
    for (auto _ : state) {
        const auto read_start{Clock::now()};
        chain.ReadAll(/*with_undo=*/true);
        const double read_time{Seconds(read_start)};
        BlockFilterIndex index{chain.node.MakeChain(), BlockFilterType::Basic,
                               chain.node.IndexesDir() / ("filters" + std::to_string(run++)), 8 << 20};
        ratios.push_back(read_time / CatchUpTime(index));
    }
    Report(state, "vs_read", std::move(ratios));
}

void CoinStatsIndexCatchUp(benchmark::State& state)
{
    BenchChain& chain{Chain()};
    std::vector<double> ratios;
    int run{0};
    for (auto _ : state) {
        const auto muhash_start{Clock::now()};
        MuHash3072 muhash;
        chain.ReadAll(/*with_undo=*/true, [&](const CBlock& block, const CBlockUndo& undo, int height) {
            if (height == 0) return;
            for (size_t i{0}; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                for (uint32_t j{0}; j < tx.vout.size(); ++j) {
                    if (tx.vout[j].scriptPubKey.IsUnspendable()) continue;
                    kernel::ApplyCoinHash(muhash, COutPoint{tx.GetHash(), j}, Coin{tx.vout[j], static_cast<uint32_t>(height), i == 0});
                }
                if (i == 0) continue;
                for (size_t k{0}; k < tx.vin.size(); ++k) kernel::RemoveCoinHash(muhash, tx.vin[k].prevout, undo.vtxundo[i - 1].vprevout[k]);
            }
            uint256 digest;
            muhash.Finalize(digest);
            benchmark::DoNotOptimize(digest);
        });
        const double muhash_time{Seconds(muhash_start)};
        CoinStatsIndex index{chain.node.MakeChain(), chain.node.IndexesDir() / ("coinstats" + std::to_string(run++)), 0};
        ratios.push_back(muhash_time / CatchUpTime(index));
    }
    Report(state, "vs_muhash", std::move(ratios));
}

void IndexFindTx(benchmark::State& state)
{
    BenchChain& chain{Chain()};
    TxIndex txindex{chain.node.MakeChain(), chain.node.IndexesDir() / "find", 8 << 20};
    if (!chain.node.SyncIndex(txindex)) throw std::runtime_error{"index sync failed"};
    const node::BlockManager& blockman{chain.node.harness.chainman->m_blockman};
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<double> ratios;
    for (auto _ : state) {
        std::vector<size_t> picks(1000);
        for (size_t& pick : picks) pick = rng.NextBelow(chain.txs.size());
        const auto find_start{Clock::now()};
        for (size_t pick : picks) {
            if (!txindex.FindTx(chain.txs[pick].first)) throw std::runtime_error{"not found"};
        }
        const double find_time{Seconds(find_start)};
        const auto direct_start{Clock::now()};
        for (size_t pick : picks) {
            AutoFile file{blockman.OpenBlockFile(chain.txs[pick].second, /*read_only=*/true)};
            CMutableTransaction tx;
            file >> TX_WITH_WITNESS(tx);
            if (tx.GetHash() != chain.txs[pick].first) throw std::runtime_error{"wrong transaction"};
        }
        ratios.push_back(Seconds(direct_start) / find_time);
    }
    Report(state, "vs_direct", std::move(ratios));
}

} // namespace

BENCHMARK(IndexCatchUp)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FilterIndexCatchUp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CoinStatsIndexCatchUp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IndexFindTx)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
