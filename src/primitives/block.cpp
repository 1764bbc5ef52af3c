#include <primitives/block.h>

#include <consensus/consensus.h>
#include <crypto/yespower.h>
#include <hash.h>
#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/syserror.h>

#include <cerrno>
#include <cstdlib>

uint256 CBlockHeader::GetHash() const
{
    return (HashWriter{} << *this).GetHash();
}

uint256 CBlockHeader::GetPoWHash() const
{
    DataStream ss;
    ss << *this;
    Assert(ss.size() == 80);
    uint256 result;
    const std::span<const unsigned char, YESPOWER_POW_INPUT_SIZE> header{reinterpret_cast<const unsigned char*>(ss.data()), YESPOWER_POW_INPUT_SIZE};
    if (yespower_pow_hash(header, std::span<unsigned char, YESPOWER_OUTPUT_SIZE>{result.data(), YESPOWER_OUTPUT_SIZE}) != 0) {
        // Only memory exhaustion makes the hash fail. No caller may take that for an invalid
        // header, so the process ends; the line tells the operator why.
        LogError("Proof-of-work hash of block header %s failed (%s); stopping", GetHash().ToString(), SysErrorText(errno));
        std::abort();
    }
    return result;
}

std::string CBlock::ToString() const
{
    std::string str{strprintf("CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
                              GetHash().ToString(), nVersion, hashPrevBlock.ToString(), hashMerkleRoot.ToString(),
                              nTime, nBits, nNonce, vtx.size())};
    for (const auto& tx : vtx) str += "  " + tx->ToString() + "\n";
    return str;
}

int64_t GetBlockWeight(const CBlock& block)
{
    return static_cast<int64_t>(SerializedSize(TX_NO_WITNESS(block)) * (WITNESS_SCALE_FACTOR - 1) + SerializedSize(TX_WITH_WITNESS(block)));
}
