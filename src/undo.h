// Undo data: the coins a block's transactions spent, kept so that the block
// can be disconnected again by putting them back.
//
// `CTxUndo` holds the coins spent by one transaction, one per input in input
// order; `CBlockUndo` holds one `CTxUndo` per transaction of the block except
// the coinbase, in block order. Each spent coin is stored as a VarInt of
// height × 2 + coinbase flag, then (only when the height is not 0) one more
// VarInt that the writer always writes as 0 and the reader skips, then the
// compressed output.
// Thread-safety: plain values.
#ifndef QUENTA_UNDO_H
#define QUENTA_UNDO_H

#include <coins.h>
#include <compressor.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/** One spent coin in the undo layout. */
struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& coin)
    {
        const uint32_t code{static_cast<uint32_t>(coin.nHeight) * 2 + (coin.fCoinBase ? 1U : 0U)};
        ::Serialize(s, Using<VarIntFormatter<>>(code));
        // A reserved field: always written as 0, and skipped whatever its value when read.
        if (coin.nHeight > 0) ::Serialize(s, Using<VarIntFormatter<>>(uint32_t{0}));
        ::Serialize(s, Using<TxOutCompression>(coin.out));
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& coin)
    {
        uint32_t code{0};
        ::Unserialize(s, Using<VarIntFormatter<>>(code));
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) {
            uint32_t ignored{0};
            ::Unserialize(s, Using<VarIntFormatter<>>(ignored));
        }
        ::Unserialize(s, Using<TxOutCompression>(coin.out));
    }
};

/** The coins one transaction spent, one per input, in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }
};

/** The undo data of one block: one CTxUndo per transaction after the coinbase, in block order. */
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif // QUENTA_UNDO_H
