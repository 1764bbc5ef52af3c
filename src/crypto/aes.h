// AES-256 (FIPS 197) and AES-256-CBC with optional PKCS#7 padding.
//
// Constant time: the processor's AES instructions where it has them (chosen
// once, at first use), otherwise a table-free bitsliced circuit; no memory
// address or branch depends on key or data. Round keys and the chaining
// vector live in the locked memory pool and are wiped when the objects go away.
//
// Thread-safety: after construction the objects are read-only; their encrypt
// and decrypt operations keep their working state on the stack and may run
// concurrently.
#ifndef QUENTA_CRYPTO_AES_H
#define QUENTA_CRYPTO_AES_H

#include <support/allocators/secure.h>

#include <array>
#include <cstddef>
#include <cstdint>

static constexpr int AES_BLOCKSIZE{16};
static constexpr int AES256_KEYSIZE{32};

namespace aes_impl {
struct KeySchedule;
} // namespace aes_impl

/** AES-256 block encryption. Construction throws std::bad_alloc when the locked pool is exhausted. */
class Aes256BlockEncryptor
{
public:
    explicit Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256BlockEncryptor();
    void EncryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    friend class Aes256CbcEncryptor;
    /** CBC over whole blocks; `out` may equal `in`. */
    void EncryptCbc(const unsigned char iv[AES_BLOCKSIZE], const unsigned char* in, unsigned char* out,
                    std::size_t blocks) const;

    secure_unique_ptr<aes_impl::KeySchedule> m_schedule;
};

/** AES-256 block decryption. Construction throws std::bad_alloc when the locked pool is exhausted. */
class Aes256BlockDecryptor
{
public:
    explicit Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256BlockDecryptor();
    void DecryptBlock(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    friend class Aes256CbcDecryptor;
    /** CBC over whole blocks; `out` may equal `in`. */
    void DecryptCbc(const unsigned char iv[AES_BLOCKSIZE], const unsigned char* in, unsigned char* out,
                    std::size_t blocks) const;

    secure_unique_ptr<aes_impl::KeySchedule> m_schedule;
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
