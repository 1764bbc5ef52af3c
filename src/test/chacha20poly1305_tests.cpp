#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>
#include <crypto/poly1305_impl.h>
#include <test/util/aead_paths.h>
#include <test/util/csv.h>
#include <test/util/std_bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes r{a};
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

Bytes Tag(const Bytes& key, const Bytes& msg)
{
    Poly1305Mac mac{key};
    mac.Write(msg);
    Bytes tag(Poly1305Mac::TAGLEN);
    mac.Finalize(tag);
    return tag;
}

/** Runs each test once per code path of the AEAD (which includes every Poly1305 path), with that path in use. */
class PathTest : public ::testing::TestWithParam<test::AeadPath>
{
protected:
    void SetUp() override { m_path.emplace(GetParam()); }
    void TearDown() override { m_path.reset(); }

private:
    std::optional<test::UseAeadPath> m_path;
};

std::string PathName(const ::testing::TestParamInfo<test::AeadPath>& info) { return info.param.name; }

using Poly1305Test = PathTest;
using ChaCha20Poly1305AeadTest = PathTest;
using RekeyingChaCha20Poly1305AeadTest = PathTest;
using Bip324PacketTest = PathTest;
INSTANTIATE_TEST_SUITE_P(Path, Poly1305Test, ::testing::ValuesIn(test::AeadPaths()), PathName);
INSTANTIATE_TEST_SUITE_P(Path, ChaCha20Poly1305AeadTest, ::testing::ValuesIn(test::AeadPaths()), PathName);
INSTANTIATE_TEST_SUITE_P(Path, RekeyingChaCha20Poly1305AeadTest, ::testing::ValuesIn(test::AeadPaths()), PathName);
INSTANTIATE_TEST_SUITE_P(Path, Bip324PacketTest, ::testing::ValuesIn(test::AeadPaths()), PathName);

// ---------------------------------------------------------------- Poly1305

const Bytes POLY_KEY{FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b")};

TEST_P(Poly1305Test, Rfc8439VectorForEverySplitOfTheMessage)
{
    // Section 2.5.2.
    const Bytes msg{FromText("Cryptographic Forum Research Group")};
    const Bytes expected{FromHex("a8061dc1305136c6c22b8baf0c0127a9")};
    for (std::size_t split = 0; split <= msg.size(); ++split) {
        Poly1305Mac mac{POLY_KEY};
        mac.Write(std::span{msg}.first(split)).Write(std::span{msg}.subspan(split));
        Bytes tag(16);
        mac.Finalize(tag);
        EXPECT_EQ(tag, expected) << "split at " << split;
    }
    Poly1305Mac bytewise{POLY_KEY};
    for (const std::byte b : msg) bytewise.Write(std::span{&b, 1});
    Bytes tag(16);
    bytewise.Finalize(tag);
    EXPECT_EQ(tag, expected);
}

std::string Repeat(std::string_view hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += hex;
    return s;
}

struct PolyCase {
    std::string key;
    std::string msg;
    std::string tag;
};

TEST_P(Poly1305Test, ReductionEdgeCases)
{
    // RFC 8439 Appendix A.3 vectors #5 to #11 (accumulator at or beyond the
    // modulus, carries through every limb), plus the padding of short tails.
    const std::string zero16{Repeat("00", 16)};
    const std::string r1_key{"01" + Repeat("00", 15) + zero16};
    const std::string r2_key{"02" + Repeat("00", 15) + zero16};
    const std::string r14_key{"01" + Repeat("00", 7) + "04" + Repeat("00", 7) + zero16};
    const std::string a3_10{"e33594d7505e43b90000000000000000"
                            "3394d7505e4379cd0100000000000000"};
    const std::string rfc_key{"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"};
    const PolyCase cases[]{
        {r2_key, Repeat("ff", 16), "03000000000000000000000000000000"},
        {"02" + Repeat("00", 15) + Repeat("ff", 16), "02" + Repeat("00", 15), "03000000000000000000000000000000"},
        {r1_key, Repeat("ff", 16) + "f0" + Repeat("ff", 15) + "11" + Repeat("00", 15), "05000000000000000000000000000000"},
        {r1_key, Repeat("ff", 16) + "fb" + Repeat("fe", 15) + Repeat("01", 16), "00000000000000000000000000000000"},
        {r2_key, "fd" + Repeat("ff", 15), "faffffffffffffffffffffffffffffff"},
        {r14_key, a3_10 + zero16 + "01" + Repeat("00", 15), "14000000000000005500000000000000"},
        {r14_key, a3_10 + zero16, "13000000000000000000000000000000"},
        // A whole block ends without padding; one more byte becomes a padded block.
        {rfc_key, "43727970746f6772617068696320466f", "fd861c7184f98f45dc6d5b4dc6c081e4"},
        {rfc_key, "43727970746f6772617068696320466f72", "cf08de7399e44923fc2b568debef0eec"},
        // The empty message gives s.
        {rfc_key, "", "0103808afb0db2fd4abff6af4149f51b"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Tag(FromHex(cases[i].key), FromHex(cases[i].msg)), FromHex(cases[i].tag)) << "row " << i;
    }
}

TEST_P(Poly1305Test, LongMessagesInOneWriteAndInSmallPieces)
{
    // One large write goes through the bulk routine where the CPU has one;
    // 15-byte pieces take the block-by-block path. Both must agree.
    std::mt19937 rng{1305};
    const auto tag_in_pieces = [](const Bytes& key, const Bytes& msg) {
        Poly1305Mac mac{key};
        for (std::size_t i = 0; i < msg.size(); i += 15) mac.Write(std::span{msg}.subspan(i, std::min<std::size_t>(15, msg.size() - i)));
        Bytes tag(16);
        mac.Finalize(tag);
        return tag;
    };
    for (const std::size_t len : {255, 256, 257, 300, 511, 512, 1000, 1024, 4095, 4096, 4100}) {
        for (const bool saturated : {false, true}) {
            const Bytes key{saturated ? Bytes(32, std::byte{0xff}) : RandomBytes(rng, 32)};
            const Bytes msg{saturated ? Bytes(len, std::byte{0xff}) : RandomBytes(rng, len)};
            EXPECT_EQ(Tag(key, msg), tag_in_pieces(key, msg)) << len << (saturated ? " saturated" : "");
        }
    }
    // Absolute values for long messages.
    Bytes pattern(1000);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::byte((i * 7 + 3) % 256);
    EXPECT_EQ(Tag(Sequence(32, 0), pattern), FromHex("b74ce66f76a2566fb0052967c146de6d"));
    EXPECT_EQ(Tag(Bytes(32, std::byte{0xff}), Bytes(1000, std::byte{0xff})), FromHex("de9406b10e7023bcd692ff687f4cbc7f"));
}

TEST(Poly1305RoutineTest, EveryBulkRoutineLeavesACongruentAccumulator)
{
    // The routines split numbers into limbs differently and may hand back
    // different representatives; reduced, they must agree, and what they hand
    // back must again be a partly reduced number. Saturated inputs (the
    // largest accumulator and powers allowed, all-ones blocks) probe the limb
    // bounds.
    std::mt19937_64 rng{26};
    const auto routines{poly1305_impl::Available()};
    for (int trial = 0; trial < 24; ++trial) {
        const bool saturated{trial % 4 == 0};
        poly1305_impl::RPowers powers;
        for (auto& power : powers) {
            power = saturated ? poly1305_impl::Value{~uint64_t{0}, ~uint64_t{0}, 4} : poly1305_impl::Value{rng(), rng(), rng() & 3};
        }
        const poly1305_impl::Value start{saturated ? poly1305_impl::Value{~uint64_t{0}, ~uint64_t{0}, 4}
                                                   : poly1305_impl::Value{rng(), rng(), rng() % 5}};
        const auto size{static_cast<std::size_t>(16 * 8 * (1 + trial % 5))};
        Bytes msg(size, std::byte{0xff});
        if (!saturated) {
            for (auto& b : msg) b = std::byte(static_cast<unsigned char>(rng()));
        }
        std::vector<poly1305_impl::Value> results;
        for (const auto& routine : routines) {
            poly1305_impl::Value h{start};
            routine.fn(h, powers, reinterpret_cast<const unsigned char*>(msg.data()), msg.size() / 16);
            EXPECT_LE(h[2], 4U) << routine.name << " trial " << trial;
            results.push_back(poly1305_impl::Reduce(h));
            EXPECT_EQ(results.back(), results.front()) << routine.name << " trial " << trial;
        }
    }
}

TEST(Poly1305RoutineTest, ReduceGivesTheLeastResidue)
{
    using poly1305_impl::Value;
    constexpr uint64_t ONES{~uint64_t{0}};
    const std::pair<Value, Value> cases[]{
        {{0, 0, 0}, {0, 0, 0}},
        {{ONES - 5, ONES, 3}, {ONES - 5, ONES, 3}}, // p - 1
        {{ONES - 4, ONES, 3}, {0, 0, 0}},           // p
        {{ONES - 3, ONES, 3}, {1, 0, 0}},           // p + 1
        {{0, 0, 4}, {5, 0, 0}},                     // 2^130
        {{ONES, ONES, 4}, {4, 0, 1}},               // 2^130 + 2^128 - 1 = 2^128 + 4

    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(poly1305_impl::Reduce(in), expected) << in[0] << " " << in[1] << " " << in[2];
    }
}

TEST(Poly1305DeathTest, SizeChecks)
{
    EXPECT_DEATH(Poly1305Mac{Bytes(16)}, "key.size\\(\\) == KEYLEN");
    Poly1305Mac mac{POLY_KEY};
    Bytes tag(15);
    EXPECT_DEATH(mac.Finalize(tag), "out.size\\(\\) == TAGLEN");
}

// ---------------------------------------------------------------- AEAD

const Bytes AEAD_KEY{Sequence(32, 0x80)};
// Section 2.8.2: constant 07 00 00 00 followed by IV 40 41 42 43 44 45 46 47.
const ChaCha20Nonce AEAD_NONCE{7, 0x4746454443424140};
const Bytes AEAD_AAD{FromHex("50515253c0c1c2c3c4c5c6c7")};
const Bytes AEAD_PLAIN{FromText(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.")};
const Bytes AEAD_SEALED{FromHex(
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691")};

TEST_P(ChaCha20Poly1305AeadTest, Rfc8439VectorForEverySplitOfThePlaintext)
{
    ChaCha20Poly1305Aead aead{AEAD_KEY};
    for (std::size_t split = 0; split <= AEAD_PLAIN.size(); ++split) {
        const std::span plain{AEAD_PLAIN};
        Bytes sealed(AEAD_PLAIN.size() + ChaCha20Poly1305Aead::EXPANSION);
        aead.Seal(plain.first(split), plain.subspan(split), AEAD_AAD, AEAD_NONCE, sealed);
        ASSERT_EQ(sealed, AEAD_SEALED) << "split at " << split;

        Bytes part1(split), part2(AEAD_PLAIN.size() - split);
        ASSERT_TRUE(aead.Open(AEAD_SEALED, AEAD_AAD, AEAD_NONCE, part1, part2)) << "split at " << split;
        EXPECT_EQ(Concat(part1, part2), AEAD_PLAIN);
    }
}

TEST_P(ChaCha20Poly1305AeadTest, EmptyMessageIsTagOverZeroLengths)
{
    ChaCha20Poly1305Aead aead{AEAD_KEY};
    Bytes sealed(16);
    aead.Seal({}, {}, {}, AEAD_NONCE, sealed);
    EXPECT_EQ(sealed, FromHex("a0784d7a4716f3feb4f64e7f4b39bf04"));
    // The same as Poly1305 over one block of two zero lengths, keyed from block 0.
    ChaCha20 chacha{AEAD_KEY};
    chacha.SetPosition(AEAD_NONCE, 0);
    Bytes poly_key(32);
    chacha.Keystream(poly_key);
    EXPECT_EQ(sealed, Tag(poly_key, Bytes(16)));
    EXPECT_TRUE(aead.Open(sealed, {}, AEAD_NONCE, {}, {}));
}

TEST_P(ChaCha20Poly1305AeadTest, KeystreamStartsAtBlockOne)
{
    ChaCha20Poly1305Aead aead{AEAD_KEY};
    Bytes keystream(AEAD_PLAIN.size());
    aead.Keystream(AEAD_NONCE, keystream);
    for (std::size_t i = 0; i < keystream.size(); ++i) keystream[i] ^= AEAD_PLAIN[i];
    EXPECT_EQ(keystream, Bytes(AEAD_SEALED.begin(), AEAD_SEALED.end() - 16));
}

TEST_P(ChaCha20Poly1305AeadTest, AnyChangeFailsAndLeavesOutputsUntouched)
{
    std::mt19937 rng{8439};
    const Bytes plain{RandomBytes(rng, 40)};
    const Bytes aad{RandomBytes(rng, 12)};
    ChaCha20Poly1305Aead aead{AEAD_KEY};
    Bytes sealed(plain.size() + 16);
    aead.Seal(std::span{plain}.first(15), std::span{plain}.subspan(15), aad, AEAD_NONCE, sealed);

    const Bytes sentinel1(15, std::byte{0xaa}), sentinel2(25, std::byte{0x55});
    const auto open_fails = [&](const Bytes& c, const Bytes& a, ChaCha20Nonce n, ChaCha20Poly1305Aead& cipher) {
        Bytes out1{sentinel1}, out2{sentinel2};
        const bool ok{cipher.Open(c, a, n, out1, out2)};
        return !ok && out1 == sentinel1 && out2 == sentinel2;
    };
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes tampered{sealed};
        tampered[bit / 8] ^= std::byte(1 << (bit % 8));
        EXPECT_TRUE(open_fails(tampered, aad, AEAD_NONCE, aead)) << "ciphertext bit " << bit;
    }
    for (std::size_t bit = 0; bit < aad.size() * 8; ++bit) {
        Bytes tampered{aad};
        tampered[bit / 8] ^= std::byte(1 << (bit % 8));
        EXPECT_TRUE(open_fails(sealed, tampered, AEAD_NONCE, aead)) << "aad bit " << bit;
    }
    const Bytes longer_aad{Concat(aad, Bytes(1))};
    EXPECT_TRUE(open_fails(sealed, longer_aad, AEAD_NONCE, aead));
    EXPECT_TRUE(open_fails(sealed, aad, {AEAD_NONCE.first + 1, AEAD_NONCE.second}, aead));
    EXPECT_TRUE(open_fails(sealed, aad, {AEAD_NONCE.first, AEAD_NONCE.second ^ (uint64_t{1} << 63)}, aead));
    ChaCha20Poly1305Aead other_key{Sequence(32, 0x81)};
    EXPECT_TRUE(open_fails(sealed, aad, AEAD_NONCE, other_key));

    // The untouched message still opens.
    Bytes out1(15), out2(25);
    ASSERT_TRUE(aead.Open(sealed, aad, AEAD_NONCE, out1, out2));
    EXPECT_EQ(Concat(out1, out2), plain);
}

TEST(ChaCha20Poly1305AeadDeathTest, SizeChecks)
{
    EXPECT_DEATH(ChaCha20Poly1305Aead{Bytes(33)}, "key.size\\(\\) == KEYLEN");
    ChaCha20Poly1305Aead aead{AEAD_KEY};
    Bytes plain(10), cipher(25);
    EXPECT_DEATH(aead.Seal(plain, {}, {}, {0, 0}, cipher), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    EXPECT_DEATH((void)aead.Open(cipher, {}, {0, 0}, plain, {}), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
}

// ---------------------------------------------------------------- Forward-secure AEAD

/**
 * BIP324's forward-secure AEAD from its definition: nonce (packet, rekey
 * count); the next key is the first 32 bytes of the AEAD encryption of 32
 * zero bytes under nonce (0xFFFFFFFF, rekey count).
 */
class RekeyingAeadModel
{
public:
    RekeyingAeadModel(Bytes key, uint32_t interval) : m_key{std::move(key)}, m_interval{interval} {}

    ChaCha20Nonce Nonce() const { return {m_packet, m_rekeys}; }
    const Bytes& Key() const { return m_key; }

    void Advance()
    {
        if (++m_packet < m_interval) return;
        ChaCha20Poly1305Aead aead{m_key};
        Bytes sealed(32 + 16);
        aead.Seal(Bytes(32), {}, {}, {0xFFFFFFFF, m_rekeys}, sealed);
        m_key.assign(sealed.begin(), sealed.begin() + 32);
        m_packet = 0;
        ++m_rekeys;
    }

private:
    Bytes m_key;
    const uint32_t m_interval;
    uint32_t m_packet{0};
    uint64_t m_rekeys{0};
};

TEST_P(RekeyingChaCha20Poly1305AeadTest, MatchesModelAcrossRekeysAndSurvivesFailedOpens)
{
    std::mt19937 rng{324};
    const Bytes key{RandomBytes(rng, 32)};
    RekeyingChaCha20Poly1305Aead sender{key, 224};
    RekeyingChaCha20Poly1305Aead receiver{key, 224};
    RekeyingAeadModel model{key, 224};
    for (int packet = 0; packet < 224 * 2 + 30; ++packet) {
        const Bytes header{RandomBytes(rng, 1)};
        const Bytes body{RandomBytes(rng, rng() % 100)};
        const Bytes aad{RandomBytes(rng, packet % 5 == 0 ? 7 : 0)};
        Bytes sealed(1 + body.size() + 16);
        sender.Seal(header, body, aad, sealed);

        ChaCha20Poly1305Aead reference{model.Key()};
        Bytes expected(sealed.size());
        reference.Seal(header, body, aad, model.Nonce(), expected);
        ASSERT_EQ(sealed, expected) << "packet " << packet;
        model.Advance();

        Bytes got_header(1), got_body(body.size());
        if (packet % 50 == 49) {
            // A forged packet fails but still uses up its nonce on the receiving side.
            Bytes forged{sealed};
            forged.back() ^= std::byte{1};
            EXPECT_FALSE(receiver.Open(forged, aad, got_header, got_body)) << "packet " << packet;
            // The genuine packet no longer opens at the next nonce; the
            // following packets still do, since both sides moved on.
            ChaCha20Poly1305Aead probe{model.Key()};
            EXPECT_FALSE(probe.Open(sealed, aad, model.Nonce(), got_header, got_body));
            continue;
        }
        ASSERT_TRUE(receiver.Open(sealed, aad, got_header, got_body)) << "packet " << packet;
        EXPECT_EQ(got_header, header);
        EXPECT_EQ(got_body, body);
    }
}

TEST_P(RekeyingChaCha20Poly1305AeadTest, PacketAfterIntervalUsesTheDerivedKey)
{
    const Bytes key{Sequence(32, 5)};
    RekeyingChaCha20Poly1305Aead aead{key, 224};
    Bytes sealed(16);
    for (int i = 0; i < 224; ++i) aead.Seal({}, {}, {}, sealed);
    // Packet 224 is packet 0 of the second period under the key drawn from
    // block 1 of nonce (0xFFFFFFFF, 0).
    ChaCha20 chacha{key};
    chacha.SetPosition({0xFFFFFFFF, 0}, 1);
    Bytes new_key(32);
    chacha.Keystream(new_key);
    aead.Seal({}, {}, {}, sealed);
    Bytes expected(16);
    ChaCha20Poly1305Aead{new_key}.Seal({}, {}, {}, {0, 1}, expected);
    EXPECT_EQ(sealed, expected);
}

// ---------------------------------------------------------------- BIP324 packets

TEST_P(Bip324PacketTest, PublishedPacketsFromTheirDerivedKeys)
{
    int rows{0};
    for (test::CsvRow& row : test::ReadCsvVectors("bip324_packet_encoding.csv")) {
        // The sending side's keys: the initiator's when we initiate.
        const bool initiating{row["in_initiating"] == "1"};
        const Bytes length_key{FromHex(initiating ? row["mid_initiator_l"] : row["mid_responder_l"])};
        const Bytes packet_key{FromHex(initiating ? row["mid_initiator_p"] : row["mid_responder_p"])};
        RekeyingChaCha20 length_cipher{length_key, 224};
        RekeyingChaCha20Poly1305Aead packet_cipher{packet_key, 224};

        // Earlier packets of the connection: empty contents, no aad.
        const int index{std::stoi(row["in_idx"])};
        for (int i = 0; i < index; ++i) {
            Bytes packet(3 + 1 + 16);
            const Bytes zero_length(3);
            length_cipher.Apply(zero_length, std::span{packet}.first(3));
            packet_cipher.Seal(Bytes(1), {}, {}, std::span{packet}.subspan(3));
        }

        Bytes contents;
        const Bytes unit{FromHex(row["in_contents"])};
        for (int i = 0; i < std::stoi(row["in_multiply"]); ++i) contents.insert(contents.end(), unit.begin(), unit.end());
        const Bytes aad{FromHex(row["in_aad"])};
        const Bytes header_byte{std::byte(row["in_ignore"] == "1" ? 0x80 : 0)};
        Bytes packet(3 + 1 + contents.size() + 16);
        const Bytes length{std::byte(contents.size()), std::byte(contents.size() >> 8), std::byte(contents.size() >> 16)};
        length_cipher.Apply(length, std::span{packet}.first(3));
        packet_cipher.Seal(header_byte, contents, aad, std::span{packet}.subspan(3));

        if (!row["out_ciphertext"].empty()) {
            EXPECT_EQ(packet, FromHex(row["out_ciphertext"])) << "packet index " << index;
        } else {
            const Bytes tail{FromHex(row["out_ciphertext_endswith"])};
            ASSERT_GE(packet.size(), tail.size());
            EXPECT_EQ(Bytes(packet.end() - tail.size(), packet.end()), tail) << "packet index " << index;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 5);
}

} // namespace
