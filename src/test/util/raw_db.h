// Direct access to the records of a closed on-disk LevelDB database, past the
// typed wrapper, for tests that inspect stored bytes or damage them on purpose.
// Keys and values are the stored bytes (values still obfuscated).
//
// Thread-safety: the database must not be open elsewhere.
#ifndef QUENTA_TEST_UTIL_RAW_DB_H
#define QUENTA_TEST_UTIL_RAW_DB_H

#include <util/fs.h>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace test {

/** Opens the database at `path`, which must exist. */
inline std::unique_ptr<leveldb::DB> OpenRawDB(const fs::path& path)
{
    leveldb::DB* raw{nullptr};
    const leveldb::Status status{leveldb::DB::Open({}, PathToString(path), &raw)};
    EXPECT_TRUE(status.ok()) << status.ToString();
    return std::unique_ptr<leveldb::DB>{raw};
}

/** Every record, by stored key. */
inline std::map<std::string, std::string> RawRecords(const fs::path& path)
{
    std::map<std::string, std::string> records;
    const auto db{OpenRawDB(path)};
    if (!db) return records;
    const std::unique_ptr<leveldb::Iterator> it{db->NewIterator({})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) records.emplace(it->key().ToString(), it->value().ToString());
    return records;
}

/** Writes one record as given. */
inline void PutRaw(const fs::path& path, const std::string& key, const std::string& value)
{
    const auto db{OpenRawDB(path)};
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put({}, key, value).ok());
}

/** Removes one record. */
inline void EraseRaw(const fs::path& path, const std::string& key)
{
    const auto db{OpenRawDB(path)};
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Delete({}, key).ok());
}

} // namespace test

#endif // QUENTA_TEST_UTIL_RAW_DB_H
