// The address manager's full self-check: every invariant of the tables and
// indexes, with a numbered code for the first one broken.

#include <addrman_impl.h>

#include <logging.h>
#include <logging/timer.h>
#include <netgroup.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

int AddrManImpl::CheckAddrman() const
{
    AssertLockHeld(m_mutex);
    BCLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", strprintf("new %i, tried %i, total %u", nNew, nTried, vRandom.size()), BCLog::ADDRMAN,
        /*report_activity=*/false};

    std::unordered_set<nid_type> tried_ids;
    std::unordered_map<nid_type, int32_t> new_refs;
    std::unordered_map<Network, NetworkEntryCounts> recount;
    tried_ids.reserve(static_cast<size_t>(std::max(nTried, 0)));
    new_refs.reserve(static_cast<size_t>(std::max(nNew, 0)));

    if (vRandom.size() != static_cast<size_t>(nTried) + static_cast<size_t>(nNew)) return -7;

    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            if (info.m_last_good_connect == NodeSeconds{}) return -1;
            if (info.nRefCount != 0) return -2;
            tried_ids.insert(id);
            ++recount[info.GetNetwork()].tried_count;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_MAX_NEW_REFERENCES) return -3;
            if (info.nRefCount == 0) return -4;
            new_refs[id] = info.nRefCount;
            ++recount[info.GetNetwork()].new_count;
        }
        const auto service{mapServiceId.find(info)};
        if (service == mapServiceId.end() || service->second != id) return -5;
        if (info.m_random_index < 0 || static_cast<size_t>(info.m_random_index) >= vRandom.size() ||
            vRandom[info.m_random_index] != id) {
            return -14;
        }
        if (info.m_last_attempt < NodeSeconds{}) return -6;
        if (info.m_last_good_connect < NodeSeconds{}) return -8;
    }

    if (tried_ids.size() != static_cast<size_t>(nTried)) return -9;
    if (new_refs.size() != static_cast<size_t>(nNew)) return -10;

    for (int bucket{0}; bucket < ADDRMAN_TRIED_BUCKET_COUNT; ++bucket) {
        for (int position{0}; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id{vvTried[bucket][position]};
            if (id == -1) continue;
            if (!tried_ids.contains(id)) return -11;
            const auto entry{mapInfo.find(id)};
            if (entry == mapInfo.end() || entry->second.TriedBucket(m_bucket_key, m_group_manager) != bucket) return -17;
            if (entry->second.BucketPosition(m_bucket_key, false, bucket) != position) return -18;
            tried_ids.erase(id);
        }
    }

    for (int bucket{0}; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        for (int position{0}; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id{vvNew[bucket][position]};
            if (id == -1) continue;
            const auto refs{new_refs.find(id)};
            if (refs == new_refs.end()) return -12;
            const auto entry{mapInfo.find(id)};
            if (entry == mapInfo.end() || entry->second.BucketPosition(m_bucket_key, true, bucket) != position) return -19;
            if (--refs->second == 0) new_refs.erase(refs);
        }
    }

    if (!tried_ids.empty()) return -13;
    if (!new_refs.empty()) return -15;
    if (m_bucket_key.IsNull()) return -16;

    if (m_per_network.size() < recount.size()) return -20;
    for (const auto& [net, counts] : m_per_network) {
        const auto it{recount.find(net)};
        const NetworkEntryCounts expected{it == recount.end() ? NetworkEntryCounts{} : it->second};
        if (counts.new_count != expected.new_count || counts.tried_count != expected.tried_count) return -21;
    }
    return 0;
}
