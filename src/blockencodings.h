// The compact block of BIP152 version 2 (`CBlockHeaderAndShortTxIDs`): a
// block header, a nonce, a 48-bit short id for every transaction not sent in
// full, and the transactions sent in full with their positions in
// differential form. Built once per block and shared read-only. Also the two
// records that complete one: the request for the transactions a receiver
// lacks (`BlockTransactionsRequest`) and the answer (`BlockTransactions`);
// and the receiver's reconstruction state (`PartiallyDownloadedBlock`).
//
// Reading enforces what the positions must fit: a prefilled offset above
// 0xFFFF, more than 0xFFFF transactions in a compact block, or a requested
// position above 0xFFFF fails the stream, so later code can index a block
// with 16-bit positions without checking again.
//
// Thread-safety: plain values; shared copies are read-only. A
// PartiallyDownloadedBlock belongs to one thread; its InitData takes the
// mempool lock.
#ifndef QUENTA_BLOCKENCODINGS_H
#define QUENTA_BLOCKENCODINGS_H

#include <crypto/siphash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <ios>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

class CTxMemPool;

/**
 * A list of strictly increasing 16-bit positions, written as differences: each
 * element is the distance from the previous position plus one (the first is
 * the position itself). Reading fails with "differential value overflow" once
 * a position would pass 0xFFFF; writing fails the same way for a list that is
 * not strictly increasing.
 */
struct DifferenceFormatter {
    template <typename Stream>
    static void Ser(Stream& s, const std::vector<uint16_t>& positions)
    {
        WriteCompactSize(s, positions.size());
        uint64_t next{0}; // the smallest position the next element may take
        for (const uint16_t pos : positions) {
            if (pos < next) throw std::ios_base::failure("differential value overflow");
            WriteCompactSize(s, pos - next);
            next = uint64_t{pos} + 1;
        }
    }

    template <typename Stream>
    static void Unser(Stream& s, std::vector<uint16_t>& positions)
    {
        positions.clear();
        const uint64_t count{ReadCompactSize(s)};
        // Bounded growth: a forged count costs memory only as elements arrive.
        constexpr uint64_t step{MAX_VECTOR_ALLOCATE / sizeof(uint16_t)};
        uint64_t next{0};
        for (uint64_t i{0}; i < count; ++i) {
            if (i % step == 0) positions.reserve(static_cast<size_t>(std::min(count, i + step)));
            // Each difference is at most MAX_SIZE, so the sum cannot wrap 64 bits.
            const uint64_t pos{next + ReadCompactSize(s)};
            if (pos > std::numeric_limits<uint16_t>::max()) throw std::ios_base::failure("differential value overflow");
            positions.push_back(static_cast<uint16_t>(pos));
            next = pos + 1;
        }
    }
};

/** A transaction sent in full inside a compact block. */
struct PrefilledTxEntry {
    /** The distance from the previous entry's position minus one; for the first entry its position. */
    uint16_t index{0};
    CTransactionRef tx;

    SERIALIZE_METHODS(PrefilledTxEntry, obj)
    {
        READWRITE(Using<CompactSizeFormatter<>>(obj.index), TX_WITH_WITNESS(obj.tx));
    }
};

class CBlockHeaderAndShortTxIDs
{
public:
    /** Most transactions (short ids plus prefilled) a compact block may describe. */
    static constexpr uint64_t MAX_TRANSACTIONS{std::numeric_limits<uint16_t>::max()};

    CBlockHeader header;
    /** Chosen by the sender; keys the short ids together with the header. */
    uint64_t nonce{0};
    /** One per transaction not sent in full, in block order; only the low 48 bits travel. */
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTxEntry> prefilled;

    /** An empty record, to be read into. */
    CBlockHeaderAndShortTxIDs() = default;
    /**
     * The compact block of a full block: the coinbase is the only prefilled
     * transaction, every other one travels as a short id. Requires: the block
     * holds at least one transaction.
     */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    /** Transactions the block holds by this record: short ids plus prefilled entries. */
    size_t BlockTxCount() const { return short_ids.size() + prefilled.size(); }

    /** Derives the short-id keys from the header and nonce; done on reading, and after either changes. */
    void InitShortIdHasher();
    /** The 48-bit short id of a transaction. Requires: InitShortIdHasher ran. */
    uint64_t GetShortID(const Wtxid& wtxid) const;

    /**
     * Header, nonce, the short ids in 6 bytes each and the prefilled entries. A short id of 2^48
     * or more throws std::ios_base::failure before any byte of it is written.
     */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << header << nonce;
        s << Using<VectorFormatter<CustomUintFormatter<6>>>(short_ids);
        s << prefilled;
    }

    /** Fails with "indexes overflowed 16 bits" when the record describes more than 0xFFFF transactions. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_hasher.reset();
        s >> header >> nonce;
        s >> Using<VectorFormatter<CustomUintFormatter<6>>>(short_ids);
        s >> prefilled;
        if (BlockTxCount() > MAX_TRANSACTIONS) throw std::ios_base::failure("indexes overflowed 16 bits");
        InitShortIdHasher();
    }

private:
    /** Keyed by InitShortIdHasher; absent until then. */
    std::optional<PresaltedSipHasher> m_hasher;
};

/** The positions of the transactions of a block that a receiver of its compact block lacks. */
struct BlockTransactionsRequest {
    uint256 blockhash;
    /** Absolute positions, strictly increasing; differential on the wire. */
    std::vector<uint16_t> indexes;

    SERIALIZE_METHODS(BlockTransactionsRequest, obj)
    {
        READWRITE(obj.blockhash, Using<DifferenceFormatter>(obj.indexes));
    }
};

/** The transactions a BlockTransactionsRequest asked for, in the order of its positions. */
struct BlockTransactions {
    uint256 blockhash;
    std::vector<CTransactionRef> txn;

    SERIALIZE_METHODS(BlockTransactions, obj)
    {
        READWRITE(obj.blockhash, TX_WITH_WITNESS(obj.txn));
    }
};

/** Outcome of a reconstruction step. */
enum class ReadStatus {
    Ok = 0,
    /** The data contradicts itself or the request: the sender misbehaved. */
    Invalid = 1,
    /** Reconstruction did not work out (a short-id collision, a mutated result); nobody is to blame. */
    Failed = 2,
};

/** The extra transactions offered to reconstruction beside the mempool: (wtxid, transaction) pairs. */
using ExtraTransactions = std::vector<std::pair<Wtxid, CTransactionRef>>;

/**
 * A block being rebuilt from its compact block: one slot per position, filled
 * from the prefilled transactions, the mempool and the extra transactions by
 * InitData; FillBlock completes it with the transactions the sender supplied
 * for the empty slots. Initialised once and consumed by at most one
 * FillBlock: afterwards the header is null and a further FillBlock is Invalid.
 */
class PartiallyDownloadedBlock
{
public:
    /** Most transactions a compact block may describe for reconstruction. */
    static constexpr size_t MAX_TRANSACTIONS{100'000};

    /** One slot per block position; an empty one is still missing. */
    std::vector<CTransactionRef> txn_available;
    size_t n_prefilled{0};
    /** Slots filled from the mempool or the extra transactions. */
    size_t n_from_mempool{0};
    /** Of those, slots filled from the extra transactions. */
    size_t n_from_extra{0};
    /** Null (bits 0) before InitData and after FillBlock. */
    CBlockHeader header;

    explicit PartiallyDownloadedBlock(const CTxMemPool& pool) : m_pool{pool} {}

    /**
     * Takes the compact block's header and places every transaction it can:
     * the prefilled ones, then those of the mempool and of `extra_txs` whose
     * short ids match. A short id matched by two different transactions
     * leaves its slot empty, so that the transaction is requested.
     */
    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpctblock, const ExtraTransactions& extra_txs);
    /** Whether slot `index` holds a transaction; false before InitData. */
    bool IsSlotFilled(size_t index) const;
    /**
     * Builds the block into `block`, taking the empty slots' transactions in
     * order from `missing_txs`, which must supply exactly as many as are
     * missing. A block whose transactions do not match its header (checking
     * the witness commitment when `segwit_active`) is Failed.
     */
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing_txs, bool segwit_active);

private:
    bool IsNull() const { return header.nBits == 0; }

    const CTxMemPool& m_pool;
};

#endif // QUENTA_BLOCKENCODINGS_H
