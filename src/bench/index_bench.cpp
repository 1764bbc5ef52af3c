// The transaction and spent-output indexes over 1,000 blocks of 200
// transactions each:
// - IndexCatchUp: both indexes catch up from nothing at the same time, against
//   reading the same blocks alone from the block files (vs_read: the read's
//   time over the catch-up's; the floor is 0.5);
// - IndexFindTx: FindTx of confirmed transactions, against reading each one
//   directly at its known position (vs_direct: the direct read's time over
//   FindTx's; the floor is 1/3).
// The chain is built once per run, through the regtest chain harness.
#include <chain.h>
#include <consensus/consensus.h>
#include <flatfile.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <test/util/index_node.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

    /** Reads every block of the chain once, as an index's catch-up does. */
    void ReadAll()
    {
        const int height{node.harness.Tip().nHeight};
        for (int h{0}; h <= height; ++h) {
            const CBlockIndex* const entry{WITH_LOCK(::cs_main, return node.harness.chainstate().m_chain[h])};
            CBlock block;
            if (!node.harness.chainman->m_blockman.ReadBlock(block, *entry)) throw std::runtime_error{"block read failed"};
            benchmark::DoNotOptimize(block);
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
BENCHMARK(IndexFindTx)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
