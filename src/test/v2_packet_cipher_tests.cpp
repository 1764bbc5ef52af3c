// The encrypted transport's packet cipher: the published packet vectors (with
// this chain's salt), and pairs of ciphers that must stay in step across
// rekeying, forged packets, skipped packets and different chains.
#include <key.h>
#include <pubkey.h>
#include <random.h>
#include <test/util/csv.h>
#include <test/util/keys.h>
#include <test/util/std_bytes.h>
#include <v2_packet_cipher.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class V2PacketCipherTest : public test::EccTest
{
};

constexpr MessageStartChars MAIN_MAGIC{0xa1, 0xc0, 0x26, 0x11};

std::vector<std::byte> Encrypt(V2PacketCipher& cipher, std::span<const std::byte> contents,
                               std::span<const std::byte> aad = {}, bool ignore = false)
{
    std::vector<std::byte> packet(contents.size() + V2PacketCipher::EXPANSION);
    cipher.EncryptPacket(contents, aad, ignore, packet);
    return packet;
}

/** Decrypts a whole packet; the contents on success. */
std::optional<std::vector<std::byte>> Decrypt(V2PacketCipher& cipher, std::span<const std::byte> packet,
                                              std::span<const std::byte> aad = {}, bool* ignore = nullptr)
{
    const uint32_t length{cipher.DecryptPacketLength(packet.first(V2PacketCipher::LENGTH_LEN))};
    if (length + V2PacketCipher::EXPANSION != packet.size()) return std::nullopt;
    std::vector<std::byte> contents(length);
    bool ignored{false};
    if (!cipher.DecryptPacket(packet.subspan(V2PacketCipher::LENGTH_LEN), aad, ignored, contents)) return std::nullopt;
    if (ignore) *ignore = ignored;
    return contents;
}

TEST_F(V2PacketCipherTest, PublishedPacketVectors)
{
    for (const test::CsvRow& row : test::ReadCsvVectors("bip324_packet_encoding.csv")) {
        SCOPED_TRACE("in_idx " + row.at("in_idx"));
        const auto secret{test::FromHex(row.at("in_priv_ours"))};
        CKey key;
        key.Assign({reinterpret_cast<const unsigned char*>(secret.data()), secret.size()}, true);
        ASSERT_TRUE(key.IsValid());
        const EllSwiftKey ours{test::FromHex(row.at("in_ellswift_ours"))};
        const EllSwiftKey theirs{test::FromHex(row.at("in_ellswift_theirs"))};
        const bool initiating{row.at("in_initiating") == "1"};
        const auto magic_bytes{test::FromHex(row.at("in_network_magic"))};
        ASSERT_EQ(magic_bytes.size(), 4u);
        MessageStartChars magic;
        std::memcpy(magic.data(), magic_bytes.data(), magic.size());
        std::vector<std::byte> contents;
        const auto unit{test::FromHex(row.at("in_contents"))};
        for (int i{0}; i < std::stoi(row.at("in_multiply")); ++i) contents.insert(contents.end(), unit.begin(), unit.end());
        const auto aad{test::FromHex(row.at("in_aad"))};
        const bool ignore{row.at("in_ignore") == "1"};

        V2PacketCipher cipher{key, ours};
        V2PacketCipher twin{key, ours};
        EXPECT_TRUE(std::ranges::equal(cipher.OurPublicKey(), test::FromHex(row.at("in_ellswift_ours"))));
        cipher.DeriveKeys(theirs, initiating, /*decrypt_own=*/false, magic);
        twin.DeriveKeys(theirs, initiating, /*decrypt_own=*/true, magic);
        EXPECT_FALSE(cipher.HoldsPrivateKey());

        EXPECT_TRUE(std::ranges::equal(cipher.SendTerminator(), test::FromHex(row.at("mid_send_garbage_terminator"))));
        EXPECT_TRUE(std::ranges::equal(cipher.ReceiveTerminator(), test::FromHex(row.at("mid_recv_garbage_terminator"))));
        EXPECT_TRUE(std::ranges::equal(cipher.SessionId(), test::FromHex(row.at("out_session_id"))));
        // Self-decryption swaps the ciphers only, never the terminators.
        EXPECT_EQ(twin.SendTerminator(), cipher.SendTerminator());
        EXPECT_EQ(twin.SessionId(), cipher.SessionId());

        // The earlier packets advance both ciphers' counters (and rekey them past 224).
        for (int i{0}; i < std::stoi(row.at("in_idx")); ++i) {
            const auto earlier{Encrypt(cipher, {})};
            ASSERT_TRUE(Decrypt(twin, earlier).has_value()) << "earlier packet " << i;
        }
        const auto packet{Encrypt(cipher, contents, aad, ignore)};
        if (const auto& whole{row.at("out_ciphertext")}; !whole.empty()) {
            EXPECT_EQ(packet, test::FromHex(whole));
        } else {
            const auto tail{test::FromHex(row.at("out_ciphertext_endswith"))};
            ASSERT_GE(packet.size(), tail.size());
            EXPECT_TRUE(std::ranges::equal(std::span{packet}.last(tail.size()), tail));
        }
        bool ignored{!ignore};
        EXPECT_EQ(Decrypt(twin, packet, aad, &ignored), contents);
        EXPECT_EQ(ignored, ignore);
    }
}

/** Two ends of one connection, each set up from the other's public key. */
struct CipherPair {
    std::unique_ptr<V2PacketCipher> initiator;
    std::unique_ptr<V2PacketCipher> responder;

    explicit CipherPair(const MessageStartChars& initiator_magic = MAIN_MAGIC,
                        const MessageStartChars& responder_magic = MAIN_MAGIC)
    {
        const CKey key_a{MakeRandomKey()}, key_b{MakeRandomKey()};
        std::array<std::byte, 32> ent_a, ent_b;
        GetRandBytes(ent_a);
        GetRandBytes(ent_b);
        initiator = std::make_unique<V2PacketCipher>(key_a, ent_a);
        responder = std::make_unique<V2PacketCipher>(key_b, ent_b);
        const EllSwiftKey pub_a{initiator->OurPublicKey()}, pub_b{responder->OurPublicKey()};
        initiator->DeriveKeys(pub_b, true, false, initiator_magic);
        responder->DeriveKeys(pub_a, false, false, responder_magic);
    }
};

TEST_F(V2PacketCipherTest, BothEndsAgreeInBothDirections)
{
    CipherPair pair;
    EXPECT_EQ(pair.initiator->SessionId(), pair.responder->SessionId());
    EXPECT_EQ(pair.initiator->SendTerminator(), pair.responder->ReceiveTerminator());
    EXPECT_EQ(pair.initiator->ReceiveTerminator(), pair.responder->SendTerminator());
    EXPECT_NE(pair.initiator->SendTerminator(), pair.initiator->ReceiveTerminator());

    const auto hello{test::FromText("hello")};
    EXPECT_EQ(Decrypt(*pair.responder, Encrypt(*pair.initiator, hello)), hello);
    EXPECT_EQ(Decrypt(*pair.initiator, Encrypt(*pair.responder, hello)), hello);

    // Empty contents make a 20-byte packet announcing length 0; the decoy flag survives.
    const auto empty{Encrypt(*pair.initiator, {}, {}, /*ignore=*/true)};
    EXPECT_EQ(empty.size(), 20u);
    bool ignored{false};
    EXPECT_EQ(Decrypt(*pair.responder, empty, {}, &ignored), std::vector<std::byte>{});
    EXPECT_TRUE(ignored);
}

TEST_F(V2PacketCipherTest, LargestContentsRoundTrip)
{
    CipherPair pair;
    std::mt19937 rng{7};
    const auto contents{test::RandomBytes(rng, 0xFFFFFF)};
    const auto packet{Encrypt(*pair.initiator, contents)};
    EXPECT_EQ(Decrypt(*pair.responder, packet), contents);
}

TEST_F(V2PacketCipherTest, KeysChangeInStepPastTheRekeyPeriod)
{
    CipherPair pair;
    for (uint32_t i{1}; i <= 2 * V2PacketCipher::REKEY_PERIOD + 1; ++i) {
        const auto contents{test::Sequence(i % 50, i)};
        ASSERT_EQ(Decrypt(*pair.responder, Encrypt(*pair.initiator, contents)), contents) << "packet " << i;
    }
}

TEST_F(V2PacketCipherTest, ForgedPacketFailsAndTheNextStillDecrypts)
{
    // Bits to flip: in the header byte, the contents and the tag.
    for (const size_t flip : {size_t{3}, size_t{10}, size_t{30}}) {
        SCOPED_TRACE(flip);
        CipherPair pair;
        auto forged{Encrypt(*pair.initiator, test::Sequence(12))};
        forged[flip] ^= std::byte{0x04};
        EXPECT_FALSE(Decrypt(*pair.responder, forged).has_value());
        const auto next{test::Sequence(5, 100)};
        EXPECT_EQ(Decrypt(*pair.responder, Encrypt(*pair.initiator, next)), next);
    }
}

TEST_F(V2PacketCipherTest, SkippedPacketBreaksEveryLaterOne)
{
    CipherPair pair;
    (void)Encrypt(*pair.initiator, test::Sequence(8));
    for (int i{0}; i < 5; ++i) {
        const auto packet{Encrypt(*pair.initiator, test::Sequence(8))};
        std::vector<std::byte> contents(8);
        bool ignore;
        // The length field is decrypted with the wrong keystream, so read the rest by the known size.
        (void)pair.responder->DecryptPacketLength(std::span{packet}.first(V2PacketCipher::LENGTH_LEN));
        EXPECT_FALSE(pair.responder->DecryptPacket(std::span{packet}.subspan(V2PacketCipher::LENGTH_LEN), {}, ignore,
                                                   contents))
            << "packet " << i;
    }
}

TEST_F(V2PacketCipherTest, AnotherChainCannotDecrypt)
{
    CipherPair pair{MAIN_MAGIC, MessageStartChars{0xa1, 0xc0, 0x26, 0x12}};
    EXPECT_NE(pair.initiator->SessionId(), pair.responder->SessionId());
    EXPECT_NE(pair.initiator->SendTerminator(), pair.responder->ReceiveTerminator());
    const auto packet{Encrypt(*pair.initiator, test::Sequence(8))};
    std::vector<std::byte> contents(8);
    bool ignore;
    (void)pair.responder->DecryptPacketLength(std::span{packet}.first(V2PacketCipher::LENGTH_LEN));
    EXPECT_FALSE(pair.responder->DecryptPacket(std::span{packet}.subspan(V2PacketCipher::LENGTH_LEN), {}, ignore, contents));
}

} // namespace
