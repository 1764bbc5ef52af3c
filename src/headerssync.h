// Following a peer's header chain that does not yet show enough work to be
// stored, without storing it.
//
// First (Presync) each header's link and difficulty step are checked, the
// chain work is added up, and one secret bit is kept for every
// commitment_period-th height. Once the counted work reaches the threshold,
// the same headers are asked for again (Redownload), checked against the kept
// bits, and handed back oldest first, always holding back the newest
// redownload_buffer_len of them until the redownloaded chain has shown the
// whole threshold again. A peer that serves another chain the second time
// fails a bit check. The caller checks proof of work before handing headers
// over; nothing here punishes the peer: every failure just ends the sync.
//
// Memory per peer is bounded: at most the commitment limit in bits (six
// headers a second since 300 s before the start block's median time past,
// per commitment period) while presyncing, and the held-back buffer plus one
// message of headers without their previous hashes while redownloading.
//
// Thread-safety: none of its own; one object belongs to one peer and is used
// under that peer's presync mutex.
#ifndef QUENTA_HEADERSSYNC_H
#define QUENTA_HEADERSSYNC_H

#include <arith_uint256.h>
#include <crypto/siphash.h>
#include <kernel/chainparams.h>
#include <net_transport.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/packed_bit_deque.h>

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <vector>

class CBlockIndex;
namespace Consensus {
struct Params;
} // namespace Consensus

/** A block header without its previous-block hash, which the redownload buffer supplies from the header before. */
struct PackedHeader {
    int32_t nVersion;
    uint256 hashMerkleRoot;
    uint32_t nTime;
    uint32_t nBits;
    uint32_t nNonce;

    explicit PackedHeader(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime}, nBits{header.nBits}, nNonce{header.nNonce}
    {
    }

    CBlockHeader GetFullHeader(const uint256& hash_prev_block) const
    {
        CBlockHeader header;
        header.nVersion = nVersion;
        header.hashPrevBlock = hash_prev_block;
        header.hashMerkleRoot = hashMerkleRoot;
        header.nTime = nTime;
        header.nBits = nBits;
        header.nNonce = nNonce;
        return header;
    }
};

class HeadersSyncState
{
public:
    enum class Phase { Presync = 0, Redownload = 1, Finished = 2 };

    /** The local clock lies too far behind the start block for a commitment limit. */
    class SystemClockError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    struct ProcessingResult {
        /** Headers released for full processing, oldest first. */
        std::vector<CBlockHeader> ready_headers;
        /** The input was accepted. */
        bool ok{false};
        /** Ask the peer for more with NextRequestLocator(). */
        bool want_more{false};
    };

    /**
     * Starts presyncing the headers that attach to `start_block`, until their
     * work reaches `required_work`. `params` and `start_block` must outlive the
     * object; `sync_params.commitment_period` must be positive. Throws
     * SystemClockError when the node clock is more than 300 s behind the start
     * block's median time past: a fault of the local clock, which a peer's
     * headers can trigger, so the caller drops this presync and warns rather
     * than stopping the node.
     */
    HeadersSyncState(NodeId sync_peer, const Consensus::Params& params, const HeadersSyncParams& sync_params,
                     const CBlockIndex& start_block, const arith_uint256& required_work);

    HeadersSyncState(const HeadersSyncState&) = delete;
    HeadersSyncState& operator=(const HeadersSyncState&) = delete;

    /**
     * Takes the next "headers" message of the peer; `full_message` tells that
     * it held the most headers a message may. An empty message, or any message
     * once Finished, changes nothing and returns the default result. A failing
     * message releases nothing. The sync is Finished afterwards unless both
     * `ok` and `want_more` are set.
     */
    [[nodiscard]] ProcessingResult ProcessNextHeaders(std::span<const CBlockHeader> headers, bool full_message);

    /** Where the next "getheaders" should start; empty once Finished. */
    CBlockLocator NextRequestLocator() const;

    Phase CurrentPhase() const { return m_phase; }
    /** Chain work up to the last presynced header. */
    const arith_uint256& PresyncWork() const { return m_presync_work; }
    int64_t PresyncHeight() const { return m_presync_height; }
    uint32_t PresyncTime() const { return m_last_presync_header.nTime; }

private:
    friend struct HeadersSyncStateTestAccess;

    bool ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& header);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> TakeReadyHeaders();
    /** Drops both containers with their memory; the object only answers "Finished" afterwards. */
    void Finish();
    bool CommitmentBit(const uint256& block_hash) const { return m_commit_hasher.Hash256(block_hash) & 1; }

    /** Heights h with h % commitment_period == m_commit_phase carry a commitment; secret, so a peer cannot aim between them. */
    const uint64_t m_commit_phase;
    const NodeId m_sync_peer;
    const Consensus::Params& m_consensus_params;
    const HeadersSyncParams m_sync_params;
    const CBlockIndex* const m_start_block;
    const arith_uint256 m_required_work;

    arith_uint256 m_presync_work;
    /** Keyed with fresh random keys, so commitments cannot be predicted by the peer. */
    const PresaltedSipHasher m_commit_hasher;
    PackedBitDeque m_commit_bits;
    uint64_t m_commit_limit{0};
    CBlockHeader m_last_presync_header;
    int64_t m_presync_height{0};

    std::deque<PackedHeader> m_redownload_buffer;
    int64_t m_redownload_height{0};
    uint256 m_redownload_tip_hash;
    /** The previous-block hash of the oldest buffered header. */
    uint256 m_buffer_base_hash;
    arith_uint256 m_redownload_work;
    /** The redownloaded chain reached the required work: release everything, check no more commitments. */
    bool m_release_all{false};

    Phase m_phase{Phase::Presync};
};

/**
 * The work a header chain must reach before its headers are stored: the
 * larger of `minimum_chain_work` and the work of the chain `tip` ends (null:
 * none) less the work of 144 blocks at the tip's target, so that a chain
 * branching off near the tip is stored at once instead of being presynced.
 */
arith_uint256 HeadersWorkThreshold(const CBlockIndex* tip, const arith_uint256& minimum_chain_work);

#endif // QUENTA_HEADERSSYNC_H
