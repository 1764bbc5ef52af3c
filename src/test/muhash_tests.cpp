#include <crypto/muhash.h>

#include <crypto/sha256.h>
#include <streams.h>
#include <test/util/std_bytes.h>
#include <test/util/temp_dir.h>
#include <util/strencodings.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

using test::FromText;

std::string DigestHex(MuHash3072 hash)
{
    uint256 out;
    hash.Finalize(out);
    return HexStr(std::span<const uint8_t>{out.data(), out.size()});
}

std::string NumHex(const Num3072& x)
{
    std::byte bytes[Num3072::BYTE_SIZE];
    x.ToLittleEndianBytes(bytes);
    return HexStr(bytes);
}

/** A number from its low limb and one value for all other limbs. */
Num3072 Limbs(uint64_t low, uint64_t rest)
{
    Num3072 x;
    x.limbs.fill(rest);
    x.limbs[0] = low;
    return x;
}

constexpr uint64_t ALL_ONES{~uint64_t{0}};
constexpr uint64_t P_LOW{0xffffffffffef289bU}; // limb 0 of p; limbs 1..47 of p are all ones

const Num3072 ZERO{Limbs(0, 0)};
const Num3072 ONE{Limbs(1, 0)};
const Num3072 P_MINUS_1{Limbs(P_LOW - 1, ALL_ONES)};
const Num3072 P{Limbs(P_LOW, ALL_ONES)};
const Num3072 P_PLUS_1{Limbs(P_LOW + 1, ALL_ONES)};
const Num3072 TOP{Limbs(ALL_ONES, ALL_ONES)}; // 2^3072 - 1

Num3072 RandomNum(std::mt19937_64& rng)
{
    Num3072 x;
    for (auto& limb : x.limbs) limb = rng();
    return x;
}

Bytes RandomBytes(std::mt19937_64& rng, std::size_t n)
{
    Bytes out(n);
    for (auto& b : out) b = std::byte(rng());
    return out;
}

// ---------------------------------------------------------------------------
// MuHash3072

TEST(MuHashTest, EmptySetDigest)
{
    // The SHA-256 of the number 1 in its 384-byte form.
    unsigned char one[Num3072::BYTE_SIZE]{1};
    uint256 expected;
    CSHA256().Write(one, sizeof(one)).Finalize(expected.data());
    EXPECT_EQ(DigestHex(MuHash3072{}), HexStr(std::span<const uint8_t>{expected.data(), expected.size()}));
    EXPECT_EQ(DigestHex(MuHash3072{}), "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add");
}

TEST(MuHashTest, OrderOfAdditionsAndRemovalsDoesNotMatter)
{
    const Bytes a{FromText("alpha")}, b{FromText("beta")}, c{FromText("gamma")};
    MuHash3072 ab;
    ab.AddElement(a).AddElement(b);
    const std::string expected{DigestHex(ab)};

    MuHash3072 ba;
    ba.AddElement(b).AddElement(a);
    EXPECT_EQ(DigestHex(ba), expected);

    MuHash3072 abc_minus_c;
    abc_minus_c.AddElement(a).AddElement(b).AddElement(c).RemoveElement(c);
    EXPECT_EQ(DigestHex(abc_minus_c), expected);

    MuHash3072 removed_first;
    removed_first.RemoveElement(c).AddElement(a).AddElement(c).AddElement(b);
    EXPECT_EQ(DigestHex(removed_first), expected);

    MuHash3072 added_twice;
    added_twice.AddElement(a).AddElement(a).AddElement(b);
    EXPECT_NE(DigestHex(added_twice), expected) << "a multiset counts repeated elements";

    MuHash3072 emptied;
    emptied.AddElement(a).RemoveElement(a);
    EXPECT_EQ(DigestHex(emptied), DigestHex(MuHash3072{}));
}

TEST(MuHashTest, FinalizeNormalisesAndStaysUsable)
{
    const Bytes a{FromText("alpha")}, b{FromText("beta")}, c{FromText("gamma")};
    MuHash3072 h;
    h.AddElement(a).AddElement(b).AddElement(c).RemoveElement(c);
    uint256 first, second;
    h.Finalize(first);
    h.Finalize(second);
    EXPECT_EQ(first, second);

    // The denominator is 1 afterwards: the serialized second half is the number 1.
    DataStream ss;
    ss << h;
    Num3072 numerator, denominator;
    ss >> numerator >> denominator;
    EXPECT_EQ(denominator.limbs, ONE.limbs);

    h.AddElement(c);
    MuHash3072 direct;
    direct.AddElement(a).AddElement(b).AddElement(c);
    EXPECT_EQ(DigestHex(h), DigestHex(direct));
}

TEST(MuHashTest, CombiningSets)
{
    const Bytes a{FromText("alpha")}, b{FromText("beta")}, c{FromText("gamma")};
    MuHash3072 expected;
    expected.AddElement(a).AddElement(b);

    MuHash3072 single_a{a};
    MuHash3072 a_plus_a;
    a_plus_a.AddElement(a);
    EXPECT_EQ(DigestHex(single_a), DigestHex(a_plus_a));

    MuHash3072 united{a};
    united *= MuHash3072{b};
    EXPECT_EQ(DigestHex(united), DigestHex(expected));

    MuHash3072 with_c;
    with_c.AddElement(a).AddElement(b).AddElement(c);
    with_c /= MuHash3072{c};
    EXPECT_EQ(DigestHex(with_c), DigestHex(expected));

    // Dividing by a set with removals adds those elements back.
    MuHash3072 minus_c;
    minus_c.RemoveElement(c);
    MuHash3072 ab_c;
    ab_c.AddElement(a).AddElement(b);
    ab_c /= minus_c;
    MuHash3072 abc;
    abc.AddElement(a).AddElement(b).AddElement(c);
    EXPECT_EQ(DigestHex(ab_c), DigestHex(abc));
}

TEST(MuHashTest, SerializationRoundTrip)
{
    DataStream fresh;
    fresh << MuHash3072{};
    ASSERT_EQ(fresh.size(), 768U);
    // Numerator 1 then denominator 1, each limb 8 little-endian bytes.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(fresh[i], std::byte(i == 0 || i == 384 ? 1 : 0)) << "byte " << i;
    }

    MuHash3072 h;
    h.AddElement(FromText("one")).AddElement(FromText("two")).RemoveElement(FromText("three"));
    DataStream ss;
    ss << h;
    ASSERT_EQ(ss.size(), 768U);
    const std::string bytes{ss.str()};
    MuHash3072 restored;
    ss >> restored;
    EXPECT_TRUE(ss.empty());
    DataStream again;
    again << restored;
    EXPECT_EQ(again.str(), bytes);
    EXPECT_EQ(DigestHex(restored), DigestHex(h));

    // Both halves are stored: the removal is still pending in the restored copy.
    restored.AddElement(FromText("three"));
    MuHash3072 expected;
    expected.AddElement(FromText("one")).AddElement(FromText("two"));
    EXPECT_EQ(DigestHex(restored), DigestHex(expected));
}

// ---------------------------------------------------------------------------
// Num3072

TEST(Num3072Test, ExceedsAndSubtractModulus)
{
    EXPECT_FALSE(ZERO.ExceedsModulus());
    EXPECT_FALSE(P_MINUS_1.ExceedsModulus());
    EXPECT_TRUE(P.ExceedsModulus());
    EXPECT_TRUE(P_PLUS_1.ExceedsModulus());
    EXPECT_TRUE(TOP.ExceedsModulus());
    EXPECT_FALSE(Limbs(ALL_ONES, 0).ExceedsModulus());
    Num3072 one_limb_short{TOP};
    one_limb_short.limbs[47] = ALL_ONES - 1;
    EXPECT_FALSE(one_limb_short.ExceedsModulus());

    Num3072 x{P};
    x.SubtractModulus();
    EXPECT_EQ(x.limbs, ZERO.limbs);
    x = TOP;
    x.SubtractModulus();
    EXPECT_EQ(x.limbs, Limbs(1103716, 0).limbs);
}

TEST(Num3072Test, ByteFormIsLittleEndian)
{
    std::byte bytes[Num3072::BYTE_SIZE]{};
    bytes[0] = std::byte{0x01};
    bytes[9] = std::byte{0x02};
    bytes[383] = std::byte{0x80};
    const Num3072 x{bytes};
    EXPECT_EQ(x.limbs[0], 1U);
    EXPECT_EQ(x.limbs[1], 0x200U);
    EXPECT_EQ(x.limbs[47], uint64_t{0x80} << 56);
    std::byte back[Num3072::BYTE_SIZE];
    x.ToLittleEndianBytes(back);
    EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), std::begin(back)));
}

TEST(Num3072Test, InverseEdgeCases)
{
    EXPECT_EQ(ONE.ModularInverse().limbs, ONE.limbs);
    EXPECT_EQ(P_MINUS_1.ModularInverse().limbs, P_MINUS_1.limbs);
    EXPECT_EQ(ZERO.ModularInverse().limbs, ZERO.limbs);

    Num3072 square{P_MINUS_1};
    square.MultiplyMod(P_MINUS_1);
    EXPECT_EQ(square.limbs, ONE.limbs);

    std::mt19937_64 rng{3};
    for (int i = 0; i < 20; ++i) {
        Num3072 x{RandomNum(rng)};
        if (x.ExceedsModulus()) x.SubtractModulus();
        Num3072 product{x.ModularInverse()};
        product.MultiplyMod(x);
        EXPECT_EQ(product.limbs, ONE.limbs);
    }
}

TEST(Num3072Test, DivisionUsesTheResidueOfUnreducedValues)
{
    std::mt19937_64 rng{5};
    for (const Num3072& unreduced : {P_PLUS_1, TOP, Limbs(P_LOW + 12345, ALL_ONES)}) {
        Num3072 residue{unreduced};
        residue.SubtractModulus();
        const Num3072 x{RandomNum(rng)};
        Num3072 by_unreduced{x}, by_residue{x};
        by_unreduced.DivideMod(unreduced);
        by_residue.DivideMod(residue);
        EXPECT_EQ(by_unreduced.limbs, by_residue.limbs);
        EXPECT_FALSE(by_unreduced.ExceedsModulus());
    }
}

TEST(Num3072Test, ProductsAreAlwaysReduced)
{
    const std::vector<Num3072> edges{ZERO, ONE, P_MINUS_1, P, P_PLUS_1, TOP, Limbs(ALL_ONES, 0), Limbs(0, ALL_ONES)};
    std::mt19937_64 rng{11};
    std::vector<Num3072> values{edges};
    for (int i = 0; i < 8; ++i) values.push_back(RandomNum(rng));
    for (const Num3072& a : values) {
        for (const Num3072& b : values) {
            Num3072 x{a};
            x.MultiplyMod(b);
            EXPECT_FALSE(x.ExceedsModulus());
        }
    }
}

// ---------------------------------------------------------------------------
// Differential check against Python's big integers

// A model in plain Python 3 (no modules beyond the standard library): the
// element map with its own ChaCha20 block function, products modulo p and
// pow(x, -1, p) for the inverse.
constexpr std::string_view PYTHON_MODEL{R"PY(
import hashlib, struct, sys

P = 2**3072 - 1103717

def quarter(w, a, b, c, d):
    w[a] = (w[a] + w[b]) & 0xffffffff; w[d] ^= w[a]; w[d] = ((w[d] << 16) | (w[d] >> 16)) & 0xffffffff
    w[c] = (w[c] + w[d]) & 0xffffffff; w[b] ^= w[c]; w[b] = ((w[b] << 12) | (w[b] >> 20)) & 0xffffffff
    w[a] = (w[a] + w[b]) & 0xffffffff; w[d] ^= w[a]; w[d] = ((w[d] << 8) | (w[d] >> 24)) & 0xffffffff
    w[c] = (w[c] + w[d]) & 0xffffffff; w[b] ^= w[c]; w[b] = ((w[b] << 7) | (w[b] >> 25)) & 0xffffffff

def chacha20_block(key, counter):
    state = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack('<8I', key)) + [counter, 0, 0, 0]
    w = list(state)
    for _ in range(10):
        quarter(w, 0, 4, 8, 12); quarter(w, 1, 5, 9, 13); quarter(w, 2, 6, 10, 14); quarter(w, 3, 7, 11, 15)
        quarter(w, 0, 5, 10, 15); quarter(w, 1, 6, 11, 12); quarter(w, 2, 7, 8, 13); quarter(w, 3, 4, 9, 14)
    return struct.pack('<16I', *[(x + y) & 0xffffffff for x, y in zip(w, state)])

def element(data):
    key = hashlib.sha256(data).digest()
    return int.from_bytes(b''.join(chacha20_block(key, i) for i in range(6)), 'little')

def num(text):
    return int.from_bytes(bytes.fromhex(text), 'little')

def out(n):
    print(n.to_bytes(384, 'little').hex())

for line in sys.stdin:
    op, *args = line.split()
    if op == 'mul':
        out(num(args[0]) * num(args[1]) % P)
    elif op == 'div':
        out(num(args[0]) * pow(num(args[1]) % P, -1, P) % P)
    elif op == 'inv':
        out(pow(num(args[0]), -1, P))
    elif op == 'elem':
        out(element(bytes.fromhex(args[0][1:])))
    elif op == 'set':
        numerator, denominator = 1, 1
        for token in args:
            x = element(bytes.fromhex(token[1:]))
            if token[0] == '+':
                numerator = numerator * x % P
            else:
                denominator = denominator * x % P
        result = numerator * pow(denominator, -1, P) % P
        print(hashlib.sha256(result.to_bytes(384, 'little')).hexdigest())
)PY"};

/** Runs the model over the request lines; returns its answer lines, or nothing when python3 cannot run. */
std::optional<std::vector<std::string>> RunPythonModel(const std::string& requests)
{
    test::TempDir dir;
    const auto script{dir.path() / "muhash_model.py"};
    std::ofstream{script} << PYTHON_MODEL;
    try {
        subprocess::Popen python{{"python3", script.string()}};
        const auto [output, error]{python.communicate(requests)};
        if (python.wait() != 0) {
            ADD_FAILURE() << "the model failed: " << error;
            return std::vector<std::string>{};
        }
        std::vector<std::string> lines;
        std::istringstream stream{output};
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    } catch (const subprocess::CalledProcessError&) {
        return std::nullopt;
    }
}

TEST(MuHashTest, MatchesPythonBigIntegerModel)
{
    std::mt19937_64 rng{20260101};
    std::string requests;
    std::vector<std::string> expected_by_us;
    std::vector<std::string> what;

    // Products, quotients and inverses over edge values and random ones, reduced or not.
    std::vector<Num3072> values{ONE, P_MINUS_1, P_PLUS_1, TOP, Limbs(ALL_ONES, 0), Limbs(0, ALL_ONES), Limbs(2, 0)};
    for (int i = 0; i < 12; ++i) values.push_back(RandomNum(rng));
    for (const Num3072& a : values) {
        for (const Num3072& b : values) {
            Num3072 product{a};
            product.MultiplyMod(b);
            requests += "mul " + NumHex(a) + " " + NumHex(b) + "\n";
            expected_by_us.push_back(NumHex(product));
            what.push_back("mul");
        }
        Num3072 quotient{values[values.size() - 1]};
        quotient.DivideMod(a);
        requests += "div " + NumHex(values[values.size() - 1]) + " " + NumHex(a) + "\n";
        expected_by_us.push_back(NumHex(quotient));
        what.push_back("div");

        Num3072 reduced{a};
        if (reduced.ExceedsModulus()) reduced.SubtractModulus();
        requests += "inv " + NumHex(reduced) + "\n";
        expected_by_us.push_back(NumHex(reduced.ModularInverse()));
        what.push_back("inv");
    }

    // Element numbers, including the empty element.
    for (int i = 0; i < 10; ++i) {
        const Bytes data{RandomBytes(rng, i == 0 ? 0 : rng() % 120)};
        requests += "elem x" + HexStr(data) + "\n";
        expected_by_us.push_back(NumHex(MuHash3072::ElementToNumber(data)));
        what.push_back("elem");
    }

    // Random multisets built from additions and removals in random order; removals are
    // drawn from earlier elements more often than not.
    for (int set = 0; set < 40; ++set) {
        MuHash3072 hash;
        std::vector<Bytes> seen;
        std::string line{"set"};
        const int ops{static_cast<int>(rng() % 16)};
        for (int op = 0; op < ops; ++op) {
            Bytes data{!seen.empty() && rng() % 3 == 0 ? seen[rng() % seen.size()] : RandomBytes(rng, rng() % 80)};
            seen.push_back(data);
            const bool add{rng() % 4 != 0};
            if (add) {
                hash.AddElement(data);
            } else {
                hash.RemoveElement(data);
            }
            line += (add ? " +" : " -") + HexStr(data);
        }
        requests += line + "\n";
        expected_by_us.push_back(DigestHex(hash));
        what.push_back("set " + std::to_string(set));
    }

    const auto model{RunPythonModel(requests)};
    if (!model) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(model->size(), expected_by_us.size());
    for (std::size_t i = 0; i < expected_by_us.size(); ++i) {
        EXPECT_EQ(expected_by_us[i], (*model)[i]) << "request " << i << " (" << what[i] << ")";
    }
}

} // namespace
