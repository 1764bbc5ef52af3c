#include <node/utxo_snapshot.h>

#include <consensus/amount.h>
#include <dbwrapper.h>
#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <validation.h>

#include <cstddef>
#include <limits>
#include <system_error>

namespace node {

std::string SnapshotMetadata::NetworkMismatchMessage(const MessageStartChars& snapshot_magic) const
{
    const std::optional<ChainType> snapshot_chain{ChainTypeForMessageStart(snapshot_magic)};
    if (!snapshot_chain) {
        return "This snapshot has been created for an unrecognized network. This could be a custom signet, a new "
               "testnet or possibly caused by data corruption.";
    }
    const std::optional<ChainType> own_chain{ChainTypeForMessageStart(m_message_start)};
    // A node on a chain of its own (a custom signet) cannot name it; that is no
    // fault of the file, so it is not reported as one.
    if (!own_chain) throw std::runtime_error("The network of this node is not a built-in chain: it cannot load this snapshot.");
    return tinyformat::format("The network of the snapshot (%s) does not match the network of this node (%s).",
                              ChainTypeName(*snapshot_chain), ChainTypeName(*own_chain));
}

util::Result<void> ReadSnapshotCoins(
    AutoFile& file, uint64_t coin_total, int base_height,
    const std::function<std::optional<std::string>(const COutPoint& outpoint, Coin&& coin, uint64_t processed)>& on_coin)
{
    uint64_t left{coin_total};
    uint64_t processed{0};
    try {
        while (left > 0) {
            Txid txid;
            file >> txid;
            const uint64_t group_size{ReadCompactSize(file)};
            if (group_size > left) {
                return util::Error{Untranslated("Mismatch in coins count in snapshot metadata and actual snapshot data")};
            }
            for (uint64_t i{0}; i < group_size; ++i) {
                const uint32_t index{static_cast<uint32_t>(ReadCompactSize(file))};
                Coin coin;
                file >> coin;
                if (coin.nHeight > static_cast<uint32_t>(base_height) || index == std::numeric_limits<uint32_t>::max()) {
                    return util::Error{Untranslated(strprintf("Bad snapshot data after deserializing %d coins", coin_total - left))};
                }
                if (!MoneyRange(coin.out.nValue)) {
                    return util::Error{Untranslated(
                        strprintf("Bad snapshot data after deserializing %d coins - bad tx out value", coin_total - left))};
                }
                if (std::optional<std::string> error{on_coin(COutPoint{txid, index}, std::move(coin), processed)}) {
                    return util::Error{Untranslated(std::move(*error))};
                }
                --left;
                ++processed;
            }
        }
    } catch (const std::ios_base::failure&) {
        return util::Error{Untranslated(strprintf("Bad snapshot format or truncated snapshot after deserializing %d coins", processed))};
    }

    // The file must end with the last coin the header announced.
    std::byte extra;
    if (file.read_some({&extra, 1}) != 0) {
        return util::Error{Untranslated(strprintf("Bad snapshot - coins left over after deserializing %d coins", coin_total))};
    }
    return {};
}

std::optional<fs::path> SnapshotChainstateDirIfExists(const fs::path& data_dir)
{
    const fs::path path{data_dir / PathFromUtf8String(strprintf("chainstate%s", SNAPSHOT_CHAINSTATE_SUFFIX))};
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chainstate_dir)
{
    if (!fs::exists(chainstate_dir)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s", PathToString(chainstate_dir));
        return std::nullopt;
    }
    const fs::path marker{chainstate_dir / SNAPSHOT_BLOCKHASH_FILENAME};
    if (!fs::exists(marker)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. "
                   "Try deleting %s and calling loadtxoutset again?",
                   PathToString(marker), PathToString(chainstate_dir));
        return std::nullopt;
    }
    AutoFile file{OpenCFile(marker, "rb")};
    if (file.IsNull()) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s", PathToString(marker));
        return std::nullopt;
    }
    uint256 base_blockhash;
    try {
        file >> base_blockhash;
        const int64_t position{file.tell()};
        file.seek(0, SEEK_END);
        if (file.tell() != position) LogWarning("[snapshot] unexpected trailing data in %s", PathToString(marker));
    } catch (const std::ios_base::failure& e) {
        // A marker cut short must not stop every start-up: the directory is malformed.
        LogWarning("[snapshot] snapshot chainstate dir is malformed! base blockhash file %s is unreadable (%s). "
                   "Try deleting %s and calling loadtxoutset again?",
                   PathToString(marker), e.what(), PathToString(chainstate_dir));
        return std::nullopt;
    }
    return base_blockhash;
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    Assert(snapshot_chainstate.m_from_snapshot_blockhash);
    const fs::path dir{snapshot_chainstate.CoinsDbPath()};
    const fs::path marker{dir / SNAPSHOT_BLOCKHASH_FILENAME};
    fs::path temp{marker};
    temp += ".new";

    // Whatever fails below, only a complete marker may remain.
    struct RemoveTemp {
        const fs::path& path;
        bool armed{true};
        ~RemoveTemp()
        {
            std::error_code ec;
            if (armed) fs::remove(path, ec);
        }
    } remove_temp{temp};

    AutoFile file{OpenCFile(temp, "wb")};
    if (file.IsNull()) {
        LogError("[snapshot] failed to open base blockhash file for writing: %s", PathToString(marker));
        return false;
    }
    file << *snapshot_chainstate.m_from_snapshot_blockhash;
    if (!file.Commit() || file.fclose() != 0) {
        LogError("[snapshot] failed to close base blockhash file %s after writing", PathToString(marker));
        return false;
    }
    if (!RenameOver(temp, marker)) {
        LogError("[snapshot] failed to move base blockhash file into place at %s", PathToString(marker));
        return false;
    }
    remove_temp.armed = false;
    CommitDirectory(dir);
    return true;
}

util::Result<void> RecoverInterruptedSnapshotCleanup(const fs::path& data_dir)
{
    const fs::path chainstate{data_dir / "chainstate"};
    const fs::path snapshot{data_dir / PathFromUtf8String(strprintf("chainstate%s", SNAPSHOT_CHAINSTATE_SUFFIX))};
    const fs::path todelete{data_dir / "chainstate_todelete"};
    std::error_code ec;
    if (!fs::exists(todelete, ec)) return {};

    if (!fs::exists(chainstate, ec)) {
        // The crash fell between moving the old chainstate aside and moving the
        // snapshot's into its place: finish, or with no snapshot to move, put the old one back.
        const fs::path& source{fs::exists(snapshot, ec) ? snapshot : todelete};
        LogInfo("[snapshot] completing an interrupted clean-up: moving %s to %s", PathToString(source), PathToString(chainstate));
        fs::rename(source, chainstate, ec);
        if (ec) {
            LogError("[snapshot] Error renaming path (%s) -> (%s): %s", PathToString(source), PathToString(chainstate), ec.message());
            return util::Error{tinyformat::FormatTranslated("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory.",
                                                PathToString(source), PathToString(chainstate))};
        }
        CommitDirectory(data_dir);
        if (source == todelete) return {};
    }
    if (!DeleteCoinsDBFromDisk(todelete, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.", PathToString(todelete));
    }
    return {};
}

} // namespace node

bool DeleteCoinsDBFromDisk(const fs::path& db_dir, bool is_snapshot)
{
    if (is_snapshot) {
        const fs::path marker{db_dir / node::SNAPSHOT_BLOCKHASH_FILENAME};
        try {
            if (!fs::remove(marker)) {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file", node::SNAPSHOT_BLOCKHASH_FILENAME);
            }
        } catch (const fs::filesystem_error& e) {
            LogWarning("[snapshot] failed to remove file %s: %s\n", PathToString(marker), e.code().message());
        }
    }
    LogInfo("Removing leveldb dir at %s\n", PathToString(db_dir));
    if (!DestroyDB(PathToString(db_dir))) {
        LogError("leveldb DestroyDB call failed on %s", PathToString(db_dir));
        return false;
    }
    std::error_code ec;
    return !fs::exists(db_dir, ec);
}
