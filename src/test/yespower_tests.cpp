#include <crypto/yespower.h>

#include <crypto/common.h>
#include <crypto/yespower_sha256.h>
#include <test/util/hook_capture.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Output = std::array<unsigned char, YESPOWER_OUTPUT_SIZE>;

std::span<const unsigned char> Bytes(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

const std::string ZERO_HEADER_WITH_PERS{"cf7f78928fc3939e93a50f6b19156027a79a6f995393d7b41d1bee16e2842db0"};
const std::string ZERO_HEADER_WITHOUT_PERS{"7a1bde0c01ecc1d3df867bb23b973eeebc96fd835b147376cae9f9a70474e046"};
constexpr size_t CHAIN_REGION_BYTES{8'495'168};

Output PowHash(std::span<const unsigned char, YESPOWER_POW_INPUT_SIZE> header)
{
    Output out{};
    EXPECT_EQ(yespower_pow_hash(header, out), 0);
    return out;
}

/** A scratch region that is released at the end of a test. */
struct OwnedScratch {
    yespower_scratch scratch{};
    ~OwnedScratch() { yespower_free_scratch(scratch); }
};

// ---------------------------------------------------------------------------
// The module's own SHA-256, HMAC and PBKDF2 against the published vectors.

TEST(YespowerSha256Tests, Sha256Vectors)
{
    struct Case {
        std::string message;
        std::string digest;
    };
    const std::vector<Case> cases{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        Output out;
        yespower_sha256::Sha256(Bytes(c.message), out);
        EXPECT_EQ(HexStr(out), c.digest) << c.message.substr(0, 60);
    }
    // Fed in uneven pieces, the state carries across every buffer boundary.
    const std::string message(200, 'q');
    Output whole, pieces;
    yespower_sha256::Sha256(Bytes(message), whole);
    yespower_sha256::Sha256Ctx ctx;
    yespower_sha256::Sha256Work work;
    yespower_sha256::Sha256Init(ctx);
    for (size_t pos = 0, step = 1; pos < message.size(); pos += step, step = step * 2 + 1) {
        yespower_sha256::Sha256Update(ctx, Bytes(message).subspan(pos, std::min(step, message.size() - pos)), work);
    }
    yespower_sha256::Sha256Final(ctx, pieces, work);
    EXPECT_EQ(HexStr(pieces), HexStr(whole));
}

TEST(YespowerSha256Tests, HmacSha256Vectors)
{
    struct Case {
        std::string key;
        std::string message;
        std::string mac;
    };
    const std::vector<Case> cases{
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        Output out;
        yespower_sha256::HmacSha256(Bytes(c.key), Bytes(c.message), out);
        EXPECT_EQ(HexStr(out), c.mac) << c.message;
    }
}

TEST(YespowerSha256Tests, Pbkdf2OneIteration)
{
    std::array<unsigned char, 64> out;
    yespower_sha256::Pbkdf2Sha256OneIteration(Bytes("passwd"), Bytes("salt"), out);
    EXPECT_EQ(HexStr(out), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // A shorter output is a prefix: blocks do not depend on the requested length.
    std::array<unsigned char, 40> prefix;
    yespower_sha256::Pbkdf2Sha256OneIteration(Bytes("passwd"), Bytes("salt"), prefix);
    EXPECT_EQ(HexStr(prefix), HexStr(out).substr(0, 80));
}

// ---------------------------------------------------------------------------
// A plain scalar model of yespower, written word by word from the algorithm's
// definition, to check the vectorised code on parameters the published
// outputs do not cover (other N, r, personalizations, inputs and version 0.5).

class ScalarYespower
{
public:
    explicit ScalarYespower(const yespower_params& params)
        : m_v10{params.version == YESPOWER_1_0}, m_n{params.N}, m_r{params.r}, m_params{params}
    {
    }

    Output Hash(std::span<const unsigned char> input)
    {
        const size_t block_bytes{128 * size_t{m_r}};
        const std::span<const unsigned char> pers{m_params.pers, m_params.pers ? m_params.perslen : 0};
        std::vector<unsigned char> b(block_bytes);
        unsigned char h[32];
        yespower_sha256::Sha256(input, h);
        if (m_v10) {
            yespower_sha256::Pbkdf2Sha256OneIteration(h, pers, std::span{b.data(), 128});
        } else {
            yespower_sha256::Pbkdf2Sha256OneIteration(h, input, b);
        }
        std::memcpy(h, b.data(), 32);

        const size_t sbox_bytes{m_v10 ? 32768u : 4096u};
        const size_t sbox_count{m_v10 ? 3u : 2u};
        m_mask = m_v10 ? 0x7FF0 : 0xFF0;
        m_s.assign(sbox_bytes * sbox_count, 0);
        m_s0 = 0;
        m_s1 = sbox_bytes;
        m_s2 = 2 * sbox_bytes;
        m_w = 0;

        // S-box fill: SMix1 with BlockMix_salsa over the S area.
        Words x{ToPermutedWords(std::span{b.data(), 128})};
        std::vector<Words> sv(sbox_bytes * sbox_count / 128);
        SMix1(x, sv, /*pwxform=*/false);
        for (size_t i = 0; i < sv.size(); ++i) {
            for (size_t k = 0; k < 32; ++k) WriteLE32(m_s.data() + i * 128 + 4 * k, sv[i][k]);
        }

        Words big{ToPermutedWords(b)};
        std::copy(x.begin(), x.end(), big.begin());
        if (m_v10) {
            for (size_t k = 1; k < m_r; ++k) {
                Words chunk(big.begin() + 32 * (k - 1), big.begin() + 32 * k);
                BlockMixPwxform(chunk);
                std::copy(chunk.begin(), chunk.end(), big.begin() + 32 * k);
            }
        }
        std::vector<Words> v(m_n);
        SMix1(big, v, /*pwxform=*/true);

        const uint32_t third{(m_n + 2) / 3};
        const uint32_t nloop{third + (third & 1)};
        const uint32_t nloop_rw{m_v10 ? nloop : third & ~1U};
        for (uint32_t i = 0; i < nloop; ++i) {
            const uint32_t j{Integerify(big) & (m_n - 1)};
            for (size_t k = 0; k < big.size(); ++k) big[k] ^= v[j][k];
            if (i < nloop_rw) v[j] = big;
            BlockMixPwxform(big);
        }
        b = FromPermutedWords(big);

        Output out;
        if (m_v10) {
            yespower_sha256::HmacSha256(std::span{b.data() + block_bytes - 64, 64}, h, out);
        } else {
            yespower_sha256::Pbkdf2Sha256OneIteration(h, b, out);
            if (m_params.pers) {
                Output mac;
                yespower_sha256::HmacSha256(out, pers, mac);
                yespower_sha256::Sha256(mac, out);
            }
        }
        return out;
    }

private:
    using Words = std::vector<uint32_t>; // sub-blocks of sixteen words, in permuted order

    static Words ToPermutedWords(std::span<const unsigned char> bytes)
    {
        Words words(bytes.size() / 4);
        for (size_t sb = 0; sb < words.size() / 16; ++sb) {
            for (size_t p = 0; p < 16; ++p) words[sb * 16 + p] = ReadLE32(bytes.data() + sb * 64 + 4 * ((5 * p) % 16));
        }
        return words;
    }

    static std::vector<unsigned char> FromPermutedWords(const Words& words)
    {
        std::vector<unsigned char> bytes(words.size() * 4);
        for (size_t sb = 0; sb < words.size() / 16; ++sb) {
            for (size_t p = 0; p < 16; ++p) WriteLE32(bytes.data() + sb * 64 + 4 * ((5 * p) % 16), words[sb * 16 + p]);
        }
        return bytes;
    }

    /** The Salsa20 core in its textbook form, on the natural word order. */
    void Salsa(uint32_t* permuted) const
    {
        uint32_t in[16], x[16];
        for (size_t p = 0; p < 16; ++p) in[(5 * p) % 16] = permuted[p];
        std::copy(in, in + 16, x);
        const auto quarter{[&x](int a, int b, int c, int d) {
            x[b] ^= std::rotl(x[a] + x[d], 7);
            x[c] ^= std::rotl(x[b] + x[a], 9);
            x[d] ^= std::rotl(x[c] + x[b], 13);
            x[a] ^= std::rotl(x[d] + x[c], 18);
        }};
        for (int round = 0; round < (m_v10 ? 2 : 8); round += 2) {
            quarter(0, 4, 8, 12);
            quarter(5, 9, 13, 1);
            quarter(10, 14, 2, 6);
            quarter(15, 3, 7, 11);
            quarter(0, 1, 2, 3);
            quarter(5, 6, 7, 4);
            quarter(10, 11, 8, 9);
            quarter(15, 12, 13, 14);
        }
        for (size_t p = 0; p < 16; ++p) permuted[p] = x[(5 * p) % 16] + in[(5 * p) % 16];
    }

    uint64_t Entry(size_t offset, int lane) const { return ReadLE64(m_s.data() + offset + 8 * lane); }

    void Pwxform(uint32_t* x)
    {
        for (int round = 0; round < (m_v10 ? 3 : 6); ++round) {
            for (int j = 0; j < 4; ++j) {
                uint32_t* g{x + 4 * j};
                const size_t p0{g[0] & m_mask};
                const size_t p1{g[1] & m_mask};
                for (int k = 0; k < 2; ++k) {
                    uint64_t lane{uint64_t{g[2 * k + 1]} * g[2 * k]};
                    lane += Entry(m_s0 + p0, k);
                    lane ^= Entry(m_s1 + p1, k);
                    g[2 * k] = static_cast<uint32_t>(lane);
                    g[2 * k + 1] = static_cast<uint32_t>(lane >> 32);
                }
                if (m_v10 && (round == 0 || j < 2)) {
                    const size_t dst{(j % 2 == 0 ? m_s0 : m_s1) + m_w};
                    for (int i = 0; i < 4; ++i) WriteLE32(m_s.data() + dst + 4 * i, g[i]);
                    if (j % 2 == 1) m_w += 16;
                }
            }
        }
        if (m_v10) {
            const size_t old_s0{m_s0}, old_s1{m_s1};
            m_s0 = m_s2;
            m_s1 = old_s0;
            m_s2 = old_s1;
            m_w &= m_mask;
        }
    }

    void BlockMixPwxform(Words& b)
    {
        const size_t count{b.size() / 16};
        uint32_t x[16];
        std::copy_n(b.data() + 16 * (count - 1), 16, x);
        for (size_t i = 0; i < count; ++i) {
            for (size_t k = 0; k < 16; ++k) x[k] ^= b[16 * i + k];
            Pwxform(x);
            std::copy_n(x, 16, b.data() + 16 * i);
        }
        Salsa(b.data() + 16 * (count - 1));
    }

    void BlockMixSalsa(Words& b) const
    {
        uint32_t x[16];
        for (size_t k = 0; k < 16; ++k) x[k] = b[16 + k] ^ b[k];
        Salsa(x);
        std::copy_n(x, 16, b.data());
        for (size_t k = 0; k < 16; ++k) x[k] ^= b[16 + k];
        Salsa(x);
        std::copy_n(x, 16, b.data() + 16);
    }

    static uint32_t Integerify(const Words& x) { return x[x.size() - 16]; }

    static uint32_t Wrap(uint32_t x, uint32_t i)
    {
        const uint32_t p{std::bit_floor(i)};
        return (x % p) + (i - p);
    }

    void SMix1(Words& x, std::vector<Words>& v, bool pwxform)
    {
        for (uint32_t i = 0; i < v.size(); ++i) {
            v[i] = x;
            if (i >= 2) {
                const Words& vj{v[Wrap(Integerify(x), i)]};
                for (size_t k = 0; k < x.size(); ++k) x[k] ^= vj[k];
            }
            if (pwxform) {
                BlockMixPwxform(x);
            } else {
                BlockMixSalsa(x);
            }
        }
    }

    const bool m_v10;
    const uint32_t m_n;
    const uint32_t m_r;
    const yespower_params m_params;
    std::vector<unsigned char> m_s;
    uint32_t m_mask{0};
    size_t m_s0{0}, m_s1{0}, m_s2{0}, m_w{0};
};

// ---------------------------------------------------------------------------

TEST(YespowerTests, PublishedOutputsOfTheZeroHeader)
{
    const std::array<unsigned char, 80> header{};
    EXPECT_EQ(HexStr(PowHash(header)), ZERO_HEADER_WITH_PERS);

    yespower_params no_pers{pow_yespower_params};
    no_pers.pers = nullptr;
    no_pers.perslen = 0;
    Output out{};
    EXPECT_EQ(yespower_hash_tls(header, no_pers, out), 0);
    EXPECT_EQ(HexStr(out), ZERO_HEADER_WITHOUT_PERS);
}

TEST(YespowerTests, ChainParameters)
{
    EXPECT_EQ(pow_yespower_params.version, YESPOWER_1_0);
    EXPECT_EQ(pow_yespower_params.N, 2048u);
    EXPECT_EQ(pow_yespower_params.r, 32u);
    ASSERT_EQ(pow_yespower_params.perslen, 20u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(pow_yespower_params.pers), 20), "Varnel-Yespower-2026");
}

TEST(YespowerTests, ScalarModelAgreesOnTheChainParameters)
{
    const std::array<unsigned char, 80> header{};
    EXPECT_EQ(HexStr(ScalarYespower{pow_yespower_params}.Hash(header)), ZERO_HEADER_WITH_PERS);
}

TEST(YespowerTests, VectorCodeMatchesTheScalarModel)
{
    static const unsigned char other_pers[]{"another personalization, longer than sixty-four bytes so that it spans blocks"};
    struct Point {
        uint32_t version, n, r;
        const unsigned char* pers;
        size_t perslen;
    };
    const std::vector<Point> points{
        {YESPOWER_1_0, 1024, 8, nullptr, 0},
        {YESPOWER_1_0, 2048, 8, pow_yespower_params.pers, pow_yespower_params.perslen},
        {YESPOWER_1_0, 1024, 15, other_pers, sizeof(other_pers) - 1},
        {YESPOWER_1_0, 4096, 16, pow_yespower_params.pers, 0},
        {YESPOWER_0_5, 1024, 8, nullptr, 0},
        {YESPOWER_0_5, 2048, 32, pow_yespower_params.pers, pow_yespower_params.perslen},
        {YESPOWER_0_5, 1024, 11, other_pers, sizeof(other_pers) - 1},
    };
    std::mt19937_64 rng{2026};
    OwnedScratch scratch;
    for (const Point& pt : points) {
        const yespower_params params{pt.version, pt.n, pt.r, pt.pers, pt.perslen};
        for (size_t len : {size_t{0}, size_t{1}, size_t{80}, size_t{200}}) {
            std::vector<unsigned char> input(len);
            for (auto& byte : input) byte = static_cast<unsigned char>(rng());
            Output out{};
            ASSERT_EQ(yespower_hash(scratch.scratch, input, params, out), 0);
            EXPECT_EQ(HexStr(out), HexStr(ScalarYespower{params}.Hash(input)))
                << "version " << pt.version << " N " << pt.n << " r " << pt.r << " perslen " << pt.perslen
                << " input length " << len;
        }
    }
}

TEST(YespowerTests, NonceChangeGivesAnUnrelatedOutput)
{
    std::array<unsigned char, 80> header{};
    const Output base{PowHash(header)};
    header[79] = 1;
    const Output changed{PowHash(header)};
    int equal_bytes{0};
    for (size_t i = 0; i < base.size(); ++i) equal_bytes += base[i] == changed[i];
    EXPECT_LT(equal_bytes, 8);
}

TEST(YespowerTests, InvalidParametersFailWithEinval)
{
    const yespower_params& chain{pow_yespower_params};
    struct Case {
        const char* name;
        yespower_params params;
    };
    const std::vector<Case> cases{
        {"version 7", {7, chain.N, chain.r, chain.pers, chain.perslen}},
        {"version 0", {0, chain.N, chain.r, chain.pers, chain.perslen}},
        {"N 1536", {chain.version, 1536, chain.r, chain.pers, chain.perslen}},
        {"N 512", {chain.version, 512, chain.r, chain.pers, chain.perslen}},
        {"N 1048576", {chain.version, 1048576, chain.r, chain.pers, chain.perslen}},
        {"r 33", {chain.version, chain.N, 33, chain.pers, chain.perslen}},
        {"r 7", {chain.version, chain.N, 7, chain.pers, chain.perslen}},
        {"null pers with a length", {chain.version, chain.N, chain.r, nullptr, 20}},
    };
    // A region from an earlier hash must survive a rejected call untouched.
    OwnedScratch scratch;
    Output out{};
    ASSERT_EQ(yespower_hash(scratch.scratch, std::span<const unsigned char>{}, chain, out), 0);
    const yespower_scratch before{scratch.scratch};
    for (const Case& c : cases) {
        out.fill(0);
        errno = 0;
        EXPECT_EQ(yespower_hash(scratch.scratch, std::span<const unsigned char>{}, c.params, out), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
        EXPECT_EQ(HexStr(out), std::string(64, 'f')) << c.name;
        EXPECT_EQ(scratch.scratch.base, before.base) << c.name;
        EXPECT_EQ(scratch.scratch.aligned_size, before.aligned_size) << c.name;

        errno = 0;
        EXPECT_EQ(yespower_hash_tls(std::span<const unsigned char>{}, c.params, out), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
    }
    // The limits themselves are valid.
    out.fill(0);
    EXPECT_EQ(yespower_hash(scratch.scratch, std::span<const unsigned char>{}, {YESPOWER_0_5, 1024, 8, nullptr, 0}, out), 0);
}

TEST(YespowerTests, ScratchRegionIsSizedAlignedAndReused)
{
    OwnedScratch scratch;
    const std::array<unsigned char, 80> header{};
    Output out{};
    ASSERT_EQ(yespower_hash(scratch.scratch, header, pow_yespower_params, out), 0);
    EXPECT_EQ(HexStr(out), ZERO_HEADER_WITH_PERS);
    const yespower_scratch first{scratch.scratch};
    ASSERT_NE(first.base, nullptr);
    EXPECT_EQ(first.base_size, CHAIN_REGION_BYTES);
    EXPECT_EQ(first.aligned_size, CHAIN_REGION_BYTES);
    const auto base{reinterpret_cast<uintptr_t>(first.base)};
    const auto aligned{reinterpret_cast<uintptr_t>(first.aligned)};
    EXPECT_EQ(aligned % 64, 0u);
    EXPECT_GE(aligned, base);
    EXPECT_LT(aligned - base, 64u);

    // A smaller need reuses the region; it never shrinks.
    ASSERT_EQ(yespower_hash(scratch.scratch, header, {YESPOWER_1_0, 1024, 8, nullptr, 0}, out), 0);
    EXPECT_EQ(scratch.scratch.base, first.base);
    EXPECT_EQ(scratch.scratch.aligned_size, CHAIN_REGION_BYTES);

    // A larger need grows it.
    ASSERT_EQ(yespower_hash(scratch.scratch, header, {YESPOWER_1_0, 4096, 32, nullptr, 0}, out), 0);
    EXPECT_EQ(scratch.scratch.aligned_size, 128u * 32 + 128u * 32 * 4096 + (128u * 32 + 64) + 98304);

    // Nothing of an earlier hash leaks into a later one.
    ASSERT_EQ(yespower_hash(scratch.scratch, header, pow_yespower_params, out), 0);
    EXPECT_EQ(HexStr(out), ZERO_HEADER_WITH_PERS);
}

TEST(YespowerTests, SameOutputOnFirstAndLaterHashesOfAThread)
{
    const std::array<unsigned char, 80> header{};
    std::thread worker{[&header] {
        // The thread's first hash allocates its region.
        EXPECT_EQ(HexStr(PowHash(header)), ZERO_HEADER_WITH_PERS);
        std::array<unsigned char, 80> other{};
        for (int i = 0; i < 20; ++i) {
            other[i % 80] = static_cast<unsigned char>(i + 1);
            PowHash(other);
        }
        EXPECT_EQ(HexStr(PowHash(header)), ZERO_HEADER_WITH_PERS);
    }};
    worker.join();
}

TEST(YespowerTests, SixteenThreadsAtOnceAgree)
{
    std::array<unsigned char, 80> nonce_header{};
    nonce_header[76] = 0x2a;
    const std::string expected_nonce{HexStr(PowHash(nonce_header))};

    std::mutex mutex;
    std::vector<std::string> results;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            const std::array<unsigned char, 80> zero{};
            std::vector<std::string> mine;
            for (int i = 0; i < 3; ++i) {
                mine.push_back(HexStr(PowHash((i + t) % 2 ? nonce_header : zero)));
            }
            const std::lock_guard lock{mutex};
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(mine[i], (i + t) % 2 ? expected_nonce : ZERO_HEADER_WITH_PERS) << "thread " << t;
            }
            results.insert(results.end(), mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results.size(), 48u);
}

TEST(YespowerTests, RecoversAfterAFailedAllocation)
{
    const test::HookCapture capture;
    std::thread worker{[] {
        const std::array<unsigned char, 80> header{};
        Output out{};
        // The thread's first hash cannot get its region.
        yespower_fail_next_allocation_for_testing();
        EXPECT_EQ(yespower_pow_hash(header, out), -1);
        EXPECT_EQ(HexStr(out), std::string(64, 'f'));
        // The next hash allocates again and succeeds.
        EXPECT_EQ(HexStr(PowHash(header)), ZERO_HEADER_WITH_PERS);
    }};
    worker.join();

    // A caller's own record is left empty after the failure.
    OwnedScratch scratch;
    Output out{};
    ASSERT_EQ(yespower_hash(scratch.scratch, std::span<const unsigned char>{}, {YESPOWER_1_0, 1024, 8, nullptr, 0}, out), 0);
    yespower_fail_next_allocation_for_testing();
    EXPECT_EQ(yespower_hash(scratch.scratch, std::span<const unsigned char>{}, pow_yespower_params, out), -1);
    EXPECT_EQ(scratch.scratch.base, nullptr);
    EXPECT_EQ(scratch.scratch.aligned, nullptr);
    EXPECT_EQ(scratch.scratch.base_size, 0u);
    EXPECT_EQ(scratch.scratch.aligned_size, 0u);
    const std::array<unsigned char, 80> header{};
    EXPECT_EQ(yespower_hash(scratch.scratch, header, pow_yespower_params, out), 0);
    EXPECT_EQ(HexStr(out), ZERO_HEADER_WITH_PERS);

    // Each failure leaves the operator one error line with the size asked for.
    const std::string line{"yespower scratch allocation of " + std::to_string(CHAIN_REGION_BYTES + 63) + " bytes failed"};
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    for (const test::LoggedLine& logged : lines) {
        EXPECT_EQ(logged.level, util::LogLevel::Error);
        EXPECT_EQ(logged.text, line);
    }
}

} // namespace
