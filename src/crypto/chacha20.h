// The ChaCha20 stream cipher of RFC 8439 (32-byte key, 96-bit nonce, 32-bit
// block counter, 64-byte blocks) in three layers:
//  - `ChaCha20BlockStream` produces or applies whole 64-byte blocks;
//  - `ChaCha20` adds a one-block buffer so that keystream can be drawn or
//    applied in pieces of any length;
//  - `RekeyingChaCha20` is the forward-secure cipher of the encrypted peer
//    transport, which replaces its key from its own keystream after a fixed
//    number of chunks.
//
// Thread-safety: none. Each object belongs to one owner at a time.
#ifndef QUENTA_CRYPTO_CHACHA20_H
#define QUENTA_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

/**
 * The 12-byte nonce as (bytes 0-3, bytes 4-11), each read little-endian.
 * The first word doubles as the high half of the block counter when the
 * 32-bit counter wraps.
 */
using ChaCha20Nonce = std::pair<uint32_t, uint64_t>;

/** Whole-block ChaCha20 keystream at a settable position. */
class ChaCha20BlockStream
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned BLOCKLEN{64};

    /** Requires a KEYLEN-byte key; the position is nonce (0, 0), block 0. */
    explicit ChaCha20BlockStream(std::span<const std::byte> key);
    ~ChaCha20BlockStream();

    ChaCha20BlockStream(const ChaCha20BlockStream&) = default;
    ChaCha20BlockStream& operator=(const ChaCha20BlockStream&) = default;

    /** Replaces the key (KEYLEN bytes) and returns to nonce (0, 0), block 0. */
    void LoadKey(std::span<const std::byte> key);

    void SetPosition(ChaCha20Nonce nonce, uint32_t block_counter);

    /**
     * Writes output.size() / BLOCKLEN consecutive keystream blocks; the size
     * must be a whole number of blocks. The counter advances by that many
     * blocks, carrying into the first nonce word when it wraps.
     */
    void KeystreamBlocks(std::span<std::byte> output);

    /** Writes input XOR keystream; equal sizes, a whole number of blocks. */
    void ApplyBlocks(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes);

private:
    /** Key words 0-7, block counter (8), first nonce word (9), second nonce word (10-11, low first). */
    std::array<uint32_t, 12> m_state;

    /** Runs `blocks` blocks, XORing into `in` when it is not null. */
    void Blocks(const std::byte* in, std::byte* out, std::size_t blocks);
};

/** ChaCha20 keystream in pieces of any length. */
class ChaCha20
{
public:
    static constexpr unsigned KEYLEN{ChaCha20BlockStream::KEYLEN};

    /** Requires a KEYLEN-byte key; the position is nonce (0, 0), block 0. */
    explicit ChaCha20(std::span<const std::byte> key);
    ~ChaCha20();

    ChaCha20(const ChaCha20&) = default;
    ChaCha20& operator=(const ChaCha20&) = default;

    /** Replaces the key; the position returns to nonce (0, 0), block 0 and the buffer is wiped. */
    void LoadKey(std::span<const std::byte> key);

    /** Moves to a block of a nonce, discarding buffered keystream. */
    void SetPosition(ChaCha20Nonce nonce, uint32_t block_counter);

    /** Fills `output` with the next keystream bytes. */
    void Keystream(std::span<std::byte> output);

    /**
     * Writes input XOR the next keystream bytes; sizes must be equal. Input
     * and output may be the same buffer but must not otherwise overlap.
     */
    void Apply(std::span<const std::byte> input, std::span<std::byte> output);

private:
    ChaCha20BlockStream m_block;
    /** The last m_buffer_left bytes are unused keystream of the latest block. */
    std::array<std::byte, ChaCha20BlockStream::BLOCKLEN> m_buffer;
    uint32_t m_buffer_left{0};
};

/**
 * The forward-secure ChaCha20 of BIP324: chunks are consecutive parts of the
 * keystream of nonce (0, rekey count); after every `rekey_interval` chunks
 * the next 32 keystream bytes become the new key and the rekey count grows.
 */
class RekeyingChaCha20
{
public:
    RekeyingChaCha20(std::span<const std::byte> key, uint32_t rekey_interval);

    RekeyingChaCha20(const RekeyingChaCha20&) = delete;
    RekeyingChaCha20& operator=(const RekeyingChaCha20&) = delete;

    /** Encrypts or decrypts one chunk (sizes must be equal) and counts it. */
    void Apply(std::span<const std::byte> input, std::span<std::byte> output);

private:
    ChaCha20 m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // QUENTA_CRYPTO_CHACHA20_H
