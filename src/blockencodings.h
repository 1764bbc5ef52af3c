// The compact block of BIP152 version 2 (`CBlockHeaderAndShortTxIDs`): a
// block header, a nonce, a 48-bit short id for every transaction not sent in
// full, and the transactions sent in full with their positions in
// differential form. Built once per block and shared read-only.
//
// Thread-safety: a plain value; shared copies are read-only.
#ifndef QUENTA_BLOCKENCODINGS_H
#define QUENTA_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/** A transaction sent in full inside a compact block. */
struct PrefilledTxEntry {
    /** The distance from the previous entry's position minus one; for the first entry its position. */
    uint16_t index{0};
    CTransactionRef tx;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteCompactSize(s, index);
        s << TX_WITH_WITNESS(tx);
    }
};

class CBlockHeaderAndShortTxIDs
{
public:
    CBlockHeader header;
    /** Chosen by the sender; keys the short ids together with the header. */
    uint64_t nonce{0};
    /** One per transaction not sent in full, in block order; only the low 48 bits travel. */
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTxEntry> prefilled;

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
};

#endif // QUENTA_BLOCKENCODINGS_H
