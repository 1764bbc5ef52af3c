// The block-index database: one record per block-index entry ('b'), one per
// block file's statistics ('f'), the number of the last block file ('l'), the
// reindex mark ('R') and named boolean flags ('F'), kept in a CDBWrapper.
//
// Thread-safety: as CDBWrapper. Loading and writing index entries take
// cs_main around each record; the block manager calls them with cs_main held.
#ifndef QUENTA_TXDB_H
#define QUENTA_TXDB_H

#include <blockfileinfo.h>
#include <chain.h>
#include <dbwrapper.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <serialize.h>
#include <sync.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Consensus {
struct Params;
} // namespace Consensus
namespace util {
class SignalInterrupt;
} // namespace util

/**
 * An index entry as the database stores it: height, status, transaction count, the file
 * positions its status says exist, and the 80-byte header with the parent's hash. The chain
 * work, counts, skip pointer and sequence id are rebuilt on load.
 */
class CDiskBlockIndex : public CBlockIndex
{
public:
    /** Written in every record; ignored when read. */
    static constexpr int32_t RECORD_VERSION{259900};

    uint256 hashPrev;

    CDiskBlockIndex() = default;
    /** The record of `index`, whose parent (if any) must have its hash. */
    explicit CDiskBlockIndex(const CBlockIndex& index);

    SERIALIZE_METHODS(CDiskBlockIndex, obj)
    {
        LOCK(::cs_main);
        int32_t version{RECORD_VERSION};
        READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(version));
        READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(obj.nHeight));
        READWRITE(Using<VarIntFormatter<>>(obj.nStatus));
        READWRITE(Using<VarIntFormatter<>>(obj.nTx));
        if (obj.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD)) {
            READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(obj.nBlockFile));
        }
        if (obj.nStatus & BLOCK_HAVE_DATA) READWRITE(Using<VarIntFormatter<>>(obj.nBlockPos));
        if (obj.nStatus & BLOCK_HAVE_UNDO_RECORD) READWRITE(Using<VarIntFormatter<>>(obj.nRevPos));
        READWRITE(obj.nVersion, obj.hashPrev, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
    }

    /** The block id of the stored header. */
    uint256 ConstructBlockHash() const;
};

namespace kernel {

/** What a read of one record found. */
enum class RecordStatus {
    FOUND,   //!< present and decoded
    ABSENT,  //!< no record under the key
    CORRUPT, //!< present but undecodable: the database is damaged
};

class BlockTreeDB : public CDBWrapper
{
public:
    using CDBWrapper::CDBWrapper;

    /** Writes the file statistics, the last file number and the entries in one batch, synced to disk. */
    void WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info, int last_file,
                        const std::vector<const CBlockIndex*>& block_info);
    /** `info` is filled only when the record is FOUND; store failures throw. */
    [[nodiscard]] RecordStatus ReadBlockFileInfo(int nFile, CBlockFileInfo& info);
    /** `nFile` is set only when the record is FOUND; store failures throw. */
    [[nodiscard]] RecordStatus ReadLastBlockFile(int& nFile);
    /** True writes the reindex mark, false erases it; not synced. */
    void WriteReindexing(bool reindexing);
    /** Whether the reindex mark exists. */
    void ReadReindexing(bool& reindexing);
    /** Writes a named flag; not synced. */
    void WriteFlag(const std::string& name, bool value);
    /** `value` is set only when the flag's record is FOUND; store failures throw. */
    [[nodiscard]] RecordStatus ReadFlag(const std::string& name, bool& value);
    /**
     * Walks every entry record into the index through `insert_block_index`, which returns the
     * entry of a hash (null for the all-zero hash). The walk ends at the first key of another
     * type. False when a key or value of an entry record does not decode, its target does not
     * derive, or the interrupt is raised.
     */
    [[nodiscard]] bool LoadBlockIndexGuts(const Consensus::Params& consensus_params,
                                          const std::function<CBlockIndex*(const uint256&)>& insert_block_index,
                                          const util::SignalInterrupt& interrupt) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    /** Reads a record; `value` changes only when it is FOUND. */
    template <typename K, typename V>
    RecordStatus ReadRecord(const K& key, V& value);
};

} // namespace kernel

#endif // QUENTA_TXDB_H
