#include <kernel/chain.h>

#include <chain.h>
#include <kernel/cs_main.h>
#include <uint256.h>

namespace kernel {

interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* block)
{
    static const uint256 zero_hash;
    interfaces::BlockInfo info{index ? *index->phashBlock : zero_hash};
    if (index) {
        info.prev_hash = index->pprev ? index->pprev->phashBlock : nullptr;
        info.height = index->nHeight;
        info.max_time = index->nMaxTime;
        LOCK(::cs_main);
        info.file = index->nBlockFile;
        info.data_offset = static_cast<uint32_t>(index->nBlockPos);
    }
    info.data = block;
    return info;
}

} // namespace kernel
