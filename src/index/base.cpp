#include <index/base.h>

#include <chain.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/database_args.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <sync.h>
#include <undo.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <cassert>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t DB_BEST_BLOCK{'B'};

/** During catch-up, progress lines and commits come at most this often. */
constexpr auto SYNC_LOG_INTERVAL{std::chrono::seconds{30}};
constexpr auto SYNC_LOCATOR_WRITE_INTERVAL{std::chrono::seconds{30}};

/** A key taken as its bytes, whatever record it belongs to. */
struct RawKey {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const { s.write(bytes); }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        bytes.resize(s.size());
        s.read(bytes);
    }
};

CBlockLocator LocatorForBlock(interfaces::Chain& chain, const uint256& block_hash)
{
    CBlockLocator locator;
    const bool found{chain.findBlock(block_hash, interfaces::FoundBlock{}.locator(locator))};
    assert(found);
    assert(!locator.IsNull());
    return locator;
}

/** The block to index after `prev` on `chain`: genesis, the successor, or one above the fork point. */
const CBlockIndex* NextSyncBlock(const CBlockIndex* prev, const CChain& chain) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    AssertLockHeld(::cs_main);
    if (prev == nullptr) return chain.Genesis();
    if (chain.Includes(prev)) return chain.Successor(prev);
    const CBlockIndex* const fork{chain.FindFork(prev)};
    assert(fork);
    return chain.Successor(fork);
}

} // namespace

BaseIndex::DB::DB(const fs::path& path, size_t cache_size_bytes, bool memory_only, bool wipe, bool obfuscate,
                  bool bloom_filter)
    : CDBWrapper{[&] {
          DBParams params{.path = path,
                          .cache_size_bytes = cache_size_bytes,
                          .memory_only = memory_only,
                          .wipe_existing = wipe,
                          .obfuscate_values = obfuscate,
                          .bloom_filter = bloom_filter};
          node::ReadDatabaseArgs(g_option_registry, params.options);
          return params;
      }()}
{
}

BaseIndex::DB::~DB() = default;

CBlockLocator BaseIndex::DB::ReadIndexLocator() const
{
    CBlockLocator locator;
    const ReadResult read{Read(DB_BEST_BLOCK, locator)};
    if (!read) {
        if (read.error().kind == ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
        return {};
    }
    return *read ? locator : CBlockLocator{};
}

void BaseIndex::DB::EraseAllRecords()
{
    CDBBatch batch{*this};
    const std::unique_ptr<CDBIterator> it{NewIterator()};
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        RawKey key;
        Assert(it->GetKey(key));
        batch.Erase(key);
    }
    WriteBatch(batch, /*sync=*/true);
}

void BaseIndex::DB::WriteIndexLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(DB_BEST_BLOCK, locator);
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name, std::string thread_name)
    : m_chain{std::move(chain)}, m_name{std::move(name)}, m_thread_name{std::move(thread_name)}
{
}

BaseIndex::~BaseIndex()
{
    InterruptSync();
    StopSync();
}

const CChain& BaseIndex::ActiveChain() const
{
    AssertLockHeld(::cs_main);
    return m_chainstate->m_chain;
}

bool BaseIndex::Initialize()
{
    m_interrupt.Reset();
    node::NodeContext& node{*Assert(m_chain->context())};
    {
        LOCK(::cs_main);
        Chainstate& current{Assert(node.chainman)->CurrentChainstate()};
        if (current.m_assumeutxo == Assumeutxo::VALIDATED) {
            m_chainstate = &current;
        } else {
            Chainstate* const historical{node.chainman->HistoricalChainstate()};
            assert(historical && historical->m_assumeutxo == Assumeutxo::VALIDATED);
            m_chainstate = historical;
        }
    }
    // Registered before the synced flag is set, so no block connected after that moment is missed.
    Assert(node.validation_signals)->RegisterValidationInterface(this);

    const CBlockLocator locator{IndexDB().ReadIndexLocator()};
    LOCK(::cs_main);
    if (locator.IsNull()) {
        UpdateBestBlock(nullptr);
    } else {
        // Even a block off the active chain becomes the best block: the sync loop rewinds it.
        const CBlockIndex* const best{m_chainstate->m_blockman.LookupBlockIndex(locator.m_hashes.front())};
        if (best == nullptr) {
            return ReportInitError(Untranslated(strprintf("best block of %s not found. Please rebuild the index.", m_name)));
        }
        UpdateBestBlock(best);
    }
    const CBlockIndex* const best{m_best_block.load()};
    if (!CustomInit(best ? std::optional{interfaces::BlockRef{best->GetBlockHash(), best->nHeight}} : std::nullopt)) {
        return false;
    }
    m_synced = best == ActiveChain().Tip();
    m_initialized = true;
    return true;
}

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialized) throw std::logic_error{"Error: Cannot start a non-initialized index"};
    m_thread_sync = std::thread{[this] { util::TraceThread(m_thread_name, [this] { Sync(); }); }};
    return true;
}

void BaseIndex::InterruptSync()
{
    m_interrupt.Interrupt();
}

void BaseIndex::StopSync()
{
    if (const node::NodeContext* const node{m_chain ? m_chain->context() : nullptr}; node && node->validation_signals) {
        node->validation_signals->UnregisterValidationInterface(this);
    }
    if (m_thread_sync.joinable()) m_thread_sync.join();
}

void BaseIndex::AbortWith(const std::string& message)
{
    node::NodeContext& node{*Assert(m_chain->context())};
    node::AbortNode(node.shutdown_request, node.exit_status, Untranslated(message), node.warnings.get());
}

void BaseIndex::UpdateBestBlock(const CBlockIndex* block)
{
    assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    if (AllowPrune()) {
        LOCK(::cs_main);
        m_chainstate->m_blockman.UpdatePruneLock(m_name, node::PruneLockInfo{.height_first = block ? block->nHeight : 0});
    }
    // Last: a reader of the best block finds the prune lock moved and the block fully processed.
    m_best_block = block;
}

void BaseIndex::Sync()
{
    const CBlockIndex* position{m_best_block.load()};
    if (!m_synced) {
        NodeClock::time_point last_log{NodeClock::now()};
        NodeClock::time_point last_commit{last_log};
        while (true) {
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync", m_name);
                UpdateBestBlock(position);
                Commit();
                return;
            }
            const CBlockIndex* next{WITH_LOCK(::cs_main, return NextSyncBlock(position, ActiveChain()))};
            if (next == nullptr) {
                UpdateBestBlock(position);
                Commit();
                // Only with cs_main held and no next block may the index hand over to notifications:
                // every block connected after this moment produces one.
                LOCK(::cs_main);
                next = NextSyncBlock(position, ActiveChain());
                if (next == nullptr) {
                    m_synced = true;
                    break;
                }
            }
            if (next->pprev != position && !Rewind(position, next->pprev)) {
                FatalIndexError("Failed to rewind %s to a previous chain tip", m_name);
                return;
            }
            position = next;
            if (!IndexBlock(position, nullptr)) return;

            const NodeClock::time_point now{NodeClock::now()};
            if (now - last_log >= SYNC_LOG_INTERVAL) {
                LogInfo("Syncing %s with block chain from height %d", m_name, position->nHeight);
                last_log = now;
            }
            if (now - last_commit >= SYNC_LOCATOR_WRITE_INTERVAL) {
                UpdateBestBlock(position);
                Commit();
                last_commit = now;
            }
        }
    }
    if (position) {
        LogInfo("%s is enabled at height %d", m_name, position->nHeight);
    } else {
        LogInfo("%s is enabled", m_name);
    }
}

bool BaseIndex::IndexBlock(const CBlockIndex* index, const CBlock* block)
{
    interfaces::BlockInfo info{kernel::MakeBlockInfo(index, block)};
    CBlock read_block;
    if (block == nullptr) {
        if (!m_chainstate->m_blockman.ReadBlock(read_block, *index)) {
            FatalIndexError("Failed to read block %s from disk", index->GetBlockHash().ToString());
            return false;
        }
        info.data = &read_block;
    }
    CBlockUndo undo;
    if (CustomDataNeeds().connect_undo) {
        if (index->nHeight > 0 && !m_chainstate->m_blockman.ReadBlockUndo(undo, *index)) {
            FatalIndexError("Failed to read undo block data %s from disk", index->GetBlockHash().ToString());
            return false;
        }
        info.undo = &undo;
    }
    if (!CustomAppend(info)) {
        FatalIndexError("Failed to write block %s to index database", index->GetBlockHash().ToString());
        return false;
    }
    return true;
}

bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    const BlockDataNeeds needs{CustomDataNeeds()};
    for (const CBlockIndex* index{current_tip}; index != new_tip; index = index->pprev) {
        interfaces::BlockInfo info{kernel::MakeBlockInfo(index)};
        CBlock block;
        if (needs.disconnect_block) {
            if (!m_chainstate->m_blockman.ReadBlock(block, *index)) {
                LogError("Failed to read block %s from disk", index->GetBlockHash().ToString());
                return false;
            }
            info.data = &block;
        }
        CBlockUndo undo;
        if (needs.disconnect_undo && index->nHeight > 0) {
            if (!m_chainstate->m_blockman.ReadBlockUndo(undo, *index)) return false;
            info.undo = &undo;
        }
        if (!CustomRemove(info)) return false;
    }
    UpdateBestBlock(new_tip);
    return true;
}

void BaseIndex::Commit()
{
    const CBlockIndex* const best{m_best_block.load()};
    if (best == nullptr) {
        LogError("Failed to commit latest %s state", m_name);
        return;
    }
    {
        LOCK(::cs_main);
        const CBlockIndex* const flushed{m_chainstate->m_last_flushed_block};
        if (flushed == nullptr || flushed->GetAncestor(best->nHeight) != best) {
            LogDebug(BCLog::COINDB, "Skipping commit, index is ahead of flushed chainstate (index height %d, last flush at height %d)",
                     best->nHeight, flushed ? flushed->nHeight : -1);
            return;
        }
    }
    CDBBatch batch{IndexDB()};
    if (!CustomCommit(batch)) {
        LogError("Failed to commit latest %s state", m_name);
        return;
    }
    IndexDB().WriteIndexLocator(batch, LocatorForBlock(*m_chain, best->GetBlockHash()));
    IndexDB().WriteBatch(batch, /*sync=*/false);
}

void BaseIndex::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                               const CBlockIndex* index)
{
    if (!role.fully_validated || !m_synced) return;
    const CBlockIndex* const best{m_best_block.load()};
    if (best == nullptr) {
        if (index->nHeight != 0) {
            FatalIndexError("First block connected is not the genesis block (height=%d)", index->nHeight);
            return;
        }
    } else {
        if (best->GetAncestor(index->nHeight - 1) != index->pprev) {
            LogWarning("Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index",
                       index->GetBlockHash().ToString(), best->GetBlockHash().ToString());
            return;
        }
        if (best != index->pprev && !Rewind(best, index->pprev)) {
            FatalIndexError("Failed to rewind %s to a previous chain tip", m_name);
            return;
        }
    }
    if (IndexBlock(index, block.get())) UpdateBestBlock(index);
}

void BaseIndex::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    if (!role.fully_validated || !m_synced) return;
    assert(!locator.IsNull());
    const uint256& locator_hash{locator.m_hashes.front()};
    const CBlockIndex* const locator_index{
        WITH_LOCK(::cs_main, return m_chainstate->m_blockman.LookupBlockIndex(locator_hash))};
    if (locator_index == nullptr) {
        FatalIndexError("First block (hash=%s) in locator was not found", locator_hash.ToString());
        return;
    }
    // Without a best block (an empty chain before its genesis notification) the flush counts as off the best chain.
    const CBlockIndex* const best{m_best_block.load()};
    if (best == nullptr || best->GetAncestor(locator_index->nHeight) != locator_index) {
        LogWarning("Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator",
                   locator_hash.ToString(), best ? best->GetBlockHash().ToString() : uint256{}.ToString());
        return;
    }
    Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    AssertLockNotHeld(::cs_main);
    if (!m_synced) return false;
    {
        LOCK(::cs_main);
        const CBlockIndex* const tip{ActiveChain().Tip()};
        const CBlockIndex* const best{m_best_block.load()};
        // Without a best block the index has not caught up, whatever the tip.
        if (best != nullptr && tip != nullptr && best->GetAncestor(tip->nHeight) == tip) return true;
    }
    LogInfo("%s is catching up on block notifications", m_name);
    Assert(Assert(m_chain->context())->validation_signals)->SyncWithValidationInterfaceQueue();
    return true;
}

IndexStatusSummary BaseIndex::Summarize() const
{
    IndexStatusSummary summary{.name = m_name, .synced = m_synced, .best_block_height = 0, .best_block_hash = {}};
    if (const CBlockIndex* const best{m_best_block.load()}) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else if (m_chain->getHeight()) {
        summary.best_block_hash = m_chain->getBlockHash(0);
    }
    return summary;
}
