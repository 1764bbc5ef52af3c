// The peers.dat body: the bucket key, the entries and the new-table bucket
// lists. The tables themselves are rebuilt on reading; new entries return to
// their old slots only when the bucketing inputs are unchanged.

#include <addrman.h>
#include <addrman_impl.h>

#include <clientversion.h>
#include <hash.h>
#include <logging.h>
#include <netgroup.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace {

/** What each format added for the reader. */
enum Format : uint8_t {
    V0_PLAIN_COUNT = 0,   //!< plain bucket count, no AS-map checksum, legacy records
    V1_FLIPPED_COUNT = 1, //!< bucket count stored XOR 2^30
    V2_ASMAP = 2,         //!< AS-map checksum after the bucket lists
    V3_BIP155 = 3,        //!< records and origins in the BIP155 form
    V4_CURRENT = 4,       //!< nothing further changes for the reader
};
constexpr Format FILE_FORMAT{V4_CURRENT};

/** The compatibility byte is this plus the lowest format a reader must understand. */
constexpr uint8_t INCOMPATIBILITY_BASE{32};
constexpr uint8_t LOWEST_COMPATIBLE{V4_CURRENT};

constexpr int32_t BUCKET_COUNT_FLIP{1 << 30};
constexpr int32_t MAX_NEW_ENTRIES{ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};
constexpr int32_t MAX_TRIED_ENTRIES{ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};

} // namespace

template <typename Stream>
void AddrManImpl::Serialize(Stream& s_) const
{
    LOCK(m_mutex);
    ParamsStream s{s_, CAddress::V2_DISK};

    s << static_cast<uint8_t>(FILE_FORMAT) << static_cast<uint8_t>(INCOMPATIBILITY_BASE + LOWEST_COMPATIBLE);
    s << m_bucket_key << nNew << nTried << int32_t{ADDRMAN_NEW_BUCKET_COUNT ^ BUCKET_COUNT_FLIP};

    // Bucket lists refer to new entries by their place in the file, not by id.
    std::unordered_map<nid_type, int32_t> file_index;
    file_index.reserve(mapInfo.size());
    int32_t written{0};
    for (const auto& [id, info] : mapInfo) {
        file_index[id] = written;
        if (info.nRefCount > 0) {
            Assert(written != nNew);
            s << info;
            ++written;
        }
    }
    written = 0;
    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            Assert(written != nTried);
            s << info;
            ++written;
        }
    }
    for (const auto& bucket : vvNew) {
        int32_t occupied{0};
        for (const nid_type id : bucket) occupied += id != -1 ? 1 : 0;
        s << occupied;
        for (const nid_type id : bucket) {
            if (id != -1) s << file_index.at(id);
        }
    }
    s << m_group_manager.GetAsmapVersion();
}

template <typename Stream>
void AddrManImpl::Unserialize(Stream& s_)
{
    LOCK(m_mutex);
    Assert(vRandom.empty());

    uint8_t format;
    s_ >> format;
    ParamsStream s{s_, format >= V3_BIP155 ? CAddress::V2_DISK : CAddress::V1_DISK};

    uint8_t compat;
    s >> compat;
    if (compat < INCOMPATIBILITY_BASE) {
        throw std::ios_base::failure(strprintf(
            "Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.",
            unsigned{compat}, unsigned{INCOMPATIBILITY_BASE}));
    }
    const uint8_t lowest_compatible{static_cast<uint8_t>(compat - INCOMPATIBILITY_BASE)};
    if (lowest_compatible > FILE_FORMAT) {
        throw InvalidAddrManVersionError(strprintf(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum "
            "supported by this version of %s is %u.",
            unsigned{format}, unsigned{lowest_compatible}, PACKAGE_NAME, unsigned{FILE_FORMAT}));
    }

    int32_t bucket_count;
    s >> m_bucket_key >> nNew >> nTried >> bucket_count;
    if (format >= V1_FLIPPED_COUNT) bucket_count ^= BUCKET_COUNT_FLIP;
    if (static_cast<uint32_t>(nNew) > static_cast<uint32_t>(MAX_NEW_ENTRIES)) {
        throw std::ios_base::failure(
            strprintf("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", nNew, MAX_NEW_ENTRIES));
    }
    if (static_cast<uint32_t>(nTried) > static_cast<uint32_t>(MAX_TRIED_ENTRIES)) {
        throw std::ios_base::failure(
            strprintf("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]", nTried, MAX_TRIED_ENTRIES));
    }

    // Sized once: the records are counted, and a forged count only reserves what the limits allow.
    mapInfo.reserve(static_cast<size_t>(nNew) + static_cast<size_t>(nTried));
    mapServiceId.reserve(static_cast<size_t>(nNew) + static_cast<size_t>(nTried));
    vRandom.reserve(static_cast<size_t>(nNew) + static_cast<size_t>(nTried));
    for (nid_type id{0}; id < nNew; ++id) {
        AddrInfo& info{mapInfo[id]};
        s >> info;
        mapServiceId[info] = id;
        info.m_random_index = static_cast<int32_t>(vRandom.size());
        vRandom.push_back(id);
        ++m_per_network[info.GetNetwork()].new_count;
    }
    m_next_id = nNew;

    int32_t lost_tried{0};
    for (int32_t n{0}; n < nTried; ++n) {
        AddrInfo info;
        s >> info;
        const int bucket{info.TriedBucket(m_bucket_key, m_group_manager)};
        const int position{info.BucketPosition(m_bucket_key, false, bucket)};
        if (!info.IsValid() || vvTried[bucket][position] != -1) {
            ++lost_tried;
            continue;
        }
        const nid_type id{m_next_id++};
        info.m_random_index = static_cast<int32_t>(vRandom.size());
        info.fInTried = true;
        vRandom.push_back(id);
        mapServiceId[info] = id;
        vvTried[bucket][position] = id;
        ++m_per_network[info.GetNetwork()].tried_count;
        mapInfo.emplace(id, std::move(info));
    }
    nTried -= lost_tried;

    // Collected first: whether the old slots can be reused is only known from the checksum after them.
    std::vector<std::pair<int32_t, int32_t>> references;
    for (int32_t bucket{0}; bucket < bucket_count; ++bucket) {
        int32_t count;
        s >> count;
        for (int32_t n{0}; n < count; ++n) {
            int32_t index;
            s >> index;
            if (index >= 0 && index < nNew) references.emplace_back(bucket, index);
        }
    }

    uint256 stored_asmap_version;
    if (format >= V2_ASMAP) s >> stored_asmap_version;
    const bool restore{bucket_count == ADDRMAN_NEW_BUCKET_COUNT && stored_asmap_version == m_group_manager.GetAsmapVersion()};
    if (!restore) LogDebug(BCLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");

    for (auto [bucket, index] : references) {
        AddrInfo& info{mapInfo.at(index)};
        if (!info.IsValid() || info.nRefCount >= ADDRMAN_MAX_NEW_REFERENCES) continue;
        int position{info.BucketPosition(m_bucket_key, true, bucket)};
        if (!restore || vvNew[bucket][position] != -1) {
            bucket = info.NewBucket(m_bucket_key, m_group_manager);
            position = info.BucketPosition(m_bucket_key, true, bucket);
            if (vvNew[bucket][position] != -1) continue;
        }
        vvNew[bucket][position] = index;
        ++info.nRefCount;
    }

    std::vector<nid_type> unplaced;
    for (const auto& [id, info] : mapInfo) {
        if (!info.fInTried && info.nRefCount == 0) unplaced.push_back(id);
    }
    for (const nid_type id : unplaced) DeleteEntry(id);
    if (!unplaced.empty() || lost_tried > 0) {
        LogDebug(BCLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                 unplaced.size(), lost_tried);
    }

    if (const int err{CheckAddrman()}; err != 0) {
        throw std::ios_base::failure(strprintf("Corrupt data. Consistency check failed with code %s", err));
    }
}

template <typename Stream>
void AddrMan::Serialize(Stream& s_) const
{
    m_impl->Serialize<Stream>(s_);
}

template <typename Stream>
void AddrMan::Unserialize(Stream& s_)
{
    m_impl->Unserialize<Stream>(s_);
}

// The streams peers.dat and in-memory copies go through.
template void AddrMan::Serialize(HashedFileWriter&) const;
template void AddrMan::Serialize(DataStream&) const;
template void AddrMan::Unserialize(AutoFile&);
template void AddrMan::Unserialize(HashVerifier<AutoFile>&);
template void AddrMan::Unserialize(DataStream&);
template void AddrMan::Unserialize(HashVerifier<DataStream>&);
