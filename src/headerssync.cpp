#include <headerssync.h>

#include <chain.h>
#include <logging.h>
#include <pow.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

/** How far the start block's median time past may lie ahead of the node clock. */
constexpr int64_t MAX_CLOCK_BEHIND_SECONDS{300};
/** The fastest a chain can honestly grow, for bounding the commitments a peer can make us store. */
constexpr uint64_t MAX_HEADERS_PER_SECOND{6};

uint64_t DrawCommitPhase(const HeadersSyncParams& params)
{
    Assert(params.commitment_period > 0);
    return FastRandomContext{}.NextBelow(params.commitment_period);
}

PresaltedSipHasher MakeCommitHasher()
{
    FastRandomContext rng;
    const uint64_t k0{rng.Next64()};
    return PresaltedSipHasher{k0, rng.Next64()};
}

} // namespace

HeadersSyncState::HeadersSyncState(NodeId sync_peer, const Consensus::Params& params, const HeadersSyncParams& sync_params,
                                   const CBlockIndex& start_block, const arith_uint256& required_work)
    : m_commit_phase{DrawCommitPhase(sync_params)},
      m_sync_peer{sync_peer},
      m_consensus_params{params},
      m_sync_params{sync_params},
      m_start_block{&start_block},
      m_required_work{required_work},
      m_presync_work{start_block.nChainWork},
      m_commit_hasher{MakeCommitHasher()},
      m_last_presync_header{start_block.GetBlockHeader()},
      m_presync_height{start_block.nHeight}
{
    using namespace std::chrono;
    const NodeClock::time_point now{NodeClock::now()};
    const int64_t start_mtp{start_block.MedianTimePast()};
    // Truncated towards zero, so a start block a fraction of a second beyond the bound still passes.
    const int64_t elapsed{duration_cast<seconds>(now - NodeSeconds{seconds{start_mtp}}).count()};
    if (elapsed + MAX_CLOCK_BEHIND_SECONDS < 0) {
        throw SystemClockError{strprintf("System clock is more than %d minutes behind chain start MTP (%s vs %s).",
                                         MAX_CLOCK_BEHIND_SECONDS / 60,
                                         FormatISO8601DateTime(duration_cast<seconds>(now.time_since_epoch()).count()),
                                         FormatISO8601DateTime(start_mtp))};
    }
    m_commit_limit = MAX_HEADERS_PER_SECOND * static_cast<uint64_t>(elapsed + MAX_CLOCK_BEHIND_SECONDS) / m_sync_params.commitment_period;
    LogDebug(BCLog::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
             m_sync_peer, m_presync_height, m_commit_limit, ArithToUint256(m_required_work).GetHex());
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(std::span<const CBlockHeader> headers, bool full_message)
{
    ProcessingResult result;
    if (headers.empty() || m_phase == Phase::Finished) return result;

    if (m_phase == Phase::Presync) {
        result.ok = ValidateAndStoreHeadersCommitments(headers);
        if (result.ok) {
            if (full_message || m_phase == Phase::Redownload) {
                result.want_more = true;
            } else {
                LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                         m_sync_peer, m_presync_height);
            }
        }
    } else {
        result.ok = true;
        for (const CBlockHeader& header : headers) {
            if (!ValidateAndStoreRedownloadedHeader(header)) {
                result.ok = false;
                Finish();
                return result;
            }
        }
        result.ready_headers = TakeReadyHeaders();
        if (m_redownload_buffer.empty() && m_release_all) {
            LogDebug(BCLog::NET, "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n",
                     m_sync_peer, m_redownload_height);
        } else if (full_message) {
            result.want_more = true;
        } else {
            LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                     m_sync_peer, m_redownload_height);
        }
    }

    if (!(result.ok && result.want_more)) Finish();
    return result;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers)
{
    Assume(m_phase == Phase::Presync && !headers.empty());
    if (headers.front().hashPrevBlock != m_last_presync_header.GetHash()) {
        LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n",
                 m_sync_peer, m_presync_height);
        return false;
    }
    for (const CBlockHeader& header : headers) {
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }
    if (m_presync_work >= m_required_work) {
        m_redownload_buffer.clear();
        m_redownload_height = m_start_block->nHeight;
        m_buffer_base_hash = m_start_block->GetBlockHash();
        m_redownload_tip_hash = m_buffer_base_hash;
        m_redownload_work = m_start_block->nChainWork;
        m_phase = Phase::Redownload;
        LogDebug(BCLog::NET, "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                 m_sync_peer, m_presync_height, m_redownload_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& header)
{
    const int64_t next{m_presync_height + 1};
    if (!IsAllowedTargetChange(m_consensus_params, next, m_last_presync_header.nBits, header.nBits)) {
        LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n",
                 m_sync_peer, next);
        return false;
    }
    // Heights are never negative here: the start block's is not, and each header adds one.
    if (static_cast<uint64_t>(next) % m_sync_params.commitment_period == m_commit_phase) {
        m_commit_bits.push_back(CommitmentBit(header.GetHash()));
        if (m_commit_bits.size() > m_commit_limit) {
            LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n",
                     m_sync_peer, next);
            return false;
        }
    }
    m_presync_work += GetBlockProof(header.nBits);
    m_last_presync_header = header;
    m_presync_height = next;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    const int64_t next{m_redownload_height + 1};
    if (header.hashPrevBlock != m_redownload_tip_hash) {
        LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n",
                 m_sync_peer, next);
        return false;
    }
    const uint32_t previous_bits{m_redownload_buffer.empty() ? m_start_block->nBits : m_redownload_buffer.back().nBits};
    if (!IsAllowedTargetChange(m_consensus_params, next, previous_bits, header.nBits)) {
        LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n",
                 m_sync_peer, next);
        return false;
    }
    const uint256 hash{header.GetHash()};
    m_redownload_work += GetBlockProof(header.nBits);
    if (m_redownload_work >= m_required_work) {
        m_release_all = true;
    } else if (!m_release_all && static_cast<uint64_t>(next) % m_sync_params.commitment_period == m_commit_phase) {
        if (m_commit_bits.size() == 0) {
            LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n",
                     m_sync_peer, next);
            return false;
        }
        const bool committed{m_commit_bits.front()};
        m_commit_bits.pop_front();
        if (committed != CommitmentBit(hash)) {
            LogDebug(BCLog::NET, "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n",
                     m_sync_peer, next);
            return false;
        }
    }
    m_redownload_buffer.emplace_back(header);
    m_redownload_height = next;
    m_redownload_tip_hash = hash;
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::TakeReadyHeaders()
{
    std::vector<CBlockHeader> ready;
    Assume(m_phase == Phase::Redownload);
    while (m_redownload_buffer.size() > m_sync_params.redownload_buffer_len || (!m_redownload_buffer.empty() && m_release_all)) {
        ready.push_back(m_redownload_buffer.front().GetFullHeader(m_buffer_base_hash));
        m_redownload_buffer.pop_front();
        m_buffer_base_hash = ready.back().GetHash();
    }
    return ready;
}

CBlockLocator HeadersSyncState::NextRequestLocator() const
{
    if (m_phase == Phase::Finished) return {};
    std::vector<uint256> hashes{m_phase == Phase::Presync ? m_last_presync_header.GetHash() : m_redownload_tip_hash};
    const std::vector<uint256> start_hashes{LocatorHashes(m_start_block)};
    hashes.insert(hashes.end(), start_hashes.begin(), start_hashes.end());
    return CBlockLocator{std::move(hashes)};
}

void HeadersSyncState::Finish()
{
    PackedBitDeque{}.swap(m_commit_bits);
    std::deque<PackedHeader>{}.swap(m_redownload_buffer);
    m_last_presync_header.SetNull();
    m_redownload_tip_hash.SetNull();
    m_buffer_base_hash.SetNull();
    m_release_all = false;
    m_presync_height = 0;
    m_phase = Phase::Finished;
}

arith_uint256 HeadersWorkThreshold(const CBlockIndex* tip, const arith_uint256& minimum_chain_work)
{
    arith_uint256 near{0};
    if (tip != nullptr) {
        const arith_uint256 day_of_blocks{GetBlockProof(tip->nBits) * 144};
        near = tip->nChainWork - std::min(day_of_blocks, tip->nChainWork);
    }
    return std::max(near, minimum_chain_work);
}
