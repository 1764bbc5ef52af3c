// Pruning: choosing whole block/undo file pairs whose blocks are all old
// enough, forgetting their data in the index, and deleting the files once the
// index and the coins no longer need them.

#include <node/blockstorage.h>

#include <kernel/chainparams.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

namespace node {
namespace {

/** Room kept under the prune target: one block-file chunk and one undo-file chunk. */
constexpr uint64_t PRUNE_HEADROOM_BYTES{BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE};
/** Extra room per block the tip still lags the best header during initial download. */
constexpr uint64_t PRUNE_HEADROOM_PER_MISSING_BLOCK{1'000'000};

/** Whether file `info`'s blocks all lie in the prunable heights [first, last]. */
bool InPruneRange(const CBlockFileInfo& info, int first, int last)
{
    return info.nHeightLast <= static_cast<uint32_t>(last) && info.nHeightFirst >= static_cast<uint32_t>(first);
}

} // namespace

void BlockManager::PruneOneBlockFile(const int fileNumber)
{
    AssertLockHeld(::cs_main);
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nBlockFile != fileNumber) continue;
        entry.nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD);
        entry.nBlockFile = 0;
        entry.nBlockPos = 0;
        entry.nRevPos = 0;
        m_dirty_blockindex.insert(&entry);
        const auto [first, last]{m_blocks_unlinked.equal_range(entry.pprev)};
        for (auto it{first}; it != last;) {
            it = it->second == &entry ? m_blocks_unlinked.erase(it) : std::next(it);
        }
    }
    m_blockfile_info.at(fileNumber) = CBlockFileInfo{};
    m_dirty_fileinfo.insert(fileNumber);
}

void BlockManager::FindFilesToPrune(std::set<int>& setFilesToPrune, int last_prune, Chainstate& chain,
                                    ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const uint64_t chainstates{chainman.m_chainstates.size()};
    const uint64_t target{std::max(GetPruneTarget() / std::max<uint64_t>(chainstates, 1), MIN_DISK_SPACE_FOR_BLOCK_FILES)};
    const int height{chain.m_chain.Height()};
    if (!chain.m_chain.Tip() || height <= static_cast<int>(GetParams().PruneAfterHeight())) return;

    const auto [min_height, max_height]{chain.GetPruneRange(last_prune)};
    uint64_t usage{CalculateCurrentUsage()};
    uint64_t headroom{PRUNE_HEADROOM_BYTES};
    int count{0};
    if (usage + headroom >= target) {
        if (chainman.IsInitialBlockDownload() && chainman.m_best_header && chainman.m_best_header->nHeight > height) {
            headroom += PRUNE_HEADROOM_PER_MISSING_BLOCK * static_cast<uint64_t>(chainman.m_best_header->nHeight - height);
        }
        for (int i{0}; i < MaxBlockfileNum(); ++i) {
            const CBlockFileInfo& info{m_blockfile_info[i]};
            if (info.nSize == 0) continue;
            if (usage + headroom < target) break;
            if (!InPruneRange(info, min_height, max_height)) continue;
            const uint64_t bytes{info.nSize + info.nUndoSize};
            PruneOneBlockFile(i);
            setFilesToPrune.insert(i);
            usage -= bytes;
            ++count;
        }
    }
    const int64_t diff{static_cast<int64_t>(target) - static_cast<int64_t>(usage)};
    LogDebug(BCLog::PRUNE, "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
             kernel::RoleName(chain.CurrentRole()), target / 1024 / 1024, usage / 1024 / 1024,
             diff / 1024 / 1024, min_height, max_height, count);
}

void BlockManager::FindFilesToPruneManual(std::set<int>& setFilesToPrune, int nManualPruneHeight, Chainstate& chain)
{
    Assert(IsPruneMode() && nManualPruneHeight > 0);
    LOCK(::cs_main);
    if (!chain.m_chain.Tip()) return;
    const auto [min_height, max_height]{chain.GetPruneRange(nManualPruneHeight)};
    int count{0};
    for (int i{0}; i < MaxBlockfileNum(); ++i) {
        const CBlockFileInfo& info{m_blockfile_info[i]};
        if (info.nSize == 0 || !InPruneRange(info, min_height, max_height)) continue;
        PruneOneBlockFile(i);
        setFilesToPrune.insert(i);
        ++count;
    }
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs",
            kernel::RoleName(chain.CurrentRole()), max_height, count);
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& setFilesToPrune) const
{
    for (const int number : setFilesToPrune) {
        const FlatFilePos pos{number, 0};
        std::error_code ec;
        const bool removed_block{fs::remove(m_block_file_seq.FilePath(pos), ec)};
        const bool removed_undo{fs::remove(m_undo_file_seq.FilePath(pos), ec)};
        if (removed_block || removed_undo) LogDebug(BCLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", __func__, number);
    }
}

void BlockManager::ScanAndUnlinkAlreadyPrunedFiles()
{
    AssertLockHeld(::cs_main);
    if (!m_have_pruned) return;
    std::set<int> empty_files;
    for (int i{0}; i < MaxBlockfileNum(); ++i) {
        if (m_blockfile_info[i].nSize == 0) empty_files.insert(i);
    }
    UnlinkPrunedFiles(empty_files);
}

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune");
    // Only names of the form xxxNNNNN.dat are ours; anything else in the directory is left alone.
    const auto numbered{[](const std::string& name) {
        return name.size() == 12 && name.ends_with(".dat") &&
               std::all_of(name.begin() + 3, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
    }};
    std::map<std::string, fs::path> block_files;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_opts.blocks_dir)) {
        const std::string name{PathToString(entry.path().filename())};
        if (!entry.is_regular_file() || !numbered(name)) continue;
        if (name.starts_with("blk")) {
            block_files.emplace(name.substr(3, 5), entry.path());
        } else if (name.starts_with("rev")) {
            std::error_code ec;
            fs::remove(entry.path(), ec);
        }
    }
    // Keep the unbroken run blk00000.dat, blk00001.dat, ...; everything after a gap goes.
    int expected{0};
    for (const auto& [number, path] : block_files) {
        if (ParseIntegral<int>(number) == expected) {
            ++expected;
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
}

} // namespace node
