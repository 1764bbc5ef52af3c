// The chainstate coins database: the bottom of a chainstate's coins views,
// one LevelDB database holding a record per unspent coin and the hash of the
// block the stored set belongs to.
//
// A large write-down is split into several batches. Between the first and the
// last, the database holds no best-block record but a head-blocks record
// (new block, old block), so that a node restarted after a crash in between
// knows which blocks to replay before using the coins. The final batch, which
// sets the best block, is synced to disk, so that whatever the node does after
// a write-down (pruning block files among it) never runs ahead of the coins.
//
// Records (values obfuscated, keys not):
//   'C' txid VarInt(index) -> the coin record      'B' -> best block hash
//   'H' -> (new block, old block)                   'c' ... -> an older format
//
// Thread-safety: reads (GetCoin, PeekCoin, HaveCoin, GetBestBlock,
// GetHeadBlocks) may run on several threads at once. BatchWrite, Cursor and
// ResizeCache run on the thread that holds the chainstate. The background
// compaction runs on its own thread "utxocompact"; ResizeCache and the
// destructor wait for it.
#ifndef QUENTA_TXDB_COINS_H
#define QUENTA_TXDB_COINS_H

#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <sync.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

/** Default of -dbbatchsize: a write-down writes out its batch whenever it grows past this. */
inline constexpr size_t DEFAULT_DB_BATCH_SIZE{32 << 20};
/** Default of -dbcrashratio: no simulated crashes. */
inline constexpr int DEFAULT_DB_CRASH_RATIO{0};

/** The key of a coin record: the prefix, the txid as stored, the output index as a VarInt. */
struct CoinKey {
    static constexpr uint8_t PREFIX{'C'};

    uint8_t prefix{PREFIX};
    COutPoint outpoint;

    SERIALIZE_METHODS(CoinKey, obj) { READWRITE(obj.prefix, obj.outpoint.hash, Using<VarIntFormatter<>>(obj.outpoint.n)); }
};

struct CoinsViewOptions {
    //! A batch larger than this is written out in the middle of BatchWrite.
    size_t batch_write_bytes{DEFAULT_DB_BATCH_SIZE};
    //! For tests of crash recovery: 0 = off; N = after each partial batch, exit with probability 1/N.
    int simulate_crash_ratio{DEFAULT_DB_CRASH_RATIO};
};

class CCoinsViewDB final : public CCoinsView
{
public:
    /** Opens (or creates, or wipes) the database; throws dbwrapper_error on failure. */
    CCoinsViewDB(DBParams db_params, CoinsViewOptions options);
    /** Waits for a running background compaction, then closes the database. */
    ~CCoinsViewDB() override;

    CCoinsViewDB(const CCoinsViewDB&) = delete;
    CCoinsViewDB& operator=(const CCoinsViewDB&) = delete;

    /**
     * The coin, or none. A failed read throws dbwrapper_error "Coin DB read failure: %s", a
     * record that does not decode "Coin deserialization failure: %s".
     */
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    /** Whether a coin record exists; the value is not decoded. */
    bool HaveCoin(const COutPoint& outpoint) const override;
    /**
     * The best block; null for a new database and during an unfinished write-down. A record that
     * does not decode means corruption and throws dbwrapper_error.
     */
    uint256 GetBestBlock() const override;
    /** (new block, old block) while a write-down is unfinished; else empty. Corruption throws. */
    std::vector<uint256> GetHeadBlocks() const override;
    /**
     * Writes the DIRTY entries and makes `block_hash` (never null) the best block. A database
     * left unfinished by a crash may only be moved on to the block that write was heading for;
     * any other stops the process with advice to rebuild the chainstate.
     */
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) override;
    /** Approximate bytes of the coin records on disk. */
    size_t EstimateSize() const override;

    /** A cursor over all coin records in key order, as the database stands now. */
    std::unique_ptr<CCoinsViewCursor> Cursor() const;

    /** Whether records of the older per-transaction format exist: the chainstate must be rebuilt. */
    bool NeedsUpgrade();

    /**
     * Reopens the database with a new cache size (a memory-only database is left alone). When
     * the reopen fails, the database is opened again as it was and an error is logged; when
     * that fails too, dbwrapper_error is thrown and every later use of the view throws.
     */
    void ResizeCache(size_t new_cache_size) EXCLUSIVE_LOCKS_REQUIRED(!m_compaction_mutex);

    /**
     * Compacts the whole database on a new thread; while one compaction runs, further calls
     * return its future and start nothing. Failing to start the thread throws std::system_error.
     */
    std::shared_future<void> CompactFullAsync() EXCLUSIVE_LOCKS_REQUIRED(!m_compaction_mutex);

private:
    /** The open database; throws dbwrapper_error when a failed reopen left none. */
    CDBWrapper& DB() const;

    DBParams m_db_params;
    const CoinsViewOptions m_options;
    //! Held while a compaction runs and while the database is reopened.
    Mutex m_compaction_mutex;
    std::unique_ptr<CDBWrapper> m_db;
    std::shared_future<void> m_compaction;
};

#endif // QUENTA_TXDB_COINS_H
