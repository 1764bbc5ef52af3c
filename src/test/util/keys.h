// Test helpers for the key code: the secp256k1 numbers tests build keys from, 32-byte numbers
// from hex, deterministic test keys, and a fixture that holds the signing context for each test.
//
// Thread safety: the fixture starts and stops the process-wide signing context (see key.h), so
// tests using it run one at a time in a process; the functions are safe while it exists.
#ifndef QUENTA_TEST_UTIL_KEYS_H
#define QUENTA_TEST_UTIL_KEYS_H

#include <key.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <string_view>

namespace test {

/** The generator's affine coordinates and the group order of secp256k1, as hex. */
inline constexpr std::string_view GX{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
inline constexpr std::string_view GY{"483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
inline constexpr std::string_view ORDER{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"};

/** The 32 bytes of a hex text as a uint256 (bytes in text order); zero for any other length. */
uint256 U256(std::string_view hex);

/** A deterministic test key: the secret is the double SHA-256 of the number's text. */
CKey TestKey(unsigned int n, bool compressed = true);

/** Starts the signing context before each test and stops it after. */
class EccTest : public testing::Test
{
protected:
    void SetUp() override { ECC_Start(); }
    void TearDown() override { ECC_Stop(); }
};

} // namespace test

#endif // QUENTA_TEST_UTIL_KEYS_H
