// XOR obfuscation of stored bytes with an 8-byte key.
//
// The byte at stream position p is stored as plain XOR key[p mod 8]. This only
// keeps other tools from acting on recognisable byte patterns in block files
// and database values; it is not encryption and protects nothing secret.
//
// The key is held as a little-endian 64-bit word together with its rotations
// by every whole byte, so a span starting at any position is processed a word
// at a time. An all-zero key means no obfuscation.
//
// Thread-safety: a const Obfuscation may be used from several threads.
#ifndef QUENTA_UTIL_OBFUSCATION_H
#define QUENTA_UTIL_OBFUSCATION_H

#include <serialize.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <span>
#include <string>
#include <vector>

class Obfuscation
{
public:
    static constexpr size_t KEY_SIZE{sizeof(uint64_t)};

    Obfuscation() noexcept { SetRotations(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes) noexcept
    {
        uint64_t key;
        std::memcpy(&key, key_bytes.data(), KEY_SIZE);
        SetRotations(key);
    }

    /** True when the key is not all zero. */
    explicit operator bool() const noexcept { return m_rotations[0] != 0; }

    /** XORs target in place, its first byte being at stream position key_offset. */
    void operator()(std::span<std::byte> target, size_t key_offset = 0) const noexcept
    {
        if (!*this) return;
        const uint64_t key{m_rotations[key_offset % KEY_SIZE]};
        while (target.size() >= KEY_SIZE) {
            uint64_t word;
            std::memcpy(&word, target.data(), KEY_SIZE);
            word ^= key;
            std::memcpy(target.data(), &word, KEY_SIZE);
            target = target.subspan(KEY_SIZE);
        }
        for (size_t i{0}; i < target.size(); ++i) target[i] ^= std::byte(key >> (8 * i));
    }

    /** Serialized as a byte vector of exactly KEY_SIZE bytes. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        uint64_t key{m_rotations[0]};
        WriteSizedBytes(s, std::as_bytes(std::span{&key, 1}));
    }

    /** Leaves the key unchanged unless the whole record reads correctly. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<std::byte> bytes;
        UnserializeByteVector(s, bytes);
        if (bytes.size() != KEY_SIZE) {
            throw std::ios_base::failure("Obfuscation key size should be exactly " + std::to_string(KEY_SIZE) +
                                         " bytes long");
        }
        *this = Obfuscation{std::span<const std::byte, KEY_SIZE>{bytes.data(), KEY_SIZE}};
    }

private:
    // m_rotations[r] has key byte (r + i) mod 8 as its byte i.
    std::array<uint64_t, KEY_SIZE> m_rotations;

    void SetRotations(uint64_t key) noexcept
    {
        for (size_t r{0}; r < KEY_SIZE; ++r) m_rotations[r] = std::rotr(key, static_cast<int>(8 * r));
    }
};

#endif // QUENTA_UTIL_OBFUSCATION_H
