// Rewrites records of a closed coins database, with the database's own value
// obfuscation, to leave it as a crash or damage would: a head-blocks record
// without a best block, or a best block the block tree does not know.
//
// Thread-safety: the database must not be open elsewhere.
#ifndef QUENTA_TEST_UTIL_COINS_DB_RECORDS_H
#define QUENTA_TEST_UTIL_COINS_DB_RECORDS_H

#include <dbwrapper.h>
#include <util/fs.h>

#include <cstdint>
#include <functional>

namespace test {

/** The keys of the coins database's best-block and head-blocks records. */
inline constexpr uint8_t COINS_DB_BEST_BLOCK{'B'};
inline constexpr uint8_t COINS_DB_HEAD_BLOCKS{'H'};

/** Opens the coins database at `path` and writes what `edit` puts into one synced batch. */
inline void EditCoinsDb(const fs::path& path, const std::function<void(CDBBatch&)>& edit)
{
    CDBWrapper db{DBParams{.path = path, .cache_size_bytes = 1 << 20, .obfuscate_values = true}};
    CDBBatch batch{db};
    edit(batch);
    db.WriteBatch(batch, /*sync=*/true);
}

} // namespace test

#endif // QUENTA_TEST_UTIL_COINS_DB_RECORDS_H
