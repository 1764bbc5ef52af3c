// Records shared by the indexes that keep one value per block: a height
// record ('t', big-endian height → block hash and value) for the chain the
// index follows, and a hash record ('s', block hash → value) for each block
// that left it. Big-endian heights keep the height records of consecutive
// blocks adjacent and ascending, so a range is one iterator pass.
//
// Thread-safety: stateless helpers; they are as safe as the database calls
// they make.
#ifndef QUENTA_INDEX_DB_KEY_H
#define QUENTA_INDEX_DB_KEY_H

#include <dbwrapper.h>
#include <logging.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <ios>
#include <string>
#include <utility>

namespace index_util {

inline constexpr uint8_t DB_BLOCK_HASH{'s'};
inline constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

/** The key of a height record: 't', then the height as 4 bytes big-endian. */
struct HeightKey {
    uint32_t height{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, DB_BLOCK_HEIGHT, Using<CustomUintFormatter<4, true>>(height));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t prefix;
        s >> prefix;
        if (prefix != DB_BLOCK_HEIGHT) throw std::ios_base::failure{"Invalid format for index DB height key"};
        s >> Using<CustomUintFormatter<4, true>>(height);
    }
};

/** The key of a hash record: 's', then the block hash. */
struct HashKey {
    uint256 hash;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, DB_BLOCK_HASH, hash);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t prefix;
        s >> prefix;
        if (prefix != DB_BLOCK_HASH) throw std::ios_base::failure{"Invalid format for index DB hash key"};
        s >> hash;
    }
};

/** Reads one record: false when absent or undecodable; a failing store throws dbwrapper_error. */
template <typename K, typename V>
[[nodiscard]] bool ReadRecord(const CDBWrapper& db, const K& key, V& value)
{
    const CDBWrapper::ReadResult read{db.Read(key, value)};
    if (!read && read.error().kind == CDBWrapper::ReadFailure::DATABASE) throw dbwrapper_error{read.error().message};
    return read && *read;
}

/**
 * The value of the block (`hash`, `height`): its height record when that belongs to the block,
 * else the hash record its disconnection left. False when neither is there.
 */
template <typename DBVal>
[[nodiscard]] bool LookupBlockRecord(const CDBWrapper& db, const uint256& hash, int height, DBVal& out)
{
    std::pair<uint256, DBVal> record;
    if (height < 0 || !ReadRecord(db, HeightKey{static_cast<uint32_t>(height)}, record)) return false;
    if (record.first == hash) {
        out = std::move(record.second);
        return true;
    }
    return ReadRecord(db, HashKey{hash}, out);
}

/**
 * Adds to `batch` a hash record holding the value of the height record at `height`, so that
 * the block keeps its value once another block's record takes the height. False, logged,
 * when that height has no decodable record.
 */
template <typename DBVal>
[[nodiscard]] bool CopyHeightIndexToHashIndex(CDBIterator& it, CDBBatch& batch, const std::string& index_name, int height)
{
    const HeightKey wanted{static_cast<uint32_t>(height)};
    it.Seek(wanted);
    HeightKey key;
    if (!it.Valid() || !it.GetKey(key) || key.height != wanted.height) {
        LogError("unexpected key in %s: expected (%c, %d)", index_name, DB_BLOCK_HEIGHT, height);
        return false;
    }
    std::pair<uint256, DBVal> value;
    if (!it.GetValue(value)) {
        LogError("unable to read value in %s at key (%c, %d)", index_name, DB_BLOCK_HEIGHT, height);
        return false;
    }
    batch.Write(HashKey{value.first}, value.second);
    return true;
}

} // namespace index_util

#endif // QUENTA_INDEX_DB_KEY_H
