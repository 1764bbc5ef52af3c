#include <crypto/aes.h>

#include <crypto/aes_impl.h>
#include <crypto/common.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace aes_impl {
namespace {

/**
 * The bitsliced state of up to eight blocks: lane b of slice k holds bit k of
 * the 16 bytes of block b; the byte at row r, column c is bit 4r + c of the
 * lane, so that a row is a nibble and moving rows is a 16-bit rotation.
 */
using Word = uint16_t __attribute__((vector_size(16)));
constexpr std::size_t LANES{8};
using Slices = std::array<Word, 8>;
/** The same bits as plain integers: bits[k][b] is slice k of block b. */
using SliceBits = std::array<std::array<uint16_t, LANES>, 8>;

/** Gathers bit k of bytes 0..7 into byte k (an 8 x 8 bit-matrix transpose, its own inverse). */
uint64_t TransposeBits(uint64_t x)
{
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

/**
 * Moves bit 4c + r to bit 4r + c in every lane (a 4 x 4 bit-matrix transpose,
 * its own inverse): from byte order, where byte i = 4c + r is row r, column c,
 * to the row-major order of the slices.
 */
Word TransposeNibbles(Word v)
{
    Word t{(v ^ (v >> 3)) & 0x0A0A};
    v ^= t ^ (t << 3);
    t = (v ^ (v >> 6)) & 0x00CC;
    return v ^ t ^ (t << 6);
}

/** Slices up to eight blocks, block b into lane b; unused lanes are zero. */
void LoadBlocks(Slices& s, const unsigned char* in, std::size_t blocks)
{
    SliceBits bits{};
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint64_t lo{TransposeBits(ReadLE64(in + AES_BLOCKSIZE * b))};
        const uint64_t hi{TransposeBits(ReadLE64(in + AES_BLOCKSIZE * b + 8))};
        for (int k = 0; k < 8; ++k) {
            bits[k][b] = static_cast<uint16_t>(((lo >> (8 * k)) & 0xff) | (((hi >> (8 * k)) & 0xff) << 8));
        }
    }
    std::memcpy(s.data(), bits.data(), sizeof(s));
    SecureErase(bits.data(), sizeof(bits));
    for (auto& v : s) v = TransposeNibbles(v);
}

void StoreBlocks(unsigned char* out, const Slices& s, std::size_t blocks)
{
    Slices t;
    for (int k = 0; k < 8; ++k) t[k] = TransposeNibbles(s[k]);
    SliceBits bits;
    std::memcpy(bits.data(), t.data(), sizeof(t));
    for (std::size_t b = 0; b < blocks; ++b) {
        uint64_t lo{0}, hi{0};
        for (int k = 0; k < 8; ++k) {
            lo |= (uint64_t{bits[k][b]} & 0xff) << (8 * k);
            hi |= (uint64_t{bits[k][b]} >> 8) << (8 * k);
        }
        WriteLE64(out + AES_BLOCKSIZE * b, TransposeBits(lo));
        WriteLE64(out + AES_BLOCKSIZE * b + 8, TransposeBits(hi));
    }
    SecureErase(bits.data(), sizeof(bits));
    SecureErase(t.data(), sizeof(t));
}

// The S-box inverts in GF(2^8), which is far cheaper as a circuit in the
// isomorphic tower field GF((2^4)^2): elements h Y + l with h, l in GF(2^4) =
// GF(2)[x] / (x^4 + x + 1) and Y^2 = Y + lambda. The changes of basis are
// 8 x 8 bit matrices, derived at compile time below and merged with the
// affine layers of the S-box, so that no constant here is taken on trust.

/** Product of polynomials over GF(2) modulo `modulus` (of degree 8 or 4), for the derivation. */
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned modulus)
{
    const unsigned top{std::bit_floor(modulus) >> 1};
    unsigned r{0};
    for (unsigned x = a; b != 0; b >>= 1, x = (x << 1) ^ (x & top ? modulus : 0)) {
        if (b & 1) r ^= x;
    }
    return static_cast<uint8_t>(r);
}

/** GF(2^8) of the cipher, modulo x^8 + x^4 + x^3 + x + 1. */
constexpr uint8_t Gf256Mul(uint8_t a, uint8_t b) { return GfMul(a, b, 0x11b); }
/** GF(2^4) of the tower, modulo x^4 + x + 1. */
constexpr uint8_t Gf16Mul(uint8_t a, uint8_t b) { return GfMul(a, b, 0x13); }

/** The smallest lambda for which Y^2 + Y + lambda has no root in GF(2^4), so the tower is a field. */
constexpr uint8_t TOWER_LAMBDA{[] {
    for (uint8_t lambda = 1;; ++lambda) {
        bool root{false};
        for (uint8_t t = 0; t < 16; ++t) root |= (Gf16Mul(t, t) ^ t) == lambda;
        if (!root) return lambda;
    }
}()};

/** A linear map on bytes as its 8 columns: column j is the image of bit j. */
using BitMatrix = std::array<uint8_t, 8>;

constexpr uint8_t Apply(const BitMatrix& m, uint8_t x)
{
    uint8_t r{0};
    for (int j = 0; j < 8; ++j) r ^= (x >> j & 1) ? m[j] : 0;
    return r;
}

template <class F>
constexpr BitMatrix MatrixOf(F f)
{
    BitMatrix m{};
    for (int j = 0; j < 8; ++j) m[j] = f(static_cast<uint8_t>(1U << j));
    return m;
}

/** Tower to AES basis: x and Y become roots of their polynomials in GF(2^8). */
constexpr BitMatrix FROM_TOWER{[] {
    const auto root = [](auto equation) {
        for (unsigned v = 2; v < 256; ++v) {
            if (equation(static_cast<uint8_t>(v))) return static_cast<uint8_t>(v);
        }
        return uint8_t{0};
    };
    const uint8_t x{root([](uint8_t v) { return (Gf256Mul(Gf256Mul(v, v), Gf256Mul(v, v)) ^ v ^ 1) == 0; })};
    uint8_t lambda{0};
    for (uint8_t i = 0, power = 1; i < 4; ++i, power = Gf256Mul(power, x)) {
        if (TOWER_LAMBDA >> i & 1) lambda ^= power;
    }
    const uint8_t y{root([lambda](uint8_t v) { return (Gf256Mul(v, v) ^ v ^ lambda) == 0; })};
    BitMatrix m{};
    for (uint8_t i = 0, power = 1; i < 4; ++i, power = Gf256Mul(power, x)) {
        m[i] = power;                   // l = x^i
        m[i + 4] = Gf256Mul(power, y);  // h = x^i, that is x^i Y
    }
    return m;
}()};

constexpr BitMatrix TO_TOWER{[] {
    BitMatrix m{};
    for (unsigned t = 0; t < 256; ++t) {
        const uint8_t image{Apply(FROM_TOWER, static_cast<uint8_t>(t))};
        for (int j = 0; j < 8; ++j) {
            if (image == (1U << j)) m[j] = static_cast<uint8_t>(t);
        }
    }
    return m;
}()};

constexpr uint8_t Rotl8(uint8_t b, int k) { return static_cast<uint8_t>((b << k) | (b >> (8 - k))); }
/** The linear part of the S-box's affine layer, and its inverse. */
constexpr uint8_t Affine(uint8_t b) { return b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4); }
constexpr uint8_t InvAffine(uint8_t b) { return Rotl8(b, 1) ^ Rotl8(b, 3) ^ Rotl8(b, 6); }
constexpr uint8_t SBOX_CONSTANT{0x63};
static_assert(InvAffine(Affine(0x9a)) == 0x9a && InvAffine(SBOX_CONSTANT) == 0x05);

constexpr BitMatrix SBOX_OUT{MatrixOf([](uint8_t t) { return Affine(Apply(FROM_TOWER, t)); })};
constexpr BitMatrix INV_SBOX_IN{MatrixOf([](uint8_t b) { return Apply(TO_TOWER, InvAffine(b)); })};
/** The constant that InvAffine(s ^ 0x63) adds, in the tower basis. */
constexpr uint8_t INV_SBOX_IN_CONSTANT{Apply(TO_TOWER, InvAffine(SBOX_CONSTANT))};

/**
 * Bitsliced y = M x for a matrix given by its columns (8 x 8 on whole bytes,
 * 4 x 4 on GF(2^4) elements): slice i of y is the sum of the slices j whose
 * column has bit i.
 */
template <auto M>
__attribute__((always_inline)) inline std::array<Word, M.size()> Linear(const std::array<Word, M.size()>& x)
{
    std::array<Word, M.size()> r{};
#pragma GCC unroll 8
    for (std::size_t i = 0; i < M.size(); ++i) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < M.size(); ++j) {
            if (M[j] >> i & 1) r[i] ^= x[j];
        }
    }
    return r;
}

/** Complements the slices of the set bits of `c`: adds a constant byte to every byte. */
__attribute__((always_inline)) inline void AddConstant(Slices& s, uint8_t c)
{
    for (int i = 0; i < 8; ++i) {
        if (c >> i & 1) s[i] = ~s[i];
    }
}

/** Four slices of GF(2^4) elements, x^k in slice k. */
using Nibbles = std::array<Word, 4>;

__attribute__((always_inline)) inline Nibbles Gf16MulSliced(const Nibbles& a, const Nibbles& b)
{
    Word t[7]{};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) t[i + j] ^= a[i] & b[j];
    }
    // x^6 = x^3 + x^2, x^5 = x^2 + x, x^4 = x + 1.
    return {t[0] ^ t[4], t[1] ^ t[4] ^ t[5], t[2] ^ t[5] ^ t[6], t[3] ^ t[6]};
}

/** Squaring is linear: (a0 + a1 x + a2 x^2 + a3 x^3)^2 = (a0 + a2) + a2 x + (a1 + a3) x^2 + a3 x^3. */
__attribute__((always_inline)) inline Nibbles Gf16SquareSliced(const Nibbles& a)
{
    return {a[0] ^ a[2], a[2], a[1] ^ a[3], a[3]};
}

/** a^14, the inverse with 0 -> 0. */
__attribute__((always_inline)) inline Nibbles Gf16InvertSliced(const Nibbles& a)
{
    const Nibbles a2{Gf16SquareSliced(a)};
    const Nibbles a3{Gf16MulSliced(a2, a)};
    const Nibbles a12{Gf16SquareSliced(Gf16SquareSliced(a3))};
    return Gf16MulSliced(a12, a2);
}

/** lambda a^2 is linear in a: its four columns, read off the scalar map. */
constexpr std::array<uint8_t, 4> LAMBDA_SQUARE{[] {
    std::array<uint8_t, 4> m{};
    for (int j = 0; j < 4; ++j) m[j] = Gf16Mul(TOWER_LAMBDA, Gf16Mul(uint8_t(1U << j), uint8_t(1U << j)));
    return m;
}()};

/**
 * The inverse of h Y + l (0 -> 0) in the tower: with d = lambda h^2 + h l + l^2,
 * it is (h / d) Y + (h + l) / d.
 */
Slices TowerInvert(const Slices& t)
{
    const Nibbles l{t[0], t[1], t[2], t[3]}, h{t[4], t[5], t[6], t[7]};
    const Nibbles hl{Gf16MulSliced(h, l)}, l2{Gf16SquareSliced(l)}, lh2{Linear<LAMBDA_SQUARE>(h)};
    const Nibbles d{lh2[0] ^ hl[0] ^ l2[0], lh2[1] ^ hl[1] ^ l2[1], lh2[2] ^ hl[2] ^ l2[2], lh2[3] ^ hl[3] ^ l2[3]};
    const Nibbles inv_d{Gf16InvertSliced(d)};
    const Nibbles new_h{Gf16MulSliced(h, inv_d)};
    const Nibbles new_l{Gf16MulSliced({h[0] ^ l[0], h[1] ^ l[1], h[2] ^ l[2], h[3] ^ l[3]}, inv_d)};
    return {new_l[0], new_l[1], new_l[2], new_l[3], new_h[0], new_h[1], new_h[2], new_h[3]};
}

void SubBytes(Slices& s)
{
    s = Linear<SBOX_OUT>(TowerInvert(Linear<TO_TOWER>(s)));
    AddConstant(s, SBOX_CONSTANT);
}

void InvSubBytes(Slices& s)
{
    Slices t{Linear<INV_SBOX_IN>(s)};
    AddConstant(t, INV_SBOX_IN_CONSTANT);
    s = Linear<FROM_TOWER>(TowerInvert(t));
}

/** Row r (bits 4r .. 4r+3) moves r columns to the left. */
void ShiftRows(Slices& s)
{
    for (auto& v : s) {
        v = (v & 0x000F) | ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) | ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
            ((v << 1) & 0xE000) | ((v >> 3) & 0x1000);
    }
}

void InvShiftRows(Slices& s)
{
    for (auto& v : s) {
        v = (v & 0x000F) | ((v << 1) & 0x00E0) | ((v >> 3) & 0x0010) | ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
            ((v >> 1) & 0x7000) | ((v << 3) & 0x8000);
    }
}

/** Moves row r + k to row r in every column (rotating by 4 bits moves a byte one row). */
Word RotateRows(Word v, int k)
{
    return (v >> (4 * k)) | (v << (16 - 4 * k));
}

/** Multiplication by x in GF(2^8): a shift between slices with the reduction folded in. */
Slices Xtime(const Slices& a)
{
    return {a[7], a[0] ^ a[7], a[1], a[2] ^ a[7], a[3] ^ a[7], a[4], a[5], a[6]};
}

/** out_r = 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3) = 2 (a_r + a_(r+1)) + a_(r+1) + a_(r+2) + a_(r+3). */
void MixColumns(Slices& s)
{
    Slices t;
    for (int k = 0; k < 8; ++k) t[k] = s[k] ^ RotateRows(s[k], 1);
    const Slices t2{Xtime(t)};
    for (int k = 0; k < 8; ++k) s[k] = t2[k] ^ RotateRows(s[k], 1) ^ RotateRows(s[k], 2) ^ RotateRows(s[k], 3);
}

/** MixColumns after multiplying each column by 04 x^2 + 05: b_r = a_r + 4 (a_r + a_(r+2)). */
void InvMixColumns(Slices& s)
{
    Slices u;
    for (int k = 0; k < 8; ++k) u[k] = s[k] ^ RotateRows(s[k], 2);
    const Slices u4{Xtime(Xtime(u))};
    for (int k = 0; k < 8; ++k) s[k] ^= u4[k];
    MixColumns(s);
}

/** The round keys sliced once per call, each byte of a key in every lane. */
class SlicedKeys
{
public:
    explicit SlicedKeys(const KeySchedule& schedule)
    {
        static_assert(2 * LANES >= MAX_ROUNDS + 1);
        // Sixteen keys at most: two batches, key r in lane r % 8 of batch r / 8.
        const std::size_t count{static_cast<std::size_t>(schedule.rounds) + 1};
        Slices batch[2];
        LoadBlocks(batch[0], schedule.keys[0].data(), LANES);
        LoadBlocks(batch[1], schedule.keys[LANES].data(), count - LANES);
        for (std::size_t r = 0; r < count; ++r) {
            for (int k = 0; k < 8; ++k) m_keys[r][k] = Word{} + batch[r / LANES][k][r % LANES];
        }
        SecureErase(batch, sizeof(batch));
    }
    ~SlicedKeys() { SecureErase(m_keys.data(), sizeof(m_keys)); }
    SlicedKeys(const SlicedKeys&) = delete;
    SlicedKeys& operator=(const SlicedKeys&) = delete;

    void Add(Slices& s, int round) const
    {
        for (int k = 0; k < 8; ++k) s[k] ^= m_keys[round][k];
    }

private:
    std::array<Slices, MAX_ROUNDS + 1> m_keys;
};

void EncryptSliced(Slices& s, const SlicedKeys& keys, int rounds)
{
    keys.Add(s, 0);
    for (int round = 1; round < rounds; ++round) {
        SubBytes(s);
        ShiftRows(s);
        MixColumns(s);
        keys.Add(s, round);
    }
    SubBytes(s);
    ShiftRows(s);
    keys.Add(s, rounds);
}

void DecryptSliced(Slices& s, const SlicedKeys& keys, int rounds)
{
    keys.Add(s, rounds);
    for (int round = rounds - 1; round >= 1; --round) {
        InvShiftRows(s);
        InvSubBytes(s);
        keys.Add(s, round);
        InvMixColumns(s);
    }
    InvShiftRows(s);
    InvSubBytes(s);
    keys.Add(s, 0);
}

void XorBlock(unsigned char* out, const unsigned char* a, const unsigned char* b)
{
    for (int i = 0; i < AES_BLOCKSIZE; ++i) out[i] = a[i] ^ b[i];
}

} // namespace

uint32_t SubWordPortable(uint32_t word)
{
    unsigned char block[AES_BLOCKSIZE]{};
    WriteLE32(block, word);
    Slices s;
    LoadBlocks(s, block, 1);
    SubBytes(s);
    StoreBlocks(block, s, 1);
    const uint32_t result{ReadLE32(block)};
    SecureErase(block, sizeof(block));
    SecureErase(s.data(), sizeof(s));
    return result;
}

void EncryptCbcPortable(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                        unsigned char* out, std::size_t blocks)
{
    // Each block depends on the one before: one lane of the batch is used.
    const SlicedKeys keys{schedule};
    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, iv, AES_BLOCKSIZE);
    Slices s;
    for (std::size_t b = 0; b < blocks; ++b) {
        XorBlock(chain, chain, in + AES_BLOCKSIZE * b);
        LoadBlocks(s, chain, 1);
        EncryptSliced(s, keys, schedule.rounds);
        StoreBlocks(chain, s, 1);
        std::memcpy(out + AES_BLOCKSIZE * b, chain, AES_BLOCKSIZE);
    }
    SecureErase(chain, sizeof(chain));
    SecureErase(s.data(), sizeof(s));
}

void DecryptCbcPortable(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                        unsigned char* out, std::size_t blocks)
{
    const SlicedKeys keys{schedule};
    // The previous ciphertext block, then the batch's own ciphertext: kept
    // before writing, so that in and out may be the same buffer.
    unsigned char cipher[AES_BLOCKSIZE * (LANES + 1)];
    std::memcpy(cipher, iv, AES_BLOCKSIZE);
    Slices s;
    for (std::size_t done = 0; done < blocks;) {
        const std::size_t n{std::min(LANES, blocks - done)};
        std::memcpy(cipher + AES_BLOCKSIZE, in + AES_BLOCKSIZE * done, AES_BLOCKSIZE * n);
        LoadBlocks(s, cipher + AES_BLOCKSIZE, n);
        DecryptSliced(s, keys, schedule.rounds);
        unsigned char* const dst{out + AES_BLOCKSIZE * done};
        StoreBlocks(dst, s, n);
        for (std::size_t b = 0; b < n; ++b) XorBlock(dst + AES_BLOCKSIZE * b, dst + AES_BLOCKSIZE * b, cipher + AES_BLOCKSIZE * b);
        std::memcpy(cipher, cipher + AES_BLOCKSIZE * n, AES_BLOCKSIZE);
        done += n;
    }
    SecureErase(s.data(), sizeof(s));
}

std::span<const Routine> Available()
{
    static const std::vector<Routine> routines{[] {
        std::vector<Routine> r{{"portable", SubWordPortable, EncryptCbcPortable, DecryptCbcPortable}};
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("aes")) r.push_back({"aesni", SubWordAesNi, EncryptCbcAesNi, DecryptCbcAesNi});
#endif
        return r;
    }()};
    return routines;
}

namespace {
const Routine*& Current()
{
    static const Routine* current{&Available().back()};
    return current;
}
} // namespace

const Routine& Selected() { return *Current(); }

void SetSelectedForTesting(const Routine& routine) { Current() = &routine; }

void ExpandKey(KeySchedule& schedule, const unsigned char* key, int key_words, SubWordFn sub_word)
{
    Assert(key_words == 4 || key_words == 6 || key_words == 8);
    const int rounds{key_words + 6};
    const int total_words{4 * (rounds + 1)};
    uint32_t w[4 * (MAX_ROUNDS + 1)];
    for (int i = 0; i < key_words; ++i) w[i] = ReadLE32(key + 4 * i);
    uint32_t rcon{1};
    for (int i = key_words; i < total_words; ++i) {
        uint32_t temp{w[i - 1]};
        if (i % key_words == 0) {
            // RotWord moves byte 0 to the end: a right rotation of the little-endian word.
            temp = sub_word(std::rotr(temp, 8)) ^ rcon;
            // The round constant depends only on the word index, never on the key.
            rcon = ((rcon << 1) ^ (0x1b & (0U - (rcon >> 7)))) & 0xff;
        } else if (key_words > 6 && i % key_words == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - key_words] ^ temp;
    }
    // Word 4r + c is column c of round key r, which is block bytes 4c .. 4c+3.
    for (int i = 0; i < total_words; ++i) WriteLE32(&schedule.keys[i / 4][4 * (i % 4)], w[i]);
    schedule.rounds = rounds;
    SecureErase(w, sizeof(w));
}

} // namespace aes_impl

// ---------------------------------------------------------------- Block ciphers

namespace {
secure_unique_ptr<aes_impl::KeySchedule> Expand256(const unsigned char key[AES256_KEYSIZE])
{
    auto schedule{make_secure_unique<aes_impl::KeySchedule>()};
    aes_impl::ExpandKey(*schedule, key, 8, aes_impl::Selected().sub_word);
    return schedule;
}

constexpr unsigned char ZERO_IV[AES_BLOCKSIZE]{};
} // namespace

Aes256BlockEncryptor::Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]) : m_schedule{Expand256(key)} {}
Aes256BlockEncryptor::~Aes256BlockEncryptor() = default;

void Aes256BlockEncryptor::EncryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const
{
    aes_impl::Selected().encrypt(*m_schedule, ZERO_IV, in, out, 1);
}

void Aes256BlockEncryptor::EncryptCbc(const unsigned char iv[AES_BLOCKSIZE], const unsigned char* in, unsigned char* out,
                                      std::size_t blocks) const
{
    aes_impl::Selected().encrypt(*m_schedule, iv, in, out, blocks);
}

Aes256BlockDecryptor::Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]) : m_schedule{Expand256(key)} {}
Aes256BlockDecryptor::~Aes256BlockDecryptor() = default;

void Aes256BlockDecryptor::DecryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const
{
    aes_impl::Selected().decrypt(*m_schedule, ZERO_IV, in, out, 1);
}

void Aes256BlockDecryptor::DecryptCbc(const unsigned char iv[AES_BLOCKSIZE], const unsigned char* in, unsigned char* out,
                                      std::size_t blocks) const
{
    aes_impl::Selected().decrypt(*m_schedule, iv, in, out, blocks);
}

// ---------------------------------------------------------------- CBC

namespace {
/**
 * Hides a value from the optimiser, so that mask arithmetic on secret data
 * is not turned back into branches on it.
 */
uint32_t ValueBarrier(uint32_t v)
{
    __asm__("" : "+r"(v));
    return v;
}

secure_unique_ptr<std::array<unsigned char, AES_BLOCKSIZE>> StoreIv(const unsigned char iv[AES_BLOCKSIZE])
{
    auto stored{make_secure_unique<std::array<unsigned char, AES_BLOCKSIZE>>()};
    std::memcpy(stored->data(), iv, AES_BLOCKSIZE);
    return stored;
}
} // namespace

Aes256CbcEncryptor::Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad)
    : m_enc{key}, m_pad{pad}, m_iv{StoreIv(iv)}
{
}

int Aes256CbcEncryptor::EncryptBuffer(const unsigned char* data, int size, unsigned char* out) const
{
    if (data == nullptr || out == nullptr || size <= 0) return 0;
    if (!m_pad && size % AES_BLOCKSIZE != 0) return 0;

    const int whole{size / AES_BLOCKSIZE * AES_BLOCKSIZE};
    m_enc.EncryptCbc(m_iv->data(), data, out, static_cast<std::size_t>(whole / AES_BLOCKSIZE));
    if (!m_pad) return whole;

    // The last block carries the remaining bytes and 16 - m pad bytes of
    // value 16 - m; a whole block of padding when nothing remains.
    const int remaining{size - whole};
    unsigned char last[AES_BLOCKSIZE];
    std::memcpy(last, data + whole, remaining);
    std::memset(last + remaining, AES_BLOCKSIZE - remaining, AES_BLOCKSIZE - remaining);
    const unsigned char* const chain{whole == 0 ? m_iv->data() : out + whole - AES_BLOCKSIZE};
    m_enc.EncryptCbc(chain, last, out + whole, 1);
    SecureErase(last, sizeof(last));
    return whole + AES_BLOCKSIZE;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad)
    : m_dec{key}, m_pad{pad}, m_iv{StoreIv(iv)}
{
}

int Aes256CbcDecryptor::DecryptBuffer(const unsigned char* data, int size, unsigned char* out) const
{
    if (data == nullptr || out == nullptr || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    m_dec.DecryptCbc(m_iv->data(), data, out, static_cast<std::size_t>(size / AES_BLOCKSIZE));
    if (!m_pad) return size;

    // Every byte of the last block is examined, whatever the pad length.
    const uint32_t pad{out[size - 1]};
    uint32_t bad{((pad - 1) >> 31) | ((AES_BLOCKSIZE - pad) >> 31)}; // pad == 0 or pad > 16
    uint32_t diff{0};
    for (uint32_t i = 1; i <= AES_BLOCKSIZE; ++i) {
        // The hidden index keeps the compiler from counting the loop through pad.
        const uint32_t position{ValueBarrier(i)};
        const uint32_t in_pad{ValueBarrier(0U - (((pad - position) >> 31) ^ 1U))}; // all ones when i <= pad
        diff |= (out[size - i] ^ pad) & in_pad;
    }
    bad |= (0U - diff) >> 31;
    const uint32_t valid_mask{ValueBarrier(bad - 1)};
    const int result{static_cast<int>((static_cast<uint32_t>(size) - (pad & valid_mask)) & valid_mask)};
    // A failed check must not leave decrypted bytes behind for a caller that
    // only looks at the result; the wipe is masked so it costs the same either way.
    const auto keep{static_cast<unsigned char>(valid_mask)};
    for (int i = 0; i < size; ++i) out[i] &= keep;
    return result;
}
