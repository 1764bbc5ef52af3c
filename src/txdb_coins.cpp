#include <txdb_coins.h>

#include <logging.h>
#include <logging/timer.h>
#include <random.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/threadnames.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace {

constexpr uint8_t DB_COIN{CoinKey::PREFIX};
constexpr uint8_t DB_BEST_BLOCK{'B'};
constexpr uint8_t DB_HEAD_BLOCKS{'H'};
//! Records of the older per-transaction format.
constexpr uint8_t DB_COINS{'c'};

/** More dirty entries than this make a write-down that takes minutes: worth a warning. */
constexpr size_t LARGE_WRITE_DOWN_ENTRIES{10'000'000};

/** Corruption of a record the database cannot do without: logged, then thrown as fatal. */
[[noreturn]] void ThrowCorrupt(const std::string& record, const std::string& detail)
{
    const std::string message{strprintf("Coin DB %s record corrupt (%s). Restart with -reindex-chainstate to rebuild "
                                        "the chainstate.",
                                        record, detail)};
    LogError("%s", message);
    throw dbwrapper_error{message};
}

/**
 * A record the database cannot do without: the default value when absent. A failed read and a
 * record that does not decode both throw; taking the latter for absent would make a damaged
 * database look new, or hide an unfinished write.
 */
template <typename V>
V ReadEssentialRecord(const CDBWrapper& db, uint8_t key, const std::string& record)
{
    V value{};
    const auto found{db.Read(key, value)};
    if (!found) {
        if (found.error().kind == CDBWrapper::ReadFailure::DATABASE) throw dbwrapper_error{found.error().message};
        ThrowCorrupt(record, found.error().message);
    }
    return value;
}

class CCoinsViewDBCursor final : public CCoinsViewCursor
{
public:
    CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& best_block)
        : CCoinsViewCursor(best_block), m_it{std::move(it)}
    {
    }

    /** Positions the cursor at the first coin record. */
    void Start()
    {
        m_it->Seek(DB_COIN);
        ReadKey();
    }

    bool GetKey(COutPoint& key) const override
    {
        if (!m_valid || !m_key_decoded) return false;
        key = m_key.outpoint;
        return true;
    }

    bool GetValue(Coin& coin) const override { return m_it->GetValue(coin); }

    bool Valid() const override { return m_valid; }

    void Next() override
    {
        m_it->Next();
        ReadKey();
    }

private:
    /**
     * Only the end of the database or a key of another type ends the walk: a coin key that does
     * not decode stays on the walk, so that GetKey reports it instead of the set looking smaller.
     */
    void ReadKey()
    {
        uint8_t type;
        m_valid = m_it->Valid() && m_it->GetKey(type) && type == DB_COIN;
        m_key_decoded = m_valid && m_it->GetKey(m_key);
    }

    const std::unique_ptr<CDBIterator> m_it;
    CoinKey m_key;
    bool m_valid{false};
    bool m_key_decoded{false};
};

} // namespace

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsViewOptions options)
    : m_db_params{std::move(db_params)}, m_options{options}, m_db{std::make_unique<CDBWrapper>(m_db_params)}
{
}

CCoinsViewDB::~CCoinsViewDB()
{
    if (m_compaction.valid()) {
        if (m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            LogInfo("Waiting for background chainstate compaction of %s", PathToString(m_db_params.path));
        }
        m_compaction.wait();
    }
}

CDBWrapper& CCoinsViewDB::DB() const
{
    if (!m_db) throw dbwrapper_error{"Coin database is closed: reopening it failed"};
    return *m_db;
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    Coin coin;
    const auto found{DB().Read(CoinKey{DB_COIN, outpoint}, coin)};
    if (!found) {
        if (found.error().kind == CDBWrapper::ReadFailure::DATABASE) {
            throw dbwrapper_error{strprintf("Coin DB read failure: %s", found.error().message)};
        }
        throw dbwrapper_error{strprintf("Coin deserialization failure: %s", found.error().message)};
    }
    if (!*found) return std::nullopt;
    Assert(!coin.IsSpent());
    return coin;
}

std::optional<Coin> CCoinsViewDB::PeekCoin(const COutPoint& outpoint) const
{
    return GetCoin(outpoint);
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    return DB().Exists(CoinKey{DB_COIN, outpoint});
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    return ReadEssentialRecord<uint256>(DB(), DB_BEST_BLOCK, "best block");
}

std::vector<uint256> CCoinsViewDB::GetHeadBlocks() const
{
    return ReadEssentialRecord<std::vector<uint256>>(DB(), DB_HEAD_BLOCKS, "head blocks");
}

void CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash)
{
    Assert(!block_hash.IsNull());
    CDBWrapper& db{DB()};

    uint256 old_tip{GetBestBlock()};
    if (old_tip.IsNull()) {
        // A write from old_heads[1] to old_heads[0] began and did not finish: the coins are a
        // mixture of both, and only completing that same move makes them consistent again.
        const std::vector<uint256> old_heads{GetHeadBlocks()};
        if (old_heads.size() == 2) {
            if (old_heads[0] != block_hash) {
                LogError("The coins database detected an inconsistent state, likely due to a previous crash or "
                         "shutdown. You will need to restart quentad with the -reindex-chainstate or -reindex "
                         "configuration option.\n");
            }
            Assert(old_heads[0] == block_hash);
            old_tip = old_heads[1];
        }
    }

    const size_t dirty{cursor.GetDirtyCount()};
    if (dirty > LARGE_WRITE_DOWN_ENTRIES) {
        LogWarning("Flushing large (%d entries) UTXO set to disk, it may take several minutes", dirty);
    }
    const BCLog::Timer<std::chrono::milliseconds> timer{
        "BatchWrite", strprintf("write coins cache to disk (%d out of %d cached coins)", dirty, cursor.GetTotalCount()),
        BCLog::BENCH};

    CDBBatch batch{db};
    batch.Erase(DB_BEST_BLOCK);
    batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{block_hash, old_tip});

    size_t count{0};
    for (auto* it{cursor.Begin()}; it != cursor.End();) {
        if (it->second.IsDirty()) {
            const CoinKey key{DB_COIN, it->first};
            if (it->second.coin.IsSpent()) {
                batch.Erase(key);
            } else {
                batch.Write(key, it->second.coin);
            }
        }
        ++count;
        it = cursor.NextAndMaybeErase(*it);
        if (batch.ApproximateSize() > m_options.batch_write_bytes) {
            LogDebug(BCLog::COINDB, "Writing partial batch of %.2f MiB\n", batch.ApproximateSize() * (1.0 / 1048576.0));
            db.WriteBatch(batch);
            batch.Clear();
            if (m_options.simulate_crash_ratio) {
                static FastRandomContext rng;
                if (rng.NextBelow(static_cast<uint64_t>(m_options.simulate_crash_ratio)) == 0) {
                    LogError("Simulating a crash. Goodbye.");
                    std::_Exit(0);
                }
            }
        }
    }

    batch.Erase(DB_HEAD_BLOCKS);
    batch.Write(DB_BEST_BLOCK, block_hash);
    LogDebug(BCLog::COINDB, "Writing final batch of %.2f MiB\n", batch.ApproximateSize() * (1.0 / 1048576.0));
    // Synced: what follows a write-down, such as deleting pruned block files, must not outrun it.
    db.WriteBatch(batch, /*sync=*/true);
    LogDebug(BCLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n", dirty, count);
}

size_t CCoinsViewDB::EstimateSize() const
{
    return DB().EstimateSize(DB_COIN, static_cast<uint8_t>(DB_COIN + 1));
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    auto cursor{std::make_unique<CCoinsViewDBCursor>(DB().NewIterator(), GetBestBlock())};
    cursor->Start();
    return cursor;
}

bool CCoinsViewDB::NeedsUpgrade()
{
    const std::unique_ptr<CDBIterator> it{DB().NewIterator()};
    it->Seek(std::make_pair(DB_COINS, uint256{}));
    return it->Valid();
}

void CCoinsViewDB::ResizeCache(size_t new_cache_size)
{
    // Reopening a memory-only database would lose every coin.
    if (m_db_params.memory_only) return;
    LOCK(m_compaction_mutex);
    m_db.reset();
    m_db_params.wipe_existing = false;
    DBParams new_params{m_db_params};
    new_params.cache_size_bytes = new_cache_size;
    try {
        m_db = std::make_unique<CDBWrapper>(new_params);
        m_db_params = new_params;
        return;
    } catch (const std::exception& e) {
        LogError("Failed to reopen the coins database with a cache of %u bytes (%s); keeping %u bytes", new_cache_size,
                 e.what(), m_db_params.cache_size_bytes);
    }
    // Never leave the view without a database: back to the parameters that worked.
    m_db = std::make_unique<CDBWrapper>(m_db_params);
}

std::shared_future<void> CCoinsViewDB::CompactFullAsync()
{
    if (m_compaction.valid() && m_compaction.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        return m_compaction;
    }
    m_compaction = std::async(std::launch::async, [this] {
                       RenameThread("utxocompact");
                       try {
                           LOCK(m_compaction_mutex);
                           const std::string path{PathToString(m_db_params.path)};
                           LogDebug(BCLog::COINDB, "Starting chainstate compaction of %s", path);
                           DB().CompactFull();
                           LogDebug(BCLog::COINDB, "Finished chainstate compaction of %s", path);
                       } catch (const std::exception& e) {
                           LogWarning("Failed chainstate compaction (%s)", e.what());
                       }
                   }).share();
    return m_compaction;
}
