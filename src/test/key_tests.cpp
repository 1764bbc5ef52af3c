#include <key.h>
#include <pubkey.h>
#include <test/util/check_failure.h>
#include <test/util/csv.h>
#include <test/util/hex.h>
#include <test/util/keys.h>
#include <test/util/vectors.h>
#include <json/univalue.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using test::GX;
using test::Hex;
using test::TestKey;

constexpr std::string_view ORDER_MINUS_1{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"};
constexpr std::string_view ONE{"0000000000000000000000000000000000000000000000000000000000000001"};

CKey KeyFromHex(std::string_view hex, bool compressed = true)
{
    CKey key;
    key.Assign(Hex(hex), compressed);
    return key;
}

using KeyTest = test::EccTest;

// ---------------------------------------------------------------- key material

TEST(KeyCheckTest, ValidSecretsAreOneToOrderMinusOne)
{
    const struct {
        std::string_view secret;
        bool valid;
    } cases[]{
        {"0000000000000000000000000000000000000000000000000000000000000000", false},
        {ONE, true},
        {ORDER_MINUS_1, true},
        {test::ORDER, false},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", false},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const auto& c : cases) {
        const Bytes secret{Hex(c.secret)};
        EXPECT_EQ(CKey::Check(secret.data()), c.valid) << c.secret;
        CKey key;
        key.Assign(secret, true);
        EXPECT_EQ(key.IsValid(), c.valid) << c.secret;
        EXPECT_EQ(key.size(), c.valid ? 32u : 0u);
    }
}

TEST(KeyCheckTest, AssignTakesExactly32Bytes)
{
    CKey key{KeyFromHex(ONE)};
    ASSERT_TRUE(key.IsValid());
    EXPECT_TRUE(key.IsCompressed());
    key.Assign(Hex("01"), true);
    EXPECT_FALSE(key.IsValid());
    key.Assign(Hex(std::string{ONE} + "00"), true);
    EXPECT_FALSE(key.IsValid());
    key.Assign(Hex(ONE), false);
    EXPECT_TRUE(key.IsValid());
    EXPECT_FALSE(key.IsCompressed());
}

TEST(KeyCheckTest, CopiesAreIndependent)
{
    CKey a{KeyFromHex(ONE)};
    const CKey b{a};
    EXPECT_EQ(a, b);
    EXPECT_NE(a.data(), b.data());
    a.Assign(Hex(ORDER_MINUS_1), true);
    EXPECT_NE(a, b);
    EXPECT_EQ(HexStr(std::span{b.data(), b.size()}), ONE);
    CKey c;
    c = b;
    EXPECT_EQ(c, b);
    c = CKey{};
    EXPECT_FALSE(c.IsValid());
    EXPECT_EQ(c, CKey{});
}

TEST_F(KeyTest, PublicKeyOfOneIsTheGenerator)
{
    EXPECT_EQ(HexStr(KeyFromHex(ONE).GetPubKey()), "02" + std::string{GX});
    EXPECT_EQ(HexStr(KeyFromHex(ONE, false).GetPubKey()), "04" + std::string{GX} + std::string{test::GY});
    // n - 1 is the negation of 1: same x, odd y.
    EXPECT_EQ(HexStr(KeyFromHex(ORDER_MINUS_1).GetPubKey()), "03" + std::string{GX});
    EXPECT_TRUE(test::FailsAssertion("keydata", [] { (void)CKey{}.GetPubKey(); }));
}

TEST_F(KeyTest, NewKeysAreValidAndDistinct)
{
    std::set<std::string> secrets;
    for (const bool compressed : {true, false, true}) {
        CKey key;
        key.MakeNewKey(compressed);
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(key.IsCompressed(), compressed);
        EXPECT_TRUE(key.CheckPubKeyMatch(key.GetPubKey()));
        secrets.insert(HexStr(std::span{key.data(), key.size()}));
    }
    EXPECT_EQ(secrets.size(), 3u);
    EXPECT_TRUE(MakeRandomKey().IsCompressed());
    EXPECT_FALSE(MakeRandomKey(false).IsCompressed());
}

TEST_F(KeyTest, PublicKeyMatchNeedsTheSameForm)
{
    const CKey key{TestKey(1)};
    CPubKey pubkey{key.GetPubKey()};
    EXPECT_TRUE(key.CheckPubKeyMatch(pubkey));
    CPubKey uncompressed{pubkey};
    ASSERT_TRUE(uncompressed.MakeUncompressed());
    EXPECT_FALSE(key.CheckPubKeyMatch(uncompressed));
    EXPECT_FALSE(key.CheckPubKeyMatch(TestKey(2).GetPubKey()));
    EXPECT_TRUE(TestKey(1, false).CheckPubKeyMatch(uncompressed));
}

// ---------------------------------------------------------------- DER private keys

TEST_F(KeyTest, DerExportLayout)
{
    const std::string gx{GX}, gy{test::GY}, order{test::ORDER};
    const std::string field{"302c06072a8648ce3d0101022100fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"
                            "3006040100040107"};
    const struct {
        bool compressed;
        size_t size;
        // (byte offset, hex expected there)
        std::vector<std::pair<size_t, std::string>> parts;
    } cases[]{
        {true, CKey::COMPRESSED_SIZE,
         {{0, "3081d3" "020101" "0420"}, {8, std::string{ONE}}, {40, "a08185" "308182" "020101"}, {49, field},
          {103, "0421" "02" + gx}, {138, "022100" + order}, {173, "020101"}, {176, "a124" "032200" "02" + gx}}},
        {false, CKey::SIZE,
         {{0, "30820113" "020101" "0420"}, {9, std::string{ONE}}, {41, "a081a5" "3081a2" "020101"}, {50, field},
          {104, "0441" "04" + gx + gy}, {171, "022100" + order}, {206, "020101"}, {209, "a144" "034200" "04" + gx + gy}}},
    };
    for (const auto& c : cases) {
        // For the secret 1 the public key at the end is the base point of the parameters.
        const CPrivKey der{KeyFromHex(ONE, c.compressed).ExportDer()};
        ASSERT_EQ(der.size(), c.size);
        const std::string hex{HexStr(der)};
        for (const auto& [offset, expected] : c.parts) {
            EXPECT_EQ(hex.substr(2 * offset, expected.size()), expected) << "offset " << offset;
        }
    }
    EXPECT_TRUE(test::FailsAssertion("keydata", [] { (void)CKey{}.ExportDer(); }));
}

TEST_F(KeyTest, DerImportRoundTripAndLaxTail)
{
    for (const bool compressed : {true, false}) {
        const CKey key{TestKey(5, compressed)};
        const CPubKey pubkey{key.GetPubKey()};
        CPrivKey der{key.ExportDer()};
        CKey read;
        ASSERT_TRUE(read.ImportDer(der, pubkey));
        EXPECT_EQ(read, key);
        // Everything after the secret is ignored, as long as the sequence length fits the data.
        std::fill(der.begin() + 40 + (compressed ? 0 : 1), der.end(), 0xEE);
        der.insert(der.end(), {0x01, 0x02, 0x03});
        CKey lax;
        EXPECT_TRUE(lax.ImportDer(der, pubkey));
        EXPECT_EQ(lax, key);
    }
}

TEST_F(KeyTest, DerImportRefusals)
{
    const CKey key{TestKey(6)};
    const CPubKey pubkey{key.GetPubKey()};
    const CPrivKey good{key.ExportDer()};
    const auto with = [&](size_t pos, unsigned char value) {
        CPrivKey der{good};
        der[pos] = value;
        return der;
    };
    const struct {
        const char* name;
        CPrivKey der;
    } cases[]{
        {"empty", {}},
        {"no sequence", with(0, 0x31)},
        {"short-form sequence length", with(1, 0x53)},
        {"three length bytes", with(1, 0x83)},
        {"sequence longer than the data", CPrivKey(good.begin(), good.begin() + 30)},
        {"version 2", with(5, 0x02)},
        {"no octet string", with(6, 0x05)},
        {"octet string over 32 bytes", with(7, 0x21)},
        {"secret zero", [] {
             CPrivKey der{0x30, 0x81, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
             der.resize(der.size() + 32, 0);
             return der;
         }()},
    };
    for (const auto& c : cases) {
        CKey read{TestKey(9)};
        EXPECT_FALSE(read.ImportDer(c.der, pubkey)) << c.name;
        EXPECT_FALSE(read.IsValid()) << c.name;
    }

    // A short octet string is a number with its leading zeros left out.
    CPrivKey short_secret{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01};
    CKey one;
    ASSERT_TRUE(one.ImportDer(short_secret, KeyFromHex(ONE).GetPubKey()));
    EXPECT_EQ(one, KeyFromHex(ONE));

    // A readable secret with the wrong public key: loaded, but the check fails unless skipped.
    CKey other;
    EXPECT_FALSE(other.ImportDer(good, TestKey(7).GetPubKey()));
    EXPECT_TRUE(other.ImportDer(good, TestKey(7).GetPubKey(), /*skip_check=*/true));
    EXPECT_EQ(other, key);
}

// ---------------------------------------------------------------- ECDSA

/**
 * An independent signer: RFC 6979 nonces (with the extra data of its section
 * 3.6), ECDSA over secp256k1 with S made low, and the low-R grinding loop.
 * Input lines: secret hash grind test_case; output lines: DER hex.
 */
constexpr std::string_view PYTHON_SIGNER{R"PY(
import hashlib, hmac, sys
P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
def add(a, b):
    if a is None: return b
    if b is None: return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0: return None
    if a == b: l = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else: l = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (l * l - a[0] - b[0]) % P
    return (x, (l * (a[0] - x) - a[1]) % P)
def mul(k, pt):
    r = None
    while k:
        if k & 1: r = add(r, pt)
        pt = add(pt, pt); k >>= 1
    return r
def mac(k, m): return hmac.new(k, m, hashlib.sha256).digest()
def nonce(x, h, extra):
    data = x.to_bytes(32, 'big') + (int.from_bytes(h, 'big') % N).to_bytes(32, 'big') + extra
    v, k = b'\x01' * 32, b'\x00' * 32
    k = mac(k, v + b'\x00' + data); v = mac(k, v)
    k = mac(k, v + b'\x01' + data); v = mac(k, v)
    while True:
        v = mac(k, v); c = int.from_bytes(v, 'big')
        if 1 <= c < N: return c
        k = mac(k, v + b'\x00'); v = mac(k, v)
def sign(x, h, extra):
    k = nonce(x, h, extra)
    r = mul(k, G)[0] % N
    s = pow(k, -1, N) * (int.from_bytes(h, 'big') % N + r * x) % N
    return r, min(s, N - s)
def der_int(v):
    b = v.to_bytes(32, 'big').lstrip(b'\x00')
    if b[0] & 0x80: b = b'\x00' + b
    return b'\x02' + bytes([len(b)]) + b
def der(r, s):
    body = der_int(r) + der_int(s)
    return b'\x30' + bytes([len(body)]) + body
for line in sys.stdin:
    if not line.strip(): continue
    xs, hs, grind, case = line.split()
    x, h, case = int(xs, 16), bytes.fromhex(hs), int(case)
    if grind == '1':
        counter = 0
        r, s = sign(x, h, b'')
        while r >> 255:
            counter += 1
            r, s = sign(x, h, counter.to_bytes(4, 'little') + bytes(28))
    else:
        r, s = sign(x, h, case.to_bytes(4, 'little') + bytes(28) if case else b'')
    print(der(r, s).hex())
)PY"};

struct EcdsaCase {
    std::string secret;
    std::string hash;
    bool grind;
    uint32_t test_case;
};

std::string SignHex(const EcdsaCase& c)
{
    std::vector<unsigned char> sig;
    EXPECT_TRUE(KeyFromHex(c.secret).SignECDSA(test::U256(c.hash), sig, c.grind, c.test_case));
    return HexStr(sig);
}

TEST_F(KeyTest, EcdsaMatchesPrecomputedRfc6979Signatures)
{
    // Computed with the independent signer above.
    const struct {
        EcdsaCase in;
        std::string_view der;
    } cases[]{
        {{std::string{ONE}, std::string(64, '0'), false, 0},
         "3045022100a0b37f8fba683cc68f6574cd43b39f0343a50008bf6ccea9d13231d9e7e2e1e4022011edc8d307254296264aebfc3dc76cd8b668373a072fd64665b50000e9fcce52"},
        {{std::string{ORDER_MINUS_1}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false, 0},
         "304402204a8f571b7915171905f88275618335cea401a8ace744d71789c9361901afd13e022053a9847f0e51a8c2ec52c120db27476285baf27b2d97a0fb5b21174f6dc93ec5"},
        {{"80903da4e6bbdf96e8ff6fc3966b0cfd355c7e860bdd1caa8e4722d9230e40ac", "4d9306717cc9c98fc0f13970cca40f506e77749183a74885e57136239d53436f", false, 7},
         "3045022100949ca0f5c79b0a4887f2100715f3cbd45ba28674c0bda6ac51c52bd746fd6359022037f545602408b1ad2b0e955a8a8ac2ee3f696cdde5a2c3dd0bc21a1342910af8"},
        {{"80903da4e6bbdf96e8ff6fc3966b0cfd355c7e860bdd1caa8e4722d9230e40ac", "4d9306717cc9c98fc0f13970cca40f506e77749183a74885e57136239d53436f", true, 0},
         "3044022058247eb7fd74b9052c2abc5bbd77d1dfffbdd649da69b085ffafc13a852a15b20220498e1ea302859c3bba0231ac858e331a53559c0eff47b0842ef63abfd3812cdd"},
        {{"00000000000000000000000000000000ffffffffffffffffffffffffffffffff", std::string(64, 'f'), false, 1},
         "3045022100a1d798266e04f8396120101bd3cb66f61d78ca21dd88b62106b21e59e841d9f8022015196ab95d2ee02d881618bfde7150b394a79219b4074c8dec79755b7e3d95e3"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignHex(c.in), c.der) << c.in.secret << " " << c.in.hash;
}

TEST_F(KeyTest, EcdsaMatchesAnIndependentSigner)
{
    std::vector<EcdsaCase> cases;
    for (unsigned int i = 0; i < 24; ++i) {
        const CKey key{TestKey(100 + i)};
        cases.push_back({HexStr(std::span{key.data(), key.size()}), HexStr(Hash(std::to_string(1000 + i))),
                         /*grind=*/i % 3 == 0, /*test_case=*/i % 3 == 2 ? i : 0});
    }
    std::string input;
    for (const EcdsaCase& c : cases) {
        input += c.secret + " " + c.hash + " " + (c.grind ? "1" : "0") + " " + std::to_string(c.test_case) + "\n";
    }

    std::string output, errors;
    try {
        subprocess::Popen python{{"python3", "-c", std::string{PYTHON_SIGNER}}};
        std::tie(output, errors) = python.communicate(input);
        ASSERT_EQ(python.wait(), 0) << errors;
    } catch (const subprocess::CalledProcessError&) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::stringstream lines{output};
    for (const EcdsaCase& c : cases) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(SignHex(c), expected) << c.secret << " " << c.hash << " grind " << c.grind << " case " << c.test_case;
    }
}

TEST_F(KeyTest, GrindingGivesLowRAndShortSignatures)
{
    int high_r_without_grinding{0};
    for (unsigned int i = 0; i < 64; ++i) {
        const CKey key{TestKey(200 + i)};
        const uint256 hash{Hash(std::to_string(i))};
        std::vector<unsigned char> sig, again, plain;
        ASSERT_TRUE(key.SignECDSA(hash, sig));
        EXPECT_LE(sig.size(), 70u);
        // R is the first integer: its first byte sits after 30 len 02 len.
        EXPECT_LT(sig[4], 0x80);
        EXPECT_LE(sig[3], 32);
        EXPECT_TRUE(CPubKey::IsLowS(sig));
        EXPECT_TRUE(key.GetPubKey().Verify(hash, sig));
        ASSERT_TRUE(key.SignECDSA(hash, again));
        EXPECT_EQ(sig, again) << "nonces are deterministic";
        ASSERT_TRUE(key.SignECDSA(hash, plain, /*grind=*/false));
        high_r_without_grinding += plain[3] == 33;
    }
    // About half of the plain signatures need the padding byte; grinding removed it from all.
    EXPECT_GT(high_r_without_grinding, 10);
}

TEST_F(KeyTest, TestCaseChangesTheNonceOnlyWithoutGrinding)
{
    const CKey key{TestKey(11)};
    const uint256 hash{Hash(std::string_view{"test case"})};
    std::vector<unsigned char> plain, case0, case1, case2, ground1;
    ASSERT_TRUE(key.SignECDSA(hash, plain, false));
    ASSERT_TRUE(key.SignECDSA(hash, case0, false, 0));
    ASSERT_TRUE(key.SignECDSA(hash, case1, false, 1));
    ASSERT_TRUE(key.SignECDSA(hash, case2, false, 2));
    EXPECT_EQ(plain, case0);
    EXPECT_NE(case1, case0);
    EXPECT_NE(case2, case1);
    EXPECT_TRUE(key.GetPubKey().Verify(hash, case1));
    // With grinding the test case is not used.
    std::vector<unsigned char> ground0;
    ASSERT_TRUE(key.SignECDSA(hash, ground0, true, 0));
    ASSERT_TRUE(key.SignECDSA(hash, ground1, true, 1));
    EXPECT_EQ(ground0, ground1);
}

TEST_F(KeyTest, InvalidKeySignsNothing)
{
    std::vector<unsigned char> sig;
    EXPECT_FALSE(CKey{}.SignECDSA(uint256{}, sig));
    EXPECT_FALSE(CKey{}.SignRecoverable(uint256{}, sig));
    std::array<unsigned char, 64> schnorr{};
    EXPECT_FALSE(CKey{}.SignBIP340(uint256{}, schnorr, nullptr, uint256{}));
    EXPECT_FALSE(CKey{}.MakeKeyPair(nullptr).IsValid());
}

// ---------------------------------------------------------------- recoverable signatures

TEST_F(KeyTest, RecoverableSignatureHeaderRanges)
{
    std::set<int> seen_compressed, seen_uncompressed;
    for (unsigned int i = 0; i < 32; ++i) {
        for (const bool compressed : {true, false}) {
            const CKey key{TestKey(300 + i, compressed)};
            const uint256 hash{Hash(std::to_string(i))};
            std::vector<unsigned char> sig;
            ASSERT_TRUE(key.SignRecoverable(hash, sig));
            ASSERT_EQ(sig.size(), CPubKey::COMPACT_SIGNATURE_SIZE);
            if (compressed) {
                EXPECT_GE(sig[0], 31);
                EXPECT_LE(sig[0], 34);
                seen_compressed.insert(sig[0]);
            } else {
                EXPECT_GE(sig[0], 27);
                EXPECT_LE(sig[0], 30);
                seen_uncompressed.insert(sig[0]);
            }
            CPubKey recovered;
            ASSERT_TRUE(recovered.RecoverFromSignature(hash, sig));
            EXPECT_EQ(recovered, key.GetPubKey());
        }
    }
    // Recovery ids 0 and 1 are common; 2 and 3 need an R above the order and are practically never seen.
    EXPECT_TRUE(seen_compressed.contains(31) && seen_compressed.contains(32));
    EXPECT_TRUE(seen_uncompressed.contains(27) && seen_uncompressed.contains(28));
}

TEST_F(KeyTest, RecoveryRefusals)
{
    const CKey key{TestKey(12)};
    const uint256 hash{Hash(std::string_view{"recover"})};
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key.SignRecoverable(hash, sig));
    const CPubKey before{TestKey(13).GetPubKey()};

    CPubKey pubkey{before};
    EXPECT_FALSE(pubkey.RecoverFromSignature(hash, std::span{sig}.subspan(1)));
    EXPECT_FALSE(pubkey.RecoverFromSignature(hash, std::vector<unsigned char>(sig.begin(), sig.end() - 1)));
    std::vector<unsigned char> longer{sig};
    longer.push_back(0);
    EXPECT_FALSE(pubkey.RecoverFromSignature(hash, longer));
    std::vector<unsigned char> zero_r{sig};
    std::fill(zero_r.begin() + 1, zero_r.begin() + 33, 0);
    EXPECT_FALSE(pubkey.RecoverFromSignature(hash, zero_r));
    EXPECT_EQ(pubkey, before) << "a failed recovery leaves the key as it was";

    // The other parity recovers some other key; the compression flag only changes the form.
    std::vector<unsigned char> flipped{sig};
    flipped[0] = 31 + ((sig[0] - 31) ^ 1);
    ASSERT_TRUE(pubkey.RecoverFromSignature(hash, flipped));
    EXPECT_NE(pubkey, key.GetPubKey());
    std::vector<unsigned char> uncompressed{sig};
    uncompressed[0] -= 4;
    ASSERT_TRUE(pubkey.RecoverFromSignature(hash, uncompressed));
    EXPECT_EQ(pubkey, TestKey(12, false).GetPubKey());
}

// ---------------------------------------------------------------- BIP340 and BIP341

TEST_F(KeyTest, Bip340SigningVectors)
{
    int signed_rows{0};
    for (const test::CsvRow& row : test::ReadCsvVectors("bip340_schnorr.csv")) {
        if (row.at("secret key").empty() || Hex(row.at("message")).size() != 32) continue;
        const CKey key{KeyFromHex(row.at("secret key"))};
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(HexStr(XOnlyPubKey{key.GetPubKey()}), ToLowerCopy(row.at("public key")));
        std::array<unsigned char, 64> sig;
        ASSERT_TRUE(key.SignBIP340(test::U256(row.at("message")), sig, nullptr, test::U256(row.at("aux_rand"))));
        EXPECT_EQ(HexStr(sig), ToLowerCopy(row.at("signature"))) << "vector " << row.at("index");
        ++signed_rows;
    }
    EXPECT_GE(signed_rows, 3);
}

TEST_F(KeyTest, KeyPairTweakDependsOnTheMerkleRoot)
{
    const CKey key{TestKey(14)};
    const XOnlyPubKey internal{key.GetPubKey()};
    const uint256 hash{Hash(std::string_view{"taproot"})};
    const uint256 aux{};
    const uint256 zero_root{};
    const uint256 root{Hash(std::string_view{"script tree"})};
    std::array<unsigned char, 64> untweaked, key_only, with_root;
    ASSERT_TRUE(key.SignBIP340(hash, untweaked, nullptr, aux));
    ASSERT_TRUE(key.SignBIP340(hash, key_only, &zero_root, aux));
    ASSERT_TRUE(key.SignBIP340(hash, with_root, &root, aux));
    EXPECT_NE(untweaked, key_only);
    EXPECT_NE(key_only, with_root);

    EXPECT_TRUE(internal.VerifySchnorr(hash, untweaked));
    EXPECT_FALSE(internal.VerifySchnorr(hash, key_only));
    // An all-zero root means no scripts: the output key commits to the internal key alone.
    EXPECT_TRUE(internal.ApplyTapTweak(nullptr)->first.VerifySchnorr(hash, key_only));
    EXPECT_TRUE(internal.ApplyTapTweak(&root)->first.VerifySchnorr(hash, with_root));
    EXPECT_FALSE(internal.ApplyTapTweak(&zero_root)->first.VerifySchnorr(hash, key_only));

    const SchnorrKeyPair pair{key.MakeKeyPair(&root)};
    std::array<unsigned char, 64> again;
    ASSERT_TRUE(pair.Sign(hash, again, aux));
    EXPECT_EQ(again, with_root);
    EXPECT_TRUE(test::FailsAssertion("sig.size() == 64", [&] { (void)pair.Sign(hash, std::span{again}.first(63), aux); }));
}

TEST_F(KeyTest, Bip341KeyPathSigningVectors)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip341_wallet.json")));
    int inputs{0};
    for (const UniValue& spending : vectors.MemberAt("keyPathSpending").Values()) {
        for (const UniValue& input : spending.MemberAt("inputSpending").Values()) {
            const UniValue& given{input.MemberAt("given")};
            const UniValue& intermediary{input.MemberAt("intermediary")};
            const CKey key{KeyFromHex(given.MemberAt("internalPrivkey").AsString())};
            const XOnlyPubKey internal{key.GetPubKey()};
            EXPECT_EQ(HexStr(internal), intermediary.MemberAt("internalPubkey").AsString());
            const UniValue& root_value{given.MemberAt("merkleRoot")};
            // No script tree is signed for with the all-zero root.
            const uint256 root{root_value.IsNull() ? uint256{} : test::U256(root_value.AsString())};
            EXPECT_EQ(HexStr(internal.TapTweakHash(root_value.IsNull() ? nullptr : &root)),
                      intermediary.MemberAt("tweak").AsString());

            std::array<unsigned char, 64> sig;
            const uint256 sighash{test::U256(intermediary.MemberAt("sigHash").AsString())};
            ASSERT_TRUE(key.SignBIP340(sighash, sig, &root, uint256{}));
            const std::string witness{input.MemberAt("expected").MemberAt("witness").ElementAt(0).AsString()};
            EXPECT_EQ(HexStr(sig), witness.substr(0, 128));
            ++inputs;
        }
    }
    EXPECT_GE(inputs, 5);
}

// ---------------------------------------------------------------- BIP324 key exchange

TEST_F(KeyTest, Bip324SharedSecretVectors)
{
    int rows{0};
    for (const test::CsvRow& row : test::ReadCsvVectors("bip324_packet_encoding.csv")) {
        const CKey key{KeyFromHex(row.at("in_priv_ours"))};
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(HexStr(XOnlyPubKey{key.GetPubKey()}), row.at("mid_x_ours"));
        const Bytes ours{Hex(row.at("in_ellswift_ours"))}, theirs{Hex(row.at("in_ellswift_theirs"))};
        const EllSwiftKey our_key{std::as_bytes(std::span{ours})}, their_key{std::as_bytes(std::span{theirs})};
        EXPECT_EQ(HexStr(XOnlyPubKey{our_key.Decode()}), row.at("mid_x_ours"));
        EXPECT_EQ(HexStr(XOnlyPubKey{their_key.Decode()}), row.at("mid_x_theirs"));
        const ECDHSecret secret{key.DeriveBIP324Secret(their_key, our_key, row.at("in_initiating") == "1")};
        EXPECT_EQ(HexStr(secret), row.at("mid_shared_secret"));
        ++rows;
    }
    EXPECT_GT(rows, 0);
}

TEST_F(KeyTest, Bip324SharedSecretIsSymmetric)
{
    const CKey initiator{TestKey(15)}, responder{TestKey(16)};
    std::array<std::byte, 32> entropy_a{}, entropy_b{};
    entropy_a[0] = std::byte{1};
    entropy_b[0] = std::byte{2};
    const EllSwiftKey ell_a{initiator.CreateEllSwift(entropy_a)};
    const EllSwiftKey ell_b{responder.CreateEllSwift(entropy_b)};
    EXPECT_EQ(ell_a.Decode(), initiator.GetPubKey());
    EXPECT_EQ(ell_b.Decode(), responder.GetPubKey());
    // Other entropy gives another encoding of the same key.
    const EllSwiftKey ell_a2{initiator.CreateEllSwift(entropy_b)};
    EXPECT_FALSE(ell_a2 == ell_a);
    EXPECT_EQ(ell_a2.Decode(), initiator.GetPubKey());

    const ECDHSecret a{initiator.DeriveBIP324Secret(ell_b, ell_a, true)};
    const ECDHSecret b{responder.DeriveBIP324Secret(ell_a, ell_b, false)};
    EXPECT_EQ(a, b);
    // Both sides claiming to initiate disagree: the encodings enter the hash in party order.
    EXPECT_NE(a, responder.DeriveBIP324Secret(ell_a, ell_b, true));
    EXPECT_TRUE(test::FailsAssertion("ent32.size() == 32",
                               [&] { (void)initiator.CreateEllSwift(std::span{entropy_a}.first(31)); }));
    EXPECT_TRUE(test::FailsAssertion("keydata", [&] { (void)CKey{}.DeriveBIP324Secret(ell_b, ell_a, true); }));
}

// ---------------------------------------------------------------- context and helpers

TEST_F(KeyTest, SigningContextLifecycle)
{
    EXPECT_NE(ECC_GetContext(), nullptr);
    EXPECT_TRUE(ECC_SelfCheck());
    EXPECT_TRUE(test::FailsAssertion("secp256k1_context_sign == nullptr", [] { ECC_Start(); }));
    ECC_Stop();
    EXPECT_EQ(ECC_GetContext(), nullptr);
    ECC_Stop();
    {
        const EccContextHolder holder;
        EXPECT_NE(ECC_GetContext(), nullptr);
    }
    EXPECT_EQ(ECC_GetContext(), nullptr);
    ECC_Start();
}

TEST(KeyHelperTest, HashPubKeyAndSecret)
{
    const Bytes pubkey{Hex("02" + std::string{GX})};
    // Double SHA-256 of the key's bytes followed by the secret, in digest byte order.
    EXPECT_EQ(HexStr(HashPubKeyAndSecret(CPubKey{pubkey}, Hex(ONE))),
              "e1dc8d6c5b455104cea84fb296e6c62ba388161931bf6415f542d2bc0748b81d");
}

} // namespace
