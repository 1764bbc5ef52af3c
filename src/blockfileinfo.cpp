#include <blockfileinfo.h>

#include <tinyformat.h>
#include <util/time.h>

#include <algorithm>

void CBlockFileInfo::AddBlock(uint32_t nHeightIn, uint64_t nTimeIn)
{
    if (nBlocks == 0 || nHeightFirst > nHeightIn) nHeightFirst = nHeightIn;
    if (nBlocks == 0 || nTimeFirst > nTimeIn) nTimeFirst = nTimeIn;
    ++nBlocks;
    nHeightLast = std::max(nHeightLast, nHeightIn);
    nTimeLast = std::max(nTimeLast, nTimeIn);
}

std::string CBlockFileInfo::ToString() const
{
    return strprintf("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)", nBlocks, nSize, nHeightFirst,
                     nHeightLast, FormatIsoDate(static_cast<int64_t>(nTimeFirst)), FormatIsoDate(static_cast<int64_t>(nTimeLast)));
}
