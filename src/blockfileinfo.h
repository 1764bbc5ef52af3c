// The statistics of one block file and the undo file of the same number: how
// many blocks it holds, how many bytes each file uses, and the ranges of the
// heights and times of its blocks. Stored in the block-index database.
//
// Thread-safety: a plain value; the block manager keeps its entries under cs_main.
#ifndef QUENTA_BLOCKFILEINFO_H
#define QUENTA_BLOCKFILEINFO_H

#include <serialize.h>

#include <cstdint>
#include <string>

class CBlockFileInfo
{
public:
    uint32_t nBlocks{0};      //!< blocks stored in the file
    uint64_t nSize{0};        //!< bytes used in the block file
    uint64_t nUndoSize{0};    //!< bytes used in the undo file
    uint32_t nHeightFirst{0}; //!< lowest block height in the file
    uint32_t nHeightLast{0};  //!< highest block height in the file
    uint64_t nTimeFirst{0};   //!< earliest block time in the file
    uint64_t nTimeLast{0};    //!< latest block time in the file

    /** Seven VarInts in field order. */
    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(Using<VarIntFormatter<>>(obj.nBlocks), Using<VarIntFormatter<>>(obj.nSize),
                  Using<VarIntFormatter<>>(obj.nUndoSize), Using<VarIntFormatter<>>(obj.nHeightFirst),
                  Using<VarIntFormatter<>>(obj.nHeightLast), Using<VarIntFormatter<>>(obj.nTimeFirst),
                  Using<VarIntFormatter<>>(obj.nTimeLast));
    }

    /** Counts a block of that height and time into the statistics (the size is the caller's). */
    void AddBlock(uint32_t nHeightIn, uint64_t nTimeIn);

    friend bool operator==(const CBlockFileInfo&, const CBlockFileInfo&) = default;

    /** "CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)". */
    std::string ToString() const;
};

#endif // QUENTA_BLOCKFILEINFO_H
