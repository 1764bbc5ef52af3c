// Best-chain activation against the block work it wraps, measured in the same
// run on two harnesses that hold the same chain: one moves its tip through
// activation, the other does only the block work on a scratch view (and is
// then brought along untimed), alternating which goes first.
//
// ActivateExtendingBlock: ProcessNewBlock of a block of EXTEND_SPENDS spends
//   extending the tip, against ConnectBlock of the same block on the same tip
//   (with the same input prefetch). Counter `vs_connect`: the first time over
//   the second (target: at most 1.2).
// ActivateReorgDepth10: activation of a stored 11-block branch forking 10
//   blocks below the tip, every block of REORG_SPENDS spends, against reading
//   and undoing those 10 blocks and reading and connecting the 11 on one view.
//   Counter `vs_block_work` (target: at most 1.2).
//
// Both report the median over the rounds, with the lowest and highest round.
// Spends are one-input P2WSH(OP_TRUE) transactions, so that signature checks
// do not hide the cost around them. The consistency check is off, as on a
// production chain.
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/chain_harness.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXTEND_SPENDS{1'000};
constexpr int EXTEND_ROUNDS{30};
constexpr int REORG_SPENDS{200};
constexpr int REORG_ROUNDS{16};
constexpr int REORG_DEPTH{10};
/** Outputs of one fan-out transaction. */
constexpr int FAN_OUTPUTS{2'000};

/** Two harnesses with the same chain; `lead` makes the blocks. */
struct Twins {
    std::unique_ptr<test::ChainHarness> lead;
    std::unique_ptr<test::ChainHarness> follower;

    Twins()
    {
        const test::ChainHarnessOptions options{.configure = [](ChainstateManager::Options& opts) { opts.check_block_index = 0; }};
        lead = std::make_unique<test::ChainHarness>(options);
        follower = std::make_unique<test::ChainHarness>(options);
    }
    /** Mines `block` contents on the lead and hands the block to the follower. */
    CBlock Mine(const std::vector<CTransactionRef>& txs = {})
    {
        const CBlock block{lead->Mine(txs)};
        if (!follower->Connect(block).IsValid()) throw std::runtime_error{"the follower refused a block"};
        return block;
    }
};

/** Fresh P2WSH(OP_TRUE) outputs of equal value, handed out once each. */
class OutputPool
{
public:
    /** Fans `fans` mature coinbases of the twins' chain out into FAN_OUTPUTS outputs each. */
    OutputPool(Twins& twins, int fans)
    {
        std::vector<CBlock> mined;
        for (int i{0}; i < 100 + fans; ++i) mined.push_back(twins.Mine());
        // One fan a block keeps every block within the weight limit.
        for (int f{0}; f < fans; ++f) {
            const test::SpendableOutput coinbase{test::ChainHarness::MinerOutput(mined[f])};
            const CAmount value{coinbase.out.nValue / (FAN_OUTPUTS + 1)};
            const CTransactionRef fan{MakeTransactionRef(
                test::SpendOpTrue({coinbase}, std::vector<CTxOut>(FAN_OUTPUTS, CTxOut{value, test::OpTrueOutputScript()})))};
            twins.Mine({fan});
            for (uint32_t n{0}; n < FAN_OUTPUTS; ++n) m_outputs.push_back({COutPoint{fan->GetHash(), n}, fan->vout[n]});
        }
    }

    /** `count` one-input, one-output spends of outputs never handed out before. */
    std::vector<CTransactionRef> Spends(int count)
    {
        if (m_next + count > m_outputs.size()) throw std::runtime_error{"out of prepared outputs"};
        std::vector<CTransactionRef> spends;
        for (int i{0}; i < count; ++i) {
            const test::SpendableOutput& output{m_outputs[m_next++]};
            spends.push_back(MakeTransactionRef(
                test::SpendOpTrue({output}, {CTxOut{output.out.nValue - 1'000, test::OpTrueOutputScript()}})));
        }
        return spends;
    }

private:
    std::vector<test::SpendableOutput> m_outputs;
    size_t m_next{0};
};

CBlockIndex& EntryOf(test::ChainHarness& harness, const CBlock& block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    return *Assert(harness.chainman->m_blockman.LookupBlockIndex(block.GetHash()));
}

/** Times `ours` and `reference` (each returns its duration), the first going first in even rounds, and records ours over the reference. */
template <class Ours, class Reference>
void TimeRound(int round, Ours&& ours, Reference&& reference, std::vector<double>& ratios)
{
    Clock::duration ours_time{};
    Clock::duration reference_time{};
    if (round % 2 == 0) {
        ours_time = ours();
        reference_time = reference();
    } else {
        reference_time = reference();
        ours_time = ours();
    }
    ratios.push_back(std::chrono::duration<double>(ours_time) / std::chrono::duration<double>(reference_time));
}

/** Brings the follower onto the best chain it stores, untimed, and lets both queues drain. */
void Follow(benchmark::State& state, Twins& twins)
{
    state.PauseTiming();
    BlockValidationState follow;
    if (!twins.follower->chainstate().ActivateBestChain(follow, nullptr)) state.SkipWithError("the follower did not follow");
    twins.lead->signals->SyncWithValidationInterfaceQueue();
    twins.follower->signals->SyncWithValidationInterfaceQueue();
    state.ResumeTiming();
}

/** Records the rounds' ratios as the median, lowest and highest. */
void Report(benchmark::State& state, const char* name, std::vector<double> ratios)
{
    std::ranges::sort(ratios);
    state.counters[name] = ratios[ratios.size() / 2];
    state.counters["lowest"] = ratios.front();
    state.counters["highest"] = ratios.back();
}

void ActivateExtendingBlock(benchmark::State& state)
{
    Twins twins;
    OutputPool pool{twins, (EXTEND_ROUNDS * EXTEND_SPENDS + FAN_OUTPUTS - 1) / FAN_OUTPUTS};

    std::vector<double> ratios;
    int round{0};
    for (auto _ : state) {
        const std::vector<CTransactionRef> spends{pool.Spends(EXTEND_SPENDS)};
        const CBlock block{twins.lead->MakeBlock(spends)};
        const auto activated{std::make_shared<const CBlock>(block)};
        const CBlock connected{block};
        if (!twins.follower->Store(block).IsValid()) state.SkipWithError("the follower refused the block");

        const auto time_activation{[&] {
            const Clock::time_point start{Clock::now()};
            if (!twins.lead->chainman->ProcessNewBlock(activated, true, true, nullptr)) state.SkipWithError("not activated");
            return Clock::now() - start;
        }};
        const auto time_connect{[&] {
            test::ChainHarness& follower{*twins.follower};
            LOCK(::cs_main);
            Chainstate& chainstate{follower.chainstate()};
            CoinsViewOverlay& view{*chainstate.m_coins_views->m_connect_block_view};
            BlockValidationState validation;
            const Clock::time_point start{Clock::now()};
            {
                const CCoinsViewCache::ResetGuard reset{view.StartFetching(connected)};
                if (!chainstate.ConnectBlock(connected, validation, &EntryOf(follower, connected), view)) {
                    state.SkipWithError(validation.ToString().c_str());
                }
            }
            return Clock::now() - start;
        }};
        TimeRound(round++, time_activation, time_connect, ratios);
        Follow(state, twins);
    }
    if (!ratios.empty()) Report(state, "vs_connect", ratios);
}

void ActivateReorgDepth10(benchmark::State& state)
{
    Twins twins;
    OutputPool pool{twins, ((REORG_ROUNDS + 1) * (REORG_DEPTH + 1) * REORG_SPENDS + FAN_OUTPUTS - 1) / FAN_OUTPUTS};
    for (int i{0}; i < REORG_DEPTH; ++i) twins.Mine(pool.Spends(REORG_SPENDS));

    std::vector<double> ratios;
    int round{0};
    for (auto _ : state) {
        // A branch one block heavier than the chain, forking REORG_DEPTH blocks below the tip.
        std::vector<CBlock> branch;
        const CBlockIndex* parent{WITH_LOCK(::cs_main, return twins.lead->chainstate().m_chain[twins.lead->Tip().nHeight - REORG_DEPTH])};
        for (int i{0}; i <= REORG_DEPTH; ++i) {
            branch.push_back(twins.lead->MakeBlock(pool.Spends(REORG_SPENDS), {}, parent));
            if (!twins.lead->Store(branch.back()).IsValid() || !twins.follower->Store(branch.back()).IsValid()) {
                state.SkipWithError("a branch block was refused");
            }
            parent = WITH_LOCK(::cs_main, return &EntryOf(*twins.lead, branch.back()));
        }

        const auto time_activation{[&] {
            BlockValidationState validation;
            const Clock::time_point start{Clock::now()};
            if (!twins.lead->chainstate().ActivateBestChain(validation, nullptr)) state.SkipWithError("not activated");
            return Clock::now() - start;
        }};
        const auto time_block_work{[&] {
            test::ChainHarness& follower{*twins.follower};
            LOCK(::cs_main);
            Chainstate& chainstate{follower.chainstate()};
            const node::BlockManager& blockman{follower.chainman->m_blockman};
            BlockValidationState validation;
            const Clock::time_point start{Clock::now()};
            CCoinsViewCache view{&chainstate.CoinsTip()};
            for (const CBlockIndex* entry{chainstate.m_chain.Tip()}; entry != chainstate.m_chain[chainstate.m_chain.Height() - REORG_DEPTH];
                 entry = entry->pprev) {
                CBlock block;
                if (!blockman.ReadBlock(block, *entry) || chainstate.DisconnectBlock(block, *entry, view) != DisconnectResult::DISCONNECT_OK) {
                    state.SkipWithError("disconnect failed");
                }
            }
            for (const CBlock& stored : branch) {
                CBlock block;
                CBlockIndex& entry{EntryOf(follower, stored)};
                if (!blockman.ReadBlock(block, entry) || !chainstate.ConnectBlock(block, validation, &entry, view)) {
                    state.SkipWithError("connect failed");
                }
            }
            return Clock::now() - start;
        }};
        TimeRound(round++, time_activation, time_block_work, ratios);
        Follow(state, twins);
    }
    if (!ratios.empty()) Report(state, "vs_block_work", ratios);
}

BENCHMARK(ActivateExtendingBlock)->Iterations(EXTEND_ROUNDS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ActivateReorgDepth10)->Iterations(REORG_ROUNDS)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
