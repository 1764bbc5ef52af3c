#include <hash.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <crypto/ripemd160.h>
#include <crypto/siphash.h>
#include <random.h>

#include <bit>

namespace hash_detail {

uint256 DoubleSha256(std::span<const unsigned char> first, std::span<const unsigned char> second)
{
    uint256 result;
    CSHA256().Write(first.data(), first.size()).Write(second.data(), second.size()).Finalize(result.data());
    CSHA256().Write(result.data(), result.size()).Finalize(result.data());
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

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data)
{
    constexpr uint32_t c1{0xcc9e2d51};
    constexpr uint32_t c2{0x1b873593};
    const auto mix_block = [](uint32_t k) { return std::rotl(k * c1, 15) * c2; };

    uint32_t h{seed};
    const size_t blocks{data.size() / 4};
    for (size_t i{0}; i < blocks; ++i) {
        h ^= mix_block(ReadLE32(data.data() + 4 * i));
        h = std::rotl(h, 13) * 5 + 0xe6546b64;
    }

    const std::span<const unsigned char> tail{data.subspan(4 * blocks)};
    if (!tail.empty()) {
        uint32_t k{0};
        for (size_t i{0}; i < tail.size(); ++i) k |= uint32_t{tail[i]} << (8 * i);
        h ^= mix_block(k);
    }

    // The reference takes the length as a 32-bit integer.
    h ^= static_cast<uint32_t>(data.size());
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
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
