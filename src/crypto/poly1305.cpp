#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <crypto/poly1305_impl.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr uint32_t LIMB_MASK{0x3ffffff};

/** Below this many blocks the set-up of the bulk routine does not pay off. */
constexpr std::size_t MIN_BULK_BLOCKS{16};

/**
 * a * b mod 2^130 - 5 in 26-bit limbs, carried once (limbs below 2^26 plus a little). Forced
 * inline: the block loop calls it per block and would run at two thirds of the speed otherwise.
 */
__attribute__((always_inline)) inline std::array<uint32_t, 5> MulMod(const std::array<uint32_t, 5>& a, const std::array<uint32_t, 5>& b)
{
    // Terms that wrap past 2^130 re-enter multiplied by 5 (2^130 = 5 mod p).
    const uint64_t s1{uint64_t{b[1]} * 5}, s2{uint64_t{b[2]} * 5}, s3{uint64_t{b[3]} * 5}, s4{uint64_t{b[4]} * 5};
    uint64_t d0{a[0] * uint64_t{b[0]} + a[1] * s4 + a[2] * s3 + a[3] * s2 + a[4] * s1};
    uint64_t d1{a[0] * uint64_t{b[1]} + a[1] * uint64_t{b[0]} + a[2] * s4 + a[3] * s3 + a[4] * s2};
    uint64_t d2{a[0] * uint64_t{b[2]} + a[1] * uint64_t{b[1]} + a[2] * uint64_t{b[0]} + a[3] * s4 + a[4] * s3};
    uint64_t d3{a[0] * uint64_t{b[3]} + a[1] * uint64_t{b[2]} + a[2] * uint64_t{b[1]} + a[3] * uint64_t{b[0]} + a[4] * s4};
    uint64_t d4{a[0] * uint64_t{b[4]} + a[1] * uint64_t{b[3]} + a[2] * uint64_t{b[2]} + a[3] * uint64_t{b[1]} + a[4] * uint64_t{b[0]}};
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    d0 = (d0 & LIMB_MASK) + (d4 >> 26) * 5;
    d1 = (d1 & LIMB_MASK) + (d0 >> 26);
    return {static_cast<uint32_t>(d0 & LIMB_MASK), static_cast<uint32_t>(d1), static_cast<uint32_t>(d2 & LIMB_MASK),
            static_cast<uint32_t>(d3 & LIMB_MASK), static_cast<uint32_t>(d4 & LIMB_MASK)};
}
} // namespace

namespace poly1305_impl {
std::span<const Routine> Available()
{
    static const std::vector<Routine> routines{[] {
        std::vector<Routine> r;
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) r.push_back({"avx2", BlocksAvx2});
        if (__builtin_cpu_supports("avx512f")) r.push_back({"avx512", BlocksAvx512});
#endif
        return r;
    }()};
    return routines;
}

BlocksFn Selected()
{
    static const BlocksFn selected{Available().empty() ? nullptr : Available().back().fn};
    return selected;
}
} // namespace poly1305_impl

Poly1305Mac::Poly1305Mac(std::span<const std::byte> key)
{
    Assert(key.size() == KEYLEN);
    const auto* const k{reinterpret_cast<const unsigned char*>(key.data())};
    // Reading at bit offsets 0, 26, 52, 78 and 104 and masking clamps r as
    // the RFC requires, in this radix.
    m_r[0] = ReadLE32(k + 0) & 0x3ffffff;
    m_r[1] = (ReadLE32(k + 3) >> 2) & 0x3ffff03;
    m_r[2] = (ReadLE32(k + 6) >> 4) & 0x3ffc0ff;
    m_r[3] = (ReadLE32(k + 9) >> 6) & 0x3f03fff;
    m_r[4] = (ReadLE32(k + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 4; ++i) m_s[i] = ReadLE32(k + 16 + 4 * i);
}

Poly1305Mac::~Poly1305Mac()
{
    SecureErase(m_r.data(), sizeof(m_r));
    SecureErase(m_h.data(), sizeof(m_h));
    SecureErase(m_s.data(), sizeof(m_s));
    SecureErase(m_buffer.data(), sizeof(m_buffer));
    SecureErase(m_r_powers.data(), sizeof(m_r_powers));
}

void Poly1305Mac::Blocks(const unsigned char* msg, std::size_t bytes)
{
    const poly1305_impl::BlocksFn bulk{poly1305_impl::Selected()};
    if (!m_final && bytes / 16 >= MIN_BULK_BLOCKS && bulk != nullptr) {
        if (!m_have_powers) {
            m_r_powers[0] = m_r;
            for (std::size_t i = 1; i < m_r_powers.size(); ++i) m_r_powers[i] = MulMod(m_r_powers[i - 1], m_r);
            m_have_powers = true;
        }
        const std::size_t blocks{bytes / 16 & ~std::size_t{7}};
        bulk(m_h.data(), m_r_powers, msg, blocks);
        msg += 16 * blocks;
        bytes -= 16 * blocks;
    }
    const uint32_t hibit{m_final ? 0U : 1U << 24};
    std::array<uint32_t, 5> h{m_h};
    for (; bytes >= 16; bytes -= 16, msg += 16) {
        h[0] += ReadLE32(msg + 0) & LIMB_MASK;
        h[1] += (ReadLE32(msg + 3) >> 2) & LIMB_MASK;
        h[2] += (ReadLE32(msg + 6) >> 4) & LIMB_MASK;
        h[3] += (ReadLE32(msg + 9) >> 6) & LIMB_MASK;
        h[4] += (ReadLE32(msg + 12) >> 8) | hibit;
        h = MulMod(h, m_r);
    }
    m_h = h;
}

Poly1305Mac& Poly1305Mac::Write(std::span<const std::byte> msg)
{
    const auto* m{reinterpret_cast<const unsigned char*>(msg.data())};
    std::size_t len{msg.size()};
    if (m_buffered > 0) {
        const std::size_t take{std::min(len, 16 - m_buffered)};
        std::memcpy(m_buffer.data() + m_buffered, m, take);
        m_buffered += take;
        m += take;
        len -= take;
        if (m_buffered < 16) return *this;
        Blocks(m_buffer.data(), 16);
        m_buffered = 0;
    }
    if (len >= 16) {
        const std::size_t whole{len & ~std::size_t{15}};
        Blocks(m, whole);
        m += whole;
        len -= whole;
    }
    if (len > 0) {
        std::memcpy(m_buffer.data(), m, len);
        m_buffered = len;
    }
    return *this;
}

void Poly1305Mac::Finalize(std::span<std::byte> out)
{
    Assert(out.size() == TAGLEN);
    if (m_buffered > 0) {
        m_buffer[m_buffered] = 1;
        std::fill(m_buffer.begin() + m_buffered + 1, m_buffer.end(), 0);
        m_final = true;
        Blocks(m_buffer.data(), 16);
    }

    uint32_t h0{m_h[0]}, h1{m_h[1]}, h2{m_h[2]}, h3{m_h[3]}, h4{m_h[4]};
    uint32_t c;
    c = h1 >> 26; h1 &= LIMB_MASK;
    h2 += c; c = h2 >> 26; h2 &= LIMB_MASK;
    h3 += c; c = h3 >> 26; h3 &= LIMB_MASK;
    h4 += c; c = h4 >> 26; h4 &= LIMB_MASK;
    h0 += c * 5; c = h0 >> 26; h0 &= LIMB_MASK;
    h1 += c;

    // g = h + 5 - 2^130; take it instead of h, without branching, when it
    // does not borrow (h >= p).
    uint32_t g0{h0 + 5}; c = g0 >> 26; g0 &= LIMB_MASK;
    uint32_t g1{h1 + c}; c = g1 >> 26; g1 &= LIMB_MASK;
    uint32_t g2{h2 + c}; c = g2 >> 26; g2 &= LIMB_MASK;
    uint32_t g3{h3 + c}; c = g3 >> 26; g3 &= LIMB_MASK;
    const uint32_t g4{h4 + c - (1U << 26)};
    const uint32_t take_g{(g4 >> 31) - 1};
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);
    h3 = (h3 & ~take_g) | (g3 & take_g);
    h4 = (h4 & ~take_g) | (g4 & take_g);

    // Back to 32-bit words, then tag = (h + s) mod 2^128.
    const uint32_t w0{h0 | (h1 << 26)};
    const uint32_t w1{(h1 >> 6) | (h2 << 20)};
    const uint32_t w2{(h2 >> 12) | (h3 << 14)};
    const uint32_t w3{(h3 >> 18) | (h4 << 8)};
    auto* const tag{reinterpret_cast<unsigned char*>(out.data())};
    uint64_t f{uint64_t{w0} + m_s[0]};
    WriteLE32(tag + 0, static_cast<uint32_t>(f));
    f = uint64_t{w1} + m_s[1] + (f >> 32);
    WriteLE32(tag + 4, static_cast<uint32_t>(f));
    f = uint64_t{w2} + m_s[2] + (f >> 32);
    WriteLE32(tag + 8, static_cast<uint32_t>(f));
    f = uint64_t{w3} + m_s[3] + (f >> 32);
    WriteLE32(tag + 12, static_cast<uint32_t>(f));

    SecureErase(m_r.data(), sizeof(m_r));
    SecureErase(m_h.data(), sizeof(m_h));
    SecureErase(m_s.data(), sizeof(m_s));
    SecureErase(m_r_powers.data(), sizeof(m_r_powers));
}
