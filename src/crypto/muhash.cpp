#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using limb_t = Num3072::limb_t;
using double_limb_t = unsigned __int128;
using signed_double_limb_t = __int128;

/** p = 2^3072 - MAX_PRIME_DIFF, so 2^3072 is congruent to MAX_PRIME_DIFF. */
constexpr limb_t MAX_PRIME_DIFF{1103717};

// ---------------------------------------------------------------------------
// Column arithmetic on a three-limb accumulator (c0, c1, c2), low limb first.

/** c += a * b */
void MulAdd3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t a, limb_t b)
{
    const double_limb_t t{static_cast<double_limb_t>(a) * b};
    const limb_t tl{static_cast<limb_t>(t)};
    limb_t th{static_cast<limb_t>(t >> 64)}; // at most 2^64 - 2, so the carry below cannot wrap it
    c0 += tl;
    th += (c0 < tl);
    c1 += th;
    c2 += (c1 < th);
}

/** c += d * n, where d = (d0, d1, d2) */
void MulNAdd3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t d0, limb_t d1, limb_t d2, limb_t n)
{
    double_limb_t t{static_cast<double_limb_t>(d0) * n + c0};
    c0 = static_cast<limb_t>(t);
    t >>= 64;
    t += static_cast<double_limb_t>(d1) * n + c1;
    c1 = static_cast<limb_t>(t);
    t >>= 64;
    c2 = static_cast<limb_t>(t) + d2 * n + c2;
}

/** out = low limb of c; c moves down one limb. */
void Extract3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t& out)
{
    out = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
}

/** (c0, c1) *= n */
void MulN2(limb_t& c0, limb_t& c1, limb_t n)
{
    const double_limb_t t{static_cast<double_limb_t>(c0) * n};
    c0 = static_cast<limb_t>(t);
    c1 = c1 * n + static_cast<limb_t>(t >> 64);
}

/** c += a; out = low limb of c; c moves down one limb. */
void AddNExtract2(limb_t& c0, limb_t& c1, limb_t a, limb_t& out)
{
    const double_limb_t t{static_cast<double_limb_t>(c0) + a};
    out = static_cast<limb_t>(t);
    c0 = c1 + static_cast<limb_t>(t >> 64);
    c1 = 0;
}

// ---------------------------------------------------------------------------
// Modular inverse: the variable-time safegcd of Bernstein and Yang, 62 divsteps
// per batch, on numbers held as 50 signed limbs of 62 bits
// (value = sum of limb[k] * 2^(62k)); between operations every limb except the
// top one is in [0, 2^62).

constexpr int SIGNED_LIMBS{50};
constexpr int SIGNED_LIMB_BITS{62};
constexpr uint64_t SIGNED_LIMB_MASK{(uint64_t{1} << SIGNED_LIMB_BITS) - 1};

struct Signed62 {
    int64_t v[SIGNED_LIMBS];
};

/** p: 2^3072 = 2^34 * 2^(62*49), minus 1103717. */
constexpr Signed62 MODULUS{{-static_cast<int64_t>(MAX_PRIME_DIFF), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, int64_t{1} << 34}};

/** p^-1 mod 2^62 */
constexpr uint64_t MODULUS_INVERSE{0x70a1421da087d93};
static_assert(((0 - MAX_PRIME_DIFF) * MODULUS_INVERSE & SIGNED_LIMB_MASK) == 1);

/** Entry k: -(2k + 1)^-1 mod 256, for cancelling up to 8 low bits at once. */
constexpr std::array<uint8_t, 128> NEGINV256{[] {
    std::array<uint8_t, 128> table{};
    for (unsigned k = 0; k < 128; ++k) {
        const unsigned odd{2 * k + 1};
        unsigned inv{1};
        while ((odd * inv) % 256 != 1) inv += 2;
        table[k] = static_cast<uint8_t>(256 - inv);
    }
    return table;
}()};
static_assert(NEGINV256[0] == 0xff && NEGINV256[1] == 0x55 && NEGINV256[2] == 0x33 && NEGINV256[3] == 0x49);

/**
 * The transition matrix of 62 divsteps, scaled by 2^62:
 * (f', g') * 2^62 = (u*f + v*g, q*f + r*g).
 */
struct TransitionMatrix {
    int64_t u, v, q, r;
};

/**
 * Runs 62 divsteps on the low 64 bits of f (odd) and g, returning the new
 * eta (which is minus the delta of the divstep definition) and the matrix.
 * The matrix entries are computed in wrapping unsigned arithmetic; their
 * true values stay within 2^62 in magnitude.
 */
int64_t Divsteps62(int64_t eta, uint64_t f, uint64_t g, TransitionMatrix& t)
{
    uint64_t u{1}, v{0}, q{0}, r{1};
    int64_t steps_left{SIGNED_LIMB_BITS};
    while (true) {
        // Skip a run of zero low bits of g at once, but no further than the steps left.
        const int zeros{std::countr_zero(g | (~uint64_t{0} << steps_left))};
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        steps_left -= zeros;
        if (steps_left == 0) break;
        // g is odd now.
        if (eta < 0) {
            eta = -eta;
            const uint64_t old_f{f}, old_u{u}, old_v{v};
            f = g;
            g = 0 - old_f;
            u = q;
            q = 0 - old_u;
            v = r;
            r = 0 - old_v;
        }
        // Cancel the next `limit` low bits of g by adding a multiple of f.
        const int64_t limit{std::min({eta + 1, steps_left, int64_t{8}})};
        const uint64_t mask{(~uint64_t{0} >> (64 - limit)) & 255U};
        const uint64_t w{(g * NEGINV256[(f >> 1) & 127]) & mask};
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t.u = static_cast<int64_t>(u);
    t.v = static_cast<int64_t>(v);
    t.q = static_cast<int64_t>(q);
    t.r = static_cast<int64_t>(r);
    return eta;
}

/**
 * (d, e) = t * (d, e) / 2^62 mod p. Before the division a multiple of p is
 * added to each so that it divides exactly; values in (-2p, p) stay there.
 */
void UpdateDE(Signed62& d, Signed62& e, const TransitionMatrix& t)
{
    const int64_t u{t.u}, v{t.v}, q{t.q}, r{t.r};
    const int64_t sign_d{d.v[SIGNED_LIMBS - 1] >> 63};
    const int64_t sign_e{e.v[SIGNED_LIMBS - 1] >> 63};
    // Start from the multiples of p that keep the result in range, then adjust them so
    // that the low 62 bits of the result vanish.
    int64_t md{(u & sign_d) + (v & sign_e)};
    int64_t me{(q & sign_d) + (r & sign_e)};
    signed_double_limb_t cd{static_cast<signed_double_limb_t>(u) * d.v[0] + static_cast<signed_double_limb_t>(v) * e.v[0]};
    signed_double_limb_t ce{static_cast<signed_double_limb_t>(q) * d.v[0] + static_cast<signed_double_limb_t>(r) * e.v[0]};
    md -= static_cast<int64_t>((MODULUS_INVERSE * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & SIGNED_LIMB_MASK);
    me -= static_cast<int64_t>((MODULUS_INVERSE * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & SIGNED_LIMB_MASK);
    cd += static_cast<signed_double_limb_t>(MODULUS.v[0]) * md;
    ce += static_cast<signed_double_limb_t>(MODULUS.v[0]) * me;
    Assert((static_cast<uint64_t>(cd) & SIGNED_LIMB_MASK) == 0);
    Assert((static_cast<uint64_t>(ce) & SIGNED_LIMB_MASK) == 0);
    cd >>= SIGNED_LIMB_BITS;
    ce >>= SIGNED_LIMB_BITS;
    for (int i = 1; i < SIGNED_LIMBS; ++i) {
        cd += static_cast<signed_double_limb_t>(u) * d.v[i] + static_cast<signed_double_limb_t>(v) * e.v[i];
        ce += static_cast<signed_double_limb_t>(q) * d.v[i] + static_cast<signed_double_limb_t>(r) * e.v[i];
        if (MODULUS.v[i] != 0) {
            cd += static_cast<signed_double_limb_t>(MODULUS.v[i]) * md;
            ce += static_cast<signed_double_limb_t>(MODULUS.v[i]) * me;
        }
        d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & SIGNED_LIMB_MASK);
        e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & SIGNED_LIMB_MASK);
        cd >>= SIGNED_LIMB_BITS;
        ce >>= SIGNED_LIMB_BITS;
    }
    d.v[SIGNED_LIMBS - 1] = static_cast<int64_t>(cd);
    e.v[SIGNED_LIMBS - 1] = static_cast<int64_t>(ce);
}

/** (f, g) = t * (f, g) / 2^62 over the low `len` limbs (the division is exact). */
void UpdateFG(int len, Signed62& f, Signed62& g, const TransitionMatrix& t)
{
    const int64_t u{t.u}, v{t.v}, q{t.q}, r{t.r};
    signed_double_limb_t cf{static_cast<signed_double_limb_t>(u) * f.v[0] + static_cast<signed_double_limb_t>(v) * g.v[0]};
    signed_double_limb_t cg{static_cast<signed_double_limb_t>(q) * f.v[0] + static_cast<signed_double_limb_t>(r) * g.v[0]};
    Assert((static_cast<uint64_t>(cf) & SIGNED_LIMB_MASK) == 0);
    Assert((static_cast<uint64_t>(cg) & SIGNED_LIMB_MASK) == 0);
    cf >>= SIGNED_LIMB_BITS;
    cg >>= SIGNED_LIMB_BITS;
    for (int i = 1; i < len; ++i) {
        cf += static_cast<signed_double_limb_t>(u) * f.v[i] + static_cast<signed_double_limb_t>(v) * g.v[i];
        cg += static_cast<signed_double_limb_t>(q) * f.v[i] + static_cast<signed_double_limb_t>(r) * g.v[i];
        f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & SIGNED_LIMB_MASK);
        g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & SIGNED_LIMB_MASK);
        cf >>= SIGNED_LIMB_BITS;
        cg >>= SIGNED_LIMB_BITS;
    }
    f.v[len - 1] = static_cast<int64_t>(cf);
    g.v[len - 1] = static_cast<int64_t>(cg);
}

/** Moves every limb below the top into [0, 2^62), carrying into the limb above. */
void PropagateCarries(Signed62& x)
{
    for (int i = 0; i < SIGNED_LIMBS - 1; ++i) {
        x.v[i + 1] += x.v[i] >> SIGNED_LIMB_BITS;
        x.v[i] = static_cast<int64_t>(static_cast<uint64_t>(x.v[i]) & SIGNED_LIMB_MASK);
    }
}

void AddModulus(Signed62& x)
{
    for (int i = 0; i < SIGNED_LIMBS; ++i) x.v[i] += MODULUS.v[i];
}

/** d in (-2p, p) to (negate ? -d : d) mod p in [0, p). */
void Normalize(Signed62& d, bool negate)
{
    if (d.v[SIGNED_LIMBS - 1] < 0) AddModulus(d);
    if (negate) {
        for (int64_t& limb : d.v) limb = -limb;
    }
    PropagateCarries(d);
    if (d.v[SIGNED_LIMBS - 1] < 0) {
        AddModulus(d);
        PropagateCarries(d);
    }
}

Signed62 ToSigned62(const Num3072& x)
{
    Signed62 out;
    double_limb_t acc{0};
    int acc_bits{0};
    int next{0};
    for (int64_t& limb : out.v) {
        if (acc_bits < SIGNED_LIMB_BITS && next < Num3072::LIMBS) {
            acc |= static_cast<double_limb_t>(x.limbs[next++]) << acc_bits;
            acc_bits += 64;
        }
        limb = static_cast<int64_t>(static_cast<uint64_t>(acc) & SIGNED_LIMB_MASK);
        acc >>= SIGNED_LIMB_BITS;
        acc_bits -= SIGNED_LIMB_BITS;
    }
    return out;
}

/** Requires every limb in [0, 2^62) and the value below 2^3072. */
Num3072 FromSigned62(const Signed62& x)
{
    Num3072 out;
    double_limb_t acc{0};
    int acc_bits{0};
    int next{0};
    for (limb_t& limb : out.limbs) {
        while (acc_bits < 64 && next < SIGNED_LIMBS) {
            acc |= static_cast<double_limb_t>(static_cast<uint64_t>(x.v[next++])) << acc_bits;
            acc_bits += SIGNED_LIMB_BITS;
        }
        limb = static_cast<limb_t>(acc);
        acc >>= 64;
        acc_bits -= 64;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Num3072

Num3072::Num3072(std::span<const std::byte, BYTE_SIZE> data)
{
    for (int i = 0; i < LIMBS; ++i) {
        limbs[i] = ReadLE64(reinterpret_cast<const unsigned char*>(data.data()) + 8 * i);
    }
}

void Num3072::ToLittleEndianBytes(std::span<std::byte, BYTE_SIZE> out) const
{
    for (int i = 0; i < LIMBS; ++i) {
        WriteLE64(reinterpret_cast<unsigned char*>(out.data()) + 8 * i, limbs[i]);
    }
}

void Num3072::SetToOne()
{
    limbs.fill(0);
    limbs[0] = 1;
}

bool Num3072::ExceedsModulus() const
{
    if (limbs[0] < ~limb_t{0} - MAX_PRIME_DIFF + 1) return false;
    return std::all_of(limbs.begin() + 1, limbs.end(), [](limb_t limb) { return limb == ~limb_t{0}; });
}

void Num3072::SubtractModulus()
{
    limb_t carry{MAX_PRIME_DIFF};
    for (limb_t& limb : limbs) {
        limb += carry;
        carry = limb < carry;
    }
}

void Num3072::MultiplyMod(const Num3072& a)
{
    limb_t c0{0}, c1{0}, c2{0};
    Num3072 tmp;

    // Columns 0..46: the part 3072 bits higher folds in times MAX_PRIME_DIFF.
    for (int j = 0; j < LIMBS - 1; ++j) {
        limb_t d0{0}, d1{0}, d2{0};
        for (int i = j + 1; i < LIMBS; ++i) MulAdd3(d0, d1, d2, limbs[i], a.limbs[LIMBS + j - i]);
        MulNAdd3(c0, c1, c2, d0, d1, d2, MAX_PRIME_DIFF);
        for (int i = 0; i <= j; ++i) MulAdd3(c0, c1, c2, limbs[i], a.limbs[j - i]);
        Extract3(c0, c1, c2, tmp.limbs[j]);
    }
    // Column 47 has no higher part.
    for (int i = 0; i < LIMBS; ++i) MulAdd3(c0, c1, c2, limbs[i], a.limbs[LIMBS - 1 - i]);
    Extract3(c0, c1, c2, tmp.limbs[LIMBS - 1]);

    // Fold the remaining carry in once more.
    MulN2(c0, c1, MAX_PRIME_DIFF);
    for (int j = 0; j < LIMBS; ++j) AddNExtract2(c0, c1, tmp.limbs[j], limbs[j]);
    Assert(c1 == 0);
    Assert(c0 == 0 || c0 == 1);

    if (ExceedsModulus()) SubtractModulus();
    // A carry of 2^3072 is worth MAX_PRIME_DIFF, which is what SubtractModulus adds.
    if (c0 != 0) SubtractModulus();
}

Num3072 Num3072::ModularInverse() const
{
    Signed62 d{};
    Signed62 e{};
    e.v[0] = 1;
    Signed62 f{MODULUS};
    Signed62 g{ToSigned62(*this)};
    int len{SIGNED_LIMBS};
    int64_t eta{-1};

    while (true) {
        TransitionMatrix t;
        eta = Divsteps62(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        UpdateDE(d, e, t);
        UpdateFG(len, f, g, t);
        if (std::all_of(g.v, g.v + len, [](int64_t limb) { return limb == 0; })) break;
        // Shorten f and g while both top limbs carry only sign bits.
        const int64_t fn{f.v[len - 1]};
        const int64_t gn{g.v[len - 1]};
        if (len > 1 && (fn == 0 || fn == -1) && (gn == 0 || gn == -1)) {
            f.v[len - 2] = static_cast<int64_t>(static_cast<uint64_t>(f.v[len - 2]) | (static_cast<uint64_t>(fn) << SIGNED_LIMB_BITS));
            g.v[len - 2] = static_cast<int64_t>(static_cast<uint64_t>(g.v[len - 2]) | (static_cast<uint64_t>(gn) << SIGNED_LIMB_BITS));
            --len;
        }
    }

    // Now f = gcd = +1 or -1 (for an input of 0, f = p and d = 0), and f = d * input mod p.
    Normalize(d, f.v[len - 1] < 0);
    return FromSigned62(d);
}

void Num3072::DivideMod(const Num3072& a)
{
    if (ExceedsModulus()) SubtractModulus();
    Num3072 divisor{a};
    if (divisor.ExceedsModulus()) divisor.SubtractModulus();
    MultiplyMod(divisor.ModularInverse());
    if (ExceedsModulus()) SubtractModulus();
}

// ---------------------------------------------------------------------------
// MuHash3072

Num3072 MuHash3072::ElementToNumber(std::span<const std::byte> in)
{
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(in.data()), in.size()).Finalize(digest);
    std::byte expanded[Num3072::BYTE_SIZE];
    ChaCha20BlockStream{std::as_bytes(std::span{digest})}.KeystreamBlocks(expanded);
    return Num3072{expanded};
}

MuHash3072::MuHash3072(std::span<const std::byte> in) : m_numerator{ElementToNumber(in)} {}

MuHash3072& MuHash3072::AddElement(std::span<const std::byte> in)
{
    m_numerator.MultiplyMod(ElementToNumber(in));
    return *this;
}

MuHash3072& MuHash3072::RemoveElement(std::span<const std::byte> in)
{
    m_denominator.MultiplyMod(ElementToNumber(in));
    return *this;
}

MuHash3072& MuHash3072::operator*=(const MuHash3072& mul)
{
    m_numerator.MultiplyMod(mul.m_numerator);
    m_denominator.MultiplyMod(mul.m_denominator);
    return *this;
}

MuHash3072& MuHash3072::operator/=(const MuHash3072& div)
{
    m_numerator.MultiplyMod(div.m_denominator);
    m_denominator.MultiplyMod(div.m_numerator);
    return *this;
}

void MuHash3072::Finalize(uint256& out)
{
    m_numerator.DivideMod(m_denominator);
    m_denominator.SetToOne();
    std::byte data[Num3072::BYTE_SIZE];
    m_numerator.ToLittleEndianBytes(data);
    CSHA256().Write(reinterpret_cast<const unsigned char*>(data), sizeof(data)).Finalize(out.data());
}
