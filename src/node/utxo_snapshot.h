// UTXO snapshot files and the chainstate directories they end up in.
//
// A snapshot file starts with a 51-byte header (`SnapshotMetadata`): the magic
// "utxo" 0xFF, a 16-bit format version, the network magic of the chain it was
// made for, the base block hash and the coin count. Coin groups follow: a
// transaction id, a compact-size count, then per coin its output index
// (compact size) and the coin in the coins database's serialization.
// `ReadSnapshotCoins` reads and checks those groups.
//
// A snapshot chainstate keeps its coins database in "chainstate_snapshot"
// beside the ordinary "chainstate", marked by a 32-byte "base_blockhash" file
// that names the base block; at start-up that marker is how the node finds the
// snapshot chainstate again. The marker is replaced atomically, so a crash
// leaves either no marker or a whole one.
//
// Thread-safety: no function here takes a lock; the file-system operations
// block on the disk. `WriteSnapshotBaseBlockhash` reads the chainstate's
// constant members only.
#ifndef QUENTA_NODE_UTXO_SNAPSHOT_H
#define QUENTA_NODE_UTXO_SNAPSHOT_H

#include <coins.h>
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/result.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ios>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

class AutoFile;
class Chainstate;

namespace node {

/** The first bytes of every snapshot file. */
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};
/** The format version this node writes and loads. */
inline constexpr uint16_t SNAPSHOT_VERSION{2};
/** Bytes of the header; the coin groups start here. */
inline constexpr int64_t SNAPSHOT_HEADER_SIZE{51};
/** The marker file inside a snapshot chainstate's directory. */
inline constexpr const char* SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};
/** Suffix of a snapshot chainstate's directory name. */
inline constexpr const char* SNAPSHOT_CHAINSTATE_SUFFIX{"_snapshot"};

/**
 * The header of a snapshot file. The reader is created with the versions it
 * accepts and the node's own network magic and fills the base block hash and
 * the coin count; a header it rejects throws std::ios_base::failure with a
 * message for the user.
 */
class SnapshotMetadata
{
public:
    std::set<uint16_t> m_accepted_versions;
    MessageStartChars m_message_start;
    uint256 m_base_block_hash;
    uint64_t m_coin_total{0};

    SnapshotMetadata(std::set<uint16_t> accepted_versions, const MessageStartChars& message_start)
        : m_accepted_versions{std::move(accepted_versions)}, m_message_start{message_start}
    {
    }
    /** The header a writer puts in front of `coin_total` coins at `base_block_hash`. */
    SnapshotMetadata(const MessageStartChars& message_start, const uint256& base_block_hash, uint64_t coin_total)
        : m_accepted_versions{SNAPSHOT_VERSION}, m_message_start{message_start}, m_base_block_hash{base_block_hash},
          m_coin_total{coin_total}
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << SNAPSHOT_MAGIC_BYTES << SNAPSHOT_VERSION << m_message_start << m_base_block_hash << m_coin_total;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic;
        s >> magic;
        if (magic != SNAPSHOT_MAGIC_BYTES) {
            throw std::ios_base::failure("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
                                         "snapshot file or if you are using an outdated snapshot format.");
        }
        uint16_t version;
        s >> version;
        if (!m_accepted_versions.contains(version)) {
            throw std::ios_base::failure(
                tinyformat::format("Version of snapshot %s does not match any of the supported versions.", version));
        }
        MessageStartChars message_start;
        s >> message_start;
        if (message_start != m_message_start) throw std::ios_base::failure(NetworkMismatchMessage(message_start));
        s >> m_base_block_hash >> m_coin_total;
    }

private:
    /** Why a snapshot of `snapshot_magic` does not fit this node; a std::runtime_error when the node's own chain is not built in. */
    std::string NetworkMismatchMessage(const MessageStartChars& snapshot_magic) const;
};

/**
 * Reads the coin groups that follow a header announcing `coin_total` coins, up to
 * the end of the file, which must come right after the last coin. Every coin must
 * lie at or below `base_height`, have a real output index and an amount in the
 * money range. Each accepted coin goes to `on_coin` with the number of coins
 * accepted before it; a text `on_coin` returns ends the read with that error.
 * Errors are the texts the user sees after "Population failed: ".
 */
util::Result<void> ReadSnapshotCoins(
    AutoFile& file, uint64_t coin_total, int base_height,
    const std::function<std::optional<std::string>(const COutPoint& outpoint, Coin&& coin, uint64_t processed)>& on_coin);

/** "chainstate_snapshot" under `data_dir` when anything of that name exists. */
std::optional<fs::path> SnapshotChainstateDirIfExists(const fs::path& data_dir);

/**
 * The base block named by the marker in `chainstate_dir`. Nothing, with a warning,
 * when the directory or the marker is missing, cannot be opened or is shorter than
 * 32 bytes: such a directory is malformed and no snapshot chainstate is loaded from
 * it. Bytes after the first 32 are only warned about.
 */
std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chainstate_dir);

/**
 * Writes the marker of a snapshot chainstate (which must have a base block) into its
 * coins directory: into a temporary file that is forced to the disk and then renamed
 * over the marker. False, with an error line, when the file cannot be opened, written
 * to disk or renamed; a failing write throws the stream's failure. Nothing is left
 * behind but a complete marker.
 */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate);

/**
 * At start-up, before any coins database is opened, completes or reverts a clean-up
 * of a validated snapshot that a crash interrupted: the old "chainstate" moved to
 * "chainstate_todelete" while "chainstate_snapshot" still waits to take its place is
 * finished; a leftover "chainstate_todelete" beside a "chainstate" is deleted; one
 * with neither beside it is moved back. A failed move is an error for the user; a
 * failed deletion only a warning.
 */
util::Result<void> RecoverInterruptedSnapshotCleanup(const fs::path& data_dir);

} // namespace node

/**
 * Destroys the coins database in `db_dir`, first removing the marker of a snapshot
 * chainstate (a missing or stuck marker is only a warning). True when the database
 * is gone and the directory no longer exists.
 */
bool DeleteCoinsDBFromDisk(const fs::path& db_dir, bool is_snapshot);

#endif // QUENTA_NODE_UTXO_SNAPSHOT_H
