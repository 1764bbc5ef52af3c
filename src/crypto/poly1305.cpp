#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <crypto/poly1305_impl.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
using poly1305_impl::Value;
using U128 = unsigned __int128;

/** Below this many blocks the set-up of the bulk routine does not pay off. */
constexpr std::size_t MIN_BULK_BLOCKS{16};

/**
 * h * r mod 2^130 - 5, partly reduced (the result is below 2^130 plus a
 * little). r is clamped, so r1 is a multiple of 4 and both words are below
 * 2^60: a product term at 2^128 re-enters as h1 * 5 (r1 / 4) = h1 * s1,
 * since 2^130 = 5 mod p, and no sum overflows its 128 bits.
 */
inline Value MulMod(const Value& h, uint64_t r0, uint64_t r1)
{
    const uint64_t s1{r1 + (r1 >> 2)};
    const U128 d0{U128{h[0]} * r0 + U128{h[1]} * s1};
    U128 d1{U128{h[0]} * r1 + U128{h[1]} * r0 + U128{h[2] * s1}};
    uint64_t d2{h[2] * r0};
    d1 += d0 >> 64;
    d2 += static_cast<uint64_t>(d1 >> 64);
    // Bits from 2^130 up fold back in times 5: (d2 >> 2) * 5 = (d2 & ~3) + (d2 >> 2).
    const uint64_t fold{(d2 & ~uint64_t{3}) + (d2 >> 2)};
    const U128 low{U128{static_cast<uint64_t>(d0)} + fold};
    const U128 high{(low >> 64) + static_cast<uint64_t>(d1)};
    return {static_cast<uint64_t>(low), static_cast<uint64_t>(high), (d2 & 3) + static_cast<uint64_t>(high >> 64)};
}
} // namespace

namespace poly1305_impl {
Value Reduce(const Value& h)
{
    // Fold the bits from 2^130 up, then subtract p when the result is at least p,
    // choosing by mask: h + 5 reaches 2^130 exactly when h >= p.
    const uint64_t fold{(h[2] >> 2) * 5};
    U128 t{U128{h[0]} + fold};
    const uint64_t a0{static_cast<uint64_t>(t)};
    t = (t >> 64) + h[1];
    const uint64_t a1{static_cast<uint64_t>(t)};
    const uint64_t a2{(h[2] & 3) + static_cast<uint64_t>(t >> 64)};
    t = U128{a0} + 5;
    const uint64_t g0{static_cast<uint64_t>(t)};
    t = (t >> 64) + a1;
    const uint64_t g1{static_cast<uint64_t>(t)};
    const uint64_t g2{a2 + static_cast<uint64_t>(t >> 64)};
    const uint64_t take_g{0 - (g2 >> 2)};
    return {(a0 & ~take_g) | (g0 & take_g), (a1 & ~take_g) | (g1 & take_g), (a2 & ~take_g) | (g2 & 3 & take_g)};
}

std::span<const Routine> Available()
{
    static const std::vector<Routine> routines{[] {
        std::vector<Routine> r;
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) r.push_back({"avx2", BlocksAvx2});
        if (__builtin_cpu_supports("avx512f")) r.push_back({"avx512", BlocksAvx512});
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma")) {
            r.push_back({"avx512ifma", BlocksAvx512Ifma});
        }
#endif
        return r;
    }()};
    return routines;
}

namespace {
BlocksFn& Current()
{
    static BlocksFn current{Available().empty() ? nullptr : Available().back().fn};
    return current;
}
} // namespace

BlocksFn Selected() { return Current(); }

void SetSelectedForTesting(BlocksFn fn) { Current() = fn; }
} // namespace poly1305_impl

Poly1305Mac::Poly1305Mac(std::span<const std::byte> key)
{
    Assert(key.size() == KEYLEN);
    const auto* const k{reinterpret_cast<const unsigned char*>(key.data())};
    m_r[0] = ReadLE64(k) & 0x0ffffffc0fffffffULL;
    m_r[1] = ReadLE64(k + 8) & 0x0ffffffc0ffffffcULL;
    m_s[0] = ReadLE64(k + 16);
    m_s[1] = ReadLE64(k + 24);
}

Poly1305Mac::~Poly1305Mac()
{
    if (!m_wiped) Wipe();
}

void Poly1305Mac::Wipe()
{
    SecureErase(m_r.data(), sizeof(m_r));
    SecureErase(m_h.data(), sizeof(m_h));
    SecureErase(m_s.data(), sizeof(m_s));
    SecureErase(m_buffer.data(), sizeof(m_buffer));
    if (m_have_powers) SecureErase(m_r_powers.data(), sizeof(m_r_powers));
    m_wiped = true;
}

void Poly1305Mac::Blocks(const unsigned char* msg, std::size_t bytes)
{
    const poly1305_impl::BlocksFn bulk{poly1305_impl::Selected()};
    if (!m_final && bytes / 16 >= MIN_BULK_BLOCKS && bulk != nullptr) {
        if (!m_have_powers) {
            m_r_powers[0] = {m_r[0], m_r[1], 0};
            for (std::size_t i = 1; i < m_r_powers.size(); ++i) m_r_powers[i] = MulMod(m_r_powers[i - 1], m_r[0], m_r[1]);
            m_have_powers = true;
        }
        const std::size_t blocks{bytes / 16 & ~std::size_t{7}};
        bulk(m_h, m_r_powers, msg, blocks);
        msg += 16 * blocks;
        bytes -= 16 * blocks;
    }
    const uint64_t hibit{m_final ? 0U : 1U};
    Value h{m_h};
    for (; bytes >= 16; bytes -= 16, msg += 16) {
        U128 t{U128{h[0]} + ReadLE64(msg)};
        h[0] = static_cast<uint64_t>(t);
        t = (t >> 64) + h[1] + ReadLE64(msg + 8);
        h[1] = static_cast<uint64_t>(t);
        h[2] += static_cast<uint64_t>(t >> 64) + hibit;
        h = MulMod(h, m_r[0], m_r[1]);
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

    // tag = (h mod p + s) mod 2^128.
    const Value h{poly1305_impl::Reduce(m_h)};
    auto* const tag{reinterpret_cast<unsigned char*>(out.data())};
    U128 t{U128{h[0]} + m_s[0]};
    WriteLE64(tag, static_cast<uint64_t>(t));
    t = (t >> 64) + h[1] + m_s[1];
    WriteLE64(tag + 8, static_cast<uint64_t>(t));

    Wipe();
}
