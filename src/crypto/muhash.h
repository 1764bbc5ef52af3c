// MuHash3072: a rolling hash of a multiset of byte strings.
//
// Each element maps to a number modulo the 3072-bit prime p = 2^3072 - 1103717
// (SHA-256 of the element, expanded by ChaCha20 to 384 bytes); the set hashes
// to the product of its elements' numbers. Elements can be added and removed
// in any order, so the hash of the unspent-output set can follow the chain as
// blocks are connected and disconnected. Removals are kept as a separate
// denominator so that the costly modular inverse runs only in Finalize.
//
// Thread-safety: plain values, owned by one computation at a time.
#ifndef QUENTA_CRYPTO_MUHASH_H
#define QUENTA_CRYPTO_MUHASH_H

#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/**
 * A 3072-bit unsigned number as 48 64-bit limbs, least significant first.
 * Between operations the value may lie anywhere in [0, 2^3072); the
 * operations reduce modulo p where they say so.
 */
class Num3072
{
public:
    static constexpr std::size_t BYTE_SIZE{384};
    static constexpr int LIMBS{48};
    using limb_t = uint64_t;

    std::array<limb_t, LIMBS> limbs;

    /** The value 1. */
    Num3072() { SetToOne(); }
    /** From the byte form: the whole number little-endian. */
    explicit Num3072(std::span<const std::byte, BYTE_SIZE> data);

    void SetToOne();
    /** this = this * a mod p; the result is below p. Either input may be at or above p. */
    void MultiplyMod(const Num3072& a);
    /** this = this / a mod p; the result is below p. */
    void DivideMod(const Num3072& a);
    /** The inverse modulo p of this value, which must be below p; 0 gives 0. Variable time. */
    Num3072 ModularInverse() const;
    /** Whether the value is at least p. */
    bool ExceedsModulus() const;
    /** Subtracts p from a value in [p, 2^3072). */
    void SubtractModulus();
    void ToLittleEndianBytes(std::span<std::byte, BYTE_SIZE> out) const;

    SERIALIZE_METHODS(Num3072, obj) { READWRITE(obj.limbs); }
};

/**
 * The hash of a multiset: numerator / denominator mod p. Serialized as the
 * numerator's and then the denominator's limbs, 8 little-endian bytes each.
 */
class MuHash3072
{
public:
    /** The empty set. */
    MuHash3072() = default;
    /** The set holding one element. */
    explicit MuHash3072(std::span<const std::byte> in);

    MuHash3072& AddElement(std::span<const std::byte> in);
    MuHash3072& RemoveElement(std::span<const std::byte> in);

    /** Union of the two multisets. */
    MuHash3072& operator*=(const MuHash3072& mul);
    /** Difference of the two multisets. */
    MuHash3072& operator/=(const MuHash3072& div);

    /**
     * Writes the SHA-256 of the normalised 384-byte number. Normalises the
     * object (the denominator becomes 1); it stays usable afterwards.
     */
    void Finalize(uint256& out);

    /** The number of one element: ChaCha20 keystream under the element's SHA-256, not reduced. */
    static Num3072 ElementToNumber(std::span<const std::byte> in);

    SERIALIZE_METHODS(MuHash3072, obj) { READWRITE(obj.m_numerator, obj.m_denominator); }

private:
    Num3072 m_numerator;
    Num3072 m_denominator;
};

#endif // QUENTA_CRYPTO_MUHASH_H
