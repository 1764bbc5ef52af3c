// The base of every optional index: it keeps an index in step with the
// validated active chain. At start-up it resumes from the best-block locator
// it last committed to its own database; a sync thread then walks the active
// chain from there to the tip (rewinding first off a stale branch), after
// which block-connected notifications append blocks and chainstate-flushed
// notifications commit. A commit writes the subclass's state and the locator
// in one batch, and never ahead of what the chainstate itself has flushed, so
// after an unclean stop an index restarts at or behind the chainstate.
//
// Subclasses supply the database, the per-block work and the pruning policy
// through the Custom* hooks; every other step is shared.
//
// Thread-safety: the index has no lock of its own. While it catches up only
// the sync thread changes it; once synced only the thread that delivers
// validation events does, so commits never overlap. The best block and the
// two flags are atomics that RPC threads read at any time; the best block is
// published last, after its data and prune lock. cs_main is taken briefly for
// chain queries and never held while subclass hooks or block reads run.
#ifndef QUENTA_INDEX_BASE_H
#define QUENTA_INDEX_BASE_H

#include <dbwrapper.h>
#include <interfaces/block_info.h>
#include <interfaces/types.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <threadsafety.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>
#include <validationinterface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class CBlockIndex;
class CChain;
class Chainstate;
namespace interfaces {
class Chain;
} // namespace interfaces

/** What `BaseIndex::Summarize` reports. */
struct IndexStatusSummary {
    std::string name;
    bool synced{false};
    int32_t best_block_height{0};
    uint256 best_block_hash;
};

/** Extra block data an index needs beyond the connected block itself. */
struct BlockDataNeeds {
    /** Read the undo data of a block before appending it (heights above 0). */
    bool connect_undo{false};
    /** Read the block itself before removing it in a rewind. */
    bool disconnect_block{false};
    /** Read the undo data of a block before removing it (heights above 0). */
    bool disconnect_undo{false};
};

class BaseIndex : public CValidationInterface
{
public:
    /**
     * The key-value database of one index: the options every index shares plus the record the
     * framework owns, the best-block locator under the single byte 'B'. Every other record belongs
     * to the index class.
     */
    class DB : public CDBWrapper
    {
    public:
        /** Opens (and creates) the database at `path`, values unobfuscated unless `obfuscate`. */
        DB(const fs::path& path, size_t cache_size_bytes, bool memory_only = false, bool wipe = false,
           bool obfuscate = false, bool bloom_filter = false);
        virtual ~DB();

        /** The stored locator; empty when absent or undecodable. Store failures throw dbwrapper_error. */
        virtual CBlockLocator ReadIndexLocator() const;
        /** Adds the locator record to `batch`. */
        virtual void WriteIndexLocator(CDBBatch& batch, const CBlockLocator& locator);
        /** Deletes every record, synchronously: the index then starts over from the genesis block. */
        void EraseAllRecords();
    };

    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name, std::string thread_name);
    /** Interrupts and stops the sync thread; a subclass must stop it first in its own destructor. */
    ~BaseIndex() override;
    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    /**
     * Chooses the chainstate to follow, registers with the validation signals, reads the stored
     * locator and runs CustomInit. False when the stored best block is unknown (start-up error
     * reported) or CustomInit refuses. May be called again on an interrupted, stopped index.
     */
    bool Initialize() LOCKS_EXCLUDED(::cs_main);
    /** Starts the sync thread; throws std::logic_error before a successful Initialize. */
    bool StartBackgroundSync();
    /** Asks the sync thread to stop and wakes it. */
    void InterruptSync();
    /** Unregisters from the validation signals and joins the sync thread. */
    void StopSync();

    /**
     * False at once while catching up. Otherwise returns true once every block-connected
     * notification up to the current tip has reached the index, waiting for the queue when it
     * is behind. Must not be called with cs_main held or on the validation-signal thread.
     */
    bool BlockUntilSyncedToCurrentChain() const LOCKS_EXCLUDED(::cs_main);

    IndexStatusSummary Summarize() const;
    /** Which block data beyond the connected block the index reads. */
    virtual BlockDataNeeds CustomDataNeeds() const { return {}; }
    const std::string& IndexName() const { return m_name; }

protected:
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;

    /** Whether the index works while block files are pruned (it then holds a prune lock). */
    virtual bool AllowPrune() const = 0;
    /** Subclass start-up with the stored best block, or nothing for an empty index. */
    virtual bool CustomInit(const std::optional<interfaces::BlockRef>& /*block*/) { return true; }
    /** Indexes one connected block; `block.data` is always set. */
    virtual bool CustomAppend(const interfaces::BlockInfo& /*block*/) { return true; }
    /** Adds the subclass's state to the batch that also receives the locator; false drops the commit. */
    virtual bool CustomCommit(CDBBatch& /*batch*/) { return true; }
    /** Undoes one block during a rewind. */
    virtual bool CustomRemove(const interfaces::BlockInfo& /*block*/) { return true; }
    virtual DB& IndexDB() const = 0;

    /** Logs, records and shows a fatal error and asks the node to shut down. */
    template <typename... Args>
    void FatalIndexError(const char* fmt, const Args&... args)
    {
        AbortWith(tfm::format(fmt, args...));
    }

    /** The block manager's view of the chain the index follows; set by Initialize. */
    Chainstate* m_chainstate{nullptr};
    const std::unique_ptr<interfaces::Chain> m_chain;

private:
    void AbortWith(const std::string& message);
    /** The thread body: walks the chain to the tip, then hands over to notifications. */
    void Sync();
    bool IndexBlock(const CBlockIndex* index, const CBlock* block);
    /** Undoes the blocks above `new_tip` (an ancestor of `current_tip`) without committing. */
    bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);
    /** Writes the subclass state and the best block's locator, unless ahead of the flushed chainstate. */
    void Commit();
    /** Moves the prune lock, then publishes `block` as the best block. */
    void UpdateBestBlock(const CBlockIndex* block);
    const CChain& ActiveChain() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_synced{false};
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    std::thread m_thread_sync;
    CThreadInterrupt m_interrupt;
    const std::string m_name;
    const std::string m_thread_name;
};

#endif // QUENTA_INDEX_BASE_H
