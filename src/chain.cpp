#include <chain.h>

#include <consensus/params.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

namespace {
/** n with its lowest set bit cleared. */
int ClearLowestBit(int n) { return n & (n - 1); }
} // namespace

int SkipHeight(int height)
{
    if (height < 2) return 0;
    // Odd heights jump further back than their even neighbours, so that a
    // walk mixing both reaches any ancestor in logarithmically many steps.
    return (height & 1) ? ClearLowestBit(ClearLowestBit(height - 1)) + 1 : ClearLowestBit(height);
}

uint256 CBlockIndex::GetBlockHash() const
{
    assert(phashBlock != nullptr);
    return *phashBlock;
}

CBlockHeader CBlockIndex::GetBlockHeader() const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    if (pprev) header.hashPrevBlock = pprev->GetBlockHash();
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header;
}

bool CBlockIndex::IsValid(BlockStatus level) const
{
    Assume((level & ~BLOCK_VALID_MASK) == 0);
    if (nStatus & BLOCK_FAILED_VALID) return false;
    return (nStatus & BLOCK_VALID_MASK) >= level;
}

bool CBlockIndex::RaiseValidity(BlockStatus level)
{
    Assume((level & ~BLOCK_VALID_MASK) == 0);
    if (nStatus & BLOCK_FAILED_VALID) return false;
    if ((nStatus & BLOCK_VALID_MASK) >= level) return false;
    nStatus = (nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | level;
    return true;
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height > nHeight || height < 0) return nullptr;

    const CBlockIndex* walk{this};
    int walk_height{nHeight};
    while (walk_height > height) {
        const int skip{SkipHeight(walk_height)};
        const int skip_prev{SkipHeight(walk_height - 1)};
        // Take the skip pointer unless it overshoots, or the parent's skip
        // would get at least as close in fewer steps.
        if (walk->pskip != nullptr &&
            (skip == height || (skip > height && !(skip_prev < skip - 2 && skip_prev >= height)))) {
            walk = walk->pskip;
            walk_height = skip;
        } else {
            assert(walk->pprev);
            walk = walk->pprev;
            walk_height--;
        }
    }
    return walk;
}

CBlockIndex* CBlockIndex::GetAncestor(int height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

void CBlockIndex::DeriveFromParent()
{
    nChainWork = (pprev ? pprev->nChainWork : arith_uint256{}) + GetBlockProof(nBits);
    nMaxTime = pprev ? std::max(pprev->nMaxTime, nTime) : nTime;
    if (pprev) pskip = pprev->GetAncestor(SkipHeight(nHeight));
}

int64_t CBlockIndex::MedianTimePast() const
{
    constexpr int SPAN{11};
    std::array<int64_t, SPAN> times;
    int count{0};
    for (const CBlockIndex* walk{this}; walk != nullptr && count < SPAN; walk = walk->pprev) {
        times[count++] = walk->nTime;
    }
    std::sort(times.begin(), times.begin() + count);
    return times[count / 2];
}

std::string CBlockIndex::ToString() const
{
    return strprintf("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                     static_cast<const void*>(pprev), nHeight, hashMerkleRoot.ToString(), GetBlockHash().ToString());
}

arith_uint256 GetBlockProof(uint32_t bits)
{
    bool negative;
    bool overflow;
    arith_uint256 target;
    target.SetCompact(bits, &negative, &overflow);
    if (negative || overflow || target == 0) return 0;
    // 2^256 / (target + 1) does not fit in 256 bits; since 2^256 is
    // (~target + target + 1), it equals ~target / (target + 1) + 1.
    return (~target / (target + 1)) + 1;
}

int64_t EquivalentWorkTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params)
{
    arith_uint256 r;
    int sign{1};
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    r = r * arith_uint256(static_cast<uint64_t>(params.nTargetSpacing)) / GetBlockProof(tip.nBits);
    if (r.bits() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * static_cast<int64_t>(r.GetLow64());
}

const CBlockIndex* LastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b)
{
    if (a->nHeight > b->nHeight) {
        a = a->GetAncestor(b->nHeight);
    } else if (b->nHeight > a->nHeight) {
        b = b->GetAncestor(a->nHeight);
    }
    while (a != b && a != nullptr && b != nullptr) {
        // Both sit at the same height, so their skip targets do too.
        while (a->pskip != b->pskip && a->pskip != nullptr && b->pskip != nullptr) {
            a = a->pskip;
            b = b->pskip;
        }
        a = a->pprev;
        b = b->pprev;
    }
    return a == b ? a : nullptr;
}

std::vector<uint256> LocatorHashes(const CBlockIndex* index)
{
    std::vector<uint256> hashes;
    if (index == nullptr) return hashes;
    hashes.reserve(32);
    int step{1};
    while (true) {
        hashes.push_back(index->GetBlockHash());
        if (index->nHeight == 0) break;
        index = index->GetAncestor(std::max(index->nHeight - step, 0));
        if (hashes.size() > 10) step *= 2;
    }
    return hashes;
}

CBlockLocator GetLocator(const CBlockIndex* index)
{
    return CBlockLocator{LocatorHashes(index)};
}

void CChain::AssignTip(CBlockIndex& tip)
{
    m_entries.resize(tip.nHeight + 1);
    for (CBlockIndex* walk{&tip}; walk != nullptr && m_entries[walk->nHeight] != walk; walk = walk->pprev) {
        m_entries[walk->nHeight] = walk;
    }
}

const CBlockIndex* CChain::FindFork(const CBlockIndex* index) const
{
    assert(index != nullptr);
    if (index->nHeight > Height()) index = index->GetAncestor(Height());
    while (index != nullptr && !Includes(index)) index = index->pprev;
    return index;
}

CBlockIndex* CChain::FindFirstAtOrAfterTime(int64_t time, int height) const
{
    // Both nMaxTime and the height never decrease along a chain, so the
    // entries before the answer form a prefix.
    const auto it{std::partition_point(m_entries.begin(), m_entries.end(), [&](const CBlockIndex* entry) {
        return int64_t{entry->nMaxTime} < time || entry->nHeight < height;
    })};
    return it == m_entries.end() ? nullptr : *it;
}
