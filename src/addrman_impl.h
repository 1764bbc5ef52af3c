// The address manager's implementation: the two bucketed tables, the entry
// map and the indexes derived from it, the operations on them, the
// self-check and the peers.dat body.
//
// Thread-safety: m_mutex guards every member, the generator included. The
// public operations take it; the primitives require it held.
#ifndef QUENTA_ADDRMAN_IMPL_H
#define QUENTA_ADDRMAN_IMPL_H

#include <addrman.h>
#include <netaddress.h>
#include <protocol.h>
#include <random.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

inline constexpr int32_t ADDRMAN_NEW_BUCKET_COUNT_LOG2{10};
inline constexpr int32_t ADDRMAN_TRIED_BUCKET_COUNT_LOG2{8};
inline constexpr int32_t ADDRMAN_BUCKET_SIZE_LOG2{6};
inline constexpr int32_t ADDRMAN_NEW_BUCKET_COUNT{1 << ADDRMAN_NEW_BUCKET_COUNT_LOG2};
inline constexpr int32_t ADDRMAN_TRIED_BUCKET_COUNT{1 << ADDRMAN_TRIED_BUCKET_COUNT_LOG2};
inline constexpr int32_t ADDRMAN_BUCKET_SIZE{1 << ADDRMAN_BUCKET_SIZE_LOG2};
inline constexpr int32_t ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
inline constexpr int32_t ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
inline constexpr int32_t ADDRMAN_MAX_NEW_REFERENCES{8};
inline constexpr size_t ADDRMAN_MAX_PENDING_COLLISIONS{10};

/** Keyed SipHash of an endpoint (network, port, address bytes), salted per map. */
class ServiceSipHasher
{
public:
    ServiceSipHasher();
    size_t operator()(const CService& service) const noexcept;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();
    AddrManImpl(const AddrManImpl&) = delete;
    AddrManImpl& operator=(const AddrManImpl&) = delete;

    template <typename Stream>
    void Serialize(Stream& s_) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    template <typename Stream>
    void Unserialize(Stream& s_) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    size_t Count(std::optional<Network> net, std::optional<bool> in_new) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    bool Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    bool Good(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void ResolveCollisions() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    std::pair<CAddress, NodeSeconds> SelectEvictionCandidate() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    std::pair<CAddress, NodeSeconds> Select(bool new_only, const std::unordered_set<Network>& networks) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    std::vector<std::pair<AddrInfo, AddressLocation>> ListEntries(bool from_tried) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void RecordConnected(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void UpdateServices(const CService& addr, NodeServiceFlags services) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    friend struct AddrManTestAccess;

    /** Entries counted per network; records are never removed. */
    struct NetworkEntryCounts {
        uint64_t new_count{0};
        uint64_t tried_count{0};
    };

    mutable Mutex m_mutex;
    FastRandomContext m_rng GUARDED_BY(m_mutex);
    /** Secret mixed into every bucket and slot hash; stored in peers.dat. */
    uint256 m_bucket_key GUARDED_BY(m_mutex);
    nid_type m_next_id GUARDED_BY(m_mutex){0};
    std::unordered_map<nid_type, AddrInfo> mapInfo GUARDED_BY(m_mutex);
    std::unordered_map<CService, nid_type, ServiceSipHasher> mapServiceId GUARDED_BY(m_mutex);
    /** Every entry id exactly once, in an order that sampling permutes. */
    std::vector<nid_type> vRandom GUARDED_BY(m_mutex);
    int32_t nTried GUARDED_BY(m_mutex){0};
    std::array<std::array<nid_type, ADDRMAN_BUCKET_SIZE>, ADDRMAN_TRIED_BUCKET_COUNT> vvTried GUARDED_BY(m_mutex);
    int32_t nNew GUARDED_BY(m_mutex){0};
    std::array<std::array<nid_type, ADDRMAN_BUCKET_SIZE>, ADDRMAN_NEW_BUCKET_COUNT> vvNew GUARDED_BY(m_mutex);
    NodeSeconds m_last_good_time GUARDED_BY(m_mutex){std::chrono::seconds{1}};
    /** Entries waiting for an occupied tried slot. */
    std::set<nid_type> m_collision_ids GUARDED_BY(m_mutex);
    const int32_t m_check_ratio;
    const NetGroupManager& m_group_manager;
    std::unordered_map<Network, NetworkEntryCounts> m_per_network GUARDED_BY(m_mutex);

    AddrInfo* FindEntry(const CService& addr, nid_type* id = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Creates an unplaced new entry; the caller places or deletes it before releasing the lock. */
    AddrInfo* CreateEntry(const CAddress& addr, const CNetAddr& source, nid_type* id) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Removes an untried entry that no new slot holds. */
    void DeleteEntry(nid_type id) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void SwapRandomPositions(size_t i, size_t j) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Empties a new slot, deleting its entry when that was its last slot. */
    void ClearNew(int bucket, int position) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The id in a slot, or -1 for an empty or out-of-range one. */
    nid_type SlotId(bool tried, int bucket, int position) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Moves an entry of the new table into its tried slot, pushing any occupant back to the new table. */
    void MakeTried(AddrInfo& info, nid_type id) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** " mapped to AS<n>" when the address is mapped, else "". */
    std::string AsSuffix(const CNetAddr& addr) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    bool AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    size_t Count_(std::optional<Network> net, std::optional<bool> in_new) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool Add_(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool Good_(const CService& addr, bool test_before_evict, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void RecordAttempt_(const CService& addr, bool count_failure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ResolveCollisions_() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::pair<CAddress, NodeSeconds> SelectEvictionCandidate_() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::pair<CAddress, NodeSeconds> Select_(bool new_only, const std::unordered_set<Network>& networks) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<std::pair<AddrInfo, AddressLocation>> ListEntries_(bool from_tried) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void RecordConnected_(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void UpdateServices_(const CService& addr, NodeServiceFlags services) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** Runs CheckAddrman with probability 1/m_check_ratio; a failure stops the process. */
    void Check() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Tests every invariant; 0, or the negative code of the first violation met. */
    int CheckAddrman() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
};

#endif // QUENTA_ADDRMAN_IMPL_H
