#include <hash.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <crypto/ripemd160.h>
#include <crypto/siphash.h>
#include <random.h>

#include <algorithm>
#include <array>
#include <bit>

namespace hash_detail {

uint256 DoubleSha256(std::span<const unsigned char> first, std::span<const unsigned char> second)
{
    uint256 result;
    CSHA256().Write(first.data(), first.size()).Write(second.data(), second.size()).FinalizeDouble(result.data());
    return result;
}

uint160 Ripemd160OfSha256(std::span<const unsigned char> in)
{
    unsigned char sha[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(in.data(), in.size()).Finalize(sha);
    uint160 result;
    CRIPEMD160().Write(sha, sizeof(sha)).Finalize(result.data());
    return result;
}

} // namespace hash_detail

uint256 SHA256Uint256(const uint256& in)
{
    uint256 result;
    CSHA256().Write(in.data(), in.size()).Finalize(result.data());
    return result;
}

HashWriter TaggedHash(std::string_view tag)
{
    uint256 tag_hash;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash.data());
    HashWriter writer;
    writer << tag_hash << tag_hash;
    return writer;
}

void Bip32ChildHash(const ChainCode& chain_code, uint32_t child, unsigned char header,
                    std::span<const unsigned char, 32> data, std::span<unsigned char, 64> output)
{
    unsigned char number[4];
    WriteBE32(number, child);
    CHmacSha512(chain_code.data(), chain_code.size())
        .Write(&header, 1)
        .Write(data.data(), data.size())
        .Write(number, sizeof(number))
        .Finalize(output.data());
}

namespace {

uint32_t MurmurMixBlock(uint32_t k)
{
    return std::rotl(k * 0xcc9e2d51, 15) * 0x1b873593;
}

uint32_t MurmurChain(uint32_t h, uint32_t mixed_block)
{
    return std::rotl(h ^ mixed_block, 13) * 5 + 0xe6546b64;
}

/** The trailing 1 to 3 bytes as one mixed value; 0 without a tail (XOR with it changes nothing). */
uint32_t MurmurMixedTail(std::span<const unsigned char> tail)
{
    if (tail.empty()) return 0;
    uint32_t k{0};
    for (size_t i{0}; i < tail.size(); ++i) k |= uint32_t{tail[i]} << (8 * i);
    return MurmurMixBlock(k);
}

uint32_t MurmurFinalize(uint32_t h, uint32_t length)
{
    h ^= length;
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

} // namespace

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data)
{
    uint32_t h{seed};
    const size_t blocks{data.size() / 4};
    for (size_t i{0}; i < blocks; ++i) h = MurmurChain(h, MurmurMixBlock(ReadLE32(data.data() + 4 * i)));
    h ^= MurmurMixedTail(data.subspan(4 * blocks));
    // The reference takes the length as a 32-bit integer.
    return MurmurFinalize(h, static_cast<uint32_t>(data.size()));
}

MurmurHash3Key::MurmurHash3Key(std::span<const unsigned char> data) : m_length{static_cast<uint32_t>(data.size())}
{
    if (data.size() > MAX_PREPARED) {
        m_long_data = data;
        return;
    }
    m_block_count = data.size() / 4;
    for (size_t i{0}; i < m_block_count; ++i) m_mixed_blocks[i] = MurmurMixBlock(ReadLE32(data.data() + 4 * i));
    m_mixed_tail = MurmurMixedTail(data.subspan(4 * m_block_count));
}

void MurmurHash3Key::Hashes(uint32_t first_seed, uint32_t seed_step, std::span<uint32_t> out) const
{
    if (!m_long_data.empty()) {
        for (size_t i{0}; i < out.size(); ++i) out[i] = MurmurHash3(first_seed + static_cast<uint32_t>(i) * seed_step, m_long_data);
        return;
    }
    // Fixed-width groups of independent chains, held in registers and vectorizable.
    constexpr size_t LANES{8};
    for (size_t start{0}; start < out.size(); start += LANES) {
        std::array<uint32_t, LANES> h;
        for (size_t i{0}; i < LANES; ++i) h[i] = first_seed + static_cast<uint32_t>(start + i) * seed_step;
        for (size_t b{0}; b < m_block_count; ++b) {
            const uint32_t mixed{m_mixed_blocks[b]};
            for (uint32_t& lane : h) lane = MurmurChain(lane, mixed);
        }
        for (uint32_t& lane : h) lane = MurmurFinalize(lane ^ m_mixed_tail, m_length);
        const size_t count{std::min(LANES, out.size() - start)};
        std::copy_n(h.begin(), count, out.begin() + start);
    }
}

namespace {
/** Each key comes from its own fresh generator, so the two are independent draws. */
uint64_t DrawSipKey() { return FastRandomContext().Next64(); }
} // namespace

ByteVectorSipHasher::ByteVectorSipHasher() : m_k0{DrawSipKey()}, m_k1{DrawSipKey()} {}

uint64_t ByteVectorSipHasher::operator()(const std::vector<unsigned char>& input) const
{
    return CSipHasher(m_k0, m_k1).Write(input).Finalize();
}

SaltedSipHasher::SaltedSipHasher() : m_k0{DrawSipKey()}, m_k1{DrawSipKey()} {}

uint64_t SaltedSipHasher::operator()(std::span<const unsigned char> input) const
{
    return CSipHasher(m_k0, m_k1).Write(input).Finalize();
}
