#include <coins_hasher.h>

#include <random.h>

#include <bit>

namespace {

struct MixState {
    uint64_t v0, v1, v2, v3;

    void Round()
    {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

uint64_t FreshKey()
{
    FastRandomContext rng;
    return rng.Next64();
}

} // namespace

SaltedCoinsCacheHasher::SaltedCoinsCacheHasher() : SaltedCoinsCacheHasher(FreshKey(), FreshKey()) {}

SaltedCoinsCacheHasher::SaltedCoinsCacheHasher(uint64_t k0, uint64_t k1)
    : m_v0{k0 ^ 0x736F6D6570736575}, m_v1{k1 ^ 0x646F72616E646F6D}, m_v2{k0 ^ 0x6C7967656E657261}, m_v3{k1 ^ 0x7465646279746573}
{
}

uint64_t SaltedCoinsCacheHasher::operator()(const COutPoint& outpoint) const noexcept
{
    const uint64_t d0{outpoint.hash.GetUint64(0)};
    const uint64_t d1{outpoint.hash.GetUint64(1)};
    const uint64_t d2{outpoint.hash.GetUint64(2)};
    const uint64_t d3{outpoint.hash.GetUint64(3)};
    const uint64_t n{outpoint.n};

    MixState s{m_v0, m_v1, m_v2, m_v3};
    s.v0 ^= d1;
    s.v1 ^= d2;
    s.v2 ^= d3;
    s.v3 ^= d0;
    s.Round();
    s.v0 ^= d0;
    s.v1 ^= d1;
    s.v2 ^= d2;
    s.v3 ^= d3 ^ n;
    s.Round();
    s.v0 ^= n;
    s.v2 ^= 0x6465646461706E75;
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
