// The address manager: every peer endpoint the node has heard of, kept in a
// "new" table (reported, never connected) and a "tried" table (connected at
// least once), from which it picks candidates for outbound connections and
// samples addresses for replies to peers.
//
// Which bucket and slot an endpoint may occupy is fixed by a secret key and by
// network groups, so one source group reaches only 64 of the 1024 new buckets
// and one address group only 8 of the 256 tried buckets: a single operator can
// fill only a small share of either table.
//
// Thread-safety: every public operation of AddrMan takes the manager's own
// mutex for its whole run; any thread may call it. AddrInfo is a plain value.
#ifndef QUENTA_ADDRMAN_H
#define QUENTA_ADDRMAN_H

#include <netaddress.h>
#include <protocol.h>
#include <serialize.h>
#include <uint256.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrManImpl;
class NetGroupManager;

/** The id of an address-manager entry; ids only grow, -1 marks an empty slot. */
using nid_type = int64_t;

/** A peers.dat body that asks for a newer reader than this one. */
class InvalidAddrManVersionError : public std::ios_base::failure
{
public:
    explicit InvalidAddrManVersionError(const std::string& msg) : std::ios_base::failure{msg} {}
};

/** Where a listed entry sits: table, how many new slots hold it, bucket and position. */
struct AddressLocation {
    bool tried{false};
    int32_t multiplicity{0};
    int32_t bucket{0};
    int32_t position{0};
};

/** One entry of the address manager: an address with its history and bookkeeping. */
class AddrInfo : public CAddress
{
public:
    /** Time of the last connection attempt; 0 = never. */
    NodeSeconds m_last_attempt{};
    /** Time of the last attempt counted as a failure; 0 = never. */
    NodeSeconds m_last_counted_attempt{};
    /** Network address of the source that reported the entry when it was created. */
    CNetAddr m_origin;
    /** Time of the last successful connection; 0 = never. */
    NodeSeconds m_last_good_connect{};
    /** Failed attempts since the last success. */
    int32_t m_attempt_count{0};
    /** New-table slots holding the entry (0 to 8; always 0 when tried). */
    int32_t nRefCount{0};
    bool fInTried{false};
    /** Position of the entry's id in the manager's random-order vector; -1 until registered. */
    int32_t m_random_index{-1};

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& origin) : CAddress{addr}, m_origin{origin} {}

    /** The tried bucket (0..255). */
    int TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const;
    /** The new bucket (0..1023) for this address reported by `source`. */
    int NewBucket(const uint256& key, const CNetAddr& source, const NetGroupManager& netgroupman) const;
    /** The entry's own new bucket: the one for its origin. */
    int NewBucket(const uint256& key, const NetGroupManager& netgroupman) const { return NewBucket(key, m_origin, netgroupman); }
    /** The slot (0..63) inside `bucket` of the new (`new_table`) or tried table. */
    int BucketPosition(const uint256& key, bool new_table, int bucket) const;

    /** Whether the entry is not worth keeping or sharing any more. */
    bool IsWorthless(NodeSeconds now) const;
    /** The relative chance of handing the entry out, in (0, 1]. */
    double SelectionChance(NodeSeconds now) const;

    /** The stored record: the address in the stream's disk form, the origin, the last success and the failures. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CAddress::Serialize(s);
        m_origin.Serialize(s);
        ser_writedata64(s, static_cast<uint64_t>(m_last_good_connect.time_since_epoch().count()));
        ser_writedata32(s, static_cast<uint32_t>(m_attempt_count));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CAddress::Unserialize(s);
        m_origin.Unserialize(s);
        m_last_good_connect = NodeSeconds{std::chrono::seconds{static_cast<int64_t>(ser_readdata64(s))}};
        m_attempt_count = static_cast<int32_t>(ser_readdata32(s));
    }
};

/** The public face of the address manager; owns its implementation. */
class AddrMan
{
public:
    /** `netgroupman` must outlive the manager. A deterministic manager uses a fixed key and generator;
     *  `consistency_check_ratio` n runs the full self-check on average once in n operations (0 = never). */
    AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** Writes the peers.dat body. */
    template <typename Stream>
    void Serialize(Stream& s_) const;
    /** Reads a peers.dat body into this manager, which must be empty. Throws std::ios_base::failure
     *  (InvalidAddrManVersionError for a too-new format); the manager is then to be discarded. */
    template <typename Stream>
    void Unserialize(Stream& s_);

    /** Entries of one network (or all) in the new table (true), the tried table (false) or both. */
    size_t Count(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Adds the addresses as reported by `source`, their times aged by `time_penalty`.
     *  True when at least one got a new slot. */
    bool Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty = std::chrono::seconds{0});

    /** Marks a successful connection; true when the entry moved into the tried table. */
    bool Good(const CService& addr, NodeSeconds time = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));

    /** Records a connection attempt, counting it as a failure when asked. */
    void RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));

    /** Runs the pending tried-table collisions through the test-before-evict rules. */
    void ResolveCollisions();

    /** The occupant of a pending collision's tried slot, to test with a feeler connection;
     *  the empty result when nothing is pending. */
    std::pair<CAddress, NodeSeconds> SelectEvictionCandidate();

    /** One address to connect to, from the new table only or either, of the given networks (empty = all),
     *  with its last attempt time; the empty result (a default CAddress and 0) when none qualifies. */
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false, const std::unordered_set<Network>& networks = {}) const;

    /** A random sample of at most `max_addresses` (0 = no limit) and `max_pct` percent (0 = no limit) of all
     *  entries, of one network class when given, without worthless entries when `filtered`. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered = true) const;

    /** Every occupied slot of the tried (true) or new table with its entry. */
    std::vector<std::pair<AddrInfo, AddressLocation>> ListEntries(bool from_tried) const;

    /** Records that a connection ended; refreshes a stale last-seen time. */
    void RecordConnected(const CService& addr, NodeSeconds time = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));

    /** Replaces the service bits of a known endpoint. */
    void UpdateServices(const CService& addr, NodeServiceFlags services);

private:
    friend struct AddrManTestAccess;
    const std::unique_ptr<AddrManImpl> m_impl;
};

#endif // QUENTA_ADDRMAN_H
