// The block manager: the in-memory block index (one entry per known header),
// the block files with their statistics and write cursors, the sets of
// entries the next flush writes to the block-index database, and the pruning
// state with its prune locks.
//
// Block records are appended to numbered files "blk%05u.dat" in the blocks
// directory, each record being the chain's 4 message-start bytes, the block's
// size as 4 little-endian bytes and the block serialized with witness data.
// Every byte of those files is XORed with the blocks-directory key kept in
// "xor.dat". A stored position names the serialized block, 8 bytes past the
// start of its record.
//
// Thread-safety: cs_main guards every member except the options (constant),
// the key and file sequences (immutable) and the two atomic flags. Writers and
// index operations require cs_main; reads by position need no lock, since a
// record never changes once written and each read opens its own handle.
#ifndef QUENTA_NODE_BLOCKSTORAGE_H
#define QUENTA_NODE_BLOCKSTORAGE_H

#include <blockfileinfo.h>
#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <streams.h>
#include <sync.h>
#include <threadsafety.h>
#include <uint256.h>
#include <util/expected.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockValidationState;
class CBlockUndo;
class CChainParams;
class Chainstate;
class ChainstateManager;
namespace kernel {
class BlockTreeDB;
class Notifications;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

/** Automatic pruning never keeps less than this (550 MiB). */
inline constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES{550ULL * 1024 * 1024};
/** The prune target that means "only on request". */
inline constexpr uint64_t PRUNE_TARGET_MANUAL{std::numeric_limits<uint64_t>::max()};
/** Default of "-blocksxor". */
inline constexpr bool DEFAULT_XOR_BLOCKSDIR{true};

/** Block files grow in steps of this size (16 MiB), or of the fast-prune size (16 KiB). */
inline constexpr size_t BLOCKFILE_CHUNK_SIZE{0x1000000};
inline constexpr size_t FAST_PRUNE_BLOCKFILE_CHUNK_SIZE{0x4000};
/** Undo files grow in steps of this size (1 MiB). */
inline constexpr size_t UNDOFILE_CHUNK_SIZE{0x100000};
/** The largest block file (128 MiB), or the fast-prune limit (64 KiB). */
inline constexpr uint64_t MAX_BLOCKFILE_SIZE{0x8000000};
inline constexpr uint64_t FAST_PRUNE_MAX_BLOCKFILE_SIZE{0x10000};
/** No node writes more block files than this; a larger stored file number is corruption. */
inline constexpr int MAX_BLOCKFILE_NUM{1'000'000};
/** The message start and the size that open every block record. */
inline constexpr uint32_t STORAGE_HEADER_BYTES{8};

/** The run of block files a block belongs to: blocks at or above a snapshot's base go apart. */
enum class BlockfileType : uint8_t {
    NORMAL = 0,
    ASSUMED = 1,
    NUM_TYPES = 2,
};

/** "normal" or "assumed"; any other value writes nothing and sets the stream's fail bit. */
std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

/** The write cursor of one run of block files. */
struct BlockfileCursor {
    /** The block file that receives the run's next block. */
    int32_t file_num{0};
    /** The greatest height whose undo data went into the undo file of `file_num`. */
    int32_t undo_height{0};

    friend bool operator==(const BlockfileCursor&, const BlockfileCursor&) = default;
};

/** "BlockfileCursor(file_num=%d, undo_height=%d)". */
std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor);

/** The lowest height whose block and undo data the owner of a prune lock still needs. */
struct PruneLockInfo {
    int32_t height_first{std::numeric_limits<int32_t>::max()};
};

/** Why a raw block read failed. */
enum class ReadRawError {
    ReadFailed,   //!< the file, its record header or the read failed
    InvalidRange, //!< the requested slice is empty or does not lie inside the block
};

/** The stored block bytes (or a slice of them), or why they could not be read. */
using ReadRawBlockResult = util::Expected<std::vector<std::byte>, ReadRawError>;

/** Finds an index entry by the first 64 bits of the block hash, which are already random. */
struct BlockHasher {
    size_t operator()(const uint256& hash) const;
};

using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHasher>;

/** Orders candidate tips: less work first; on equal work the later arrival first; then the higher address. */
struct CBlockIndexWorkComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const;
};

/** Orders entries by height alone. */
struct CBlockIndexHeightOnlyComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const;
};

class BlockManager
{
public:
    struct Options {
        const CChainParams& chainparams;
        /** Whether the files of the blocks directory use an obfuscation key ("-blocksxor"). */
        bool use_xor{DEFAULT_XOR_BLOCKSDIR};
        /** 0: no pruning; PRUNE_TARGET_MANUAL: only on request; else keep the files under this many bytes. */
        uint64_t prune_target{0};
        /** Small block files and chunks ("-fastprune"). */
        bool fast_prune{false};
        fs::path blocks_dir;
        kernel::Notifications& notifications;
        DBParams block_tree_db_params;
    };

    /**
     * Reads or creates the blocks-directory key and opens the block-index database; throws
     * std::runtime_error on a key problem and dbwrapper_error on a database failure.
     */
    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    ~BlockManager();
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    // The block index. Requires cs_main.

    CBlockIndex* LookupBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The entry of `hash`, created empty when missing; null for the all-zero hash. */
    CBlockIndex* InsertBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * The entry of a header, created and linked to its parent when new; `best_header` is raised
     * when the new entry has more work.
     */
    CBlockIndex* AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Every entry, in no particular order. */
    std::vector<CBlockIndex*> GetAllBlockIndices() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records that `block` has data while its parent's chain does not (once per pair). */
    void AddToBlocksUnlinked(CBlockIndex& block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether the block's data was stored once and has been pruned. */
    bool IsBlockPruned(const CBlockIndex& block) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * The earliest block of the unbroken run of ancestors of `upper_block` that all have every
     * bit of `status_mask`, stopping at `lower_block` when given. `upper_block` must have the bits,
     * and `lower_block` must not lie above the run.
     */
    const CBlockIndex* GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask,
                                     const CBlockIndex* lower_block = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether every block from `lower_block` up to its descendant `upper_block` has the bits of `status_mask`. */
    bool CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block,
                                    uint32_t status_mask) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Block files. Require cs_main unless noted.

    BlockfileType BlockfileTypeForHeight(int height) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The highest file number of the two cursors (an absent one counts as 0). */
    int MaxBlockfileNum() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The statistics of file `n`; throws std::out_of_range for an unknown number. */
    CBlockFileInfo* GetBlockFileInfo(size_t n) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Bytes used by all block and undo files. */
    uint64_t CalculateCurrentUsage() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool IsPruneMode() const { return m_prune_mode; }
    uint64_t GetPruneTarget() const { return m_opts.prune_target; }
    /** The write cursor of a run, if it has one. */
    std::optional<BlockfileCursor> GetBlockfileCursor(BlockfileType type) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    void UpdatePruneLock(const std::string& name, const PruneLockInfo& lock_info) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** True when a lock of that name was removed. */
    bool DeletePruneLock(const std::string& name) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Appends the block to the current file of its height's run. Returns the position of the
     * serialized block, or a null position (fatal errors reported through the notifications)
     * when no space could be reserved or the file could not be opened or closed. Write errors
     * throw the stream's exception. Either way a failed write leaves the file statistics as
     * they were.
     */
    FlatFilePos WriteBlock(const CBlock& block, int nHeight) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Accounts for a block already stored at data position `pos`, writing nothing. */
    void RecordExistingBlock(const CBlock& block, int nHeight, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Reads the block at data position `pos` and checks that it fills its stored size exactly, its
     * proof of work and, when given, its hash. False (after one error line) on any failure. Needs
     * no lock.
     */
    bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash = {}) const;
    /** Reads the block of an index entry; takes cs_main briefly to copy its position. */
    bool ReadBlock(CBlock& block, const CBlockIndex& index) const;
    /**
     * The stored bytes of the block at `pos`, or the (offset, length) slice of them. A whole block
     * must fill its stored size exactly; a slice is checked against the stored size only, since
     * it never reads the rest. Needs no lock.
     */
    ReadRawBlockResult ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> block_part = {}) const;

    /** The block file of `pos` opened at its offset with the blocks-directory key; null when it cannot be opened. */
    AutoFile OpenBlockFile(const FlatFilePos& pos, bool read_only = false) const;
    /** The path of the block file of `pos`. */
    fs::path BlockFilePath(const FlatFilePos& pos) const;

    /**
     * Commits a block file, trimming it when `finalize`, and its undo file (trimmed when
     * `finalize_undo`) unless the block file is finalized without it. True when all commits
     * succeeded; failures go to the flush-error callback.
     */
    bool SyncBlockFile(int blockfile_num, bool finalize, bool finalize_undo) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Commits the undo file of that number (trimmed when `finalize`); failures go to the flush-error callback. */
    bool SyncUndoFile(int blockfile_num, bool finalize) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Commits, without finalizing, the current block file of the run of `tip_height`. */
    bool SyncCurrentBlockFile(int tip_height) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Pruning (node/block_pruning.cpp).

    /**
     * Chooses, oldest first, the file pairs whose blocks all lie in the chainstate's prune range
     * up to `last_prune`, until the files fit the target (shared among the chainstates, at least
     * MIN_DISK_SPACE_FOR_BLOCK_FILES each); marks them pruned and adds their numbers. The newest
     * file is never chosen. Takes cs_main.
     */
    void FindFilesToPrune(std::set<int>& setFilesToPrune, int last_prune, Chainstate& chain, ChainstateManager& chainman);
    /** Chooses every file pair whose blocks all lie in the prune range up to `nManualPruneHeight` (above 0, prune mode). */
    void FindFilesToPruneManual(std::set<int>& setFilesToPrune, int nManualPruneHeight, Chainstate& chain);
    /** Forgets the data and undo positions of every block in file `fileNumber` and zeroes its statistics. */
    void PruneOneBlockFile(int fileNumber) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Deletes the block and undo files of the numbers; errors (a missing file among them) are ignored. */
    void UnlinkPrunedFiles(const std::set<int>& setFilesToPrune) const;
    /** Deletes files recorded as empty that are still on disk, once pruning has happened. */
    void ScanAndUnlinkAlreadyPrunedFiles() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * For a reindex in prune mode: deletes every undo file and every block file after the first
     * gap in blk00000.dat, blk00001.dat, ... Only names with five digits are touched.
     */
    void CleanupBlockRevFiles() const;

    // Undo files (node/undo_storage.cpp).

    /**
     * Writes the undo record of `block` into the undo file of its block file and records its
     * position in the entry, once: an entry that has undo data is left as it is. False when
     * the record could not be written (fatal errors reported through the notifications and
     * `state`); write errors throw the stream's exception. Requires an entry with a parent.
     */
    bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Reads and verifies the undo data of an entry; false (after one error line) on any failure. Takes cs_main briefly. */
    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const;
    /** The undo file of `pos` opened at its offset with the blocks-directory key; null when it cannot be opened. */
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool read_only = false) const;

    // The block-index database.

    /** Fills and completes the in-memory index from the database; false on a load error. */
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Writes the changed entries and file statistics in one synced batch; they stay marked until it is written. */
    void WriteBlockIndexDB() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** True while the import thread runs. */
    std::atomic<bool> m_importing{false};
    /** False while a reindex is pending or running. */
    std::atomic<bool> m_blockfiles_indexed{true};

    /** The block-index database, owned by the manager. */
    std::unique_ptr<kernel::BlockTreeDB> m_block_tree_db GUARDED_BY(::cs_main);

    /** Entries whose data arrived before their parents' chain was complete: parent to child. */
    std::multimap<CBlockIndex*, CBlockIndex*> m_blocks_unlinked GUARDED_BY(::cs_main);
    /** Entries and file statistics changed since the last flush. */
    std::set<CBlockIndex*> m_dirty_blockindex GUARDED_BY(::cs_main);
    std::set<int> m_dirty_fileinfo GUARDED_BY(::cs_main);
    /** Set when a file grew while pruning is on; the flush acts on it. */
    bool m_check_for_pruning GUARDED_BY(::cs_main){false};
    /** Block files were pruned at least once. */
    bool m_have_pruned GUARDED_BY(::cs_main){false};
    /** Height of the base block of a snapshot in use. */
    std::optional<int> m_snapshot_height GUARDED_BY(::cs_main);
    std::unordered_map<std::string, PruneLockInfo> m_prune_locks GUARDED_BY(::cs_main);
    BlockMap m_block_index GUARDED_BY(::cs_main);

    const Options& GetOptions() const { return m_opts; }
    const CChainParams& GetParams() const { return m_opts.chainparams; }

private:
    std::array<std::optional<BlockfileCursor>, static_cast<size_t>(BlockfileType::NUM_TYPES)> m_blockfile_cursors
        GUARDED_BY(::cs_main){BlockfileCursor{}, std::nullopt};
    const bool m_prune_mode;
    const Obfuscation m_obfuscation;
    const Options m_opts;
    const FlatFileSeq m_block_file_seq;
    const FlatFileSeq m_undo_file_seq;
    std::vector<CBlockFileInfo> m_blockfile_info GUARDED_BY(::cs_main);
    const util::SignalInterrupt& m_interrupt;

    /** The bytes the record at `pos` claims by its stored size (or a slice of them), unchecked. */
    ReadRawBlockResult ReadStoredBytes(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> block_part) const;

    /**
     * Reserves `nAddSize` bytes for a new record in the current file of the run of `nHeight`,
     * moving the run to a new file when the record does not fit. Returns the record start, or a
     * null position when the space could not be reserved. The statistics are updated only once
     * the space is there; their previous value goes to `info_before` when given.
     */
    FlatFilePos FindNextBlockPos(uint32_t nAddSize, uint32_t nHeight, uint64_t nTime, CBlockFileInfo* info_before = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Makes room for `nAddSize` bytes at the end of the used part of undo file `nFile` and
     * returns that position in `pos`. The caller counts the bytes once they are written. False
     * when out of disk space (a fatal error, reported through the notifications and `state`).
     */
    bool FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};

/** Reads "xor.dat" in the blocks directory, or creates it; throws std::runtime_error on a key problem. */
Obfuscation InitBlocksdirXorKey(const BlockManager::Options& opts);

} // namespace node

#endif // QUENTA_NODE_BLOCKSTORAGE_H
