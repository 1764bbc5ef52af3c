#include <crypto/aes.h>

#include <util/check.h>
#include <util/cleanse.h>

#include <cstring>

namespace {

using Slices = std::array<uint16_t, 8>;

void LoadBlock(Slices& s, const unsigned char in[AES_BLOCKSIZE])
{
    s.fill(0);
    for (int i = 0; i < AES_BLOCKSIZE; ++i) {
        // Byte i of a block is row i mod 4, column i div 4.
        const int pos{4 * (i % 4) + i / 4};
        for (int k = 0; k < 8; ++k) s[k] |= static_cast<uint16_t>(((in[i] >> k) & 1) << pos);
    }
}

void StoreBlock(unsigned char out[AES_BLOCKSIZE], const Slices& s)
{
    for (int i = 0; i < AES_BLOCKSIZE; ++i) {
        const int pos{4 * (i % 4) + i / 4};
        unsigned byte{0};
        for (int k = 0; k < 8; ++k) byte |= ((s[k] >> pos) & 1U) << k;
        out[i] = static_cast<unsigned char>(byte);
    }
}

/**
 * A polynomial of degree up to 14 (slice k the coefficient of x^k) reduced modulo
 * x^8 + x^4 + x^3 + x + 1. Forced inline: as a call it costs the cipher a tenth of its speed.
 */
__attribute__((always_inline)) inline Slices Reduce(uint16_t (&t)[15])
{
    // x^k = x^(k-4) + x^(k-5) + x^(k-7) + x^(k-8) for k >= 8.
#pragma GCC unroll 7
    for (int k = 14; k >= 8; --k) {
        t[k - 4] ^= t[k];
        t[k - 5] ^= t[k];
        t[k - 7] ^= t[k];
        t[k - 8] ^= t[k];
    }
    Slices r;
    for (int i = 0; i < 8; ++i) r[i] = t[i];
    return r;
}

/** Product in GF(2^8), on all 16 bytes at once. */
Slices GfMul(const Slices& a, const Slices& b)
{
    uint16_t t[15]{};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) t[i + j] ^= a[i] & b[j];
    }
    return Reduce(t);
}

/** Squaring is linear in GF(2^8): spread the bits, then reduce. */
Slices GfSquare(const Slices& a)
{
    uint16_t t[15]{};
    for (int i = 0; i < 8; ++i) t[2 * i] = a[i];
    return Reduce(t);
}

/** The non-linear core shared by the S-box and its inverse: x^254, the inverse with 0 -> 0. */
Slices GfInvert(const Slices& x)
{
    const Slices x2{GfSquare(x)};
    const Slices x3{GfMul(x2, x)};
    const Slices x12{GfSquare(GfSquare(x3))};
    const Slices x15{GfMul(x12, x3)};
    const Slices x240{GfSquare(GfSquare(GfSquare(GfSquare(x15))))};
    return GfMul(GfMul(x240, x12), x2);
}

void SubBytes(Slices& s)
{
    const Slices inv{GfInvert(s)};
    // Affine output layer: b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^ b_(i+7) ^ bit i of 0x63.
    for (int i = 0; i < 8; ++i) {
        s[i] = inv[i] ^ inv[(i + 4) % 8] ^ inv[(i + 5) % 8] ^ inv[(i + 6) % 8] ^ inv[(i + 7) % 8];
    }
    s[0] = ~s[0];
    s[1] = ~s[1];
    s[5] = ~s[5];
    s[6] = ~s[6];
}

void InvSubBytes(Slices& s)
{
    // Inverse affine input layer: b_(i+2) ^ b_(i+5) ^ b_(i+7) ^ bit i of 0x05.
    Slices a;
    for (int i = 0; i < 8; ++i) a[i] = s[(i + 2) % 8] ^ s[(i + 5) % 8] ^ s[(i + 7) % 8];
    a[0] = ~a[0];
    a[2] = ~a[2];
    s = GfInvert(a);
}

/** Row r (bits 4r .. 4r+3) moves r columns to the left. */
void ShiftRows(Slices& s)
{
    for (auto& v : s) {
        v = static_cast<uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) | ((v >> 2) & 0x0300) |
                                  ((v << 2) & 0x0C00) | ((v << 1) & 0xE000) | ((v >> 3) & 0x1000));
    }
}

void InvShiftRows(Slices& s)
{
    for (auto& v : s) {
        v = static_cast<uint16_t>((v & 0x000F) | ((v << 1) & 0x00E0) | ((v >> 3) & 0x0010) | ((v >> 2) & 0x0300) |
                                  ((v << 2) & 0x0C00) | ((v >> 1) & 0x7000) | ((v << 3) & 0x8000));
    }
}

/** Moves row r + k to row r in every column (rotating by 4 bits moves a byte one row). */
uint16_t RotateRows(uint16_t v, int k)
{
    return static_cast<uint16_t>((v >> (4 * k)) | (v << (16 - 4 * k)));
}

/** Multiplication by x in GF(2^8): a shift between slices with the reduction folded in. */
Slices Xtime(const Slices& a)
{
    return {a[7], static_cast<uint16_t>(a[0] ^ a[7]), a[1], static_cast<uint16_t>(a[2] ^ a[7]),
            static_cast<uint16_t>(a[3] ^ a[7]), a[4], a[5], a[6]};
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

void AddRoundKey(Slices& s, const AesSlicedState& key)
{
    for (int k = 0; k < 8; ++k) s[k] ^= key.slice[k];
}

/** SubWord through the same circuit as the cipher, so key set-up is as constant-time. */
void SubWord(unsigned char word[4])
{
    unsigned char block[AES_BLOCKSIZE]{};
    std::memcpy(block, word, 4);
    Slices s;
    LoadBlock(s, block);
    SubBytes(s);
    StoreBlock(block, s);
    std::memcpy(word, block, 4);
    SecureErase(block, sizeof(block));
    SecureErase(s.data(), sizeof(s));
}

} // namespace

void AesExpandKey(AesSlicedState* round_keys, const unsigned char* key, int key_words, int rounds)
{
    Assert((key_words == 4 && rounds == 10) || (key_words == 6 && rounds == 12) || (key_words == 8 && rounds == 14));
    const int total_words{4 * (rounds + 1)};
    unsigned char w[60][4];
    std::memcpy(w, key, 4 * key_words);
    unsigned rcon{1};
    for (int i = key_words; i < total_words; ++i) {
        unsigned char temp[4];
        std::memcpy(temp, w[i - 1], 4);
        if (i % key_words == 0) {
            const unsigned char first{temp[0]};
            temp[0] = temp[1];
            temp[1] = temp[2];
            temp[2] = temp[3];
            temp[3] = first;
            SubWord(temp);
            temp[0] ^= static_cast<unsigned char>(rcon);
            // The round constant depends only on the word index, never on the key.
            rcon = ((rcon << 1) ^ (0x1b & (0U - (rcon >> 7)))) & 0xff;
        } else if (key_words > 6 && i % key_words == 4) {
            SubWord(temp);
        }
        for (int b = 0; b < 4; ++b) w[i][b] = w[i - key_words][b] ^ temp[b];
        SecureErase(temp, sizeof(temp));
    }
    for (int r = 0; r <= rounds; ++r) {
        // Word 4r + c is column c of round key r, which is block bytes 4c .. 4c+3.
        LoadBlock(round_keys[r].slice, &w[4 * r][0]);
    }
    SecureErase(w, sizeof(w));
}

void AesEncryptBlockSliced(const AesSlicedState* round_keys, int rounds, unsigned char out[AES_BLOCKSIZE],
                           const unsigned char in[AES_BLOCKSIZE])
{
    Slices s;
    LoadBlock(s, in);
    AddRoundKey(s, round_keys[0]);
    for (int round = 1; round < rounds; ++round) {
        SubBytes(s);
        ShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, round_keys[round]);
    }
    SubBytes(s);
    ShiftRows(s);
    AddRoundKey(s, round_keys[rounds]);
    StoreBlock(out, s);
    SecureErase(s.data(), sizeof(s));
}

void AesDecryptBlockSliced(const AesSlicedState* round_keys, int rounds, unsigned char out[AES_BLOCKSIZE],
                           const unsigned char in[AES_BLOCKSIZE])
{
    Slices s;
    LoadBlock(s, in);
    AddRoundKey(s, round_keys[rounds]);
    for (int round = rounds - 1; round >= 1; --round) {
        InvShiftRows(s);
        InvSubBytes(s);
        AddRoundKey(s, round_keys[round]);
        InvMixColumns(s);
    }
    InvShiftRows(s);
    InvSubBytes(s);
    AddRoundKey(s, round_keys[0]);
    StoreBlock(out, s);
    SecureErase(s.data(), sizeof(s));
}

// ---------------------------------------------------------------- Block ciphers

Aes256BlockEncryptor::Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE])
    : m_round_keys{make_secure_unique<Aes256RoundKeys>()}
{
    AesExpandKey(m_round_keys->keys.data(), key, 8, 14);
}

void Aes256BlockEncryptor::EncryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const
{
    AesEncryptBlockSliced(m_round_keys->keys.data(), 14, out, in);
}

Aes256BlockDecryptor::Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE])
    : m_round_keys{make_secure_unique<Aes256RoundKeys>()}
{
    AesExpandKey(m_round_keys->keys.data(), key, 8, 14);
}

void Aes256BlockDecryptor::DecryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const
{
    AesDecryptBlockSliced(m_round_keys->keys.data(), 14, out, in);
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

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv->data(), AES_BLOCKSIZE);
    int written{0};
    for (; size >= AES_BLOCKSIZE; size -= AES_BLOCKSIZE, data += AES_BLOCKSIZE, written += AES_BLOCKSIZE) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[i];
        m_enc.EncryptBlock(chain, chain);
        std::memcpy(out + written, chain, AES_BLOCKSIZE);
    }
    if (m_pad) {
        // The last block carries the remaining bytes and 16 - m pad bytes of
        // value 16 - m; a whole block of padding when nothing remains.
        const int remaining{size};
        for (int i = 0; i < remaining; ++i) chain[i] ^= data[i];
        for (int i = remaining; i < AES_BLOCKSIZE; ++i) chain[i] ^= static_cast<unsigned char>(AES_BLOCKSIZE - remaining);
        m_enc.EncryptBlock(chain, chain);
        std::memcpy(out + written, chain, AES_BLOCKSIZE);
        written += AES_BLOCKSIZE;
    }
    SecureErase(chain, sizeof(chain));
    return written;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad)
    : m_dec{key}, m_pad{pad}, m_iv{StoreIv(iv)}
{
}

int Aes256CbcDecryptor::DecryptBuffer(const unsigned char* data, int size, unsigned char* out) const
{
    if (data == nullptr || out == nullptr || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    unsigned char prev[AES_BLOCKSIZE];
    std::memcpy(prev, m_iv->data(), AES_BLOCKSIZE);
    for (int offset = 0; offset < size; offset += AES_BLOCKSIZE) {
        // Kept before writing, so that data and out may be the same buffer.
        unsigned char cipher_block[AES_BLOCKSIZE];
        std::memcpy(cipher_block, data + offset, AES_BLOCKSIZE);
        m_dec.DecryptBlock(out + offset, cipher_block);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[offset + i] ^= prev[i];
        std::memcpy(prev, cipher_block, AES_BLOCKSIZE);
    }
    SecureErase(prev, sizeof(prev));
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
