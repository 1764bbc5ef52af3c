#include <addrman.h>
#include <addrman_impl.h>

#include <crypto/siphash.h>
#include <hash.h>
#include <logging.h>
#include <netgroup.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace {

/** Key of a deterministic manager: the number 1. Any non-zero value works; a zero key fails the self-check. */
uint256 DeterministicBucketKey()
{
    uint256 key;
    *key.begin() = 1;
    return key;
}

/** An entry tried this recently is never judged worthless. */
constexpr auto WORTHLESS_GRACE{60s};
/** A last-seen time further ahead than this is not believed. */
constexpr auto MAX_FUTURE_TIME{600s};
/** Entries not seen for this long are worthless. */
constexpr auto HORIZON{30 * 24h};
/** Failures after which a never-connected entry is worthless. */
constexpr int32_t RETRIES{3};
/** Failures after which an entry without a success in MIN_FAIL is worthless. */
constexpr int32_t MAX_FAILURES{10};
constexpr auto MIN_FAIL{7 * 24h};
/** An attempt this recent makes an entry a hundred times less likely to be chosen. */
constexpr auto RECENT_ATTEMPT{600s};
/** A tried occupant that connected or was tried this recently keeps its slot. */
constexpr auto REPLACEMENT{4h};
/** A collision's new entry that succeeded this long ago replaces an untestable occupant. */
constexpr auto TEST_WINDOW{40min};

/** The first 8 bytes of the writer's double SHA-256, little-endian. */
uint64_t ShortHash(const HashWriter& writer) { return writer.GetHash().GetUint64(0); }

NodeSeconds NowSeconds() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

} // namespace

int AddrInfo::TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const
{
    const uint64_t hash1{ShortHash(HashWriter{} << key << GetKey())};
    const uint64_t hash2{ShortHash(HashWriter{} << key << netgroupman.GetGroup(*this)
                                                 << uint64_t{hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP})};
    return static_cast<int>(hash2 % ADDRMAN_TRIED_BUCKET_COUNT);
}

int AddrInfo::NewBucket(const uint256& key, const CNetAddr& source, const NetGroupManager& netgroupman) const
{
    const std::vector<unsigned char> source_group{netgroupman.GetGroup(source)};
    const uint64_t hash1{ShortHash(HashWriter{} << key << netgroupman.GetGroup(*this) << source_group)};
    const uint64_t hash2{ShortHash(HashWriter{} << key << source_group
                                                 << uint64_t{hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP})};
    return static_cast<int>(hash2 % ADDRMAN_NEW_BUCKET_COUNT);
}

int AddrInfo::BucketPosition(const uint256& key, bool new_table, int bucket) const
{
    const uint8_t table{static_cast<uint8_t>(new_table ? 'N' : 'K')};
    const uint64_t hash{ShortHash(HashWriter{} << key << table << int32_t{bucket} << GetKey())};
    return static_cast<int>(hash % ADDRMAN_BUCKET_SIZE);
}

bool AddrInfo::IsWorthless(NodeSeconds now) const
{
    if (now - m_last_attempt <= WORTHLESS_GRACE) return false;
    if (nTime > now + MAX_FUTURE_TIME) return true;
    if (now - nTime > HORIZON) return true;
    if (m_last_good_connect == NodeSeconds{} && m_attempt_count >= RETRIES) return true;
    if (now - m_last_good_connect > MIN_FAIL && m_attempt_count >= MAX_FAILURES) return true;
    return false;
}

double AddrInfo::SelectionChance(NodeSeconds now) const
{
    double chance{std::pow(0.66, std::min(m_attempt_count, 8))};
    if (now - m_last_attempt < RECENT_ATTEMPT) chance *= 0.01;
    return chance;
}

ServiceSipHasher::ServiceSipHasher()
{
    FastRandomContext rng;
    m_k0 = rng.Next64();
    m_k1 = rng.Next64();
}

size_t ServiceSipHasher::operator()(const CService& service) const noexcept
{
    CSipHasher hasher{m_k0, m_k1};
    hasher.Write(static_cast<uint64_t>(service.GetNetwork()));
    hasher.Write(uint64_t{service.GetPort()});
    // The legacy form where it exists: it names the address within its network as well as the raw
    // bytes do, without allocating on every lookup.
    if (service.IsAddrV1Compatible()) {
        hasher.Write(service.SerializeV1Array());
    } else {
        hasher.Write(service.GetAddrBytes());
    }
    return static_cast<size_t>(hasher.Finalize());
}

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_rng{deterministic}, m_check_ratio{consistency_check_ratio}, m_group_manager{netgroupman}
{
    LOCK(m_mutex);
    if (deterministic) {
        m_bucket_key = DeterministicBucketKey();
    } else {
        m_rng.FillBytes(std::span{m_bucket_key.begin(), m_bucket_key.size()});
    }
    for (auto& bucket : vvNew) bucket.fill(-1);
    for (auto& bucket : vvTried) bucket.fill(-1);
}

AddrManImpl::~AddrManImpl()
{
    LOCK(m_mutex);
    m_bucket_key.SetNull();
}

AddrInfo* AddrManImpl::FindEntry(const CService& addr, nid_type* id)
{
    AssertLockHeld(m_mutex);
    const auto it{mapServiceId.find(addr)};
    if (it == mapServiceId.end()) return nullptr;
    if (id) *id = it->second;
    const auto entry{mapInfo.find(it->second)};
    return entry == mapInfo.end() ? nullptr : &entry->second;
}

AddrInfo* AddrManImpl::CreateEntry(const CAddress& addr, const CNetAddr& source, nid_type* id)
{
    AssertLockHeld(m_mutex);
    const nid_type new_id{m_next_id++};
    AddrInfo& info{mapInfo.try_emplace(new_id, addr, source).first->second};
    info.m_random_index = static_cast<int32_t>(vRandom.size());
    mapServiceId[addr] = new_id;
    vRandom.push_back(new_id);
    ++nNew;
    ++m_per_network[addr.GetNetwork()].new_count;
    if (id) *id = new_id;
    return &info;
}

void AddrManImpl::DeleteEntry(nid_type id)
{
    AssertLockHeld(m_mutex);
    const auto it{mapInfo.find(id)};
    Assert(it != mapInfo.end());
    AddrInfo& info{it->second};
    Assert(!info.fInTried);
    Assert(info.nRefCount == 0);
    SwapRandomPositions(info.m_random_index, vRandom.size() - 1);
    --m_per_network[info.GetNetwork()].new_count;
    vRandom.pop_back();
    mapServiceId.erase(info);
    mapInfo.erase(it);
    --nNew;
}

void AddrManImpl::SwapRandomPositions(size_t i, size_t j)
{
    AssertLockHeld(m_mutex);
    if (i == j) return;
    Assert(i < vRandom.size() && j < vRandom.size());
    const nid_type id_i{vRandom[i]};
    const nid_type id_j{vRandom[j]};
    mapInfo.at(id_i).m_random_index = static_cast<int32_t>(j);
    mapInfo.at(id_j).m_random_index = static_cast<int32_t>(i);
    vRandom[i] = id_j;
    vRandom[j] = id_i;
}

void AddrManImpl::ClearNew(int bucket, int position)
{
    AssertLockHeld(m_mutex);
    const nid_type id{vvNew[bucket][position]};
    if (id == -1) return;
    AddrInfo& info{mapInfo.at(id)};
    Assert(info.nRefCount > 0);
    --info.nRefCount;
    vvNew[bucket][position] = -1;
    LogDebug(BCLog::ADDRMAN, "Removed %s from new[%i][%i]\n", info.ToAddrPortString(), bucket, position);
    if (info.nRefCount == 0) DeleteEntry(id);
}

nid_type AddrManImpl::SlotId(bool tried, int bucket, int position) const
{
    AssertLockHeld(m_mutex);
    if (bucket < 0 || position < 0 || position >= ADDRMAN_BUCKET_SIZE) return -1;
    if (tried) return bucket < ADDRMAN_TRIED_BUCKET_COUNT ? vvTried[bucket][position] : -1;
    return bucket < ADDRMAN_NEW_BUCKET_COUNT ? vvNew[bucket][position] : -1;
}

std::string AddrManImpl::AsSuffix(const CNetAddr& addr) const
{
    const uint32_t asn{m_group_manager.GetMappedAS(addr)};
    return asn == 0 ? std::string{} : strprintf(" mapped to AS%i", asn);
}

void AddrManImpl::MakeTried(AddrInfo& info, nid_type id)
{
    AssertLockHeld(m_mutex);
    // Leave every new slot, starting from the entry's own bucket: most entries sit only there.
    const int start{info.NewBucket(m_bucket_key, m_group_manager)};
    for (int n{0}; n < ADDRMAN_NEW_BUCKET_COUNT && info.nRefCount > 0; ++n) {
        const int bucket{(start + n) % ADDRMAN_NEW_BUCKET_COUNT};
        const int position{info.BucketPosition(m_bucket_key, true, bucket)};
        if (vvNew[bucket][position] == id) {
            vvNew[bucket][position] = -1;
            --info.nRefCount;
        }
    }
    --nNew;
    --m_per_network[info.GetNetwork()].new_count;
    Assert(info.nRefCount == 0);

    const int bucket{info.TriedBucket(m_bucket_key, m_group_manager)};
    const int position{info.BucketPosition(m_bucket_key, false, bucket)};
    if (const nid_type evicted_id{vvTried[bucket][position]}; evicted_id != -1) {
        const auto it{mapInfo.find(evicted_id)};
        Assert(it != mapInfo.end());
        AddrInfo& evicted{it->second};
        evicted.fInTried = false;
        vvTried[bucket][position] = -1;
        --nTried;
        --m_per_network[evicted.GetNetwork()].tried_count;

        const int new_bucket{evicted.NewBucket(m_bucket_key, m_group_manager)};
        const int new_position{evicted.BucketPosition(m_bucket_key, true, new_bucket)};
        ClearNew(new_bucket, new_position);
        Assert(vvNew[new_bucket][new_position] == -1);
        evicted.nRefCount = 1;
        vvNew[new_bucket][new_position] = evicted_id;
        ++nNew;
        ++m_per_network[evicted.GetNetwork()].new_count;
        LogDebug(BCLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                 evicted.ToAddrPortString(), bucket, position, new_bucket, new_position);
    }
    Assert(vvTried[bucket][position] == -1);
    vvTried[bucket][position] = id;
    ++nTried;
    ++m_per_network[info.GetNetwork()].tried_count;
    info.fInTried = true;
}

bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    AssertLockHeld(m_mutex);
    if (!addr.IsRoutable()) return false;

    nid_type id{-1};
    AddrInfo* info{FindEntry(addr, &id)};
    // An address announcing itself is as fresh as its announcement.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0s;

    if (info) {
        const bool online{NodeClock::now() - addr.nTime < 24h};
        const auto update_interval{online ? 1h : 24h};
        if (info->nTime < addr.nTime - update_interval - time_penalty) {
            info->nTime = std::max(NodeSeconds{}, addr.nTime - time_penalty);
        }
        info->nServices = static_cast<NodeServiceFlags>(info->nServices | addr.nServices);
        if (addr.nTime <= info->nTime) return false;
        if (info->fInTried) return false;
        if (info->nRefCount == ADDRMAN_MAX_NEW_REFERENCES) return false;
        // Each further reference is twice as hard to get as the one before.
        if (info->nRefCount > 0 && m_rng.NextBelow(uint64_t{1} << info->nRefCount) != 0) return false;
    }

    const AddrInfo placed{addr, source};
    const int bucket{placed.NewBucket(m_bucket_key, source, m_group_manager)};
    const int position{placed.BucketPosition(m_bucket_key, true, bucket)};
    const nid_type occupant{vvNew[bucket][position]};
    if (info && occupant == id) return false;
    if (occupant != -1) {
        // The occupant keeps its slot unless it is worthless, or it is held elsewhere too and this is
        // a newcomer. A newcomer that does not get its slot is never created: on a full table that is
        // the common case, and it would only be deleted again.
        const AddrInfo& existing{mapInfo.at(occupant)};
        const bool newcomer{!info};
        if (!existing.IsWorthless(NowSeconds()) && !(existing.nRefCount > 1 && newcomer)) return false;
    }
    if (!info) {
        info = CreateEntry(addr, source, &id);
        info->nTime = std::max(NodeSeconds{}, info->nTime - time_penalty);
    }
    ClearNew(bucket, position);
    ++info->nRefCount;
    vvNew[bucket][position] = id;
    LogDebug(BCLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.ToAddrPortString(), AsSuffix(addr), bucket, position);
    return true;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    AssertLockHeld(m_mutex);
    int added{0};
    for (const CAddress& addr : addrs) added += AddSingle(addr, source, time_penalty) ? 1 : 0;
    if (added > 0) {
        LogDebug(BCLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, addrs.size(),
                 source.ToAddrString(), nTried, nNew);
    }
    return added > 0;
}

bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, NodeSeconds time)
{
    AssertLockHeld(m_mutex);
    m_last_good_time = time;

    nid_type id{-1};
    AddrInfo* info{FindEntry(addr, &id)};
    if (!info) return false;
    info->m_last_good_connect = time;
    info->m_last_attempt = time;
    info->m_attempt_count = 0;
    if (info->fInTried || info->nRefCount <= 0) return false;

    const int bucket{info->TriedBucket(m_bucket_key, m_group_manager)};
    const int position{info->BucketPosition(m_bucket_key, false, bucket)};
    if (test_before_evict && vvTried[bucket][position] != -1) {
        if (m_collision_ids.size() < ADDRMAN_MAX_PENDING_COLLISIONS) m_collision_ids.insert(id);
        const auto occupant{mapInfo.find(vvTried[bucket][position])};
        LogDebug(BCLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 occupant != mapInfo.end() ? occupant->second.ToAddrPortString() : "<unknown-addr>",
                 addr.ToAddrPortString(), m_collision_ids.size());
        return false;
    }
    MakeTried(*info, id);
    LogDebug(BCLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.ToAddrPortString(), AsSuffix(addr), bucket, position);
    return true;
}

void AddrManImpl::RecordAttempt_(const CService& addr, bool count_failure, NodeSeconds time)
{
    AssertLockHeld(m_mutex);
    AddrInfo* info{FindEntry(addr)};
    if (!info) return;
    info->m_last_attempt = time;
    // At most one failure per entry between two successes anywhere: an outage of our
    // own connection must not make every address look bad.
    if (count_failure && info->m_last_counted_attempt < m_last_good_time) {
        info->m_last_counted_attempt = time;
        ++info->m_attempt_count;
    }
}

void AddrManImpl::RecordConnected_(const CService& addr, NodeSeconds time)
{
    AssertLockHeld(m_mutex);
    AddrInfo* info{FindEntry(addr)};
    if (!info) return;
    if (time - info->nTime > 20min) info->nTime = time;
}

void AddrManImpl::UpdateServices_(const CService& addr, NodeServiceFlags services)
{
    AssertLockHeld(m_mutex);
    if (AddrInfo* info{FindEntry(addr)}) info->nServices = services;
}

size_t AddrManImpl::Count_(std::optional<Network> net, std::optional<bool> in_new) const
{
    AssertLockHeld(m_mutex);
    if (!net) {
        if (!in_new) return vRandom.size();
        return static_cast<size_t>(*in_new ? nNew : nTried);
    }
    const auto it{m_per_network.find(*net)};
    if (it == m_per_network.end()) return 0;
    if (!in_new) return it->second.new_count + it->second.tried_count;
    return *in_new ? it->second.new_count : it->second.tried_count;
}

std::pair<CAddress, NodeSeconds> AddrManImpl::Select_(bool new_only, const std::unordered_set<Network>& networks)
{
    AssertLockHeld(m_mutex);
    if (vRandom.empty()) return {};

    uint64_t new_count{static_cast<uint64_t>(nNew)};
    uint64_t tried_count{static_cast<uint64_t>(nTried)};
    if (!networks.empty()) {
        new_count = tried_count = 0;
        for (const Network net : networks) {
            if (const auto it{m_per_network.find(net)}; it != m_per_network.end()) {
                new_count += it->second.new_count;
                tried_count += it->second.tried_count;
            }
        }
    }
    if (new_only && new_count == 0) return {};
    if (new_count + tried_count == 0) return {};

    bool use_tried;
    if (new_only || tried_count == 0) {
        use_tried = false;
    } else if (new_count == 0) {
        use_tried = true;
    } else {
        use_tried = m_rng.NextBits(1) == 1;
    }
    const int bucket_bits{use_tried ? ADDRMAN_TRIED_BUCKET_COUNT_LOG2 : ADDRMAN_NEW_BUCKET_COUNT_LOG2};
    const NodeSeconds now{NowSeconds()};

    double chance_factor{1.0};
    while (true) {
        const int bucket{static_cast<int>(m_rng.NextBits(bucket_bits))};
        const int initial{static_cast<int>(m_rng.NextBits(ADDRMAN_BUCKET_SIZE_LOG2))};
        nid_type id{-1};
        for (int i{0}; i < ADDRMAN_BUCKET_SIZE; ++i) {
            const nid_type candidate{SlotId(use_tried, bucket, (initial + i) % ADDRMAN_BUCKET_SIZE)};
            if (candidate == -1) continue;
            if (!networks.empty() && !networks.contains(mapInfo.at(candidate).GetNetwork())) continue;
            id = candidate;
            break;
        }
        if (id == -1) continue;

        const AddrInfo& info{mapInfo.at(id)};
        // Accepting with the entry's chance, raised after every rejection, bounds the loop:
        // after 44 rejections even the least likely entry is certain.
        if (static_cast<double>(m_rng.NextBits(30)) < chance_factor * info.SelectionChance(now) * (1 << 30)) {
            LogDebug(BCLog::ADDRMAN, "Selected %s from %s\n", info.ToAddrPortString(), use_tried ? "tried" : "new");
            return {info, info.m_last_attempt};
        }
        chance_factor *= 1.2;
    }
}

std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered)
{
    AssertLockHeld(m_mutex);
    size_t target{vRandom.size()};
    if (max_pct != 0) target = std::min<size_t>(max_pct, 100) * target / 100;
    if (max_addresses != 0) target = std::min(target, max_addresses);

    const NodeSeconds now{NowSeconds()};
    std::vector<CAddress> addresses;
    for (size_t i{0}; i < vRandom.size() && addresses.size() < target; ++i) {
        SwapRandomPositions(i, i + m_rng.NextBelow(vRandom.size() - i));
        const AddrInfo& info{mapInfo.at(vRandom[i])};
        if (network && info.GetNetClass() != *network) continue;
        if (filtered && info.IsWorthless(now)) continue;
        addresses.push_back(info);
    }
    LogDebug(BCLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

void AddrManImpl::ResolveCollisions_()
{
    AssertLockHeld(m_mutex);
    for (auto it{m_collision_ids.begin()}; it != m_collision_ids.end();) {
        const nid_type id{*it};
        bool erase{false};
        if (const auto entry{mapInfo.find(id)}; entry == mapInfo.end()) {
            erase = true;
        } else {
            const AddrInfo& info{entry->second};
            const int bucket{info.TriedBucket(m_bucket_key, m_group_manager)};
            const int position{info.BucketPosition(m_bucket_key, false, bucket)};
            if (!info.IsValid()) {
                erase = true;
            } else {
                // A tried slot never becomes empty again, so the occupant exists.
                const AddrInfo& occupant{mapInfo.at(vvTried[bucket][position])};
                const NodeSeconds now{NowSeconds()};
                if (now - occupant.m_last_good_connect < REPLACEMENT) {
                    erase = true;
                } else if (now - occupant.m_last_attempt < REPLACEMENT) {
                    // The feeler test of the occupant is under way; give it a minute.
                    if (now - occupant.m_last_attempt > 60s) {
                        LogDebug(BCLog::ADDRMAN, "Replacing %s with %s in tried table\n", occupant.ToAddrPortString(),
                                 info.ToAddrPortString());
                        Good_(info, /*test_before_evict=*/false, now);
                        erase = true;
                    }
                } else if (now - info.m_last_good_connect > TEST_WINDOW) {
                    LogDebug(BCLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                             occupant.ToAddrPortString(), info.ToAddrPortString());
                    Good_(info, /*test_before_evict=*/false, now);
                    erase = true;
                }
            }
        }
        it = erase ? m_collision_ids.erase(it) : std::next(it);
    }
}

std::pair<CAddress, NodeSeconds> AddrManImpl::SelectEvictionCandidate_()
{
    AssertLockHeld(m_mutex);
    if (m_collision_ids.empty()) return {};
    auto it{m_collision_ids.begin()};
    std::advance(it, m_rng.NextBelow(m_collision_ids.size()));
    const auto entry{mapInfo.find(*it)};
    if (entry == mapInfo.end()) {
        m_collision_ids.erase(it);
        return {};
    }
    const AddrInfo& info{entry->second};
    const int bucket{info.TriedBucket(m_bucket_key, m_group_manager)};
    const int position{info.BucketPosition(m_bucket_key, false, bucket)};
    const AddrInfo& occupant{mapInfo.at(vvTried[bucket][position])};
    return {occupant, occupant.m_last_attempt};
}

std::vector<std::pair<AddrInfo, AddressLocation>> AddrManImpl::ListEntries_(bool from_tried) const
{
    AssertLockHeld(m_mutex);
    const int bucket_count{from_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT};
    std::vector<std::pair<AddrInfo, AddressLocation>> entries;
    for (int bucket{0}; bucket < bucket_count; ++bucket) {
        for (int position{0}; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id{SlotId(from_tried, bucket, position)};
            if (id == -1) continue;
            const AddrInfo& info{mapInfo.at(id)};
            entries.emplace_back(info, AddressLocation{.tried = from_tried,
                                                       .multiplicity = from_tried ? 1 : info.nRefCount,
                                                       .bucket = bucket,
                                                       .position = position});
        }
    }
    return entries;
}

void AddrManImpl::Check()
{
    AssertLockHeld(m_mutex);
    if (m_check_ratio == 0) return;
    if (m_rng.NextBelow(static_cast<uint64_t>(m_check_ratio)) != 0) return;
    if (const int err{CheckAddrman()}; err != 0) {
        LogError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i", err);
        Assert(false);
    }
}

// Every public operation checks the manager before and after its work.
#define ADDRMAN_OPERATION(call) \
    LOCK(m_mutex);              \
    Check();                    \
    auto result{call};          \
    Check();                    \
    return result

#define ADDRMAN_VOID_OPERATION(call) \
    LOCK(m_mutex);                   \
    Check();                         \
    call;                            \
    Check()

size_t AddrManImpl::Count(std::optional<Network> net, std::optional<bool> in_new) { ADDRMAN_OPERATION(Count_(net, in_new)); }
bool AddrManImpl::Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty) { ADDRMAN_OPERATION(Add_(addrs, source, time_penalty)); }
bool AddrManImpl::Good(const CService& addr, NodeSeconds time) { ADDRMAN_OPERATION(Good_(addr, /*test_before_evict=*/true, time)); }
void AddrManImpl::RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time) { ADDRMAN_VOID_OPERATION(RecordAttempt_(addr, count_failure, time)); }
void AddrManImpl::ResolveCollisions() { ADDRMAN_VOID_OPERATION(ResolveCollisions_()); }
std::pair<CAddress, NodeSeconds> AddrManImpl::SelectEvictionCandidate() { ADDRMAN_OPERATION(SelectEvictionCandidate_()); }
std::pair<CAddress, NodeSeconds> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks) { ADDRMAN_OPERATION(Select_(new_only, networks)); }
std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered) { ADDRMAN_OPERATION(GetAddr_(max_addresses, max_pct, network, filtered)); }
std::vector<std::pair<AddrInfo, AddressLocation>> AddrManImpl::ListEntries(bool from_tried) { ADDRMAN_OPERATION(ListEntries_(from_tried)); }
void AddrManImpl::RecordConnected(const CService& addr, NodeSeconds time) { ADDRMAN_VOID_OPERATION(RecordConnected_(addr, time)); }
void AddrManImpl::UpdateServices(const CService& addr, NodeServiceFlags services) { ADDRMAN_VOID_OPERATION(UpdateServices_(addr, services)); }

#undef ADDRMAN_OPERATION
#undef ADDRMAN_VOID_OPERATION

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)}
{
}

AddrMan::~AddrMan() = default;

size_t AddrMan::Count(std::optional<Network> net, std::optional<bool> in_new) const { return m_impl->Count(net, in_new); }
bool AddrMan::Add(const std::vector<CAddress>& addrs, const CNetAddr& source, std::chrono::seconds time_penalty) { return m_impl->Add(addrs, source, time_penalty); }
bool AddrMan::Good(const CService& addr, NodeSeconds time) { return m_impl->Good(addr, time); }
void AddrMan::RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time) { m_impl->RecordAttempt(addr, count_failure, time); }
void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }
std::pair<CAddress, NodeSeconds> AddrMan::SelectEvictionCandidate() { return m_impl->SelectEvictionCandidate(); }
std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const { return m_impl->Select(new_only, networks); }
std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered) const { return m_impl->GetAddr(max_addresses, max_pct, network, filtered); }
std::vector<std::pair<AddrInfo, AddressLocation>> AddrMan::ListEntries(bool from_tried) const { return m_impl->ListEntries(from_tried); }
void AddrMan::RecordConnected(const CService& addr, NodeSeconds time) { m_impl->RecordConnected(addr, time); }
void AddrMan::UpdateServices(const CService& addr, NodeServiceFlags services) { m_impl->UpdateServices(addr, services); }
