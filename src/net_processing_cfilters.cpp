// Serving compact block filters, their hashes and checkpointed headers from
// the block-filter index to light clients that ask for them. A request the
// node does not offer, or one naming a block it may not serve or too many
// blocks, disconnects the peer; one the index cannot answer (not running, or
// not caught up yet) goes unanswered and the peer stays.
#include <net_processing_impl.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <logging.h>
#include <serialize.h>
#include <validation.h>

#include <limits>
#include <vector>

namespace {

constexpr uint32_t MAX_GETCFILTERS_SIZE{1000};
constexpr uint32_t MAX_GETCFHEADERS_SIZE{2000};
constexpr int CFCHECKPT_INTERVAL{1000};

/** The payload of "getcfilters" and "getcfheaders". */
struct RangeRequest {
    uint8_t type;
    uint32_t start_height;
    uint256 stop_hash;

    SERIALIZE_METHODS(RangeRequest, obj) { READWRITE(obj.type, obj.start_height, obj.stop_hash); }
};

} // namespace

bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, const Peer& peer, BlockFilterType filter_type,
                                                uint32_t start_height, const uint256& stop_hash, uint32_t max_height_diff,
                                                const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index)
{
    const bool supported{filter_type == BlockFilterType::Basic && (peer.m_local_services & NODE_COMPACT_FILTERS)};
    if (!supported) {
        LogDebug(BCLog::NET, "peer requested unsupported block filter type: %d, %s", uint8_t(filter_type),
                 node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }
    {
        LOCK(cs_main);
        stop_index = m_chain_manager.m_blockman.LookupBlockIndex(stop_hash);
        if (!stop_index || !MayServeBlock(*stop_index)) {
            LogDebug(BCLog::NET, "peer requested invalid block hash: %s, %s", stop_hash.ToString(), node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return false;
        }
    }
    const uint32_t stop_height{uint32_t(stop_index->nHeight)};
    if (start_height > stop_height) {
        LogDebug(BCLog::NET, "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s",
                 start_height, stop_height, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }
    if (stop_height - start_height >= max_height_diff) {
        LogDebug(BCLog::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s",
                 uint64_t{stop_height} - start_height + 1, max_height_diff, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }
    filter_index = FindBlockFilterIndex(filter_type);
    if (!filter_index) {
        LogDebug(BCLog::NET, "Filter index for supported type %s not found\n", BlockFilterTypeToName(filter_type));
        return false;
    }
    return true;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, const Peer& peer, DataStream& payload)
{
    RangeRequest request;
    payload >> request;
    const auto& [type, start_height, stop_hash]{request};
    const auto filter_type{BlockFilterType(type)};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_GETCFILTERS_SIZE, stop_index,
                                   filter_index)) {
        return;
    }
    std::vector<BlockFilter> filters;
    if (!filter_index->ReadFilterRange(int(start_height), *stop_index, filters)) {
        LogDebug(BCLog::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeToName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    for (const BlockFilter& filter : filters) MakeAndPushMessage(node, NetMsgType::CFILTER, filter);
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, const Peer& peer, DataStream& payload)
{
    RangeRequest request;
    payload >> request;
    const auto& [type, start_height, stop_hash]{request};
    const auto filter_type{BlockFilterType(type)};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_GETCFHEADERS_SIZE, stop_index,
                                   filter_index)) {
        return;
    }
    uint256 prev_header;
    if (start_height > 0) {
        const CBlockIndex* prev_block{stop_index->GetAncestor(int(start_height - 1))};
        if (!filter_index->LookupFilterHeaderCached(*prev_block, prev_header)) {
            LogDebug(BCLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeToName(filter_type), prev_block->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> hashes;
    if (!filter_index->ReadFilterHashRange(int(start_height), *stop_index, hashes)) {
        LogDebug(BCLog::NET, "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeToName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    MakeAndPushMessage(node, NetMsgType::CFHEADERS, type, stop_index->GetBlockHash(), prev_header, hashes);
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, const Peer& peer, DataStream& payload)
{
    uint8_t type;
    uint256 stop_hash;
    payload >> type >> stop_hash;
    const auto filter_type{BlockFilterType(type)};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash,
                                   std::numeric_limits<uint32_t>::max(), stop_index, filter_index)) {
        return;
    }
    std::vector<uint256> headers(stop_index->nHeight / CFCHECKPT_INTERVAL);
    const CBlockIndex* block{stop_index};
    for (int i = int(headers.size()) - 1; i >= 0; --i) {
        block = block->GetAncestor((i + 1) * CFCHECKPT_INTERVAL);
        if (!filter_index->LookupFilterHeaderCached(*block, headers[i])) {
            LogDebug(BCLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeToName(filter_type), block->GetBlockHash().ToString());
            return;
        }
    }
    MakeAndPushMessage(node, NetMsgType::CFCHECKPT, type, stop_index->GetBlockHash(), headers);
}
