#include <crypto/aes.h>
#include <crypto/aes_impl.h>
#include <support/lockedpool.h>
#include <test/util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using test::Hex;

Bytes Sequence(std::size_t n)
{
    Bytes r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<unsigned char>(i);
    return r;
}

struct BlockCase {
    int key_words;
    const char* cipher;
};

/** Runs each test once per routine the processor offers, with that routine in use. */
class AesPathTest : public ::testing::TestWithParam<const aes_impl::Routine*>
{
protected:
    void SetUp() override { aes_impl::SetSelectedForTesting(*GetParam()); }
    void TearDown() override { aes_impl::SetSelectedForTesting(aes_impl::Available().back()); }
};

std::vector<const aes_impl::Routine*> Routines()
{
    std::vector<const aes_impl::Routine*> r;
    for (const auto& routine : aes_impl::Available()) r.push_back(&routine);
    return r;
}

std::string RoutineName(const ::testing::TestParamInfo<const aes_impl::Routine*>& info)
{
    return info.param->name;
}

using AesTest = AesPathTest;
using AesCbcTest = AesPathTest;
INSTANTIATE_TEST_SUITE_P(Routine, AesTest, ::testing::ValuesIn(Routines()), RoutineName);
INSTANTIATE_TEST_SUITE_P(Routine, AesCbcTest, ::testing::ValuesIn(Routines()), RoutineName);

TEST_P(AesTest, Fips197ExamplesForEveryKeySize)
{
    // FIPS 197 Appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
    const Bytes plain{Hex("00112233445566778899aabbccddeeff")};
    const BlockCase cases[]{
        {4, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {6, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {8, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const aes_impl::Routine& routine{*GetParam()};
    const unsigned char zero_iv[16]{};
    for (const auto& c : cases) {
        const Bytes key{Sequence(4 * c.key_words)};
        aes_impl::KeySchedule schedule;
        aes_impl::ExpandKey(schedule, key.data(), c.key_words, routine.sub_word);
        EXPECT_EQ(schedule.rounds, c.key_words + 6);
        Bytes out(16), back(16);
        routine.encrypt(schedule, zero_iv, plain.data(), out.data(), 1);
        EXPECT_EQ(out, Hex(c.cipher)) << c.key_words * 32 << "-bit key";
        routine.decrypt(schedule, zero_iv, out.data(), back.data(), 1);
        EXPECT_EQ(back, plain) << c.key_words * 32 << "-bit key";
    }

    const Bytes key{Sequence(32)};
    Aes256BlockEncryptor enc{key.data()};
    Aes256BlockDecryptor dec{key.data()};
    Bytes out(16), back(16);
    enc.EncryptBlock(out.data(), plain.data());
    EXPECT_EQ(out, Hex("8ea2b7ca516745bfeafc49904b496089"));
    dec.DecryptBlock(back.data(), out.data());
    EXPECT_EQ(back, plain);
}

TEST_P(AesTest, SubWordIsTheSbox)
{
    // Spot values of the S-box, then every byte value in every position
    // against the portable circuit.
    const aes_impl::Routine& routine{*GetParam()};
    EXPECT_EQ(routine.sub_word(0x00000000), 0x63636363U);
    EXPECT_EQ(routine.sub_word(0x53000001), 0xed63637cU);
    EXPECT_EQ(routine.sub_word(0xff10c9a2), 0x16cadd3aU);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t word{v | ((v ^ 0x5a) << 8) | ((255 - v) << 16) | ((v * 7 & 0xff) << 24)};
        ASSERT_EQ(routine.sub_word(word), aes_impl::SubWordPortable(word)) << word;
    }
}

TEST_P(AesTest, CbcOfEveryLengthMatchesThePortableRoutine)
{
    // Lengths around the batch sizes of the parallel routines, in place and not.
    const aes_impl::Routine& routine{*GetParam()};
    std::mt19937 rng{62};
    for (std::size_t blocks = 1; blocks <= 26; ++blocks) {
        Bytes key(32), iv(16), plain(16 * blocks);
        for (auto* v : {&key, &iv, &plain}) {
            for (auto& b : *v) b = static_cast<unsigned char>(rng());
        }
        aes_impl::KeySchedule schedule;
        aes_impl::ExpandKey(schedule, key.data(), 8, aes_impl::SubWordPortable);
        Bytes expected(plain.size()), cipher(plain.size());
        aes_impl::EncryptCbcPortable(schedule, iv.data(), plain.data(), expected.data(), blocks);
        routine.encrypt(schedule, iv.data(), plain.data(), cipher.data(), blocks);
        ASSERT_EQ(cipher, expected) << blocks;
        Bytes back(plain.size());
        routine.decrypt(schedule, iv.data(), cipher.data(), back.data(), blocks);
        ASSERT_EQ(back, plain) << blocks;
        routine.decrypt(schedule, iv.data(), cipher.data(), cipher.data(), blocks);
        ASSERT_EQ(cipher, plain) << blocks << " in place";
        routine.encrypt(schedule, iv.data(), cipher.data(), cipher.data(), blocks);
        ASSERT_EQ(cipher, expected) << blocks << " in place";
    }
}

TEST_P(AesTest, RandomBlocksRoundTrip)
{
    std::mt19937 rng{197};
    Bytes key(32), block(16), out(16), back(16);
    for (int i = 0; i < 50; ++i) {
        for (auto& b : key) b = static_cast<unsigned char>(rng());
        for (auto& b : block) b = static_cast<unsigned char>(rng());
        Aes256BlockEncryptor enc{key.data()};
        Aes256BlockDecryptor dec{key.data()};
        enc.EncryptBlock(out.data(), block.data());
        EXPECT_NE(out, block);
        dec.DecryptBlock(back.data(), out.data());
        ASSERT_EQ(back, block);
    }
}

const Bytes CBC_KEY{Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")};
const Bytes CBC_IV{Hex("000102030405060708090a0b0c0d0e0f")};
const Bytes CBC_PLAIN{Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")};
const Bytes CBC_CIPHER{Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                           "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")};

TEST_P(AesCbcTest, Sp80038aExamplesWithoutPadding)
{
    // NIST SP 800-38A F.2.5 and F.2.6.
    const Aes256CbcEncryptor enc{CBC_KEY.data(), CBC_IV.data(), false};
    Bytes out(64);
    EXPECT_EQ(enc.EncryptBuffer(CBC_PLAIN.data(), 64, out.data()), 64);
    EXPECT_EQ(out, CBC_CIPHER);
    // Calls are independent: the vector is not advanced.
    Bytes again(64);
    EXPECT_EQ(enc.EncryptBuffer(CBC_PLAIN.data(), 64, again.data()), 64);
    EXPECT_EQ(again, CBC_CIPHER);

    const Aes256CbcDecryptor dec{CBC_KEY.data(), CBC_IV.data(), false};
    Bytes back(64);
    EXPECT_EQ(dec.DecryptBuffer(CBC_CIPHER.data(), 64, back.data()), 64);
    EXPECT_EQ(back, CBC_PLAIN);
    // In place.
    Bytes in_place{CBC_CIPHER};
    EXPECT_EQ(dec.DecryptBuffer(in_place.data(), 64, in_place.data()), 64);
    EXPECT_EQ(in_place, CBC_PLAIN);
}

struct PadCase {
    int size;
    const char* cipher; // expected output, empty when only the length is checked
    int written;
};

TEST_P(AesCbcTest, PaddedEncryptionAndRoundTrip)
{
    const PadCase cases[]{
        {32, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d3a3aa5e0213db1a9901f9036cf5102d2", 48},
        {31, "f58c4c04d6e5f1ba779eabfb5f7bfbd6f25648a3ae7639f82627928d7baeb659", 32},
        {1, "9d3975e85219a0b8fcbf5f0c6d644413", 16},
        {16, "", 32},
        {17, "", 32},
        {64, "", 80},
    };
    const Aes256CbcEncryptor enc{CBC_KEY.data(), CBC_IV.data(), true};
    const Aes256CbcDecryptor dec{CBC_KEY.data(), CBC_IV.data(), true};
    const Aes256CbcDecryptor raw{CBC_KEY.data(), CBC_IV.data(), false};
    for (const auto& c : cases) {
        Bytes out(c.written);
        ASSERT_EQ(enc.EncryptBuffer(CBC_PLAIN.data(), c.size, out.data()), c.written) << c.size;
        if (*c.cipher != '\0') {
            EXPECT_EQ(out, Hex(c.cipher)) << c.size;
        }

        // Without padding the last block shows the pad bytes.
        Bytes unpadded(c.written);
        ASSERT_EQ(raw.DecryptBuffer(out.data(), c.written, unpadded.data()), c.written);
        const int pad{c.written - c.size};
        EXPECT_TRUE(std::all_of(unpadded.end() - pad, unpadded.end(), [&](unsigned char b) { return b == pad; }));

        Bytes back(c.written);
        ASSERT_EQ(dec.DecryptBuffer(out.data(), c.written, back.data()), c.size);
        EXPECT_TRUE(std::equal(CBC_PLAIN.begin(), CBC_PLAIN.begin() + c.size, back.begin())) << c.size;
    }
}

struct BadPadCase {
    const char* name;
    Bytes last_block; // plaintext of the last block as the padded decryptor sees it
    int expected;
};

TEST_P(AesCbcTest, PaddingCheck)
{
    const auto block = [](unsigned char fill, std::vector<std::pair<int, unsigned char>> set) {
        Bytes b(16, fill);
        for (const auto& [pos, value] : set) b[pos] = value;
        return b;
    };
    const BadPadCase cases[]{
        {"pad length 0", block(0x00, {}), 0},
        {"pad length 17", block(0x11, {}), 0},
        {"pad length 255", block(0xff, {}), 0},
        {"third-last byte differs", block(0x41, {{13, 0x04}, {14, 0x03}, {15, 0x03}}), 0},
        {"second-last byte differs", block(0x03, {{14, 0x02}}), 0},
        {"valid pad of 3", block(0x41, {{13, 0x03}, {14, 0x03}, {15, 0x03}}), 32 - 3},
        {"valid pad of 1", block(0x41, {{15, 0x01}}), 32 - 1},
        {"whole block of padding", block(0x10, {}), 32 - 16},
        {"sixteen with one byte off", block(0x10, {{0, 0x0f}}), 0},
    };
    // Two blocks: an ordinary first block and the crafted last one.
    const Aes256CbcEncryptor raw_enc{CBC_KEY.data(), CBC_IV.data(), false};
    const Aes256CbcDecryptor dec{CBC_KEY.data(), CBC_IV.data(), true};
    for (const auto& c : cases) {
        Bytes plain(32);
        std::copy_n(CBC_PLAIN.begin(), 16, plain.begin());
        std::copy_n(c.last_block.begin(), 16, plain.begin() + 16);
        Bytes cipher(32);
        ASSERT_EQ(raw_enc.EncryptBuffer(plain.data(), 32, cipher.data()), 32);
        Bytes out(32, 0xee);
        EXPECT_EQ(dec.DecryptBuffer(cipher.data(), 32, out.data()), c.expected) << c.name;
        if (c.expected == 0) {
            // No decrypted bytes are left behind on failure.
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0; })) << c.name;
        } else {
            EXPECT_EQ(out, plain) << c.name;
        }
    }
}

TEST_P(AesCbcTest, RefusedInputs)
{
    const Aes256CbcEncryptor enc_pad{CBC_KEY.data(), CBC_IV.data(), true};
    const Aes256CbcEncryptor enc_raw{CBC_KEY.data(), CBC_IV.data(), false};
    const Aes256CbcDecryptor dec_pad{CBC_KEY.data(), CBC_IV.data(), true};
    const Aes256CbcDecryptor dec_raw{CBC_KEY.data(), CBC_IV.data(), false};
    Bytes out(96, 0x33);
    const Bytes untouched{out};
    const unsigned char* const in{CBC_PLAIN.data()};
    EXPECT_EQ(enc_raw.EncryptBuffer(in, 15, out.data()), 0);
    EXPECT_EQ(enc_pad.EncryptBuffer(in, 0, out.data()), 0);
    EXPECT_EQ(enc_pad.EncryptBuffer(in, -16, out.data()), 0);
    EXPECT_EQ(enc_pad.EncryptBuffer(nullptr, 16, out.data()), 0);
    EXPECT_EQ(enc_pad.EncryptBuffer(in, 16, nullptr), 0);
    EXPECT_EQ(dec_pad.DecryptBuffer(in, 15, out.data()), 0);
    EXPECT_EQ(dec_raw.DecryptBuffer(in, 15, out.data()), 0);
    EXPECT_EQ(dec_raw.DecryptBuffer(in, 0, out.data()), 0);
    EXPECT_EQ(dec_raw.DecryptBuffer(in, -32, out.data()), 0);
    EXPECT_EQ(dec_raw.DecryptBuffer(nullptr, 16, out.data()), 0);
    EXPECT_EQ(dec_raw.DecryptBuffer(in, 16, nullptr), 0);
    EXPECT_EQ(out, untouched);
}

TEST_P(AesCbcTest, KeyMaterialLivesInTheLockedPool)
{
    LockedPoolManager& pool{LockedPoolManager::Instance()};
    const std::size_t used_before{pool.statistics().used};
    {
        const Aes256CbcEncryptor enc{CBC_KEY.data(), CBC_IV.data(), true};
        // The key schedule (240 bytes of round keys and the round count, in
        // whole pool chunks) and the 16-byte vector.
        constexpr std::size_t chunk{LockedPool::ARENA_ALIGNMENT};
        const std::size_t schedule{(sizeof(aes_impl::KeySchedule) + chunk - 1) / chunk * chunk};
        EXPECT_EQ(pool.statistics().used, used_before + schedule + 16);
    }
    EXPECT_EQ(pool.statistics().used, used_before);
}

} // namespace
