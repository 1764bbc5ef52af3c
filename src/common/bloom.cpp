#include <common/bloom.h>

#include <crypto/common.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <script/solver.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

/** Spreads the seeds of the hash functions of one filter apart. */
constexpr uint32_t SEED_STEP{0xFBA4C795};

/** -1 / (ln 2)^2: the bits per element of an optimal filter, per unit of -ln(rate). */
constexpr double LN2SQUARED_NEG_INV{-2.0813689810056077};
constexpr double LN2{0.6931471805599453};

/** Hashes computed side by side before a lookup may stop at the first clear bit. */
constexpr uint32_t LOOKUP_BATCH{8};

/**
 * Calls visit(h) with the key's hash under each of `count` functions (seeds i * SEED_STEP +
 * tweak), computed `batch` at a time, and stops when visit returns false. Returns whether every
 * call returned true.
 */
template <typename Visit>
bool ForEachHash(std::span<const unsigned char> key, uint32_t tweak, uint32_t count, uint32_t batch, Visit visit)
{
    const MurmurHash3Key prepared{key};
    std::array<uint32_t, MAX_HASH_FUNCS> hashes;
    batch = std::min<uint32_t>(batch, hashes.size());
    for (uint32_t done{0}; done < count;) {
        const std::span<uint32_t> next{std::span{hashes}.first(std::min(count - done, batch))};
        prepared.Hashes(tweak + done * SEED_STEP, SEED_STEP, next);
        for (const uint32_t h : next) {
            if (!visit(h)) return false;
        }
        done += next.size();
    }
    return true;
}

std::array<unsigned char, 36> OutPointKey(const COutPoint& outpoint)
{
    std::array<unsigned char, 36> key;
    const uint256& txid{outpoint.hash.ToUint256()};
    std::copy(txid.begin(), txid.end(), key.begin());
    WriteLE32(key.data() + 32, outpoint.n);
    return key;
}

} // namespace

CPeerBloomFilter::CPeerBloomFilter(uint32_t elements, double fp_rate, uint32_t tweak, uint8_t flags)
    : m_tweak{tweak}, m_flags{flags}
{
    constexpr uint32_t max_bits{MAX_BLOOM_FILTER_SIZE * 8};
    const double bits{elements * LN2SQUARED_NEG_INV * std::log(fp_rate)};
    // Compared as doubles first: a rate of 0 gives infinity, no elements with it NaN (treated as none).
    const uint32_t bytes{bits > max_bits ? MAX_BLOOM_FILTER_SIZE : bits > 0 ? static_cast<uint32_t>(bits) / 8 : 0};
    m_data.assign(bytes, 0);
    if (bytes > 0) {
        const auto funcs{static_cast<uint32_t>((bytes * 8 / elements) * LN2)};
        m_hash_funcs = std::min(funcs, MAX_HASH_FUNCS);
    }
}

void CPeerBloomFilter::insert(std::span<const unsigned char> key)
{
    if (m_data.empty()) return;
    const size_t bits{m_data.size() * 8};
    ForEachHash(key, m_tweak, m_hash_funcs, MAX_HASH_FUNCS, [&](uint32_t h) {
        const size_t pos{h % bits};
        m_data[pos >> 3] |= static_cast<unsigned char>(1 << (pos & 7));
        return true;
    });
}

void CPeerBloomFilter::insert(const COutPoint& outpoint)
{
    insert(OutPointKey(outpoint));
}

bool CPeerBloomFilter::contains(std::span<const unsigned char> key) const
{
    if (m_data.empty()) return true;
    const size_t bits{m_data.size() * 8};
    return ForEachHash(key, m_tweak, m_hash_funcs, LOOKUP_BATCH, [&](uint32_t h) {
        const size_t pos{h % bits};
        return (m_data[pos >> 3] & (1 << (pos & 7))) != 0;
    });
}

bool CPeerBloomFilter::contains(const COutPoint& outpoint) const
{
    return contains(OutPointKey(outpoint));
}

bool CPeerBloomFilter::IsWithinSizeConstraints() const
{
    return m_data.size() <= MAX_BLOOM_FILTER_SIZE && m_hash_funcs <= MAX_HASH_FUNCS;
}

namespace {
/** Whether any non-empty data push of the script is in the filter; stops at the first unparsable operation. */
template <typename Filter>
bool HasMatchingPush(const Filter& filter, const CScript& script)
{
    CScript::const_iterator pc{script.begin()};
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (pc < script.end()) {
        if (!script.GetOp(pc, opcode, data)) break;
        if (!data.empty() && filter.contains(data)) return true;
    }
    return false;
}
} // namespace

bool CPeerBloomFilter::IsRelevantAndUpdate(const CTransaction& tx)
{
    if (m_data.empty()) return true;
    const Txid& txid{tx.GetHash()};
    bool found{contains(txid.ToUint256())};
    for (uint32_t i{0}; i < tx.vout.size(); ++i) {
        const CScript& script{tx.vout[i].scriptPubKey};
        if (!HasMatchingPush(*this, script)) continue;
        found = true;
        const auto mode{m_flags & BLOOM_UPDATE_MASK};
        if (mode == BLOOM_UPDATE_ALL) {
            insert(COutPoint{txid, i});
        } else if (mode == BLOOM_UPDATE_P2PUBKEY_ONLY) {
            std::vector<std::vector<unsigned char>> solutions;
            const OutputScriptType type{Solver(script, solutions)};
            if (type == OutputScriptType::PUBKEY || type == OutputScriptType::MULTISIG) insert(COutPoint{txid, i});
        }
    }
    if (found) return true;
    for (const CTxIn& in : tx.vin) {
        if (contains(in.prevout) || HasMatchingPush(*this, in.scriptSig)) return true;
    }
    return false;
}

CGenerationalBloomFilter::CGenerationalBloomFilter(uint32_t elements, double fp_rate)
{
    const double log_rate{std::log(fp_rate)};
    m_hash_funcs = static_cast<int>(std::clamp(std::round(log_rate / std::log(0.5)), 1.0, double{MAX_HASH_FUNCS}));
    m_entries_per_generation = static_cast<int>((uint64_t{elements} + 1) / 2);
    const uint64_t max_elements{uint64_t{3} * m_entries_per_generation};
    // The fewest bits that keep the rate with max_elements entries and m_hash_funcs functions.
    const auto bits{static_cast<uint32_t>(std::ceil(-1.0 * m_hash_funcs * max_elements / std::log(1.0 - std::exp(log_rate / m_hash_funcs))))};
    m_data.resize(2 * ((uint64_t{bits} + 63) / 64));
    reset();
}

void CGenerationalBloomFilter::reset()
{
    m_tweak = FastRandomContext{}.Next32();
    m_entries_this_generation = 0;
    m_generation = 1;
    std::fill(m_data.begin(), m_data.end(), 0);
}

void CGenerationalBloomFilter::insert(std::span<const unsigned char> key)
{
    if (m_data.empty()) return;
    const bool new_generation{m_entries_this_generation == m_entries_per_generation};
    if (new_generation) {
        m_entries_this_generation = 0;
        m_generation = m_generation == 3 ? 1 : m_generation + 1;
    }
    ++m_entries_this_generation;
    // All ones or all zeros: the generation's low and high bit in every position.
    const uint64_t gen_low{0 - static_cast<uint64_t>(m_generation & 1)};
    const uint64_t gen_high{0 - static_cast<uint64_t>(m_generation >> 1)};
    if (new_generation) {
        // Positions carrying the new generation's number belong to the oldest generation: clear
        // them. mask has a 0 exactly where both bits match.
        for (size_t p{0}; p < m_data.size(); p += 2) {
            const uint64_t mask{(m_data[p] ^ gen_low) | (m_data[p + 1] ^ gen_high)};
            m_data[p] &= mask;
            m_data[p + 1] &= mask;
        }
    }
    uint64_t* const data{m_data.data()};
    const uint64_t words{m_data.size()};
    ForEachHash(key, m_tweak, m_hash_funcs, MAX_HASH_FUNCS, [&](uint32_t h) {
        const uint64_t bit{uint64_t{1} << (h & 63)};
        // Maps h uniformly onto the words without a division.
        const size_t pos{static_cast<size_t>((uint64_t{h} * words) >> 32)};
        uint64_t& low{data[pos & ~size_t{1}]};
        uint64_t& high{data[pos | 1]};
        low = (low & ~bit) | (gen_low & bit);
        high = (high & ~bit) | (gen_high & bit);
        return true;
    });
}

bool CGenerationalBloomFilter::contains(std::span<const unsigned char> key) const
{
    if (m_data.empty()) return false;
    const uint64_t words{m_data.size()};
    return ForEachHash(key, m_tweak, m_hash_funcs, LOOKUP_BATCH, [&](uint32_t h) {
        const size_t pos{static_cast<size_t>((uint64_t{h} * words) >> 32)};
        return (((m_data[pos & ~size_t{1}] | m_data[pos | 1]) >> (h & 63)) & 1) != 0;
    });
}
