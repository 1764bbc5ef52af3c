#include <rpc/mining.h>

#include <consensus/merkle.h>
#include <pow.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <limits>

bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    return HashMeetsTarget(header.GetPoWHash(), header.nBits, params);
}

bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block, const PowCheck& pow_check)
{
    block_out.reset();
    block.hashMerkleRoot = BlockMerkleRoot(block);
    if (max_tries == 0) return false;

    constexpr uint32_t LAST_NONCE{std::numeric_limits<uint32_t>::max()};
    const Consensus::Params& params{chainman.GetConsensus()};
    while (block.nNonce != LAST_NONCE) {
        if (pow_check(block, params)) break;
        if (chainman.m_interrupt) break;
        ++block.nNonce;
        if (--max_tries == 0) return false;
    }
    if (chainman.m_interrupt) return false;
    if (block.nNonce == LAST_NONCE) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr)) {
        throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}
