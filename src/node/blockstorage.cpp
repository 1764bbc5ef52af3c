#include <node/blockstorage.h>

#include <crypto/common.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <pow.h>
#include <signet.h>
#include <random.h>
#include <serialize.h>
#include <tinyformat.h>
#include <txdb.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace node {
namespace {

/** A status bit of older databases that marked descendants of a failed block; converted on load. */
constexpr uint32_t BLOCK_FAILED_CHILD{64};

constexpr std::string_view XOR_KEY_FILE{"xor.dat"};
/** Dot-named, so that a leftover from an interrupted first start does not count as content. */
constexpr std::string_view XOR_KEY_TEMP_FILE{".xor.dat.tmp"};

/** The lowest file number named "blk<digits>.dat" in the directory, if any. */
std::optional<int> LowestBlockFileNumber(const fs::path& dir)
{
    std::optional<int> lowest;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        const std::string name{PathToString(entry.path().filename())};
        if (name.size() < 3 + 5 + 4 || !name.starts_with("blk") || !name.ends_with(".dat")) continue;
        const std::string_view digits{std::string_view{name}.substr(3, name.size() - 7)};
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const int number{ParseIntegral<int>(digits)};
        if (!lowest || number < *lowest) lowest = number;
    }
    return lowest;
}

/**
 * Whether the lowest block file of a directory that has no key file reads as plain records,
 * that is whether its files were written without obfuscation. A directory without block data
 * has nothing to misread.
 */
bool BlockFilesArePlain(const fs::path& blocks_dir, const MessageStartChars& message_start)
{
    const std::optional<int> lowest{LowestBlockFileNumber(blocks_dir)};
    if (!lowest) return true;
    AutoFile file{OpenCFile(blocks_dir / strprintf("blk%05u.dat", *lowest), "rb")};
    if (file.IsNull()) return false;
    MessageStartChars start;
    if (file.read_some(std::as_writable_bytes(std::span{start})) < start.size()) return file.size() == 0;
    return start == message_start;
}

/** Writes the key file through a synced temporary file, so that it is whole or absent after a crash. */
void WriteXorKeyFile(const fs::path& blocks_dir, std::span<const std::byte> key)
{
    const fs::path tmp_path{blocks_dir / XOR_KEY_TEMP_FILE};
    const fs::path key_path{blocks_dir / XOR_KEY_FILE};
    AutoFile file{OpenCFile(tmp_path, "wb")};
    if (file.IsNull()) {
        throw std::runtime_error{strprintf("Unable to create XOR key file %s: %s", PathToString(tmp_path), SysErrorText(errno))};
    }
    file.write(key);
    if (!file.Commit()) throw std::runtime_error{strprintf("Unable to write XOR key file %s", PathToString(tmp_path))};
    if (file.fclose() != 0) {
        throw std::runtime_error{strprintf("Error closing XOR key file %s: %s", PathToString(tmp_path), SysErrorText(errno))};
    }
    if (!RenameOver(tmp_path, key_path)) {
        throw std::runtime_error{strprintf("Unable to rename XOR key file %s to %s", PathToString(tmp_path), PathToString(key_path))};
    }
}

} // namespace

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: os << "normal"; break;
    case BlockfileType::ASSUMED: os << "assumed"; break;
    default: os.setstate(std::ios_base::failbit);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor)
{
    os << strprintf("BlockfileCursor(file_num=%d, undo_height=%d)", cursor.file_num, cursor.undo_height);
    return os;
}

size_t BlockHasher::operator()(const uint256& hash) const
{
    return ReadLE64(hash.data());
}

bool CBlockIndexWorkComparator::operator()(const CBlockIndex* pa, const CBlockIndex* pb) const
{
    if (pa->nChainWork > pb->nChainWork) return false;
    if (pa->nChainWork < pb->nChainWork) return true;
    // Equal work: the block whose data arrived first is better.
    if (pa->nSequenceId < pb->nSequenceId) return false;
    if (pa->nSequenceId > pb->nSequenceId) return true;
    // Identical ids (entries loaded from disk): the address decides, so the order is strict.
    return pa > pb;
}

bool CBlockIndexHeightOnlyComparator::operator()(const CBlockIndex* pa, const CBlockIndex* pb) const
{
    return pa->nHeight < pb->nHeight;
}

Obfuscation InitBlocksdirXorKey(const BlockManager::Options& opts)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};

    // A directory holding nothing but dot-named files (such as a lock file) is new.
    bool first_run{true};
    for (const fs::directory_entry& entry : fs::directory_iterator{opts.blocks_dir}) {
        if (!entry.is_regular_file() || !PathToString(entry.path().filename()).starts_with('.')) {
            first_run = false;
            break;
        }
    }
    if (opts.use_xor && first_run) FastRandomContext{}.FillBytes(key);

    const fs::path xor_key_path{opts.blocks_dir / XOR_KEY_FILE};
    if (fs::exists(xor_key_path)) {
        AutoFile file{OpenCFile(xor_key_path, "rb")};
        if (file.IsNull()) {
            throw std::runtime_error{strprintf("Unable to open XOR key file %s: %s", PathToString(xor_key_path), SysErrorText(errno))};
        }
        file >> key;
    } else {
        // Writing a fresh key beside block files written with a lost one would make every
        // record unreadable; only files written without obfuscation may get the zero key.
        if (!first_run && !BlockFilesArePlain(opts.blocks_dir, opts.chainparams.MessageStart())) {
            throw std::runtime_error{strprintf(
                "The XOR key file %s is missing, but the block files in %s were written with an obfuscation key. "
                "Restore the key file, or remove the blocks directory to download the blocks again.",
                PathToString(xor_key_path), PathToString(opts.blocks_dir))};
        }
        WriteXorKeyFile(opts.blocks_dir, key);
    }

    if (!opts.use_xor && key != decltype(key){}) {
        throw std::runtime_error{strprintf(
            "The blocksdir XOR-key can not be disabled when a random key was already stored! "
            "Stored key: '%s', stored path: '%s'.",
            HexStr(key), PathToString(xor_key_path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", PathToString(opts.blocks_dir), HexStr(key));
    return Obfuscation{key};
}

BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_mode{opts.prune_target > 0},
      m_obfuscation{InitBlocksdirXorKey(opts)},
      m_opts{std::move(opts)},
      m_block_file_seq{m_opts.blocks_dir, "blk", m_opts.fast_prune ? FAST_PRUNE_BLOCKFILE_CHUNK_SIZE : BLOCKFILE_CHUNK_SIZE},
      m_undo_file_seq{m_opts.blocks_dir, "rev", UNDOFILE_CHUNK_SIZE},
      m_interrupt{interrupt}
{
    LOCK(::cs_main);
    m_block_tree_db = std::make_unique<kernel::BlockTreeDB>(m_opts.block_tree_db_params);
    if (m_opts.block_tree_db_params.wipe_existing) {
        m_block_tree_db->WriteReindexing(true);
        m_blockfiles_indexed = false;
        if (m_prune_mode) CleanupBlockRevFiles();
    }
}

BlockManager::~BlockManager() = default;

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    AssertLockHeld(::cs_main);
    const BlockMap::iterator it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    AssertLockHeld(::cs_main);
    const BlockMap::const_iterator it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::InsertBlockIndex(const uint256& hash)
{
    AssertLockHeld(::cs_main);
    if (hash.IsNull()) return nullptr;
    const auto [it, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* const entry{&it->second};
    if (inserted) entry->phashBlock = &it->first;
    return entry;
}

CBlockIndex* BlockManager::AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header)
{
    AssertLockHeld(::cs_main);
    const auto [it, inserted]{m_block_index.try_emplace(block.GetHash(), block)};
    CBlockIndex* const entry{&it->second};
    if (!inserted) return entry;

    entry->phashBlock = &it->first;
    if (const BlockMap::iterator parent{m_block_index.find(block.hashPrevBlock)}; parent != m_block_index.end()) {
        entry->pprev = &parent->second;
        entry->nHeight = entry->pprev->nHeight + 1;
    }
    entry->DeriveFromParent();
    entry->RaiseValidity(BLOCK_VALID_TREE);
    if (best_header == nullptr || best_header->nChainWork < entry->nChainWork) best_header = entry;
    m_dirty_blockindex.insert(entry);
    return entry;
}

std::vector<CBlockIndex*> BlockManager::GetAllBlockIndices()
{
    AssertLockHeld(::cs_main);
    std::vector<CBlockIndex*> entries;
    entries.reserve(m_block_index.size());
    for (auto& [_, entry] : m_block_index) entries.push_back(&entry);
    return entries;
}

void BlockManager::AddToBlocksUnlinked(CBlockIndex& block)
{
    AssertLockHeld(::cs_main);
    const auto [first, last]{m_blocks_unlinked.equal_range(block.pprev)};
    for (auto it{first}; it != last; ++it) {
        if (it->second == &block) return;
    }
    m_blocks_unlinked.emplace(block.pprev, &block);
}

bool BlockManager::IsBlockPruned(const CBlockIndex& block) const
{
    AssertLockHeld(::cs_main);
    return m_have_pruned && !(block.nStatus & BLOCK_HAVE_DATA) && block.nTx > 0;
}

const CBlockIndex* BlockManager::GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask,
                                               const CBlockIndex* lower_block) const
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* last_block{&upper_block};
    Assert((last_block->nStatus & status_mask) == status_mask);
    while (last_block->pprev && (last_block->pprev->nStatus & status_mask) == status_mask) {
        if (lower_block) {
            if (last_block == lower_block) return lower_block;
            // Walking past it means lower_block is not an ancestor of upper_block.
            Assert(last_block->nHeight >= lower_block->nHeight);
        }
        last_block = last_block->pprev;
    }
    return last_block;
}

bool BlockManager::CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block,
                                              uint32_t status_mask) const
{
    AssertLockHeld(::cs_main);
    if (!(upper_block.nStatus & status_mask)) return false;
    const CBlockIndex* const first{GetFirstBlock(upper_block, status_mask, &lower_block)};
    // The genesis block never has undo data: a run that ends at height 1 reaches it.
    if ((status_mask & BLOCK_HAVE_UNDO_RECORD) && lower_block.nHeight == 0 && first->nHeight == 1) {
        return first->pprev && (first->pprev->nStatus & (status_mask & ~uint32_t{BLOCK_HAVE_UNDO_RECORD}));
    }
    return first == &lower_block;
}

BlockfileType BlockManager::BlockfileTypeForHeight(int height) const
{
    AssertLockHeld(::cs_main);
    return m_snapshot_height && height >= *m_snapshot_height ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

int BlockManager::MaxBlockfileNum() const
{
    AssertLockHeld(::cs_main);
    int max_num{0};
    for (const std::optional<BlockfileCursor>& cursor : m_blockfile_cursors) {
        if (cursor) max_num = std::max(max_num, cursor->file_num);
    }
    return max_num;
}

CBlockFileInfo* BlockManager::GetBlockFileInfo(size_t n)
{
    AssertLockHeld(::cs_main);
    return &m_blockfile_info.at(n);
}

uint64_t BlockManager::CalculateCurrentUsage() const
{
    AssertLockHeld(::cs_main);
    uint64_t total{0};
    for (const CBlockFileInfo& info : m_blockfile_info) total += info.nSize + info.nUndoSize;
    return total;
}

std::optional<BlockfileCursor> BlockManager::GetBlockfileCursor(BlockfileType type) const
{
    AssertLockHeld(::cs_main);
    return m_blockfile_cursors[static_cast<size_t>(type)];
}

void BlockManager::UpdatePruneLock(const std::string& name, const PruneLockInfo& lock_info)
{
    AssertLockHeld(::cs_main);
    m_prune_locks[name] = lock_info;
}

bool BlockManager::DeletePruneLock(const std::string& name)
{
    AssertLockHeld(::cs_main);
    return m_prune_locks.erase(name) > 0;
}

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_block_file_seq.Open(pos, read_only), m_obfuscation};
}

fs::path BlockManager::BlockFilePath(const FlatFilePos& pos) const
{
    return m_block_file_seq.FilePath(pos);
}

FlatFilePos BlockManager::FindNextBlockPos(uint32_t nAddSize, uint32_t nHeight, uint64_t nTime, CBlockFileInfo* info_before)
{
    AssertLockHeld(::cs_main);
    const BlockfileType chain_type{BlockfileTypeForHeight(static_cast<int>(nHeight))};
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(chain_type)]};
    if (!cursor) {
        // The normal run always has a cursor; the assumed run starts past every file in use.
        Assert(chain_type == BlockfileType::ASSUMED);
        cursor = BlockfileCursor{MaxBlockfileNum() + 1, 0};
        LogDebug(BCLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", chain_type, *cursor);
    }
    const int last_blockfile{cursor->file_num};
    int nFile{last_blockfile};
    if (m_blockfile_info.size() <= static_cast<size_t>(nFile)) m_blockfile_info.resize(nFile + 1);

    uint64_t max_blockfile_size{MAX_BLOCKFILE_SIZE};
    if (m_opts.fast_prune) {
        max_blockfile_size = FAST_PRUNE_MAX_BLOCKFILE_SIZE;
        // A record larger than the small limit gets a file to itself.
        if (nAddSize >= max_blockfile_size) max_blockfile_size = uint64_t{nAddSize} + 1;
    }
    Assert(nAddSize < max_blockfile_size);

    bool finalize_undo{false};
    while (m_blockfile_info[nFile].nSize + nAddSize >= max_blockfile_size) {
        // The undo file can be finalized with its block file only when it caught up with it.
        finalize_undo = static_cast<int>(m_blockfile_info[nFile].nHeightLast) == cursor->undo_height;
        // Moving on always takes a number above both runs, so they never share a file.
        nFile = MaxBlockfileNum() + 1;
        cursor = BlockfileCursor{nFile, 0};
        if (m_blockfile_info.size() <= static_cast<size_t>(nFile)) m_blockfile_info.resize(nFile + 1);
    }
    const FlatFilePos pos{nFile, m_blockfile_info[nFile].nSize};

    if (nFile != last_blockfile) {
        LogDebug(BCLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n", last_blockfile,
                 m_blockfile_info[last_blockfile].ToString(), nFile, nHeight);
        if (!SyncBlockFile(last_blockfile, /*finalize=*/true, finalize_undo)) {
            LogWarning("Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening new block file %05i\n",
                       last_blockfile, finalize_undo, nFile);
        }
    }

    // Reserve the space first: statistics that count bytes never written would mislead every
    // later write and the pruning of this file.
    bool out_of_space{false};
    const size_t bytes_allocated{m_block_file_seq.Allocate(pos, nAddSize, out_of_space)};
    if (out_of_space) {
        m_opts.notifications.fatalError(_("Disk space is too low!"));
        return {};
    }
    if (bytes_allocated != 0 && m_prune_mode) m_check_for_pruning = true;

    CBlockFileInfo& info{m_blockfile_info[nFile]};
    if (info_before) *info_before = info;
    info.AddBlock(nHeight, nTime);
    info.nSize += nAddSize;
    m_dirty_fileinfo.insert(nFile);
    return pos;
}

FlatFilePos BlockManager::WriteBlock(const CBlock& block, int nHeight)
{
    AssertLockHeld(::cs_main);
    const uint32_t block_size{static_cast<uint32_t>(SerializedSize(TX_WITH_WITNESS(block)))};
    CBlockFileInfo info_before;
    FlatFilePos pos{FindNextBlockPos(block_size + STORAGE_HEADER_BYTES, static_cast<uint32_t>(nHeight), block.nTime, &info_before)};
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.ToString());
        return {};
    }
    // Only what is on disk may be counted: a failed write gives back the reservation, so
    // the next record takes its place.
    const auto roll_back{[&, nFile = pos.nFile]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { m_blockfile_info[nFile] = info_before; }};

    AutoFile file{OpenBlockFile(pos)};
    if (file.IsNull()) {
        LogError("OpenBlockFile failed for %s while writing block", pos.ToString());
        roll_back();
        m_opts.notifications.fatalError(_("Failed to write block."));
        return {};
    }
    try {
        FileWriteBuffer fileout{file};
        fileout << GetParams().MessageStart() << block_size;
        pos.nPos += STORAGE_HEADER_BYTES;
        fileout << TX_WITH_WITNESS(block);
    } catch (...) {
        roll_back();
        throw;
    }
    if (file.fclose() != 0) {
        LogError("Failed to close block file %s: %s", pos.ToString(), SysErrorText(errno));
        roll_back();
        m_opts.notifications.fatalError(_("Failed to close file when writing block."));
        return {};
    }
    return pos;
}

void BlockManager::RecordExistingBlock(const CBlock& block, int nHeight, const FlatFilePos& pos)
{
    AssertLockHeld(::cs_main);
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(nHeight))]};
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};
    if (m_blockfile_info.size() <= static_cast<size_t>(pos.nFile)) m_blockfile_info.resize(pos.nFile + 1);
    CBlockFileInfo& info{m_blockfile_info[pos.nFile]};
    info.AddBlock(static_cast<uint32_t>(nHeight), block.nTime);
    info.nSize = std::max<uint64_t>(info.nSize, pos.nPos + SerializedSize(TX_WITH_WITNESS(block)));
    m_dirty_fileinfo.insert(pos.nFile);
}

ReadRawBlockResult BlockManager::ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> block_part) const
{
    ReadRawBlockResult data{ReadStoredBytes(pos, block_part)};
    // A wrong stored size would hand out bytes of the neighbouring record as part of the block.
    if (data && !block_part && SerializedBlockLength(*data) != data->size()) {
        LogError("Block data does not fill its stored size of %u bytes exactly at %s while reading raw block", data->size(),
                 pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    return data;
}

ReadRawBlockResult BlockManager::ReadStoredBytes(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> block_part) const
{
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        // A null position (or one that cannot follow a record header) is never read.
        LogError("Failed for %s while reading raw block storage header", pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    AutoFile filein{OpenBlockFile(FlatFilePos{pos.nFile, pos.nPos - STORAGE_HEADER_BYTES}, /*read_only=*/true)};
    if (filein.IsNull()) {
        LogError("OpenBlockFile failed for %s while reading raw block", pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    try {
        MessageStartChars blk_start;
        uint32_t blk_size;
        filein >> blk_start >> blk_size;
        if (blk_start != GetParams().MessageStart()) {
            LogError("Block magic mismatch for %s: %s versus expected %s while reading raw block", pos.ToString(),
                     HexStr(blk_start), HexStr(GetParams().MessageStart()));
            return util::Unexpected{ReadRawError::ReadFailed};
        }
        if (blk_size > MAX_SIZE) {
            LogError("Block data is larger than maximum deserialization size for %s: %s versus %s while reading raw block",
                     pos.ToString(), blk_size, MAX_SIZE);
            return util::Unexpected{ReadRawError::ReadFailed};
        }
        if (block_part) {
            const auto [offset, length]{*block_part};
            if (length == 0 || offset > std::numeric_limits<uint64_t>::max() - length || offset + length > blk_size) {
                return util::Unexpected{ReadRawError::InvalidRange};
            }
            filein.seek(static_cast<int64_t>(offset), SEEK_CUR);
            blk_size = static_cast<uint32_t>(length);
        }
        std::vector<std::byte> data(blk_size);
        filein.read(data);
        return data;
    } catch (const std::exception& e) {
        LogError("Read from block file failed: %s for %s while reading raw block", e.what(), pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const
{
    block.SetNull();
    const ReadRawBlockResult data{ReadStoredBytes(pos, /*block_part=*/std::nullopt)};
    if (!data) return false;
    try {
        SpanReader reader{*data};
        reader >> TX_WITH_WITNESS(block);
        // The stored size must be the block's own: anything else means the record is damaged.
        if (!reader.empty()) throw std::ios_base::failure(strprintf("%u bytes of the stored size left over", reader.size()));
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block", e.what(), pos.ToString());
        return false;
    }
    const uint256 hash{block.GetHash()};
    const Consensus::Params& consensus{GetParams().GetConsensus()};
    if (!CheckProofOfWork(block, consensus)) {
        LogError("Errors in block header at %s while reading block", pos.ToString());
        return false;
    }
    if (consensus.fSignetBlocks && !CheckSignetBlockSolution(block, consensus)) {
        LogError("Errors in block solution at %s while reading block", pos.ToString());
        return false;
    }
    if (expected_hash && hash != *expected_hash) {
        LogError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.ToString(), hash.ToString(),
                 expected_hash->ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& index) const
{
    FlatFilePos block_pos;
    {
        LOCK(::cs_main);
        block_pos = index.GetBlockPosition();
    }
    return ReadBlock(block, block_pos, index.GetBlockHash());
}

bool BlockManager::SyncUndoFile(int blockfile_num, bool finalize)
{
    AssertLockHeld(::cs_main);
    const FlatFilePos undo_pos_old{blockfile_num, m_blockfile_info.at(blockfile_num).nUndoSize};
    if (!m_undo_file_seq.Flush(undo_pos_old, finalize)) {
        m_opts.notifications.flushError(_("Flushing undo file to disk failed. This is likely the result of an I/O error."));
        return false;
    }
    return true;
}

bool BlockManager::SyncBlockFile(int blockfile_num, bool finalize, bool finalize_undo)
{
    AssertLockHeld(::cs_main);
    if (m_blockfile_info.empty()) return true;
    Assert(static_cast<int>(m_blockfile_info.size()) > blockfile_num);
    bool success{true};
    const FlatFilePos block_pos_old{blockfile_num, m_blockfile_info[blockfile_num].nSize};
    if (!m_block_file_seq.Flush(block_pos_old, finalize)) {
        m_opts.notifications.flushError(_("Flushing block file to disk failed. This is likely the result of an I/O error."));
        success = false;
    }
    // A block file left while its undo file lags behind is finalized alone; the undo writer
    // finalizes the undo file once the file's last block is connected.
    if (!finalize || finalize_undo) {
        if (!SyncUndoFile(blockfile_num, finalize_undo)) success = false;
    }
    return success;
}

bool BlockManager::SyncCurrentBlockFile(int tip_height)
{
    AssertLockHeld(::cs_main);
    const std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(BlockfileTypeForHeight(tip_height))]};
    if (!cursor) return true;
    return SyncBlockFile(cursor->file_num, /*finalize=*/false, /*finalize_undo=*/false);
}

bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    AssertLockHeld(::cs_main);
    if (!m_block_tree_db->LoadBlockIndexGuts(
            GetParams().GetConsensus(),
            [this](const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return InsertBlockIndex(hash); },
            m_interrupt)) {
        return false;
    }

    if (snapshot_blockhash) {
        const std::optional<AssumeutxoEntry> au_data{GetParams().AssumeutxoForBlockhash(*snapshot_blockhash)};
        if (!au_data) {
            m_opts.notifications.fatalError(tinyformat::FormatTranslated(
                "Assumeutxo data not found for the given blockhash '%s'.", snapshot_blockhash->ToString()));
            return false;
        }
        CBlockIndex* const base{LookupBlockIndex(*snapshot_blockhash)};
        if (!base) {
            LogError("The snapshot base block %s has no block index entry", snapshot_blockhash->ToString());
            return false;
        }
        m_snapshot_height = au_data->height;
        base->m_chain_tx_count = au_data->chain_tx_count;
        LogInfo("[snapshot] set m_chain_tx_count=%d for %s", au_data->chain_tx_count, snapshot_blockhash->ToString());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> sorted_by_height{GetAllBlockIndices()};
    std::sort(sorted_by_height.begin(), sorted_by_height.end(), CBlockIndexHeightOnlyComparator{});

    const CBlockIndex* previous{nullptr};
    for (CBlockIndex* const pindex : sorted_by_height) {
        if (m_interrupt) return false;
        if (previous && pindex->nHeight > previous->nHeight + 1) {
            LogError("%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex", previous->nHeight + 1);
            return false;
        }
        previous = pindex;
        pindex->DeriveFromParent();

        if (pindex->nTx > 0) {
            if (!pindex->pprev) {
                pindex->m_chain_tx_count = pindex->nTx;
            } else if (m_snapshot_height && pindex->nHeight == *m_snapshot_height && pindex->GetBlockHash() == *snapshot_blockhash) {
                // Set from the snapshot's parameters above.
                Assert(pindex->m_chain_tx_count > 0);
            } else if (pindex->pprev->m_chain_tx_count) {
                pindex->m_chain_tx_count = pindex->pprev->m_chain_tx_count + pindex->nTx;
            } else {
                pindex->m_chain_tx_count = 0;
                if (pindex->nStatus & BLOCK_HAVE_DATA) AddToBlocksUnlinked(*pindex);
            }
        }
        if (pindex->nStatus & BLOCK_FAILED_CHILD) {
            pindex->nStatus = (pindex->nStatus & ~(BLOCK_FAILED_CHILD | uint32_t{BLOCK_FAILED_VALID})) | BLOCK_FAILED_VALID;
            m_dirty_blockindex.insert(pindex);
        }
        if (!(pindex->nStatus & BLOCK_FAILED_VALID) && pindex->pprev && (pindex->pprev->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_dirty_blockindex.insert(pindex);
        }
    }
    return true;
}

bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    AssertLockHeld(::cs_main);
    if (!LoadBlockIndex(snapshot_blockhash)) return false;

    // Damaged statistics must stop the load: the next write goes where they say a file ends,
    // which may be onto a stored block.
    const auto corrupt{[](const std::string& detail) {
        LogError("Corrupted block database: %s. Restart with -reindex to rebuild it.", detail);
        return false;
    }};
    const auto undecodable_file{[&](int nFile) { return corrupt(strprintf("the record of block file %d does not decode", nFile)); }};
    int max_blockfile_num{0};
    if (m_block_tree_db->ReadLastBlockFile(max_blockfile_num) == kernel::RecordStatus::CORRUPT) {
        return corrupt("the record of the last block file number does not decode");
    }
    if (max_blockfile_num < 0 || max_blockfile_num > MAX_BLOCKFILE_NUM) {
        return corrupt(strprintf("the last block file number %d is out of range", max_blockfile_num));
    }
    m_blockfile_info.resize(max_blockfile_num + 1);
    LogInfo("Loading block index db: last block file = %i", max_blockfile_num);
    for (int nFile{0}; nFile <= max_blockfile_num; ++nFile) {
        if (m_block_tree_db->ReadBlockFileInfo(nFile, m_blockfile_info[nFile]) == kernel::RecordStatus::CORRUPT) {
            return undecodable_file(nFile);
        }
    }
    LogInfo("Loading block index db: last block file info: %s", m_blockfile_info[max_blockfile_num].ToString());
    for (int nFile{max_blockfile_num + 1}; nFile <= MAX_BLOCKFILE_NUM; ++nFile) {
        CBlockFileInfo info;
        const kernel::RecordStatus status{m_block_tree_db->ReadBlockFileInfo(nFile, info)};
        if (status == kernel::RecordStatus::ABSENT) break;
        if (status == kernel::RecordStatus::CORRUPT) return undecodable_file(nFile);
        m_blockfile_info.push_back(info);
    }
    // A missing record reads as an empty file, so each stored position must lie inside its
    // file's statistics.
    for (const auto& [_, entry] : m_block_index) {
        if (!(entry.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD))) continue;
        const bool known_file{entry.nBlockFile >= 0 && static_cast<size_t>(entry.nBlockFile) < m_blockfile_info.size()};
        const CBlockFileInfo* const info{known_file ? &m_blockfile_info[entry.nBlockFile] : nullptr};
        if (!info || ((entry.nStatus & BLOCK_HAVE_DATA) && entry.nBlockPos >= info->nSize) ||
            ((entry.nStatus & BLOCK_HAVE_UNDO_RECORD) && entry.nRevPos >= info->nUndoSize)) {
            return corrupt(strprintf("the record of block file %d is missing or does not cover block %s",
                                     entry.nBlockFile, entry.GetBlockHash().ToString()));
        }
    }

    LogInfo("Checking all blk files are present...");
    std::set<int> files_with_data;
    for (const auto& [_, entry] : m_block_index) {
        if (entry.nStatus & BLOCK_HAVE_DATA) files_with_data.insert(entry.nBlockFile);
    }
    for (const int nFile : files_with_data) {
        if (OpenBlockFile(FlatFilePos{nFile, 0}, /*read_only=*/true).IsNull()) return false;
    }

    // Each run writes on at the highest file whose last block belongs to it.
    for (size_t nFile{0}; nFile < m_blockfile_info.size(); ++nFile) {
        const BlockfileType type{BlockfileTypeForHeight(static_cast<int>(m_blockfile_info[nFile].nHeightLast))};
        m_blockfile_cursors[static_cast<size_t>(type)] = BlockfileCursor{static_cast<int32_t>(nFile), 0};
    }

    if (m_block_tree_db->ReadFlag("prunedblockfiles", m_have_pruned) == kernel::RecordStatus::CORRUPT) {
        return corrupt("the record of the pruning flag does not decode");
    }
    if (m_have_pruned) LogInfo("Loading block index db: Block files have previously been pruned");

    bool reindexing{false};
    m_block_tree_db->ReadReindexing(reindexing);
    if (reindexing) m_blockfiles_indexed = false;
    return true;
}

void BlockManager::WriteBlockIndexDB()
{
    AssertLockHeld(::cs_main);
    std::vector<std::pair<int, const CBlockFileInfo*>> files;
    files.reserve(m_dirty_fileinfo.size());
    for (const int nFile : m_dirty_fileinfo) files.emplace_back(nFile, &m_blockfile_info[nFile]);
    const std::vector<const CBlockIndex*> blocks{m_dirty_blockindex.begin(), m_dirty_blockindex.end()};
    m_block_tree_db->WriteBatchSync(files, MaxBlockfileNum(), blocks);
    // Only a written batch clears the marks: after a failure the next flush tries them again.
    m_dirty_fileinfo.clear();
    m_dirty_blockindex.clear();
}

} // namespace node
