// Undo records in the undo files ("rev00000.dat", …) beside the block files.
//
// A record is the chain's four message-start bytes, the size N of the
// serialized CBlockUndo (4 bytes, little-endian), the N bytes, and a checksum:
// the double SHA-256 of the previous block's hash followed by the N bytes. The
// checksum ties a record to the parent it was written for, so undo data read
// for the wrong block never verifies. The position kept for a block is that of
// the serialized data, 8 bytes past the record start.
//
// The two functions here read and write one record through a file opened by
// the caller. The block manager's undo members (BlockManager::WriteBlockUndo,
// ReadBlockUndo, OpenUndoFile and FindUndoPos, defined in this module) place
// the records, keep the file statistics and finalize finished undo files.
// Thread-safety: records never change once written, so any number of readers
// may read at once; a writer needs cs_main (its caller's) for its file.
#ifndef QUENTA_NODE_UNDO_STORAGE_H
#define QUENTA_NODE_UNDO_STORAGE_H

#include <kernel/chainparams.h>

#include <cstdint>

class AutoFile;
class CBlockUndo;
struct FlatFilePos;
class uint256;

namespace node {

/** Bytes of an undo record besides its data: message start and size before it, checksum after it. */
inline constexpr uint32_t UNDO_DATA_DISK_OVERHEAD{4 + 4 + 32};

/**
 * Writes a whole record at the file's position (the record start). `data_size`
 * must be the serialized size of `blockundo`. Stream errors propagate.
 */
void WriteUndoRecord(AutoFile& file, const MessageStartChars& message_start, const uint256& parent_hash,
                     const CBlockUndo& blockundo, uint32_t data_size);

/**
 * Reads the undo data at the file's position (the data, past the record
 * header) and checks it against the checksum for `parent_hash`. On any
 * failure logs one error line naming `pos` and returns false; `blockundo` is
 * then not to be used. Never throws.
 */
[[nodiscard]] bool ReadUndoData(AutoFile& file, const FlatFilePos& pos, const uint256& parent_hash, CBlockUndo& blockundo);

} // namespace node

#endif // QUENTA_NODE_UNDO_STORAGE_H
