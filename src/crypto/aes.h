// AES (FIPS 197) and AES-256-CBC with optional PKCS#7 padding.
//
// Constant time and table-free: the state is bitsliced (slice k holds bit k
// of all 16 state bytes; the byte at row r, column c is bit 4r + c of every
// slice) and the S-box is a Boolean circuit, so no memory address or branch
// depends on key or data. Round keys and the chaining vector live in the
// locked memory pool and are wiped when the objects go away.
//
// Thread-safety: after construction the objects are read-only; their encrypt
// and decrypt operations keep their working state on the stack and may run
// concurrently.
#ifndef QUENTA_CRYPTO_AES_H
#define QUENTA_CRYPTO_AES_H

#include <support/allocators/secure.h>

#include <array>
#include <cstdint>

static constexpr int AES_BLOCKSIZE{16};
static constexpr int AES256_KEYSIZE{32};

/** One bitsliced 16-byte block. */
struct AesSlicedState {
    std::array<uint16_t, 8> slice;
};

/** The 15 round keys of AES-256. */
struct Aes256RoundKeys {
    std::array<AesSlicedState, 15> keys;
};

/**
 * Expands a key of `key_words` 32-bit words (4, 6 or 8) into `rounds` + 1
 * round keys (rounds 10, 12 or 14).
 */
void AesExpandKey(AesSlicedState* round_keys, const unsigned char* key, int key_words, int rounds);

void AesEncryptBlockSliced(const AesSlicedState* round_keys, int rounds, unsigned char out[AES_BLOCKSIZE],
                           const unsigned char in[AES_BLOCKSIZE]);
void AesDecryptBlockSliced(const AesSlicedState* round_keys, int rounds, unsigned char out[AES_BLOCKSIZE],
                           const unsigned char in[AES_BLOCKSIZE]);

/** AES-256 block encryption. Construction throws std::bad_alloc when the locked pool is exhausted. */
class Aes256BlockEncryptor
{
public:
    explicit Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]);
    void EncryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    secure_unique_ptr<Aes256RoundKeys> m_round_keys;
};

/** AES-256 block decryption. Construction throws std::bad_alloc when the locked pool is exhausted. */
class Aes256BlockDecryptor
{
public:
    explicit Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]);
    void DecryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    secure_unique_ptr<Aes256RoundKeys> m_round_keys;
};

/** AES-256-CBC encryption; every call starts again from the stored initialisation vector. */
class Aes256CbcEncryptor
{
public:
    Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad);

    /**
     * Encrypts `size` bytes into `out`, which needs room for size rounded up
     * to a whole block, plus one block when padding is on and size is already
     * a whole number of blocks. Returns the number of bytes written, or 0 for
     * null pointers, a size of 0 or below, or (without padding) a size that
     * is not a whole number of blocks.
     */
    [[nodiscard]] int EncryptBuffer(const unsigned char* data, int size, unsigned char* out) const;

private:
    const Aes256BlockEncryptor m_enc;
    const bool m_pad;
    secure_unique_ptr<std::array<unsigned char, AES_BLOCKSIZE>> m_iv;
};

/** AES-256-CBC decryption; every call starts again from the stored initialisation vector. */
class Aes256CbcDecryptor
{
public:
    Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv[AES_BLOCKSIZE], bool pad);

    /**
     * Decrypts `size` bytes into `out` (room for `size` bytes). Returns the
     * plaintext length: with padding, size minus the pad length (the pad
     * bytes stay in `out`). Returns 0 for null pointers, a size that is not a
     * positive whole number of blocks, or bad padding; on bad padding `out`
     * is wiped. A message of padding only also gives 0.
     */
    [[nodiscard]] int DecryptBuffer(const unsigned char* data, int size, unsigned char* out) const;

private:
    const Aes256BlockDecryptor m_dec;
    const bool m_pad;
    secure_unique_ptr<std::array<unsigned char, AES_BLOCKSIZE>> m_iv;
};

#endif // QUENTA_CRYPTO_AES_H
