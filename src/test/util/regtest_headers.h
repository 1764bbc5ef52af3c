// A small factory of regtest block headers: each header extends a given
// parent with the required bits (regtest never retargets), a time one block
// spacing after it, and a nonce ground until its proof of work passes, which
// takes about two hashes on regtest. Headers can be spoiled on purpose.
//
// Thread-safety: pure functions of their arguments.
#ifndef QUENTA_TEST_UTIL_REGTEST_HEADERS_H
#define QUENTA_TEST_UTIL_REGTEST_HEADERS_H

#include <consensus/params.h>
#include <pow.h>
#include <primitives/block.h>
#include <util/check.h>

#include <cstdint>
#include <vector>

namespace test {

/** The version regtest headers carry: the version-bits top bits and no deployment bit. */
inline constexpr int32_t REGTEST_HEADER_VERSION{0x20000000};

/**
 * A valid header on `parent`. `salt` goes into the Merkle root, so siblings differ; with
 * `fail_pow` the nonce is ground until the proof of work fails instead.
 */
inline CBlockHeader NextHeader(const CBlockHeader& parent, const Consensus::Params& params, uint32_t salt = 0,
                               bool fail_pow = false)
{
    Assert(params.fNoRetargeting);
    CBlockHeader header;
    header.nVersion = REGTEST_HEADER_VERSION;
    header.hashPrevBlock = parent.GetHash();
    header.hashMerkleRoot = parent.hashMerkleRoot;
    header.hashMerkleRoot.data()[0] ^= static_cast<unsigned char>(salt);
    header.hashMerkleRoot.data()[1] ^= static_cast<unsigned char>(salt >> 8);
    header.hashMerkleRoot.data()[2] ^= 0x5a;
    header.nTime = parent.nTime + static_cast<uint32_t>(params.nTargetSpacing);
    header.nBits = parent.nBits;
    while (CheckProofOfWork(header, params) == fail_pow) ++header.nNonce;
    return header;
}

/** `count` headers, each on the one before, the first on `parent`. */
inline std::vector<CBlockHeader> HeaderChain(const CBlockHeader& parent, const Consensus::Params& params, int count,
                                             uint32_t salt = 0)
{
    std::vector<CBlockHeader> headers;
    headers.reserve(count);
    const CBlockHeader* prev{&parent};
    for (int i{0}; i < count; ++i) {
        headers.push_back(NextHeader(*prev, params, salt));
        prev = &headers.back();
    }
    return headers;
}

} // namespace test

#endif // QUENTA_TEST_UTIL_REGTEST_HEADERS_H
