#include <crypto/siphash.h>

#include <crypto/common.h>
#include <util/check.h>

#include <bit>

namespace {

struct SipState {
    uint64_t v0, v1, v2, v3;

    SipState(uint64_t k0, uint64_t k1)
        : v0{k0 ^ 0x736f6d6570736575}, v1{k1 ^ 0x646f72616e646f6d}, v2{k0 ^ 0x6c7967656e657261}, v3{k1 ^ 0x7465646279746573} {}
    explicit SipState(const uint64_t (&v)[4]) : v0{v[0]}, v1{v[1]}, v2{v[2]}, v3{v[3]} {}

    void Round()
    {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }

    void Compress(uint64_t m)
    {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }

    /** Absorbs a 32-byte value as four little-endian words. */
    void CompressValue(std::span<const unsigned char, 32> value)
    {
        Compress(ReadLE64(value.data()));
        Compress(ReadLE64(value.data() + 8));
        Compress(ReadLE64(value.data() + 16));
        Compress(ReadLE64(value.data() + 24));
    }

    /** Absorbs the final word (the tail bytes with the length in the top byte) and finishes. */
    uint64_t Finish(uint64_t last)
    {
        Compress(last);
        v2 ^= 0xff;
        Round();
        Round();
        Round();
        Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

    void Store(uint64_t (&v)[4]) const { v[0] = v0; v[1] = v1; v[2] = v2; v[3] = v3; }
};

} // namespace

CSipHasher::CSipHasher(uint64_t k0, uint64_t k1)
{
    SipState{k0, k1}.Store(m_v);
}

CSipHasher& CSipHasher::Write(uint64_t data)
{
    Assert(m_count % 8 == 0);
    SipState s{m_v};
    s.Compress(data);
    s.Store(m_v);
    m_count += 8;
    return *this;
}

CSipHasher& CSipHasher::Write(std::span<const unsigned char> data)
{
    SipState s{m_v};
    uint64_t t{m_partial_word};
    uint8_t c{m_count};
    for (const unsigned char b : data) {
        t |= uint64_t{b} << (8 * (c % 8));
        ++c;
        if (c % 8 == 0) {
            s.Compress(t);
            t = 0;
        }
    }
    s.Store(m_v);
    m_partial_word = t;
    m_count = c;
    return *this;
}

uint64_t CSipHasher::Finalize() const
{
    SipState s{m_v};
    return s.Finish(m_partial_word | (uint64_t{m_count} << 56));
}

PresaltedSipHasher::PresaltedSipHasher(uint64_t k0, uint64_t k1)
{
    SipState{k0, k1}.Store(m_v);
}

uint64_t PresaltedSipHasher::Hash256(std::span<const unsigned char, 32> value) const
{
    SipState s{m_v};
    s.CompressValue(value);
    return s.Finish(uint64_t{32} << 56);
}

uint64_t SipHashUint256Extra(const PresaltedSipHasher& salt, std::span<const unsigned char, 32> value, uint32_t extra)
{
    SipState s{salt.m_v};
    s.CompressValue(value);
    return s.Finish((uint64_t{36} << 56) | extra);
}
