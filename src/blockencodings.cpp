#include <blockencodings.h>

#include <block_checks.h>
#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : header{block.GetBlockHeader()}, nonce{nonce_in}
{
    Assert(!block.vtx.empty());
    short_ids.resize(block.vtx.size() - 1);
    prefilled.push_back(PrefilledTxEntry{0, block.vtx[0]});
    InitShortIdHasher();
    for (size_t i{1}; i < block.vtx.size(); ++i) short_ids[i - 1] = GetShortID(block.vtx[i]->GetWitnessHash());
}

void CBlockHeaderAndShortTxIDs::InitShortIdHasher()
{
    // One SHA-256 pass (not the double hash of block ids) over the header and the nonce.
    HashWriter hasher{};
    hasher << header << nonce;
    const uint256 digest{hasher.GetSHA256()};
    m_hasher.emplace(ReadLE64(digest.data()), ReadLE64(digest.data() + 8));
}

uint64_t CBlockHeaderAndShortTxIDs::GetShortID(const Wtxid& wtxid) const
{
    static constexpr uint64_t SHORT_ID_MASK{0xFFFF'FFFF'FFFF};
    return Assert(m_hasher)->Hash256(wtxid.ToUint256()) & SHORT_ID_MASK;
}

namespace {

/** Short ids are already keyed hash values: they index the table as they are. */
struct ShortIdHash {
    size_t operator()(uint64_t short_id) const { return static_cast<size_t>(short_id); }
};

/** Where a slot's transaction came from; decides what a second match does to it. */
enum class SlotSource : uint8_t { Empty, Mempool, Extra, Cleared };

/** Most short ids one bucket of the lookup table may hold before reconstruction gives up. */
constexpr size_t MAX_SHORT_IDS_PER_BUCKET{12};
/** Size of the bit filter in front of the lookup table. */
constexpr uint64_t FILTER_BITS{1 << 16};

} // namespace

ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock, const ExtraTransactions& extra_txs)
{
    LogDebug(BCLog::CMPCTBLOCK, "Initializing PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.header.GetHash().ToString(), SerializedSize(cmpctblock));
    if (cmpctblock.header.nBits == 0 || (cmpctblock.short_ids.empty() && cmpctblock.prefilled.empty())) {
        return ReadStatus::Invalid;
    }
    if (cmpctblock.BlockTxCount() > MAX_TRANSACTIONS) return ReadStatus::Invalid;
    if (!IsNull() || !txn_available.empty()) return ReadStatus::Invalid;

    header = cmpctblock.header;
    txn_available.resize(cmpctblock.BlockTxCount());

    // Prefilled positions travel as differences; a position must leave room for every short id before it.
    int64_t position{-1};
    for (size_t i{0}; i < cmpctblock.prefilled.size(); ++i) {
        const PrefilledTxEntry& entry{cmpctblock.prefilled[i]};
        if (entry.tx->vin.empty() && entry.tx->vout.empty()) return ReadStatus::Invalid;
        position += int64_t{entry.index} + 1;
        if (position > 0xFFFF || uint64_t(position) > cmpctblock.short_ids.size() + i) return ReadStatus::Invalid;
        txn_available[position] = entry.tx;
    }
    n_prefilled = cmpctblock.prefilled.size();

    // Each short id takes the next slot no prefilled transaction holds. Slots are counted in 32 bits:
    // a record built in memory may describe more positions than 16 bits reach.
    std::unordered_map<uint64_t, uint32_t, ShortIdHash> slot_of;
    slot_of.reserve(cmpctblock.short_ids.size());
    uint32_t offset{0};
    for (size_t j{0}; j < cmpctblock.short_ids.size(); ++j) {
        while (txn_available[j + offset]) ++offset;
        const uint64_t short_id{cmpctblock.short_ids[j]};
        slot_of.emplace(short_id, static_cast<uint32_t>(j + offset));
        // A crowded bucket means someone chose the short ids to make lookups slow.
        if (slot_of.bucket_size(slot_of.bucket(short_id)) > MAX_SHORT_IDS_PER_BUCKET) return ReadStatus::Failed;
    }
    if (slot_of.size() != cmpctblock.short_ids.size()) return ReadStatus::Failed;

    // Most pool transactions are not in the block: one bit per value of a short id's low 16 bits
    // turns nearly all of them away before the table is looked at.
    std::vector<uint64_t> may_match(FILTER_BITS / 64);
    for (const uint64_t short_id : cmpctblock.short_ids) may_match[(short_id % FILTER_BITS) / 64] |= uint64_t{1} << (short_id % 64);
    const auto find_slot{[&](const Wtxid& wtxid) -> std::optional<uint32_t> {
        const uint64_t short_id{cmpctblock.GetShortID(wtxid)};
        if (!(may_match[(short_id % FILTER_BITS) / 64] >> (short_id % 64) & 1)) return std::nullopt;
        const auto found{slot_of.find(short_id)};
        if (found == slot_of.end()) return std::nullopt;
        return found->second;
    }};

    std::vector<SlotSource> source(txn_available.size(), SlotSource::Empty);
    const size_t wanted{cmpctblock.short_ids.size()};
    if (wanted > 0) {
        LOCK(m_pool.cs_mempool);
        for (const auto& [wtxid, entry] : m_pool.TxnsUnordered()) {
            if (const auto found{find_slot(wtxid)}) {
                const uint32_t slot{*found};
                if (source[slot] == SlotSource::Empty) {
                    txn_available[slot] = entry->GetSharedTx();
                    source[slot] = SlotSource::Mempool;
                    ++n_from_mempool;
                } else if (source[slot] == SlotSource::Mempool) {
                    // Two pool transactions claim this position: ask the sender which one.
                    txn_available[slot].reset();
                    source[slot] = SlotSource::Cleared;
                    --n_from_mempool;
                }
            }
            if (n_from_mempool == wanted) break;
        }
    }

    for (const auto& [wtxid, tx] : extra_txs) {
        if (const auto found{find_slot(wtxid)}) {
            const uint32_t slot{*found};
            if (source[slot] == SlotSource::Empty) {
                txn_available[slot] = tx;
                source[slot] = SlotSource::Extra;
                ++n_from_mempool;
                ++n_from_extra;
            } else if (source[slot] != SlotSource::Cleared &&
                       txn_available[slot]->GetWitnessHash() != tx->GetWitnessHash()) {
                // The same transaction from both sources is one match; a different one is a collision.
                if (source[slot] == SlotSource::Extra) --n_from_extra;
                txn_available[slot].reset();
                source[slot] = SlotSource::Cleared;
                --n_from_mempool;
            }
        }
        if (n_from_mempool == wanted) break;
    }

    LogDebug(BCLog::CMPCTBLOCK, "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.header.GetHash().ToString(), SerializedSize(cmpctblock));
    return ReadStatus::Ok;
}

bool PartiallyDownloadedBlock::IsSlotFilled(size_t index) const
{
    if (IsNull()) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing_txs, bool segwit_active)
{
    if (IsNull()) return ReadStatus::Invalid;

    block = CBlock{header};
    block.vtx.resize(txn_available.size());
    size_t used{0};
    for (size_t i{0}; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else {
            if (used >= missing_txs.size()) return ReadStatus::Invalid;
            block.vtx[i] = missing_txs[used++];
        }
    }
    // Used up: a second call must not rebuild from the emptied slots.
    header.SetNull();
    txn_available.clear();
    if (used != missing_txs.size()) return ReadStatus::Invalid;

    if (IsBlockMutated(block, segwit_active)) return ReadStatus::Failed;

    if (LogCategoryEnabled(BCLog::CMPCTBLOCK)) {
        const uint256 hash{block.GetHash()};
        size_t bytes{0};
        for (const CTransactionRef& tx : missing_txs) bytes += SerializedSize(TX_WITH_WITNESS(*tx));
        LogDebug(BCLog::CMPCTBLOCK,
                 "Successfully reconstructed block %s with %u txn prefilled, %u txn from mempool (incl at least %u from extra pool) and %u txn (%u bytes) requested\n",
                 hash.ToString(), n_prefilled, n_from_mempool, n_from_extra, missing_txs.size(), bytes);
        if (missing_txs.size() <= 4) {
            for (const CTransactionRef& tx : missing_txs) {
                LogDebug(BCLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", hash.ToString(),
                         tx->GetHash().ToString());
            }
        }
    }
    return ReadStatus::Ok;
}
