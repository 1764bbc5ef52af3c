// The spent-output index: for every input of every non-coinbase transaction
// in the chain it follows, which outpoint was spent and where the spending
// transaction lies in the block files, so that the confirmed spender of any
// outpoint can be found.
//
// A record is a key only: a 64-bit keyed hash of the outpoint, then the
// position of the spending transaction. A lookup walks the keys carrying the
// outpoint's hash, reads each candidate from the block files and returns the
// one that really spends the outpoint: collisions cost a read, never a wrong
// answer.
//
// Records are only ever added. A block that leaves the active chain keeps its
// records and lookups skip candidates whose block is off the chain. Erasing
// them instead would not survive an unclean stop: the erasure lies past the
// committed position, and a restart that finds the chain back on that block
// resumes above it and never writes its records again. For the same reason a
// record can point at a place in a block file that a block lost in an unclean
// stop held and a later block reuses; such leftovers are skipped as well.
//
// Thread-safety: appends come from the base index's single writer, one
// batch per block; FindSpender may run on any thread at the same
// time and takes cs_main only to check a candidate's block. The key pair is
// fixed once the database is open.
#ifndef QUENTA_INDEX_TXOSPENDERINDEX_H
#define QUENTA_INDEX_TXOSPENDERINDEX_H

#include <index/base.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/expected.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct FlatFilePos;

inline constexpr bool DEFAULT_TXOSPENDERINDEX{false};

/** Where a spending transaction lies: its block's file and data position, and its offset after the 80-byte header. */
struct SpenderPosition {
    int32_t file{-1};
    uint64_t block_pos{0};
    uint32_t tx_offset{0};

    friend bool operator==(const SpenderPosition&, const SpenderPosition&) = default;
};

/** The key of a spender record: 's', the outpoint hash (8 bytes little-endian), then the position as three VarInts. */
struct SpenderKey {
    static constexpr uint8_t PREFIX{'s'};

    uint64_t outpoint_hash{0};
    SpenderPosition pos;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, PREFIX, outpoint_hash, Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(pos.file),
                        Using<VarIntFormatter<>>(pos.block_pos), Using<VarIntFormatter<>>(pos.tx_offset));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t prefix;
        s >> prefix;
        if (prefix != PREFIX) throw std::ios_base::failure{"Invalid format for spender index DB key"};
        ::UnserializeMany(s, outpoint_hash, Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(pos.file),
                          Using<VarIntFormatter<>>(pos.block_pos), Using<VarIntFormatter<>>(pos.tx_offset));
    }

    friend bool operator==(const SpenderKey&, const SpenderKey&) = default;
};

/** A confirmed spender: the transaction and the block holding it. */
struct TxoSpender {
    CTransactionRef tx;
    uint256 block_hash;
};

class TxoSpenderIndex : public BaseIndex
{
public:
    /** Opens "txospenderindex/db" under `indexes_dir`; a new, wiped or damaged database gets a new random key pair. */
    TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& indexes_dir, size_t cache_size_bytes,
                    bool memory_only = false, bool wipe = false);
    ~TxoSpenderIndex() override;


    /**
     * The transaction that spends `outpoint` in a block of the followed chain, nothing when the index
     * knows none, or an error when a candidate cannot be read. Does not wait for the index to catch up.
     */
    util::Expected<std::optional<TxoSpender>, std::string> FindSpender(const COutPoint& outpoint) const
        LOCKS_EXCLUDED(::cs_main);

protected:
    /** SipHash-2-4 under the database's key pair of the txid and the output index. */
    virtual uint64_t OutpointHash(const COutPoint& outpoint) const;

    bool AllowPrune() const override { return false; }
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& IndexDB() const override { return *m_db; }

private:
    struct SpenderEntry {
        COutPoint outpoint;
        SpenderPosition pos;
    };
    static std::vector<SpenderEntry> BuildSpenderList(const interfaces::BlockInfo& block);
    void WriteSpenders(const std::vector<SpenderEntry>& entries);
    /** The transaction at `pos` and its block; nothing when that block is not on the followed chain. */
    util::Expected<std::optional<TxoSpender>, std::string> ReadSpendingTransaction(const SpenderPosition& pos) const;
    bool OnFollowedChain(const uint256& block_hash) const LOCKS_EXCLUDED(::cs_main);
    /**
     * Whether an unreadable record was left by a block lost in an unclean stop: it points past the
     * data of its block file, or into a block (`block_hash`, when its header was read) that reads
     * whole yet has no transaction there.
     */
    bool IsLeftover(const FlatFilePos& pos, const std::optional<uint256>& block_hash) const LOCKS_EXCLUDED(::cs_main);

    const std::unique_ptr<BaseIndex::DB> m_db;
    std::pair<uint64_t, uint64_t> m_siphash_key{0, 0};
};

/** The node's spent-output index while -txospenderindex runs it; start-up creates it, shutdown destroys it. */
extern std::unique_ptr<TxoSpenderIndex> g_txo_spender_index;

#endif // QUENTA_INDEX_TXOSPENDERINDEX_H
