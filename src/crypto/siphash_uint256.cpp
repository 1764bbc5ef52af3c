// The uint256 forms of the presalted SipHash live here, in the crypto library with the 256-bit
// types, so that the SipHash module itself stays usable below it.
#include <crypto/siphash.h>

#include <uint256.h>

namespace {
std::span<const unsigned char, 32> Bytes(const uint256& value)
{
    return std::span<const unsigned char, 32>{value.data(), uint256::size()};
}
} // namespace

uint64_t PresaltedSipHasher::Hash256(const uint256& value) const
{
    return Hash256(Bytes(value));
}

uint64_t SipHashUint256Extra(const PresaltedSipHasher& salt, const uint256& value, uint32_t extra)
{
    return SipHashUint256Extra(salt, Bytes(value), extra);
}
