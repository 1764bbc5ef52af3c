#include <validation.h>

#include <kernel/chainparams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>

#include <algorithm>
#include <utility>

namespace {

/** Fills the consensus values start-up left unset from the chain parameters and bounds the worker count. */
ChainstateManager::Options Normalise(ChainstateManager::Options options)
{
    const CChainParams& params{options.chain_params};
    if (!options.check_block_index) options.check_block_index = params.DefaultConsistencyChecks() ? 1 : 0;
    if (!options.minimum_chain_work) options.minimum_chain_work = UintToArith256(params.GetConsensus().nMinimumChainWork);
    if (!options.assumed_valid_block) options.assumed_valid_block = params.GetConsensus().hashAssumeValid;
    options.script_check_threads = std::clamp(options.script_check_threads, 0, kernel::MAX_SCRIPTCHECK_THREADS);
    return options;
}

} // namespace

CoinsViews::CoinsViews(DBParams db_params, CoinsViewOptions options)
    : m_dbview{std::move(db_params), std::move(options)}, m_catcherview{&m_dbview}
{
}

bool IsUnspendableDuplicateCoinbase(const uint256& block_hash, int height)
{
    // Two early blocks of the chain these rules descend from repeated an earlier
    // coinbase; their outputs overwrote coins that were never spent.
    static const uint256 FIRST{*uint256::FromHex("00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e")};
    static const uint256 SECOND{*uint256::FromHex("00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f")};
    return (height == 91722 && block_hash == FIRST) || (height == 91812 && block_hash == SECOND);
}

Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool}, m_blockman{blockman}, m_chainman{chainman},
      m_assumeutxo{from_snapshot_blockhash ? Assumeutxo::PENDING : Assumeutxo::VALIDATED},
      m_from_snapshot_blockhash{std::move(from_snapshot_blockhash)}
{
}

CCoinsViewCache& Chainstate::CoinsTip()
{
    AssertLockHeld(::cs_main);
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_cacheview);
}

CCoinsViewDB& Chainstate::CoinsDB()
{
    AssertLockHeld(::cs_main);
    return Assert(m_coins_views)->m_dbview;
}

CCoinsViewErrorCatcher& Chainstate::CoinsErrorCatcher()
{
    AssertLockHeld(::cs_main);
    return Assert(m_coins_views)->m_catcherview;
}

const CBlockIndex* Chainstate::SnapshotBase()
{
    AssertLockHeld(::cs_main);
    if (!m_from_snapshot_blockhash) return nullptr;
    if (!m_snapshot_base_entry) {
        m_snapshot_base_entry = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    }
    return m_snapshot_base_entry;
}

const CBlockIndex* Chainstate::TargetBlock()
{
    AssertLockHeld(::cs_main);
    if (!m_target_blockhash) return nullptr;
    if (!m_target_entry) m_target_entry = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_target_blockhash));
    return m_target_entry;
}

void Chainstate::SetTargetBlock(const uint256& block_hash)
{
    AssertLockHeld(::cs_main);
    m_target_blockhash = block_hash;
    m_target_entry = nullptr;
}

void Chainstate::SetTargetEntry(const CBlockIndex* entry)
{
    AssertLockHeld(::cs_main);
    if (entry) {
        Assert(entry->phashBlock != nullptr);
        m_target_blockhash = *entry->phashBlock;
    } else {
        m_target_blockhash.reset();
    }
    m_target_entry = entry;
}

void Chainstate::OfferCandidate(CBlockIndex* entry)
{
    AssertLockHeld(::cs_main);
    if (m_assumeutxo == Assumeutxo::FAILED) return;
    if (const CBlockIndex* tip{m_chain.Tip()}; tip && node::CBlockIndexWorkComparator{}(entry, tip)) return;
    if (const CBlockIndex* target{TargetBlock()}; target && target->GetAncestor(entry->nHeight) != entry) return;
    setBlockIndexCandidates.insert(entry);
}

void Chainstate::FillCandidatesFromIndex()
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* const snapshot_base{SnapshotBase()};
    for (CBlockIndex* entry : m_blockman.GetAllBlockIndices()) {
        const bool connectable{!(entry->nStatus & BLOCK_FAILED_VALID) && entry->IsValid(BLOCK_VALID_TRANSACTIONS) &&
                               (entry->HaveNumChainTxs() || entry->pprev == nullptr)};
        if (entry == snapshot_base || connectable) OfferCandidate(entry);
    }
}

const CBlockIndex* Chainstate::FindForkInGlobalIndex(const CBlockLocator& locator) const
{
    AssertLockHeld(::cs_main);
    for (const uint256& hash : locator.m_hashes) {
        const CBlockIndex* entry{m_blockman.LookupBlockIndex(hash)};
        if (!entry) continue;
        if (m_chain.Includes(entry)) return entry;
        if (entry->GetAncestor(m_chain.Height()) == m_chain.Tip()) return m_chain.Tip();
    }
    return m_chain.Genesis();
}

std::string Chainstate::ToString()
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* tip{m_chain.Tip()};
    return strprintf("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                     m_chain.Height(), tip ? tip->GetBlockHash().ToString() : "null");
}

ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options,
                                     node::BlockManager::Options blockman_options)
    : m_check_queue{SCRIPT_CHECK_BATCH_LIMIT, std::clamp(options.script_check_threads, 0, kernel::MAX_SCRIPTCHECK_THREADS)},
      m_interrupt{interrupt},
      m_options{Normalise(std::move(options))},
      m_blockman{interrupt, std::move(blockman_options)},
      m_script_caches{m_options.script_cache_bytes, m_options.sig_cache_bytes}
{
}

ChainstateManager::~ChainstateManager()
{
    WITH_LOCK(::cs_main, m_deployment_cache.Clear());
    // In list order, each with its coins views; the other members follow in reverse
    // declaration order, the script-check workers last.
    for (std::unique_ptr<Chainstate>& chainstate : m_chainstates) chainstate.reset();
    m_chainstates.clear();
}

const Consensus::Params& ChainstateManager::GetConsensus() const { return m_options.chain_params.GetConsensus(); }

Chainstate& ChainstateManager::CreateInitialChainstate(CTxMemPool* mempool)
{
    AssertLockHeld(::cs_main);
    Assert(m_chainstates.empty());
    m_chainstates.push_back(std::make_unique<Chainstate>(mempool, m_blockman, *this));
    return *m_chainstates.back();
}

Chainstate& ChainstateManager::AddChainstate(std::unique_ptr<Chainstate> chainstate)
{
    AssertLockHeld(::cs_main);
    Chainstate& prev_chainstate{CurrentChainstate()};
    Assert(prev_chainstate.m_assumeutxo == Assumeutxo::VALIDATED);
    Assert(chainstate->m_from_snapshot_blockhash);
    prev_chainstate.SetTargetBlock(*chainstate->m_from_snapshot_blockhash);
    m_chainstates.push_back(std::move(chainstate));

    Chainstate& curr_chainstate{CurrentChainstate()};
    Assert(&curr_chainstate == m_chainstates.back().get());
    Assert(!prev_chainstate.m_mempool || prev_chainstate.m_mempool->size() == 0);
    Assert(!curr_chainstate.m_mempool);
    curr_chainstate.m_mempool = std::exchange(prev_chainstate.m_mempool, nullptr);
    return curr_chainstate;
}

Chainstate& ChainstateManager::CurrentChainstate() const
{
    LOCK(::cs_main);
    for (const std::unique_ptr<Chainstate>& chainstate : m_chainstates) {
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && !chainstate->m_target_blockhash) {
            return *chainstate;
        }
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "a chainstate without a target that has not failed");
}

Chainstate* ChainstateManager::HistoricalChainstate() const
{
    AssertLockHeld(::cs_main);
    for (const std::unique_ptr<Chainstate>& chainstate : m_chainstates) {
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && chainstate->m_target_blockhash &&
            !chainstate->m_target_utxohash) {
            return chainstate.get();
        }
    }
    return nullptr;
}

CBlockIndex* ChainstateManager::ActiveTip() const
{
    LOCK(::cs_main);
    return CurrentChainstate().m_chain.Tip();
}
