#include <pow.h>

#include <chain.h>
#include <consensus/params.h>
#include <crypto/siphash.h>
#include <primitives/block.h>
#include <random.h>
#include <sync.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <unordered_set>

namespace {

/** Salted so that nobody can aim many passing headers at one bucket; drawn at first use, not at static initialisation. */
const PresaltedSipHasher& CacheSalt()
{
    static const PresaltedSipHasher salt{[] {
        FastRandomContext rng;
        const uint64_t k0{rng.Next64()};
        return PresaltedSipHasher{k0, rng.Next64()};
    }()};
    return salt;
}

struct BlockHashHasher {
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(CacheSalt().Hash256(hash)); }
};

GlobalMutex g_pow_result_cache_mutex;
/** Block ids (double SHA-256, not the yespower hash) of headers that passed. */
std::unordered_set<uint256, BlockHashHasher> g_pow_result_cache GUARDED_BY(g_pow_result_cache_mutex);

std::atomic<pow_testing::PowHashFunction> g_pow_hash_function{nullptr};

uint256 PowHash(const CBlockHeader& header)
{
    const pow_testing::PowHashFunction replacement{g_pow_hash_function.load()};
    return replacement ? replacement(header) : header.GetPoWHash();
}

} // namespace

uint32_t GetNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& block, const Consensus::Params& params)
{
    assert(pindexLast != nullptr);
    if (params.fNoRetargeting) return pindexLast->nBits;
    if (params.fAllowMinDifficultyBlocks &&
        int64_t{block.nTime} > int64_t{pindexLast->nTime} + 6 * params.nTargetSpacing) {
        return UintToArith256(params.pow_limit).GetCompact();
    }
    return NextTargetWeightedAverage(pindexLast, params);
}

uint32_t NextTargetWeightedAverage(const CBlockIndex* pindexLast, const Consensus::Params& params)
{
    const arith_uint256 limit{UintToArith256(params.pow_limit)};
    const int64_t height{int64_t{pindexLast->nHeight} + 1};
    if (height <= 2) return arith_uint256{limit >> params.nEarlyPowLimitShift}.GetCompact();

    const int64_t spacing{params.nTargetSpacing};
    const int64_t max_solve_time{6 * spacing};
    const int64_t window{std::min<int64_t>(height - 2, LWMA_WINDOW)}; // never reaches genesis
    const int64_t on_schedule_sum{window * (window + 1) * spacing / 2};
    const arith_uint256 divisor{static_cast<uint64_t>(window * on_schedule_sum)};

    // The window's entries, oldest first; the last is the parent.
    std::array<const CBlockIndex*, LWMA_WINDOW + 1> blocks;
    const CBlockIndex* walk{pindexLast};
    for (int64_t i = window; i >= 0; --i) {
        blocks[i] = walk;
        walk = walk->pprev;
    }

    int64_t running_max{blocks[0]->nTime};
    int64_t weighted_sum{0};
    arith_uint256 average;
    for (int64_t i = 1; i <= window; ++i) {
        const int64_t time{blocks[i]->nTime};
        int64_t solve_time;
        if (height < params.nRunningMaxTimeHeight) {
            solve_time = std::max<int64_t>(time - blocks[i - 1]->nTime, 1);
        } else if (time > running_max) {
            solve_time = time - running_max;
            running_max = time;
        } else {
            // A timestamp that does not pass the running maximum counts as
            // one second and advances it, so a later honest timestamp cannot
            // claim the skipped interval twice.
            solve_time = 1;
            ++running_max;
        }
        solve_time = std::min(solve_time, max_solve_time);
        weighted_sum += i * solve_time;

        arith_uint256 target;
        target.SetCompact(blocks[i]->nBits);
        // Each term is divided before it is added; the rounding is part of the rule.
        average += target / divisor;
    }

    // At most a tenfold rise in difficulty per block.
    const int64_t factor{std::max(weighted_sum, window * (window + 1) * spacing / 20)};
    arith_uint256 next{average * static_cast<uint32_t>(factor)};
    if (next > limit) next = limit;
    if (next == 0) next = 1;
    return next.GetCompact();
}

std::optional<arith_uint256> DeriveTarget(uint32_t bits, const uint256& pow_limit)
{
    bool negative;
    bool overflow;
    arith_uint256 target;
    target.SetCompact(bits, &negative, &overflow);
    if (negative || overflow || target == 0 || target > UintToArith256(pow_limit)) return std::nullopt;
    return target;
}

bool HashMeetsTarget(const uint256& hash, uint32_t bits, const Consensus::Params& params)
{
    const std::optional<arith_uint256> target{DeriveTarget(bits, params.pow_limit)};
    return target && UintToArith256(hash) <= *target;
}

bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    if (!DeriveTarget(header.nBits, params.pow_limit)) return false;

    const uint256 block_hash{header.GetHash()};
    {
        LOCK(g_pow_result_cache_mutex);
        if (g_pow_result_cache.contains(block_hash)) return true;
    }

    // The costly hash runs without the lock; two threads may hash the same
    // header at once, and the second insertion is then skipped.
    if (!HashMeetsTarget(PowHash(header), header.nBits, params)) return false;

    LOCK(g_pow_result_cache_mutex);
    if (g_pow_result_cache.size() >= POW_CACHE_MAX_ENTRIES) {
        // Emptying it whole bounds the memory without any eviction bookkeeping.
        g_pow_result_cache.clear();
    } else if (g_pow_result_cache.contains(block_hash)) {
        return true;
    }
    g_pow_result_cache.insert(block_hash);
    return true;
}

bool IsAllowedTargetChange(const Consensus::Params& params, int64_t /*height*/, uint32_t old_bits, uint32_t new_bits)
{
    if (params.fAllowMinDifficultyBlocks) return true;
    if (params.fNoRetargeting) return old_bits == new_bits;
    return DeriveTarget(new_bits, params.pow_limit).has_value();
}

namespace pow_testing {

PowHashFunction SetPowHashFunction(PowHashFunction function)
{
    return g_pow_hash_function.exchange(function);
}

size_t ResultCacheSize()
{
    LOCK(g_pow_result_cache_mutex);
    return g_pow_result_cache.size();
}

void ClearResultCache()
{
    LOCK(g_pow_result_cache_mutex);
    g_pow_result_cache.clear();
}

} // namespace pow_testing
