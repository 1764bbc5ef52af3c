#include <node/miner.h>

#include <block_checks.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/messages.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <logging.h>
#include <pow.h>
#include <subsidy.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace node {

util::Result<BlockAssembler::Options> BlockOptionsFromArgs(const ArgsManager& args)
{
    BlockAssembler::Options options;
    if (const std::optional<std::string> text{args.GetOptionalString("-blockmintxfee")}) {
        const std::optional<CAmount> fee_per_kvb{ParseAmountText(*text)};
        if (!fee_per_kvb) return util::Error{InvalidAmountMessage("blockmintxfee", *text)};
        options.block_min_fee_rate = CFeeRate{*fee_per_kvb};
    }
    if (const std::optional<bool> log_fees{args.GetOptionalBool("-printpriority")}) options.log_selected_fees = *log_fees;
    options.block_reserved_weight = args.GetOptionalInt<uint64_t>("-blockreservedweight");
    options.block_max_weight = args.GetOptionalInt<uint64_t>("-blockmaxweight");

    // Checked with the defaults filled in, but stored without them: a mining request may still set them.
    BlockAssembler::Options checked{options};
    if (auto result{CheckBlockOptions(checked, /*option_names=*/true)}; !result) return util::Error{result.error()};
    return options;
}

util::Result<void> CheckBlockOptions(BlockAssembler::Options& options, bool option_names)
{
    options = ApplyBlockOptionDefaults(std::move(options));
    const uint64_t reserved{*options.block_reserved_weight};
    const uint64_t max{*options.block_max_weight};
    const char* const reserved_name{option_names ? "-blockreservedweight" : "block_reserved_weight"};
    const char* const max_name{option_names ? "-blockmaxweight" : "block_max_weight"};

    const auto fail{[](std::string message) { return util::Error{Untranslated(std::move(message))}; }};
    if (reserved < MINIMUM_BLOCK_RESERVED_WEIGHT) {
        return fail(strprintf("%s (%d) is lower than minimum safety value of (%d)", reserved_name, reserved, MINIMUM_BLOCK_RESERVED_WEIGHT));
    }
    if (reserved > MAX_BLOCK_WEIGHT) {
        return fail(strprintf("%s (%d) exceeds consensus maximum block weight (%d)", reserved_name, reserved, MAX_BLOCK_WEIGHT));
    }
    if (max > MAX_BLOCK_WEIGHT) {
        return fail(strprintf("%s (%d) exceeds consensus maximum block weight (%d)", max_name, max, MAX_BLOCK_WEIGHT));
    }
    if (max < reserved) {
        return fail(strprintf("%s (%d) exceeds %s (%d)", reserved_name, reserved, max_name, max));
    }
    if (options.coinbase_output_max_additional_sigops > static_cast<uint64_t>(BLOCK_SIGOP_COST_LIMIT)) {
        return fail(strprintf("%s (%zu) exceeds consensus maximum block sigops cost (%d)", "coinbase_output_max_additional_sigops",
                              options.coinbase_output_max_additional_sigops, BLOCK_SIGOP_COST_LIMIT));
    }
    return {};
}

BlockAssembler::Options ApplyBlockOptionDefaults(BlockAssembler::Options options)
{
    if (!options.block_min_fee_rate) options.block_min_fee_rate = CFeeRate{DEFAULT_BLOCK_MIN_TX_FEE};
    if (!options.log_selected_fees) options.log_selected_fees = DEFAULT_PRINT_MODIFIED_FEE;
    if (!options.block_reserved_weight) options.block_reserved_weight = DEFAULT_BLOCK_RESERVED_WEIGHT;
    if (!options.block_max_weight) options.block_max_weight = DEFAULT_BLOCK_MAX_WEIGHT;
    return options;
}

BlockAssembler::Options MergeBlockOptions(BlockAssembler::Options request, const BlockAssembler::Options& node_options)
{
    if (!request.block_min_fee_rate) request.block_min_fee_rate = node_options.block_min_fee_rate;
    if (!request.log_selected_fees) request.log_selected_fees = node_options.log_selected_fees;
    if (!request.block_reserved_weight) request.block_reserved_weight = node_options.block_reserved_weight;
    if (!request.block_max_weight) request.block_max_weight = node_options.block_max_weight;
    return request;
}

BlockAssembler::Options CheckedBlockOptions(const BlockAssembler::Options& options)
{
    BlockAssembler::Options checked{options};
    if (auto result{CheckBlockOptions(checked, /*option_names=*/false)}; !result) {
        throw std::runtime_error(result.error().original);
    }
    return checked;
}

namespace {

/** How far back a period's first block may go behind its predecessor (the time-warp rule). */
constexpr int64_t MAX_TIMEWARP_SECONDS{600};
/** After this many chunks in a row did not fit into a nearly full block, selection gives up. */
constexpr int MAX_CONSECUTIVE_FAILURES{1000};
/** A block within this weight of its maximum counts as nearly full. */
constexpr uint64_t BLOCK_FULL_ENOUGH_WEIGHT_DELTA{4000};
/** Most transactions one chunk can hold: the cluster size limit. */
constexpr size_t MAX_CHUNK_TRANSACTIONS{64};

/** The coinbase input's sequence: not final, so that its lock time is enforced. */
constexpr uint32_t COINBASE_SEQUENCE{0xfffffffe};

/** Milliseconds between two steady-clock readings. */
double Millis(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

int64_t GetMinimumTime(const CBlockIndex* pindexPrev, int64_t difficulty_adjustment_interval)
{
    int64_t min_time{pindexPrev->MedianTimePast() + 1};
    const int height{pindexPrev->nHeight + 1};
    const int64_t position{height % difficulty_adjustment_interval};
    if (position == 0) {
        min_time = std::max<int64_t>(min_time, int64_t{pindexPrev->nTime} - MAX_TIMEWARP_SECONDS);
    } else if (position == difficulty_adjustment_interval - 1) {
        const int first_height{static_cast<int>(height - difficulty_adjustment_interval + 1)};
        const CBlockIndex* first{Assert(pindexPrev->GetAncestor(first_height))};
        min_time = std::max<int64_t>(min_time, first->nTime);
    }
    return min_time;
}

int64_t UpdateBlockTime(CBlockHeader* pblock, const Consensus::Params& consensusParams, const CBlockIndex* pindexPrev)
{
    const int64_t old_time{pblock->nTime};
    const int64_t interval{consensusParams.nTargetTimespan / consensusParams.nTargetSpacing};
    const int64_t new_time{std::max(GetMinimumTime(pindexPrev, interval), GetTimeSeconds())};
    if (old_time < new_time) pblock->nTime = static_cast<uint32_t>(new_time);
    // The required work of such chains depends on how late the block comes.
    if (consensusParams.fAllowMinDifficultyBlocks) pblock->nBits = GetNextWorkRequired(pindexPrev, *pblock, consensusParams);
    return new_time - old_time;
}

BlockAssembler::BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const Options& options)
    : m_chain_params{chainstate.m_chainman.GetParams()},
      m_mempool{options.include_mempool ? mempool : nullptr},
      m_chainstate{chainstate},
      m_options{CheckedBlockOptions(options)}
{
}

void BlockAssembler::resetBlock()
{
    m_block_weight = *Assert(m_options.block_reserved_weight);
    m_block_sigops_cost = m_options.coinbase_output_max_additional_sigops;
    m_block_tx_count = 0;
    m_block_fees = 0;
}

std::unique_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto start{SteadyClockNow()};
    resetBlock();
    m_template = std::make_unique<CBlockTemplate>();
    CBlock& block{m_template->block};
    block.vtx.emplace_back();

    LOCK(::cs_main);
    const CBlockIndex* const pindexPrev{Assert(m_chainstate.m_chain.Tip())};
    nHeight = pindexPrev->nHeight + 1;
    const Consensus::Params& consensus{m_chain_params.GetConsensus()};

    block.nVersion = m_chainstate.m_chainman.m_deployment_cache.BlockVersion(pindexPrev, consensus);
    // Only a chain that never retargets lets tests override the version of their blocks.
    if (consensus.fNoRetargeting) block.nVersion = g_option_registry.GetIntOption<int32_t>("-blockversion", block.nVersion);

    block.nTime = static_cast<uint32_t>(GetTimeSeconds());
    m_median_time_past = pindexPrev->MedianTimePast();

    if (m_mempool) {
        LOCK(m_mempool->cs_mempool);
        m_mempool->BeginChunkWalk();
        addChunks();
        m_mempool->EndChunkWalk();
    }

    const auto selected{SteadyClockNow()};
    m_last_template_tx_count = static_cast<int64_t>(m_block_tx_count);
    m_last_template_weight = static_cast<int64_t>(m_block_weight);

    BuildCoinbase(*pindexPrev);
    LogDebug(BCLog::MINING, "CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops %d\n", GetBlockWeight(block),
             m_block_tx_count, m_block_fees, m_block_sigops_cost);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    UpdateBlockTime(&block, consensus, pindexPrev);
    block.nBits = GetNextWorkRequired(pindexPrev, block, consensus);
    block.nNonce = 0;

    if (m_options.check_template_validity) {
        const BlockValidationState state{TestBlockValidity(m_chainstate, block, /*check_pow=*/false, /*check_merkle_root=*/false)};
        if (!state.IsValid()) throw std::runtime_error(strprintf("TestBlockValidity failed: %s", state.ToString()));
    }

    const auto end{SteadyClockNow()};
    LogDebug(BCLog::BENCH, "CreateNewBlock() chunks: %.2fms, validity: %.2fms (total %.2fms)\n", Millis(start, selected),
             Millis(selected, end), Millis(start, end));
    return std::move(m_template);
}

void BlockAssembler::addChunks()
{
    CTxMemPool::EntryRefs chunk;
    chunk.reserve(MAX_CHUNK_TRANSACTIONS);
    const CFeeRate& min_fee_rate{*Assert(m_options.block_min_fee_rate)};
    int failures{0};
    for (FeePerWeight chunk_fee{m_mempool->CurrentWalkChunk(chunk)}; !chunk.empty(); chunk_fee = m_mempool->CurrentWalkChunk(chunk)) {
        const int32_t chunk_vsize{(chunk_fee.size + 3) / 4};
        // Chunks come in decreasing fee-rate order: none after this one can pass the floor either.
        if (CFeeRate{chunk_fee.fee, chunk_vsize} < min_fee_rate) break;

        int64_t chunk_weight{0};
        int64_t chunk_sigops_cost{0};
        for (const CTxMemPoolEntry& entry : chunk) {
            chunk_weight += entry.GetTxWeight();
            chunk_sigops_cost += entry.GetSigOpCost();
        }
        if (TestChunkBlockLimits(chunk_weight, chunk_sigops_cost) && TestChunkFinality(chunk)) {
            m_mempool->AcceptWalkChunk();
            for (const CTxMemPoolEntry& entry : chunk) AddToBlock(entry);
            m_template->chunk_feerates.emplace_back(chunk_fee.fee, chunk_vsize);
            failures = 0;
        } else {
            // Rejecting a chunk also drops the rest of its cluster from the walk.
            m_mempool->RejectWalkChunk();
            if (++failures > MAX_CONSECUTIVE_FAILURES && m_block_weight + BLOCK_FULL_ENOUGH_WEIGHT_DELTA > *m_options.block_max_weight) break;
        }
        chunk.clear();
    }
}

bool BlockAssembler::TestChunkBlockLimits(int64_t chunk_weight, int64_t chunk_sigops_cost) const
{
    const uint64_t max_weight{*Assert(m_options.block_max_weight)};
    return m_block_weight + static_cast<uint64_t>(chunk_weight) < max_weight &&
           m_block_sigops_cost + static_cast<uint64_t>(chunk_sigops_cost) < static_cast<uint64_t>(BLOCK_SIGOP_COST_LIMIT);
}

bool BlockAssembler::TestChunkFinality(const CTxMemPool::EntryRefs& entries) const
{
    return std::all_of(entries.begin(), entries.end(),
                       [&](const CTxMemPoolEntry& entry) { return IsFinalTx(entry.GetTx(), nHeight, m_median_time_past); });
}

void BlockAssembler::AddToBlock(const CTxMemPoolEntry& entry)
{
    m_template->block.vtx.push_back(entry.GetSharedTx());
    // Prioritisation changes the order of selection, never the fees a block collects.
    m_template->tx_fees.push_back(entry.GetFee());
    m_template->tx_sigops_costs.push_back(entry.GetSigOpCost());
    m_block_weight += static_cast<uint64_t>(entry.GetTxWeight());
    ++m_block_tx_count;
    m_block_sigops_cost += static_cast<uint64_t>(entry.GetSigOpCost());
    m_block_fees += entry.GetFee();
    if (*m_options.log_selected_fees) {
        LogInfo("fee rate %s txid %s\n", CFeeRate{entry.GetModifiedFee(), static_cast<int32_t>(entry.GetTxSize())}.ToString(),
                entry.GetTx().GetHash().ToString());
    }
}

void BlockAssembler::BuildCoinbase(const CBlockIndex& prev)
{
    const Consensus::Params& consensus{m_chain_params.GetConsensus()};
    CBlock& block{m_template->block};
    CoinbaseTemplate& record{m_template->coinbase};

    CMutableTransaction coinbase;
    coinbase.version = 2;
    coinbase.nLockTime = 0;
    coinbase.vin.emplace_back(COutPoint{}, CScript{}, COINBASE_SEQUENCE);
    record.version = coinbase.version;
    record.sequence = coinbase.vin[0].nSequence;

    CTxOut& payout{coinbase.vout.emplace_back(m_block_fees + GetBlockSubsidy(nHeight, consensus), m_options.coinbase_payout_script)};
    const CAmount fund{GetDevFundAmount(nHeight, consensus)};
    if (fund > 0) {
        payout.nValue -= fund;
        coinbase.vout.emplace_back(fund, CScript(consensus.dev_fund_script.begin(), consensus.dev_fund_script.end()));
    }
    record.spendable_value = coinbase.vout[0].nValue;

    Assert(nHeight > 0);
    CScript& script_sig{coinbase.vin[0].scriptSig};
    script_sig.PushInt64(nHeight);
    record.input_script_prefix = script_sig;
    // A script of a single opcode is too short for the coinbase rules, so small heights get a filler.
    if (nHeight <= 16) script_sig << OP_0;

    coinbase.nLockTime = static_cast<uint32_t>(nHeight - 1);
    record.lock_time = coinbase.nLockTime;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    m_chainstate.m_chainman.AddWitnessCommitment(block, &prev);
    const CTransactionRef& final_coinbase{block.vtx[0]};
    if (final_coinbase->HasWitness()) {
        const std::vector<std::vector<unsigned char>>& witness_stack{final_coinbase->vin[0].scriptWitness.stack};
        Assert(witness_stack.size() == 1 && witness_stack[0].size() == 32);
        record.input_witness = uint256{witness_stack[0]};
    }
    const int witness_index{GetWitnessCommitmentIndex(block)};
    if (witness_index != NO_WITNESS_COMMITMENT) {
        Assert(witness_index >= 0 && static_cast<size_t>(witness_index) < final_coinbase->vout.size());
        record.required_outputs.push_back(final_coinbase->vout[witness_index]);
    }
}

} // namespace node
