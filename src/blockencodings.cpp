#include <blockencodings.h>

#include <crypto/common.h>
#include <hash.h>

void CBlockHeaderAndShortTxIDs::InitShortIdHasher()
{
    // One SHA-256 pass (not the double hash of block ids) over the header and the nonce.
    HashWriter hasher{};
    hasher << header << nonce;
    const uint256 digest{hasher.GetSHA256()};
    m_hasher.emplace(ReadLE64(digest.data()), ReadLE64(digest.data() + 8));
}

uint64_t CBlockHeaderAndShortTxIDs::GetShortID(const Wtxid& wtxid) const
{
    static constexpr uint64_t SHORT_ID_MASK{0xFFFF'FFFF'FFFF};
    return Assert(m_hasher)->Hash256(wtxid.ToUint256()) & SHORT_ID_MASK;
}
