// A ban entry and the JSON form in which the ban list file keeps the ban map.
//
// Thread-safety: plain values; the functions keep no state.
#ifndef QUENTA_BAN_RECORD_H
#define QUENTA_BAN_RECORD_H

#include <json/univalue.h>
#include <netaddress.h>

#include <cstdint>
#include <map>

/** One ban: when it was set and when it ends, in seconds since the epoch. */
struct CBanRecord {
    /** The only version written and read. */
    static constexpr int32_t CURRENT_VERSION{1};

    int32_t m_version{CURRENT_VERSION};
    int64_t m_create_time{0};
    int64_t m_ban_until{0};

    CBanRecord() = default;
    CBanRecord(int64_t create_time, int64_t ban_until) : m_create_time{create_time}, m_ban_until{ban_until} {}
    /** Reads "version", "ban_created" and "banned_until"; UniValue::type_error when one is missing or no number. */
    explicit CBanRecord(const UniValue& json);

    /** The object {"version", "ban_created", "banned_until"}, in this order. */
    UniValue AsJson() const;

    friend bool operator==(const CBanRecord&, const CBanRecord&) = default;
};

/** The bans, ordered by subnet; a subnet has at most one entry. */
using banmap_t = std::map<CSubNet, CBanRecord>;

/** The map as an array of record objects with "address" appended, in map order. */
UniValue BanMapAsJson(const banmap_t& bans);

/**
 * Adds the array's records to `bans`, a later record for a subnet replacing an earlier one.
 * Records of another version or with an unparseable address are dropped, each with a log line.
 * Throws (UniValue::type_error or std::runtime_error) on a non-array or a malformed record;
 * the records added before it stay in `bans`.
 */
void BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

#endif // QUENTA_BAN_RECORD_H
