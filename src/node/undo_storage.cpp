#include <node/undo_storage.h>

#include <chain.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <undo.h>
#include <uint256.h>
#include <util/check.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace node {

void WriteUndoRecord(AutoFile& file, const MessageStartChars& message_start, const uint256& parent_hash,
                     const CBlockUndo& blockundo, uint32_t data_size)
{
    FileWriteBuffer buffer{file};
    buffer << message_start << data_size;
    // The checksum also covers the parent's hash, which is not stored; the record is serialized once.
    HashWriter checksum;
    checksum << parent_hash;
    BasicHashedFileWriter<CSHA256, uint256, FileWriteBuffer> writer{buffer, std::move(checksum)};
    writer << blockundo;
    buffer << writer.GetHash();
}

bool ReadUndoData(AutoFile& file, const FlatFilePos& pos, const uint256& parent_hash, CBlockUndo& blockundo)
{
    try {
        FileReadBuffer reader{file};
        // The checksum covers the bytes as stored, hashed while they are read.
        HashVerifier<FileReadBuffer> verifier{reader};
        verifier << parent_hash;
        verifier >> blockundo;
        uint256 checksum;
        reader >> checksum;
        if (checksum != verifier.GetHash()) {
            LogError("Checksum mismatch at %s while reading block undo", pos.ToString());
            return false;
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.ToString());
        return false;
    }
    return true;
}

namespace {

/** Reports a failure that must stop the node, and marks the state as an error with the same text. */
bool FatalUndoError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

} // namespace

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_undo_file_seq.Open(pos, read_only), m_obfuscation};
}

bool BlockManager::FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize)
{
    AssertLockHeld(::cs_main);
    // The block went into that block file, so its statistics exist.
    Assert(nFile >= 0 && static_cast<size_t>(nFile) < m_blockfile_info.size());
    pos = FlatFilePos{nFile, m_blockfile_info[nFile].nUndoSize};
    bool out_of_space{false};
    const size_t bytes_allocated{m_undo_file_seq.Allocate(pos, nAddSize, out_of_space)};
    if (out_of_space) {
        return FatalUndoError(m_opts.notifications, state, _("Disk space is too low!"));
    }
    if (bytes_allocated != 0 && m_prune_mode) m_check_for_pruning = true;
    return true;
}

bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    AssertLockHeld(::cs_main);
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(block.nHeight))]};
    Assert(cursor);

    // Undo data is written once per block.
    if (block.nStatus & BLOCK_HAVE_UNDO_RECORD) return true;

    const uint32_t data_size{static_cast<uint32_t>(SerializedSize(blockundo))};
    const uint32_t record_size{data_size + UNDO_DATA_DISK_OVERHEAD};
    FlatFilePos pos;
    if (!FindUndoPos(state, block.nBlockFile, pos, record_size)) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.ToString());
        return false;
    }

    AutoFile file{OpenUndoFile(pos)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while writing block undo", pos.ToString());
        return FatalUndoError(m_opts.notifications, state, _("Failed to write undo data."));
    }
    WriteUndoRecord(file, GetParams().MessageStart(), Assert(block.pprev)->GetBlockHash(), blockundo, data_size);
    pos.nPos += STORAGE_HEADER_BYTES;
    if (file.fclose() != 0) {
        LogError("Failed to close block undo file %s: %s", pos.ToString(), SysErrorText(errno));
        return FatalUndoError(m_opts.notifications, state, _("Failed to close block undo file."));
    }

    // Only a record that is on disk is counted: after any failure above, the
    // next record takes this one's place.
    CBlockFileInfo& info{m_blockfile_info[pos.nFile]};
    info.nUndoSize += record_size;
    m_dirty_fileinfo.insert(pos.nFile);

    if (pos.nFile < cursor->file_num && static_cast<uint32_t>(block.nHeight) == info.nHeightLast) {
        // The run has left this block file and this was its last block to connect: the undo
        // file is complete and can be trimmed. (When the undo writes kept pace, the block
        // file's own finalization took care of it.)
        if (!SyncUndoFile(pos.nFile, /*finalize=*/true)) {
            LogWarning("Failed to flush undo file %05i", pos.nFile);
        }
    } else if (pos.nFile == cursor->file_num && block.nHeight > cursor->undo_height) {
        cursor->undo_height = block.nHeight;
    }

    block.nRevPos = pos.nPos;
    block.nStatus |= BLOCK_HAVE_UNDO_RECORD;
    m_dirty_blockindex.insert(&block);
    return true;
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    FlatFilePos pos;
    {
        LOCK(::cs_main);
        pos = index.GetUndoPosition();
    }
    AutoFile file{OpenUndoFile(pos, /*read_only=*/true)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.ToString());
        return false;
    }
    return ReadUndoData(file, pos, Assert(index.pprev)->GetBlockHash(), blockundo);
}

} // namespace node
