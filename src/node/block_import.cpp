#include <node/block_import.h>

#include <flatfile.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <atomic>
#include <map>

namespace node {

namespace {

/** Sets the importing flag for its lifetime; two imports at once are a programming error. */
class ImportingNow
{
public:
    explicit ImportingNow(std::atomic<bool>& importing) : m_importing{importing}
    {
        Assert(m_importing == false);
        m_importing = true;
    }
    ~ImportingNow()
    {
        Assert(m_importing == true);
        m_importing = false;
    }
    ImportingNow(const ImportingNow&) = delete;
    ImportingNow& operator=(const ImportingNow&) = delete;

private:
    std::atomic<bool>& m_importing;
};

/**
 * Reads every block file again, blk00000.dat on until the first number without a file. False
 * when interrupted or when a file could not be opened: the reindex record then stays, so the
 * next start reindexes again.
 */
bool Reindex(ChainstateManager& chainman)
{
    BlockManager& blockman{chainman.m_blockman};
    int total_files{0};
    while (fs::exists(blockman.BlockFilePath(FlatFilePos{total_files, 0}))) ++total_files;

    // Shared by all files: a block whose parent lies in a later file is accepted once the parent is.
    std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
    for (int nFile{0}; nFile < total_files; ++nFile) {
        FlatFilePos pos{nFile, 0};
        AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
        if (file.IsNull()) {
            // Declaring the reindex finished would leave this file's blocks unindexed, and the
            // writer would later reuse the file from its start, over them.
            const std::string path{PathToString(blockman.BlockFilePath(pos))};
            LogError("Could not open block file %s; the reindex stays pending", path);
            chainman.GetNotifications().fatalError(tinyformat::FormatTranslated(
                "Failed to open block file %s while reindexing. Restart to continue the reindex.", path));
            return false;
        }
        LogInfo("Reindexing block file blk%05u.dat (%d%% complete)...", static_cast<unsigned int>(nFile),
                nFile * 100 / total_files);
        chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
        if (chainman.m_interrupt) {
            LogInfo("Interrupt requested. Exit reindexing.");
            return false;
        }
    }
    WITH_LOCK(::cs_main, blockman.m_block_tree_db->WriteReindexing(false));
    blockman.m_blockfiles_indexed = true;
    LogInfo("Reindexing finished");
    // The genesis block is stored now if no block file held it.
    (void)chainman.LoadGenesisBlock();
    return true;
}

} // namespace

void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    const ImportingNow importing{chainman.m_blockman.m_importing};

    if (!chainman.m_blockman.m_blockfiles_indexed && !Reindex(chainman)) return;

    for (const fs::path& path : import_paths) {
        AutoFile file{OpenCFile(path, "rb")};
        if (file.IsNull()) {
            LogWarning("Could not open blocks file %s", PathToString(path));
            continue;
        }
        LogInfo("Importing blocks file %s...", PathToString(path));
        chainman.LoadExternalBlockFile(file);
        if (chainman.m_interrupt) {
            LogInfo("Interrupt requested. Exit block importing.");
            return;
        }
    }

    if (const util::Result<void> activated{chainman.ActivateAllBestChains()}; !activated) {
        chainman.GetNotifications().fatalError(util::ErrorString(activated));
    }
}

} // namespace node
