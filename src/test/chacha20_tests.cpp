#include <crypto/chacha20.h>
#include <crypto/chacha20_impl.h>
#include <test/util/std_bytes.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;
using test::FromHex;
using test::FromText;
using test::RandomBytes;
using test::Sequence;

Bytes Xor(const Bytes& a, const Bytes& b)
{
    Bytes r(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
    return r;
}

const Bytes RFC_KEY{Sequence(32)};
const std::string_view SUNSCREEN{
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."};

/** Keystream of one position computed block by block with the scalar routine. */
Bytes ReferenceKeystream(const Bytes& key, ChaCha20Nonce nonce, uint32_t counter, std::size_t blocks)
{
    ChaCha20BlockStream stream{key};
    stream.SetPosition(nonce, counter);
    Bytes out(blocks * 64);
    for (std::size_t b = 0; b < blocks; ++b) stream.KeystreamBlocks(std::span{out}.subspan(64 * b, 64));
    return out;
}

TEST(ChaCha20Test, Rfc8439BlockFunction)
{
    // Section 2.3.2: nonce 00 00 00 09 00 00 00 4a 00 00 00 00, counter 1.
    ChaCha20 chacha{RFC_KEY};
    chacha.SetPosition({0x09000000, 0x4a000000}, 1);
    Bytes block(64);
    chacha.Keystream(block);
    EXPECT_EQ(block, FromHex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                             "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));

    // Appendix A.1 test vector #1: all-zero key, nonce and counter; two single
    // blocks equal one request of two.
    ChaCha20BlockStream zero{Bytes(32)};
    Bytes two(128);
    zero.KeystreamBlocks(two);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 64),
              FromHex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
    EXPECT_EQ(two, ReferenceKeystream(Bytes(32), {0, 0}, 0, 2));
}

TEST(ChaCha20Test, Rfc8439Encryption)
{
    // Section 2.4.2: nonce 00 00 00 00 00 00 00 4a 00 00 00 00, counter 1.
    const Bytes plain{FromText(SUNSCREEN)};
    const Bytes expected{FromHex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
        "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d")};
    ChaCha20 chacha{RFC_KEY};
    chacha.SetPosition({0, 0x4a000000}, 1);
    Bytes cipher(plain.size());
    chacha.Apply(plain, cipher);
    EXPECT_EQ(cipher, expected);

    // Decryption is the same operation, and works in place.
    chacha.SetPosition({0, 0x4a000000}, 1);
    chacha.Apply(cipher, cipher);
    EXPECT_EQ(cipher, plain);
}

TEST(ChaCha20Test, SplitRequestsGiveOneConsecutiveStream)
{
    const Bytes key{Sequence(32, 7)};
    const Bytes whole{ReferenceKeystream(key, {3, 5}, 9, 20)};
    const std::vector<std::vector<std::size_t>> splits{
        {1, 63}, {100, 28}, {64, 64, 64}, {0, 5, 0, 59}, {63, 1, 63, 1}, {130, 1, 1, 1, 500, 7}, {1280}};
    for (const auto& split : splits) {
        for (const bool apply : {false, true}) {
            ChaCha20 chacha{key};
            chacha.SetPosition({3, 5}, 9);
            Bytes got;
            for (const std::size_t n : split) {
                Bytes part(n);
                if (apply) {
                    // XOR onto zeros yields the keystream itself.
                    const Bytes zeros(n);
                    chacha.Apply(zeros, part);
                } else {
                    chacha.Keystream(part);
                }
                got.insert(got.end(), part.begin(), part.end());
            }
            EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << "split of " << split.size() << " parts";
        }
    }

    // Keystream and Apply calls may be mixed freely.
    std::mt19937 rng{42};
    ChaCha20 chacha{key};
    chacha.SetPosition({3, 5}, 9);
    const Bytes message{RandomBytes(rng, whole.size())};
    Bytes got;
    while (got.size() < message.size()) {
        const std::size_t n{std::min<std::size_t>(rng() % 150, message.size() - got.size())};
        Bytes part(n);
        if (rng() % 2) {
            chacha.Keystream(part);
            part = Xor(part, Bytes(message.begin() + got.size(), message.begin() + got.size() + n));
        } else {
            chacha.Apply(std::span{message}.subspan(got.size(), n), part);
        }
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, Xor(message, whole));
}

TEST(ChaCha20Test, SetPositionAndLoadKeyDiscardTheBuffer)
{
    const Bytes key{Sequence(32, 1)};
    ChaCha20 chacha{key};
    Bytes scratch(10);
    chacha.Keystream(scratch);
    chacha.SetPosition({1, 2}, 3);
    Bytes block(64);
    chacha.Keystream(block);
    EXPECT_EQ(block, ReferenceKeystream(key, {1, 2}, 3, 1));

    const Bytes key2{Sequence(32, 99)};
    chacha.Keystream(scratch);
    chacha.LoadKey(key2);
    chacha.Keystream(block);
    EXPECT_EQ(block, ReferenceKeystream(key2, {0, 0}, 0, 1));
}

TEST(ChaCha20Test, CounterCarriesIntoTheNonce)
{
    const Bytes key{Sequence(32, 3)};
    // One block at 0xFFFFFFFF continues at counter 0 of the next first nonce word.
    ChaCha20 chacha{key};
    chacha.SetPosition({5, 0x1122334455667788}, 0xFFFFFFFF);
    Bytes two(128);
    chacha.Keystream(two);
    Bytes expected{ReferenceKeystream(key, {5, 0x1122334455667788}, 0xFFFFFFFF, 1)};
    const Bytes next{ReferenceKeystream(key, {6, 0x1122334455667788}, 0, 1)};
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(two, expected);

    // Many blocks across the wrap in one call, as the lane-parallel routines see them.
    ChaCha20BlockStream stream{key};
    stream.SetPosition({7, 0}, 0xFFFFFFF3);
    Bytes many(64 * 40);
    stream.KeystreamBlocks(many);
    Bytes reference{ReferenceKeystream(key, {7, 0}, 0xFFFFFFF3, 13)};
    const Bytes after{ReferenceKeystream(key, {8, 0}, 0, 27)};
    reference.insert(reference.end(), after.begin(), after.end());
    EXPECT_EQ(many, reference);
    // The position has moved on past the last block.
    Bytes following(64);
    stream.KeystreamBlocks(following);
    EXPECT_EQ(following, ReferenceKeystream(key, {8, 0}, 27, 1));

    // Both words wrap together at the very end of the 64-bit count.
    stream.SetPosition({0xFFFFFFFF, 9}, 0xFFFFFFFF);
    stream.KeystreamBlocks(many);
    Bytes wrapped{ReferenceKeystream(key, {0xFFFFFFFF, 9}, 0xFFFFFFFF, 1)};
    const Bytes from_zero{ReferenceKeystream(key, {0, 9}, 0, 39)};
    wrapped.insert(wrapped.end(), from_zero.begin(), from_zero.end());
    EXPECT_EQ(many, wrapped);
}

TEST(ChaCha20Test, EveryRoutineMatchesTheScalarOne)
{
    std::mt19937 rng{7};
    for (const auto& routine : chacha20_impl::Available()) {
        for (const uint32_t start : {0U, 0xFFFFFFFFU - 20, 0xFFFFFFFFU - 3}) {
            uint32_t state[12];
            for (auto& w : state) w = static_cast<uint32_t>(rng());
            state[8] = start;
            const std::size_t blocks{routine.lanes * 4};
            Bytes expected(64 * blocks);
            chacha20_impl::BlocksScalar(state, nullptr, expected.data(), blocks);

            Bytes got(64 * blocks);
            routine.fn(state, nullptr, got.data(), blocks);
            EXPECT_EQ(got, expected) << routine.name << " keystream at counter " << start;

            const Bytes input{RandomBytes(rng, got.size())};
            routine.fn(state, input.data(), got.data(), blocks);
            EXPECT_EQ(got, Xor(input, expected)) << routine.name << " apply";

            Bytes in_place{input};
            routine.fn(state, in_place.data(), in_place.data(), blocks);
            EXPECT_EQ(in_place, Xor(input, expected)) << routine.name << " in place";
        }
    }
    // The selection ends with a one-block routine, which takes any remainder.
    EXPECT_EQ(chacha20_impl::Selected().back().lanes, 1u);
}

TEST(ChaCha20DeathTest, SizeChecks)
{
    EXPECT_DEATH(ChaCha20{Bytes(31)}, "key.size\\(\\) == KEYLEN");
    ChaCha20 chacha{Bytes(32)};
    Bytes a(10), b(11);
    EXPECT_DEATH(chacha.Apply(a, b), "input.size\\(\\) == output.size\\(\\)");
    ChaCha20BlockStream stream{Bytes(32)};
    Bytes partial(65);
    EXPECT_DEATH(stream.KeystreamBlocks(partial), "blocks \\* BLOCKLEN == output.size\\(\\)");
    Bytes block(64);
    EXPECT_DEATH(stream.ApplyBlocks(partial, block), "in_bytes.size\\(\\) == out_bytes.size\\(\\)");
    EXPECT_DEATH(stream.ApplyBlocks(partial, partial), "blocks \\* BLOCKLEN == out_bytes.size\\(\\)");
}

/**
 * The forward-secure cipher as BIP324 defines it, from byte offsets into the
 * keystream of nonce (0, rekey count), independent of the buffered cipher.
 */
class RekeyingModel
{
public:
    RekeyingModel(Bytes key, uint32_t interval) : m_key{std::move(key)}, m_interval{interval} {}

    Bytes Apply(const Bytes& chunk)
    {
        Bytes out{Xor(chunk, Next(chunk.size()))};
        if (++m_chunks == m_interval) {
            m_key = Next(32);
            m_chunks = 0;
            ++m_rekeys;
            m_offset = 0;
        }
        return out;
    }

private:
    Bytes Next(std::size_t n)
    {
        const std::size_t first_block{m_offset / 64};
        const std::size_t last_block{(m_offset + n + 63) / 64};
        const Bytes blocks{ReferenceKeystream(m_key, {0, m_rekeys}, static_cast<uint32_t>(first_block), last_block - first_block)};
        const std::size_t skip{m_offset - 64 * first_block};
        m_offset += n;
        return Bytes(blocks.begin() + skip, blocks.begin() + skip + n);
    }

    Bytes m_key;
    const uint32_t m_interval;
    uint32_t m_chunks{0};
    uint64_t m_rekeys{0};
    std::size_t m_offset{0};
};

TEST(RekeyingChaCha20Test, MatchesModelAcrossRekeys)
{
    std::mt19937 rng{224};
    const Bytes key{RandomBytes(rng, 32)};
    RekeyingChaCha20 sender{key, 224};
    RekeyingChaCha20 receiver{key, 224};
    RekeyingModel model{key, 224};
    // Three-byte length fields as the transport uses, mixed with other sizes.
    for (int chunk = 0; chunk < 224 * 3 + 5; ++chunk) {
        const std::size_t len{chunk % 7 == 0 ? rng() % 200 : 3};
        const Bytes plain{RandomBytes(rng, len)};
        Bytes cipher(len);
        sender.Apply(plain, cipher);
        ASSERT_EQ(cipher, model.Apply(plain)) << "chunk " << chunk;
        Bytes back(len);
        receiver.Apply(cipher, back);
        ASSERT_EQ(back, plain) << "chunk " << chunk;
    }
}

TEST(RekeyingChaCha20Test, ChunkAfterRekeyUsesKeyFromTheStream)
{
    const Bytes key{Sequence(32, 40)};
    RekeyingChaCha20 cipher{key, 224};
    Bytes chunk(1);
    for (int i = 0; i < 224; ++i) cipher.Apply(chunk, chunk);
    // Chunks 1..224 used 224 bytes of nonce (0, 0); the new key is the next 32.
    const Bytes old_stream{ReferenceKeystream(key, {0, 0}, 0, 4)};
    const Bytes new_key(old_stream.begin() + 224, old_stream.begin() + 256);
    Bytes zeros(64);
    cipher.Apply(zeros, zeros);
    EXPECT_EQ(zeros, ReferenceKeystream(new_key, {0, 1}, 0, 1));
}

} // namespace
