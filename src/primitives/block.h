// Blocks: the 80-byte header with its id (double SHA-256) and its
// proof-of-work hash (yespower over the same bytes), the block with its
// transactions and the memory-only check flags, and the block locator of
// sync requests.
//
// Thread-safety: plain values. The check flags of a CBlock are written only by
// the block checks, under their callers' locking.
#ifndef QUENTA_PRIMITIVES_BLOCK_H
#define QUENTA_PRIMITIVES_BLOCK_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** A block header: serialized as exactly 80 bytes, the input of both the block id and the proof of work. */
class CBlockHeader
{
public:
    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    SERIALIZE_METHODS(CBlockHeader, obj)
    {
        READWRITE(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce);
    }

    void SetNull() { *this = CBlockHeader{}; }

    /** The block id: double SHA-256 of the 80 header bytes. */
    uint256 GetHash() const;

    /**
     * The proof-of-work hash: yespower of the 80 header bytes with the chain's
     * parameters. Costs one memory-hard evaluation. A failure of the hash (no
     * memory for its scratch region) ends the process: a header must never be
     * judged on a result that was not computed.
     */
    uint256 GetPoWHash() const;
};

/** A header with its transactions (the coinbase first) and the flags of checks already passed. */
class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    // Memory only: set by the block checks so that repeated checks of the same object are skipped.
    mutable bool m_checked{false};
    mutable bool m_witness_commitment_checked{false};
    mutable bool m_merkle_root_checked{false};

    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader{header} {}

    /** Header fields, then the transactions; the flags are never serialized and a read leaves them false. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CBlockHeader::Serialize(s);
        ::Serialize(s, vtx);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CBlockHeader::Unserialize(s);
        ::Unserialize(s, vtx);
    }

    void SetNull()
    {
        CBlockHeader::SetNull();
        vtx.clear();
        m_checked = false;
        m_witness_commitment_checked = false;
        m_merkle_root_checked = false;
    }

    CBlockHeader GetBlockHeader() const { return *this; }

    /** The header line, then each transaction's text indented by two spaces. */
    std::string ToString() const;
};

/** 3 x (size without witness) + (size with witness) over the whole block. */
int64_t GetBlockWeight(const CBlock& block);

/**
 * The length of the block (with witness data) that `bytes` begin with, found by stepping over
 * its fields without building it: the length a decoder would consume, or none where a decoder
 * would fail. Lets a stored block be checked for exactly filling its record cheaply.
 */
std::optional<size_t> SerializedBlockLength(std::span<const std::byte> bytes);

/**
 * The block hashes a node sends to say where its chain is, newest first. The
 * serialized form starts with a 32-bit version, written as LOCATOR_VERSION and
 * ignored when read.
 */
struct CBlockLocator {
    static constexpr int32_t LOCATOR_VERSION{70016};

    std::vector<uint256> m_hashes;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256> hashes) : m_hashes{std::move(hashes)} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::SerializeMany(s, LOCATOR_VERSION, m_hashes);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int32_t ignored_version;
        ::UnserializeMany(s, ignored_version, m_hashes);
    }

    void SetNull() { m_hashes.clear(); }
    bool IsNull() const { return m_hashes.empty(); }
};

#endif // QUENTA_PRIMITIVES_BLOCK_H
