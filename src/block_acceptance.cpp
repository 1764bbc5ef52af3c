// Block acceptance: storing a full block once its header and its checks
// against its parent pass, linking it into the chains that can be connected,
// the genesis set-up and the dry-run check of a block template.

#include <validation.h>

#include <block_checks.h>
#include <clientversion.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <quenta-build-config.h> // IWYU pragma: keep
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <deque>
#include <exception>

namespace {

/** The chain transaction count an entry must have once its parent's is known. */
uint64_t ExpectedChainTxCount(const CBlockIndex& entry)
{
    return entry.nTx + (entry.pprev ? entry.pprev->m_chain_tx_count : 0);
}

void LogUnexpectedChainTxCount(const CBlockIndex& entry)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). "
               "Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, ExpectedChainTxCount(entry), "Varnel Core", FormatFullVersion(),
               PACKAGE_BUGREPORT);
}

} // namespace

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    AssertLockHeld(::cs_main);
    pindexNew->nTx = block.vtx.size();
    if (pindexNew->m_chain_tx_count != 0 && pindexNew->m_chain_tx_count != ExpectedChainTxCount(*pindexNew)) {
        bool is_snapshot_base{false};
        for (const auto& chainstate : m_chainstates) is_snapshot_base |= chainstate->SnapshotBase() == pindexNew;
        if (!is_snapshot_base) {
            LogUnexpectedChainTxCount(*pindexNew);
            pindexNew->m_chain_tx_count = 0;
        }
    }
    pindexNew->nBlockFile = pos.nFile;
    pindexNew->nBlockPos = pos.nPos;
    pindexNew->nRevPos = 0;
    pindexNew->nStatus |= BLOCK_HAVE_DATA;
    if (pindexNew->nHeight >= GetConsensus().nSegwitHeight) pindexNew->nStatus |= BLOCK_WITNESS_CHECKED;
    pindexNew->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_blockindex.insert(pindexNew);

    if (pindexNew->pprev && !pindexNew->pprev->HaveNumChainTxs()) {
        if (pindexNew->pprev->IsValid(BLOCK_VALID_TREE)) m_blockman.m_blocks_unlinked.emplace(pindexNew->pprev, pindexNew);
        return;
    }
    // The entry and every stored descendant that waited for it now have a complete chain.
    std::deque<CBlockIndex*> queue{pindexNew};
    while (!queue.empty()) {
        CBlockIndex* entry{queue.front()};
        queue.pop_front();
        if (entry->m_chain_tx_count != 0 && entry->m_chain_tx_count != ExpectedChainTxCount(*entry)) {
            LogUnexpectedChainTxCount(*entry);
        }
        entry->m_chain_tx_count = ExpectedChainTxCount(*entry);
        entry->nSequenceId = m_block_sequence_counter++;
        for (const auto& chainstate : m_chainstates) chainstate->OfferCandidate(entry);
        const auto [first, last]{m_blockman.m_blocks_unlinked.equal_range(entry)};
        for (auto it{first}; it != last; ++it) queue.push_back(it->second);
        m_blockman.m_blocks_unlinked.erase(first, last);
    }
}

bool ChainstateManager::LoadGenesisBlock()
{
    LOCK(::cs_main);
    const CBlock& genesis{GetParams().GenesisBlock()};
    if (m_blockman.LookupBlockIndex(genesis.GetHash())) return true;
    try {
        const FlatFilePos pos{m_blockman.WriteBlock(genesis, 0)};
        if (pos.IsNull()) {
            LogError("Writing genesis block to disk failed");
            return false;
        }
        CBlockIndex* entry{m_blockman.AddToBlockIndex(genesis, m_best_header)};
        ReceivedBlockTransactions(genesis, entry, pos);
    } catch (const std::runtime_error& e) {
        LogError("Failed to write genesis block: %s", e.what());
        return false;
    }
    return true;
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                    CBlockIndex** ppindex, bool fRequested, const FlatFilePos* dbp, bool* fNewBlock,
                                    bool min_pow_checked)
{
    AssertLockHeld(::cs_main);
    const CBlock& block{*pblock};
    if (fNewBlock) *fNewBlock = false;

    CBlockIndex* entry{nullptr};
    const bool header_ok{AcceptBlockHeader(block, state, &entry, min_pow_checked)};
    CheckBlockTreeConsistency();
    if (!header_ok) return false;
    if (ppindex) *ppindex = entry;

    if (entry->nStatus & BLOCK_HAVE_DATA) return true;

    const CBlockIndex* const tip{ActiveTip()};
    const int active_height{CurrentChainstate().m_chain.Height()};
    const bool more_work{!tip || entry->nChainWork >= tip->nChainWork};
    const bool too_far{entry->nHeight > active_height + RECENT_BLOCKS_KEPT};
    // A block nobody asked for is stored only when it could become the tip soon; an
    // entry with nTx set had its data stored once and pruned since.
    if (!fRequested && (entry->nTx != 0 || !more_work || too_far || entry->nChainWork < MinimumChainWork())) return true;

    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, GetConsensus(), entry->pprev)) {
        if (state.IsInvalid()) CurrentChainstate().InvalidBlockFound(*entry, state);
        LogError("%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    if (!IsInitialBlockDownload() && tip == entry->pprev && m_options.signals) {
        m_options.signals->NewPoWValidBlock(entry, pblock);
    }

    if (fNewBlock) *fNewBlock = true;
    try {
        FlatFilePos pos;
        if (dbp) {
            pos = *dbp;
            m_blockman.RecordExistingBlock(block, entry->nHeight, pos);
        } else {
            pos = m_blockman.WriteBlock(block, entry->nHeight);
            if (pos.IsNull()) {
                state.Error(strprintf("%s: Failed to find position to write new block to disk", "AcceptBlock"));
                return false;
            }
        }
        ReceivedBlockTransactions(block, entry, pos);
    } catch (const std::runtime_error& e) {
        return ReportFatalError(GetNotifications(), state, tinyformat::FormatTranslated("System error while saving block to disk: %s", e.what()));
    }

    // Storing may have grown the block files past the prune target; the outcome does not
    // concern this block.
    BlockValidationState flush_state;
    (void)CurrentChainstate().FlushStateToDisk(flush_state, FlushStateMode::NONE);

    CheckBlockTreeConsistency();
    return true;
}

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                        bool min_pow_checked, bool* new_block)
{
    AssertLockNotHeld(::cs_main);
    if (new_block) *new_block = false;
    {
        BlockValidationState state;
        LOCK(::cs_main);
        CBlockIndex* entry{nullptr};
        bool ok{CheckBlock(*block, state, GetConsensus())};
        if (ok) ok = AcceptBlock(block, state, &entry, force_processing, nullptr, new_block, min_pow_checked);
        if (!ok) {
            if (m_options.signals) m_options.signals->BlockChecked(block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }
    AnnounceHeaderTip(*this);

    BlockValidationState state;
    if (!CurrentChainstate().ActivateBestChain(state, block)) {
        LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
        return false;
    }
    Chainstate* historical{WITH_LOCK(::cs_main, return HistoricalChainstate())};
    if (historical) {
        BlockValidationState bg_state;
        if (!historical->ActivateBestChain(bg_state, block)) {
            LogError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", bg_state.ToString());
            return false;
        }
    }
    return true;
}

BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow, bool check_merkle_root)
{
    AssertLockHeld(::cs_main);
    BlockValidationState state;
    CBlockIndex* tip{Assert(chainstate.m_chain.Tip())};
    Assert(tip->phashBlock);
    if (block.hashPrevBlock != *tip->phashBlock) {
        state.Invalid(BlockValidationOutcome::BLOCK_RESULT_NONE, "inconclusive-not-best-prevblk");
        return state;
    }
    const Consensus::Params& params{chainstate.m_chainman.GetConsensus()};
    if (!CheckBlock(block, state, params, check_pow, check_merkle_root) ||
        !ContextualCheckBlockHeader(block, state, params, tip) || !ContextualCheckBlock(block, state, params, tip)) {
        if (state.IsValid()) NONFATAL_UNREACHABLE();
        return state;
    }

    const uint256 block_hash{block.GetHash()};
    CBlockIndex entry{block};
    entry.nSequenceId = SEQ_ID_INIT_FROM_DISK;
    entry.pprev = tip;
    entry.nHeight = tip->nHeight + 1;
    entry.phashBlock = &block_hash;
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const bool connected{chainstate.ConnectBlock(block, state, &entry, view, /*fJustCheck=*/true)};
    if (connected != state.IsValid()) NONFATAL_UNREACHABLE();
    return state;
}
