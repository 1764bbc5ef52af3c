// What miners do with templates: submit a solved block and learn why it was
// refused, and wait for a new tip or for a template worth switching to.

#include <node/miner.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <node/kernel_notifications.h>
#include <sync.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <utility>

namespace node {
namespace {

/** Catches the check result of one block, which validation delivers on the submitting thread. */
class SubmitBlockStateCatcher final : public CValidationInterface
{
public:
    explicit SubmitBlockStateCatcher(const uint256& hash_in) : hash{hash_in} {}

    const uint256 hash;
    bool found{false};
    BlockValidationState state;

protected:
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state_in) override
    {
        if (block->GetHash() != hash) return;
        found = true;
        state = state_in;
    }
};

/** The mockable steady clock as a clock type, so that a condition wait measures its deadline by it. */
struct MockableSteadyClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MockableSteadyClock>;
    static constexpr bool is_steady{true};

    static time_point now() { return time_point{MockableSteadyClockNow().time_since_epoch()}; }
};

/** Catch-up cooldowns: one second per block the headers lead by, within these bounds. */
constexpr std::chrono::seconds MIN_CATCH_UP_COOLDOWN{3};
constexpr std::chrono::seconds MAX_CATCH_UP_COOLDOWN{20};

/** How often a template wait with the fee watch on builds a candidate. */
constexpr std::chrono::seconds FEE_CHECK_INTERVAL{1};

/** The chain's fallback rule: a block this many spacings after its parent may use the easiest target. */
constexpr int64_t MIN_DIFFICULTY_GAP_SPACINGS{6};

/** A wait in milliseconds within 0 .. 100 years; a NaN becomes 0 as well. */
double ClampWaitMillis(double milliseconds)
{
    if (!(milliseconds >= 0)) return 0;
    return std::min(milliseconds, TemplateWaitOptions::MAX_WAIT_MILLISECONDS);
}

template <typename Duration>
Duration WaitDuration(double milliseconds)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>{ClampWaitMillis(milliseconds)});
}

/** Makes the next validation of `block` repeat the checks whose results it caches. */
void ClearCheckedFlags(const CBlock& block)
{
    block.m_checked = false;
    block.m_witness_commitment_checked = false;
    block.m_merkle_root_checked = false;
}

CAmount SumFees(const CBlockTemplate& block_template)
{
    return std::accumulate(block_template.tx_fees.begin(), block_template.tx_fees.end(), CAmount{0});
}

} // namespace

bool SubmitBlock(ChainstateManager& chainman, const std::shared_ptr<const CBlock>& block, std::string& reason, std::string& debug)
{
    reason.clear();
    debug.clear();
    const auto catcher{std::make_shared<SubmitBlockStateCatcher>(block->GetHash())};
    CHECK_NONFATAL(chainman.m_options.signals)->RegisterSharedValidationInterface(catcher);
    bool new_block{false};
    const bool accepted{chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block)};
    CHECK_NONFATAL(chainman.m_options.signals)->UnregisterSharedValidationInterface(catcher);

    if (accepted && !new_block) {
        reason = "duplicate";
        return false;
    }
    if (catcher->found && !catcher->state.IsValid()) {
        reason = catcher->state.RejectReason();
        debug = catcher->state.DebugMessage();
        const bool result{reason.empty() && accepted && new_block};
        // A refusal must say why; a rejected state without a reason is a validation bug.
        CHECK_NONFATAL(result == reason.empty());
        return result;
    }
    if (accepted && new_block && catcher->found) return true;
    reason = "inconclusive";
    return false;
}

void ApplySolutionToBlock(CBlock& block, CTransactionRef coinbase, uint32_t version, uint32_t timestamp, uint32_t nonce)
{
    if (block.vtx.empty()) {
        block.vtx.push_back(std::move(coinbase));
    } else {
        block.vtx[0] = std::move(coinbase);
    }
    block.nVersion = static_cast<int32_t>(version);
    block.nTime = timestamp;
    block.nNonce = nonce;
    block.hashMerkleRoot = BlockMerkleRoot(block);
    ClearCheckedFlags(block);
}

void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    // The commitment is the last output that looks like one, as validation reads it.
    const int index{GetWitnessCommitmentIndex(block)};
    if (index != NO_WITNESS_COMMITMENT) coinbase.vout.erase(coinbase.vout.begin() + index);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    const CBlockIndex* const prev{WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock))};
    chainman.AddWitnessCommitment(block, prev);
    block.hashMerkleRoot = BlockMerkleRoot(block);
    // Results cached for the block as it was would let validation skip the new commitment.
    ClearCheckedFlags(block);
}

std::optional<interfaces::BlockRef> GetTipRef(ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const CBlockIndex* const tip{chainman.CurrentChainstate().m_chain.Tip()};
    if (!tip) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

std::optional<interfaces::BlockRef> WaitForTipChange(ChainstateManager& chainman, KernelNotifications& notifications,
                                                     const uint256& current_tip, double& timeout, bool& interrupt)
{
    timeout = ClampWaitMillis(timeout);
    const auto deadline{std::chrono::steady_clock::now() + WaitDuration<std::chrono::steady_clock::duration>(timeout)};
    {
        WAIT_LOCK(notifications.m_tip_block_mutex, lock);
        const auto stopped{[&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return interrupt || static_cast<bool>(chainman.m_interrupt);
        }};
        // Even a zero timeout first waits for a tip to exist.
        notifications.m_tip_block_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return notifications.TipBlock().has_value() || stopped();
        });
        if (stopped()) {
            interrupt = false;
            return std::nullopt;
        }
        notifications.m_tip_block_cv.wait_until(lock, deadline, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return notifications.TipBlock() != current_tip || stopped();
        });
        if (stopped()) {
            interrupt = false;
            return std::nullopt;
        }
    }
    // The tip mutex is released before cs_main is taken: validation takes them the other way round.
    return GetTipRef(chainman);
}

void InterruptTemplateWait(KernelNotifications& notifications, bool& interrupt)
{
    LOCK(notifications.m_tip_block_mutex);
    interrupt = true;
    notifications.m_tip_block_cv.notify_all();
}

bool WaitForHeaderCatchUp(ChainstateManager& chainman, KernelNotifications& notifications, const interfaces::BlockRef& last_tip,
                          bool& interrupt)
{
    uint256 last{last_tip.hash};
    while (const std::optional<int> ahead{chainman.HeaderLeadOverTip()}) {
        const auto cooldown{std::clamp<std::chrono::seconds>(std::chrono::seconds{*ahead}, MIN_CATCH_UP_COOLDOWN, MAX_CATCH_UP_COOLDOWN)};
        const auto deadline{MockableSteadyClock::now() + cooldown};
        WAIT_LOCK(notifications.m_tip_block_mutex, lock);
        const auto stopped{[&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return interrupt || static_cast<bool>(chainman.m_interrupt);
        }};
        const auto tip_moved{[&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            const std::optional<uint256> tip{notifications.TipBlock()};
            return tip && *tip != last;
        }};
        notifications.m_tip_block_cv.wait_until(lock, deadline, [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
            return stopped() || tip_moved();
        });
        if (stopped()) {
            interrupt = false;
            return false;
        }
        if (tip_moved()) {
            // The tip moves: give it a fresh cooldown.
            last = *notifications.TipBlock();
            continue;
        }
        if (MockableSteadyClock::now() >= deadline) return true;
    }
    return true;
}

std::unique_ptr<CBlockTemplate> WaitForBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications,
                                                      CTxMemPool* mempool, const CBlockTemplate& current,
                                                      const TemplateWaitOptions& options,
                                                      const BlockAssembler::Options& assemble_options, bool& interrupt)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    auto now{NodeClock::now()};
    const auto deadline{now + WaitDuration<NodeClock::duration>(options.timeout)};
    CAmount current_fees{-1};
    const bool fee_watch{options.min_fee_increase < MAX_MONEY};
    // A block this much younger than the tip may carry the easiest target on chains that allow it.
    const std::chrono::seconds min_difficulty_gap{MIN_DIFFICULTY_GAP_SPACINGS * consensus.nTargetSpacing};
    do {
        bool tip_changed{false};
        {
            WAIT_LOCK(notifications.m_tip_block_mutex, lock);
            notifications.m_tip_block_cv.wait_until(lock, std::min<NodeClock::time_point>(now + FEE_CHECK_INTERVAL, deadline),
                                                    [&]() EXCLUSIVE_LOCKS_REQUIRED(notifications.m_tip_block_mutex) {
                                                        const std::optional<uint256> tip{notifications.TipBlock()};
                                                        tip_changed = tip && *tip != current.block.hashPrevBlock;
                                                        return tip_changed || interrupt || static_cast<bool>(chainman.m_interrupt);
                                                    });
            if (interrupt) {
                interrupt = false;
                return nullptr;
            }
        }
        if (chainman.m_interrupt) return nullptr;

        LOCK(::cs_main);
        if (!tip_changed && consensus.fAllowMinDifficultyBlocks) {
            const CBlockIndex* const tip{Assert(chainman.ActiveTip())};
            if (now > NodeSeconds{std::chrono::seconds{tip->nTime}} + min_difficulty_gap) tip_changed = true;
        }
        if (tip_changed || fee_watch) {
            auto candidate{BlockAssembler{chainman.CurrentChainstate(), mempool, assemble_options}.CreateNewBlock()};
            if (tip_changed) return candidate;
            if (current_fees == -1) current_fees = SumFees(current);
            if (SumFees(*candidate) >= current_fees + options.min_fee_increase) return candidate;
        }
        now = NodeClock::now();
    } while (now < deadline);
    return nullptr;
}

} // namespace node
