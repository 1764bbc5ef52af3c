// The node's hashes over SHA-256 and the small hash helpers several modules share.
//
// - HashWriter, HashVerifier<Source>, HashedFileWriter: the hashing stream adapters over SHA-256.
//   Their hash (`GetHash`) is the double SHA-256 of every byte that passed, as a uint256;
//   `HashWriter::GetSHA256` is the single SHA-256. A copied writer is a midstate that continues
//   independently (tagged hashes and signature hashing keep such prefixes).
// - Hash: double SHA-256 of one byte string or of two concatenated; Hash160: RIPEMD-160 of
//   SHA-256 (key ids, script ids).
// - SHA256Uint256, TaggedHash (BIP340), Bip32ChildHash (BIP32 child step), MurmurHash3 (bloom
//   filters).
// - ByteVectorSipHasher, SaltedSipHasher: SipHash-2-4 under keys drawn at construction, the hash
//   functions of in-memory tables of byte strings. Nothing is persisted, so table order differs
//   from run to run.
//
// Thread safety: the functions are pure and the salted hashers immutable after construction. A
// writer belongs to one thread at a time; a finished writer that is only ever copied (the shared
// tagged-hash prefixes) may be copied by any number of threads at once.
#ifndef QUENTA_HASH_H
#define QUENTA_HASH_H

#include <crypto/sha256.h>
#include <hash_streams.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

/** A serialization sink whose hash is the double SHA-256 of everything written. */
using HashWriter = BasicHashWriter<CSHA256, uint256>;

/** Reads through `Source`, hashing every byte read or skipped; its hash is the double SHA-256. */
template <typename Source>
using HashVerifier = BasicHashVerifier<CSHA256, uint256, Source>;

/** Writes to an AutoFile, hashing every byte written; its hash is the double SHA-256. */
using HashedFileWriter = BasicHashedFileWriter<CSHA256, uint256>;

/** A BIP32 chain code. Whoever holds one that belongs to a private key wipes it. */
using ChainCode = uint256;

/**
 * Anything with contiguous one-byte elements: byte vectors and spans, strings, blobs, scripts.
 * Character arrays are left out so that a string literal cannot bring its terminator along.
 */
template <typename T>
concept ByteString = requires(const T& t) {
    std::ranges::data(t);
    std::ranges::size(t);
} && BasicByte<std::remove_pointer_t<decltype(std::ranges::data(std::declval<const T&>()))>> &&
                     !(std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

namespace hash_detail {
template <ByteString T>
std::span<const unsigned char> AsUChars(const T& bytes)
{
    return {reinterpret_cast<const unsigned char*>(std::ranges::data(bytes)), std::ranges::size(bytes)};
}

uint256 DoubleSha256(std::span<const unsigned char> first, std::span<const unsigned char> second);
uint160 Ripemd160OfSha256(std::span<const unsigned char> in);
} // namespace hash_detail

/** Double SHA-256 of the bytes. */
template <ByteString T>
uint256 Hash(const T& in)
{
    return hash_detail::DoubleSha256(hash_detail::AsUChars(in), {});
}

/** Double SHA-256 of `first` followed by `second`. */
template <ByteString T1, ByteString T2>
uint256 Hash(const T1& first, const T2& second)
{
    return hash_detail::DoubleSha256(hash_detail::AsUChars(first), hash_detail::AsUChars(second));
}

/** RIPEMD-160 of the SHA-256 of the bytes. */
template <ByteString T>
uint160 Hash160(const T& in)
{
    return hash_detail::Ripemd160OfSha256(hash_detail::AsUChars(in));
}

/** Single SHA-256 of the 32 bytes of a value. */
uint256 SHA256Uint256(const uint256& in);

/**
 * A writer that has absorbed SHA-256(tag) twice: write the message and take GetSHA256() for the
 * BIP340 tagged hash. Fixed tags are built once and copied for each use.
 */
HashWriter TaggedHash(std::string_view tag);

/**
 * The BIP32 child step: HMAC-SHA512 keyed with the chain code over the header byte, the 32 data
 * bytes and the child number big-endian (37 bytes). Hardened children pass 0x00 and the secret,
 * others the compressed public key's first byte and its x coordinate.
 */
void Bip32ChildHash(const ChainCode& chain_code, uint32_t child, unsigned char header,
                    std::span<const unsigned char, 32> data, std::span<unsigned char, 64> output);

/** MurmurHash3, x86 32-bit variant. */
uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data);

/**
 * MurmurHash3 of one key under many seeds, as Bloom filters need it. The mixing of the key's
 * 4-byte blocks does not depend on the seed, so it is done once here; the seeds are then chained
 * side by side, which lets the processor (or the vector unit) overlap their dependency chains.
 * Keys longer than MAX_PREPARED bytes are hashed in full for every seed, and must then outlive
 * this object.
 */
class MurmurHash3Key
{
public:
    static constexpr size_t MAX_PREPARED{64};

    explicit MurmurHash3Key(std::span<const unsigned char> data);

    /** out[i] = MurmurHash3(first_seed + i * seed_step, data), in 32-bit arithmetic. */
    void Hashes(uint32_t first_seed, uint32_t seed_step, std::span<uint32_t> out) const;

private:
    std::span<const unsigned char> m_long_data; //!< set only for keys too long to prepare
    std::array<uint32_t, MAX_PREPARED / 4> m_mixed_blocks;
    size_t m_block_count{0};
    uint32_t m_mixed_tail{0}; //!< 0 when there is no tail, which leaves the hash unchanged
    uint32_t m_length;
};

/** Hash function of sets of byte vectors: SipHash-2-4 under two keys drawn when it is made. */
class ByteVectorSipHasher
{
    uint64_t m_k0; // not const: tables that hold the hasher must stay assignable and swappable
    uint64_t m_k1;

public:
    ByteVectorSipHasher();
    uint64_t operator()(const std::vector<unsigned char>& input) const;
};

/** Hash function of tables keyed by byte strings (output scripts): as ByteVectorSipHasher, over a span. */
class SaltedSipHasher
{
    uint64_t m_k0;
    uint64_t m_k1;

public:
    SaltedSipHasher();
    uint64_t operator()(std::span<const unsigned char> input) const;
};

#endif // QUENTA_HASH_H
