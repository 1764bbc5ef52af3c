// The transaction index: for every confirmed transaction, the block that
// holds it, so that any confirmed transaction can be returned by its txid.
//
// Entries are compact keys with empty values: a 40-bit prefix of a salted
// hash of the txid, the block's sequence number and the transaction's offset
// in its serialized block. Two small records per block map sequence numbers
// to block hashes and back. A lookup scans the entries sharing the prefix,
// reads each candidate from the block files and keeps the one whose txid
// matches, so prefix collisions cost a read and never a wrong answer.
// Databases of the older format (one full-txid key per transaction with a
// file position) stay readable: lookups that find nothing fall back to them.
// Entries of blocks that leave the active chain stay; lookups rank them below
// active-chain entries.
//
// Thread-safety: writes come from the base index's single writer; FindTx may
// run on any thread at the same time. A block's entries appear atomically
// with its batch. The salt, hasher state and legacy flag are fixed once the
// database is open.
#ifndef QUENTA_INDEX_TXINDEX_H
#define QUENTA_INDEX_TXINDEX_H

#include <index/base.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>

inline constexpr bool DEFAULT_TXINDEX{false};

/** The key of one transaction entry: 'x', hash prefix (5 bytes big-endian), VARINT block sequence, offset (3 bytes big-endian). */
struct TxEntryKey {
    static constexpr uint8_t PREFIX{'x'};

    /** The top 40 bits of the salted txid hash. */
    uint64_t hash_prefix{0};
    uint32_t block_seq{0};
    /** Bytes from the start of the serialized block (its header included) to the transaction. */
    uint32_t offset{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, PREFIX, Using<CustomUintFormatter<5, true>>(hash_prefix), Using<VarIntFormatter<>>(block_seq),
                        Using<CustomUintFormatter<3, true>>(offset));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t prefix;
        s >> prefix;
        if (prefix != PREFIX) throw std::ios_base::failure{"Invalid format for txindex DB key"};
        ::UnserializeMany(s, Using<CustomUintFormatter<5, true>>(hash_prefix), Using<VarIntFormatter<>>(block_seq),
                          Using<CustomUintFormatter<3, true>>(offset));
    }

    friend bool operator==(const TxEntryKey&, const TxEntryKey&) = default;
};

/** Where an older-format entry puts a transaction: its block in the block files, then its offset after the 80-byte header. */
struct LegacyTxPosition {
    int32_t file{-1};
    uint64_t block_pos{0};
    uint32_t tx_offset{0};

    SERIALIZE_METHODS(LegacyTxPosition, obj)
    {
        READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(obj.file), Using<VarIntFormatter<>>(obj.block_pos),
                  Using<VarIntFormatter<>>(obj.tx_offset));
    }

    friend bool operator==(const LegacyTxPosition&, const LegacyTxPosition&) = default;
};

/** A found transaction and the block holding it. */
struct TxIndexResult {
    uint256 block_hash;
    CTransactionRef tx;
};

class TxIndex : public BaseIndex
{
public:
    class DB : public BaseIndex::DB
    {
    public:
        /**
         * Opens "txindex" under `indexes_dir`, remembering whether it holds older-format entries
         * (then with a Bloom filter). A new database gets a random salt, written synchronously; a
         * salt or sequence counter that exists but does not decode wipes the database so that the
         * index rebuilds from the genesis block.
         */
        DB(const fs::path& indexes_dir, size_t cache_size_bytes, bool memory_only = false, bool wipe = false);

        /** The locator under "best_block_v2", else that of the older format, else empty. */
        CBlockLocator ReadIndexLocator() const override;
        void WriteIndexLocator(CDBBatch& batch, const CBlockLocator& locator) override;

        /**
         * Writes one block's sequence records and entries in one batch; a block indexed before
         * (its hash already known) keeps its sequence number and entries. False when the sequence
         * counter does not decode.
         */
        [[nodiscard]] bool WriteBlockEntries(const interfaces::BlockInfo& block);

        /** The keyed 64-bit hash whose top 40 bits prefix a transaction's entries. */
        virtual uint64_t TxidHash(const Txid& txid) const;

        bool HasLegacyEntries() const { return m_legacy; }
        const fs::path& Path() const { return m_path; }

    private:
        DB(const fs::path& path, size_t cache_size_bytes, bool memory_only, bool wipe, bool legacy);

        const fs::path m_path;
        std::array<uint64_t, 4> m_hasher_state{};
        bool m_legacy{false};
    };

    TxIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& indexes_dir, size_t cache_size_bytes,
            bool memory_only = false, bool wipe = false);
    ~TxIndex() override;

    /** The transaction and its block, or nothing; does not wait for the index to catch up. */
    std::optional<TxIndexResult> FindTx(const Txid& txid) const LOCKS_EXCLUDED(::cs_main);
    /** The older-format lookup that FindTx falls back to. */
    std::optional<TxIndexResult> FindLegacyTx(const Txid& txid) const;

protected:
    /** Builds over a ready database (tests give one with another hash). */
    TxIndex(std::unique_ptr<interfaces::Chain> chain, std::unique_ptr<DB> db);

    bool AllowPrune() const override { return false; }
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& IndexDB() const override { return *m_db; }

private:
    const std::unique_ptr<DB> m_db;
};

/** The node's transaction index while -txindex runs it; start-up creates it, shutdown destroys it. */
extern std::unique_ptr<TxIndex> g_transaction_index;

#endif // QUENTA_INDEX_TXINDEX_H
