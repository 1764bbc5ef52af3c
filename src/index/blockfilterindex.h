// The block-filter index: for every block of the chain it follows, the
// block's compact filter of one type and the filter header that chains it to
// the filters below, and the lookups that serve them to peers, RPC and REST.
//
// Filters go back to back into flat files "fltrNNNNN.dat" (block hash,
// CompactSize length, encoded filter), at most 16 MiB of records a file. The
// database keeps under each height the block hash, the filter hash, the
// header and the record's position; a block that leaves the chain keeps its
// record under its hash, so stale branches stay answerable. Files carry no
// checksum: a read is checked against the filter hash in the database.
//
// Thread-safety: the Custom* hooks and the next write position and last
// header they keep belong to the base index's single writer. The lookups may
// run on any thread at the same time: each read opens its own file handle, a
// height record is written only after its filter is in the file, and the
// header cache has its own mutex. The registry of indexes has no lock: it is
// filled during start-up before any reader runs and emptied at shutdown after
// every reader and index has stopped.
#ifndef QUENTA_INDEX_BLOCKFILTERINDEX_H
#define QUENTA_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <crypto/common.h>
#include <flatfile.h>
#include <index/base.h>
#include <serialize.h>
#include <sync.h>
#include <threadsafety.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class CBlockIndex;

/** Bytes of filter records one filter file holds at most. */
inline constexpr uint64_t MAX_FLTR_FILE_SIZE{0x1000000};
/** Filter files grow in steps of this many bytes. */
inline constexpr size_t FLTR_FILE_CHUNK_SIZE{0x100000};

class BlockFilterIndex final : public BaseIndex
{
public:
    /** What the database keeps of one block's filter. */
    struct DBVal {
        uint256 hash;
        uint256 header;
        /** The start of the filter's record in the filter files (its block hash). */
        FlatFilePos pos;

        SERIALIZE_METHODS(DBVal, obj) { READWRITE(obj.hash, obj.header, obj.pos); }
    };

    /**
     * Opens "blockfilter/<type name>" under `indexes_dir` (its database in "db", the filter
     * files beside it). Throws std::invalid_argument "unknown filter_type" for a type without a name.
     */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, const fs::path& indexes_dir,
                     size_t cache_size_bytes, bool memory_only = false, bool wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    /** The filter of `block`, on the active chain or off it. */
    bool ReadFilterForBlock(const CBlockIndex& block, BlockFilter& filter_out) const;
    /** The filter header of `block`; headers at multiples of 1000 heights are served from memory once read. */
    bool LookupFilterHeaderCached(const CBlockIndex& block, uint256& header_out) EXCLUSIVE_LOCKS_REQUIRED(!m_cs_headers_cache);
    /**
     * The filters of the chain ending at `stop`, from `start_height` up. On a failed read the
     * filters before it stay filled in.
     */
    bool ReadFilterRange(int start_height, const CBlockIndex& stop, std::vector<BlockFilter>& filters_out) const;
    /** The filter hashes of the chain ending at `stop`, from `start_height` up. */
    bool ReadFilterHashRange(int start_height, const CBlockIndex& stop, std::vector<uint256>& hashes_out) const;

    /**
     * Appends `filter`'s record at `pos`, first closing the file and moving `pos` to the next
     * one when the record would end past MAX_FLTR_FILE_SIZE. Returns the bytes written, 0 on failure.
     */
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    /** The record at `pos`, checked against `filter_hash`. */
    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& filter_hash, BlockFilter& filter_out) const;
    /**
     * The filter header stored for the block (`height`, `block_hash`): its height record when that
     * belongs to the block, else its hash record. A block left behind by an unclean stop after a
     * reorganisation is found through the latter.
     */
    std::optional<uint256> ReadFilterHeader(int height, const uint256& block_hash) const;

    BlockDataNeeds CustomDataNeeds() const override { return {.connect_undo = true}; }

protected:
    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& IndexDB() const override { return *m_db; }

private:
    /** Hashes a block hash by its first eight bytes: block hashes are uniformly distributed already. */
    struct BlockHashHasher {
        size_t operator()(const uint256& hash) const { return ReadLE64(hash.data()); }
    };

    bool StoreFilter(const BlockFilter& filter, uint32_t height, const uint256& filter_header);

    const BlockFilterType m_filter_type;
    std::unique_ptr<BaseIndex::DB> m_db;
    /** Where the next filter record goes; null until CustomInit. */
    FlatFilePos m_next_filter_pos;
    std::unique_ptr<FlatFileSeq> m_filter_fileseq;
    Mutex m_cs_headers_cache;
    /** Headers at checkpoint heights, never evicted. */
    std::unordered_map<uint256, uint256, BlockHashHasher> m_headers_cache GUARDED_BY(m_cs_headers_cache);
    /** The filter header of the index's best block; all zero before the first block. */
    uint256 m_last_header;
};

/** The running index of `filter_type`, or null when none is registered. */
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type);

/** Calls `fn` once per registered index, in ascending type order. */
void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn);

/**
 * Creates and registers the index of `filter_type` over a new chain interface from `make_chain`.
 * False when that type is registered already. Constructor errors propagate; nothing is registered then.
 */
bool CreateBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                            BlockFilterType filter_type, const fs::path& indexes_dir, size_t cache_size_bytes,
                            bool memory_only = false, bool wipe = false);

/** Destroys every registered index; each must have been stopped. */
void DestroyBlockFilterIndexes();

#endif // QUENTA_INDEX_BLOCKFILTERINDEX_H
