#include <crypto/sha256.h>
#include <crypto/sha256_transforms.h>
#include <test/util/split_writes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cpuid.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using test::Bytes;

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180-4 examples (and the customary million 'a').
const std::vector<Vector>& Sha256Vectors()
{
    static const std::vector<Vector> vectors{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return vectors;
}

std::array<unsigned char, 32> Sha256(std::span<const unsigned char> msg)
{
    std::array<unsigned char, 32> out;
    CSHA256().Write(msg.data(), msg.size()).Finalize(out.data());
    return out;
}

std::array<unsigned char, 32> Sha256d(std::span<const unsigned char> msg)
{
    const auto first{Sha256(msg)};
    return Sha256(first);
}

std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng{seed};
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

/** Restores the portable choice after a test that changes the slots. */
class Sha256Test : public ::testing::Test
{
protected:
    void TearDown() override { SHA256AutoDetect(0); }
};

/** The permission masks that give the four distinct choices on a processor that has everything. */
constexpr unsigned ALLOW_MASKS[]{0, SHA256_ALLOW_SSE4, SHA256_ALLOW_SSE4 | SHA256_ALLOW_AVX2, SHA256_ALLOW_ALL};

TEST_F(Sha256Test, PublishedVectorsUnderEverySplitAndImplementation)
{
    for (const unsigned allow : ALLOW_MASKS) {
        const std::string impl{SHA256AutoDetect(allow)};
        for (const auto& [message, digest] : Sha256Vectors()) {
            const auto msg{Bytes(message)};
            for (const auto& pattern : test::SplitPatterns()) {
                CSHA256 hasher;
                test::WriteInChunks(msg, pattern, [&](const unsigned char* p, size_t n) { hasher.Write(p, n); });
                unsigned char out[CSHA256::OUTPUT_SIZE];
                hasher.Finalize(out);
                EXPECT_EQ(HexStr(out), digest) << impl << ", " << message.size() << " bytes, pieces of " << pattern[0];
            }
        }
    }
}

TEST_F(Sha256Test, ResetAndCopyContinueCorrectly)
{
    const auto msg{Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")};
    CSHA256 hasher;
    hasher.Write(msg.data(), 20);
    CSHA256 copy{hasher};
    hasher.Write(msg.data() + 20, msg.size() - 20);
    copy.Write(msg.data() + 20, msg.size() - 20);
    unsigned char a[32], b[32];
    hasher.Finalize(a);
    copy.Finalize(b);
    EXPECT_EQ(HexStr(a), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(HexStr(b), HexStr(a));

    hasher.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(a);
    EXPECT_EQ(HexStr(a), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Sha256Test, FinalizeDoubleHashesTheDigestAgain)
{
    // The known double hash of the empty string, then lengths around the block and padding edges.
    unsigned char empty[32];
    CSHA256().FinalizeDouble(empty);
    EXPECT_EQ(HexStr(empty), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    for (const unsigned allow : ALLOW_MASKS) {
        const std::string impl{SHA256AutoDetect(allow)};
        for (const size_t length : {size_t{1}, size_t{8}, size_t{55}, size_t{56}, size_t{64}, size_t{1000}}) {
            const auto msg{RandomBytes(length, static_cast<uint32_t>(length))};
            unsigned char out[32];
            CSHA256().Write(msg.data(), msg.size()).FinalizeDouble(out);
            EXPECT_EQ(HexStr(out), HexStr(Sha256d(msg))) << impl << ", " << length << " bytes";
        }
    }
}

// Counts the calls and blocks that reach the transform.
size_t g_transform_calls{0};
size_t g_blocks_seen{0};
void CountingTransform(uint32_t* state, const unsigned char* data, size_t blocks)
{
    ++g_transform_calls;
    g_blocks_seen += blocks;
    Sha256TransformGeneric(state, data, blocks);
}

TEST_F(Sha256Test, PaddingNeedsASecondBlockFromFiftySixBytes)
{
    sha256_internal::SetSlots({CountingTransform, Sha256d64Generic, nullptr, nullptr, nullptr});
    for (const auto& [length, blocks] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {55, 1}, {56, 2}, {63, 2}, {64, 2}, {119, 2}, {120, 3}}) {
        const std::vector<unsigned char> msg(length, 'x');
        g_blocks_seen = 0;
        unsigned char out[32];
        CSHA256().Write(msg.data(), msg.size()).Finalize(out);
        EXPECT_EQ(g_blocks_seen, blocks) << length << " bytes";
        EXPECT_EQ(out[0], Sha256(msg)[0]);
    }
}

TEST_F(Sha256Test, WholeBlocksGoToTheTransformInOneCall)
{
    sha256_internal::SetSlots({CountingTransform, Sha256d64Generic, nullptr, nullptr, nullptr});
    const auto msg{RandomBytes(10 * 64 + 5, 1)};
    CSHA256 hasher;
    g_transform_calls = g_blocks_seen = 0;
    hasher.Write(msg.data(), 3);                  // buffered
    hasher.Write(msg.data() + 3, msg.size() - 3); // completes the buffer (1 call), then 9 blocks (1 call)
    EXPECT_EQ(g_transform_calls, 2u);
    EXPECT_EQ(g_blocks_seen, 10u);
}

// Self-test text blocks k = 0..7 and their double hashes, as the published standard computes them.
std::vector<unsigned char> SelfTestText()
{
    return Bytes("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
                 "eiusmod tempor incididunt ut labore et dolore magna aliqua. Et m"
                 "olestie ac feugiat sed lectus vestibulum mattis ullamcorper. Mor"
                 "bi blandit cursus risus at ultrices mi tempus imperdiet nulla. N"
                 "unc congue nisi vita suscipit tellus mauris. Imperdiet proin fer"
                 "mentum leo vel orci. Massa tempor nec feugiat nisl pretium fusce"
                 " id velit. Telus in metus vulputate eu scelerisque felis. Mi tem"
                 "pus imperdiet nulla malesuada pellentesque. Tristique magna sit.");
}

TEST_F(Sha256Test, SelfTestTablesMatchTheStandard)
{
    const auto text{SelfTestText()};
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(HexStr(Sha256d(std::span{text}.first(64))), "093ac4d00ff757e172857942fee7e0a0fc52d7db076345fb53147d172286f052");
    EXPECT_EQ(HexStr(Sha256d(std::span{text}.subspan(448))), "6a4630a6898623acf8a515e90aaa1e9ad7936b28e43bfd59c6ed7c5fa541cb51");
    // The self test checks the same digests through every installed routine.
    for (const unsigned allow : ALLOW_MASKS) {
        SHA256AutoDetect(allow);
        EXPECT_TRUE(SelfTest()) << allow;
    }
}

void WrongTransform(uint32_t* state, const unsigned char* data, size_t blocks)
{
    Sha256TransformGeneric(state, data, blocks);
    if (blocks == 8) state[7] ^= 1; // wrong only for the longest prefix
}

/** The portable double hash over LANES inputs, with the last lane's digest flipped when WRONG. */
template <int LANES, bool WRONG>
void LanesD64(unsigned char* out, const unsigned char* in)
{
    for (int k = 0; k < LANES; ++k) Sha256d64Generic(out + 32 * k, in + 64 * k);
    if constexpr (WRONG) out[32 * LANES - 1] ^= 1;
}

TEST_F(Sha256Test, SelfTestFailsForAWrongRoutineInAnySlot)
{
    using sha256_internal::Slots;
    const Slots good{Sha256TransformGeneric, Sha256d64Generic, LanesD64<2, false>, LanesD64<4, false>, LanesD64<8, false>};
    sha256_internal::SetSlots(good);
    EXPECT_TRUE(SelfTest());

    const std::vector<std::pair<const char*, void (*)(Slots&)>> wrong_slots{
        {"transform", [](Slots& s) { s.transform = WrongTransform; }},
        {"1-way", [](Slots& s) { s.d64 = LanesD64<1, true>; }},
        {"2-way", [](Slots& s) { s.d64_2way = LanesD64<2, true>; }},
        {"4-way", [](Slots& s) { s.d64_4way = LanesD64<4, true>; }},
        {"8-way", [](Slots& s) { s.d64_8way = LanesD64<8, true>; }},
    };
    for (const auto& [slot, make_wrong] : wrong_slots) {
        Slots bad{good};
        make_wrong(bad);
        sha256_internal::SetSlots(bad);
        EXPECT_FALSE(SelfTest()) << slot;
    }
}

// What this processor offers, asked independently of the module's own detection.
bool CpuHasSse41() { return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3"); }
bool CpuHasAvx2() { return __builtin_cpu_supports("avx2"); }
// CPUID leaf 7, EBX bit 29: older clang has no "sha" name for __builtin_cpu_supports.
bool CpuHasShaNi()
{
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx >> 29 & 1) && CpuHasSse41();
}

#ifdef QUENTA_SHA256_X86
TEST_F(Sha256Test, AutoDetectTextForEveryPermissionSet)
{
    for (unsigned allow = 0; allow <= 7; ++allow) {
        std::string expected{"standard"};
        if ((allow & SHA256_ALLOW_SSE4) && (allow & SHA256_ALLOW_SHANI) && CpuHasShaNi()) {
            expected = "x86_shani(1way;2way)";
        } else if ((allow & SHA256_ALLOW_SSE4) && CpuHasSse41()) {
            expected = "sse4(1way);sse41(4way)";
            if ((allow & SHA256_ALLOW_AVX2) && CpuHasAvx2()) expected += ";avx2(8way)";
        }
        EXPECT_EQ(SHA256AutoDetect(allow), expected) << "allow = " << allow;
        const auto slots{sha256_internal::GetSlots()};
        EXPECT_EQ(slots.transform == Sha256TransformGeneric, expected == "standard");
        EXPECT_EQ(slots.d64_2way != nullptr, expected == "x86_shani(1way;2way)");
        EXPECT_EQ(slots.d64_8way != nullptr, expected.ends_with("avx2(8way)"));
    }
}
#endif

TEST(Sha256ChoiceTest, PermissionsAndProcessorFeatures)
{
    using sha256_internal::Choice;
    constexpr uint32_t SSE41{1u << 19}, OSXSAVE{1u << 27}, AVX{1u << 28};
    constexpr uint32_t AVX2{1u << 5}, SHA{1u << 29};
    constexpr uint64_t XCR0_SSE_AVX{0x6};
    struct Case {
        unsigned allow;
        sha256_internal::CpuFeatures cpu;
        Choice expected;
    };
    const sha256_internal::CpuFeatures all{SSE41 | OSXSAVE | AVX, AVX2 | SHA, XCR0_SSE_AVX | 1};
    const std::vector<Case> cases{
        {0, all, Choice::STANDARD},
        {6, all, Choice::STANDARD}, // AVX2 and SHA-NI permitted, but not the SSE4 bit
        {7, all, Choice::SHANI},
        {5, all, Choice::SHANI},
        {3, all, Choice::SSE4_AVX2}, // the 8-way slot only without SHA-NI
        {1, all, Choice::SSE4},
        {7, {OSXSAVE | AVX, AVX2 | SHA, XCR0_SSE_AVX}, Choice::STANDARD}, // no SSE4.1
        {7, {SSE41 | OSXSAVE | AVX, AVX2, XCR0_SSE_AVX}, Choice::SSE4_AVX2},
        {7, {SSE41 | OSXSAVE | AVX, AVX2, 0x2}, Choice::SSE4},           // OS saves no AVX state
        {7, {SSE41 | OSXSAVE | AVX, AVX2, 0x4}, Choice::SSE4},           // OS saves no SSE state
        {7, {SSE41 | AVX, AVX2, XCR0_SSE_AVX}, Choice::SSE4},            // no OSXSAVE
        {7, {SSE41 | OSXSAVE, AVX2, XCR0_SSE_AVX}, Choice::SSE4},        // no AVX
        {7, {SSE41, 0, 0}, Choice::SSE4},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sha256_internal::ChooseImplementation(cases[i].allow, cases[i].cpu), cases[i].expected) << "case " << i;
    }
}

/** Each installed choice hashes batches like per-item double hashing, also in place and at odd addresses. */
TEST_F(Sha256Test, BatchDoubleHashEqualsPerItemHashing)
{
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 17; ++n) counts.push_back(n);
    counts.push_back(1024);
    for (const unsigned allow : ALLOW_MASKS) {
        const std::string impl{SHA256AutoDetect(allow)};
        for (const size_t count : counts) {
            const auto input{RandomBytes(64 * count + 1, static_cast<uint32_t>(count))};
            std::vector<unsigned char> expected(32 * count);
            for (size_t i = 0; i < count; ++i) {
                const auto d{Sha256d(std::span{input}.subspan(1 + 64 * i, 64))};
                std::memcpy(expected.data() + 32 * i, d.data(), 32);
            }
            std::vector<unsigned char> out(32 * count + 1, 0xee);
            SHA256dBatch(out.data() + 1, input.data() + 1, count);
            EXPECT_EQ(HexStr(std::span{out}.subspan(1)), HexStr(expected)) << impl << ", count " << count;

            auto in_place{input};
            SHA256dBatch(in_place.data() + 1, in_place.data() + 1, count);
            EXPECT_EQ(HexStr(std::span{in_place}.subspan(1, 32 * count)), HexStr(expected)) << impl << ", in place, count " << count;
        }
    }
}

// Records which slot handled how many inputs, to check the order in which the batch uses them.
std::vector<int> g_batch_calls;
template <int LANES>
void RecordingD64(unsigned char* out, const unsigned char* in)
{
    g_batch_calls.push_back(LANES);
    for (int k = 0; k < LANES; ++k) Sha256d64Generic(out + 32 * k, in + 64 * k);
}

TEST_F(Sha256Test, BatchUsesTheWidestSlotsFirst)
{
    struct Case {
        sha256_internal::Slots slots;
        size_t count;
        std::vector<int> calls;
    };
    const std::vector<Case> cases{
        {{Sha256TransformGeneric, RecordingD64<1>, nullptr, RecordingD64<4>, RecordingD64<8>}, 15, {8, 4, 1, 1, 1}},
        {{Sha256TransformGeneric, RecordingD64<1>, RecordingD64<2>, nullptr, nullptr}, 15, {2, 2, 2, 2, 2, 2, 2, 1}},
        {{Sha256TransformGeneric, RecordingD64<1>, RecordingD64<2>, RecordingD64<4>, RecordingD64<8>}, 1, {1}},
        {{Sha256TransformGeneric, RecordingD64<1>, RecordingD64<2>, RecordingD64<4>, RecordingD64<8>}, 0, {}},
        {{Sha256TransformGeneric, RecordingD64<1>, RecordingD64<2>, RecordingD64<4>, RecordingD64<8>}, 23, {8, 8, 4, 2, 1}},
    };
    for (const auto& c : cases) {
        sha256_internal::SetSlots(c.slots);
        g_batch_calls.clear();
        std::vector<unsigned char> buf(64 * c.count);
        SHA256dBatch(buf.data(), buf.data(), c.count);
        EXPECT_EQ(g_batch_calls, c.calls) << c.count;
    }
}

// --- Processor routines against the portable code ---------------------------------------------

#ifdef QUENTA_SHA256_X86
/** Compares a block transform with the portable one for 0 to 8 blocks of random data at odd addresses. */
void CheckTransform(Sha256TransformFn transform)
{
    std::mt19937 rng{42};
    for (int round = 0; round < 200; ++round) {
        const size_t blocks{static_cast<size_t>(round % 9)};
        const size_t offset{static_cast<size_t>(round % 7)};
        const auto data{RandomBytes(offset + 64 * blocks, static_cast<uint32_t>(round))};
        uint32_t expected[8], actual[8];
        for (int i = 0; i < 8; ++i) expected[i] = actual[i] = static_cast<uint32_t>(rng());
        Sha256TransformGeneric(expected, data.data() + offset, blocks);
        transform(actual, data.data() + offset, blocks);
        ASSERT_EQ(std::memcmp(expected, actual, sizeof(actual)), 0) << blocks << " blocks at offset " << offset;
    }
}

/** Compares a double hash of `lanes` inputs with the portable one, apart and in place, at odd addresses. */
void CheckDoubleHash(Sha256d64Fn fn, size_t lanes)
{
    for (uint32_t round = 0; round < 2000; ++round) {
        const size_t offset{round % 5};
        auto data{RandomBytes(offset + 64 * lanes, round)};
        if (round % 10 == 0) {
            // Equal inputs give equal digests; flipping one bit of input k changes digest k only.
            for (size_t k = 1; k < lanes; ++k) std::memcpy(data.data() + offset + 64 * k, data.data() + offset, 64);
            data[offset + 64 * (round / 10 % lanes) + round % 64] ^= 0x10;
        }
        std::vector<unsigned char> expected(32 * lanes), actual(offset + 32 * lanes);
        for (size_t k = 0; k < lanes; ++k) Sha256d64Generic(expected.data() + 32 * k, data.data() + offset + 64 * k);
        fn(actual.data() + offset, data.data() + offset);
        ASSERT_EQ(std::memcmp(actual.data() + offset, expected.data(), expected.size()), 0) << "round " << round;
        fn(data.data() + offset, data.data() + offset);
        ASSERT_EQ(std::memcmp(data.data() + offset, expected.data(), expected.size()), 0) << "in place, round " << round;
    }
}

TEST(Sha256ProcessorTest, Sse4Routines)
{
    if (!CpuHasSse41()) GTEST_SKIP() << "processor lacks SSE4.1";
    CheckTransform(Sha256TransformSSE4);
    CheckDoubleHash(Sha256d64FromTransform<Sha256TransformSSE4>, 1);
    CheckDoubleHash(Sha256d64x4SSE41, 4);
}

TEST(Sha256ProcessorTest, Avx2Routine)
{
    if (!CpuHasAvx2()) GTEST_SKIP() << "processor lacks AVX2";
    CheckDoubleHash(Sha256d64x8AVX2, 8);
}

TEST(Sha256ProcessorTest, ShaNiRoutines)
{
    if (!CpuHasShaNi()) GTEST_SKIP() << "processor lacks the SHA extensions";
    CheckTransform(Sha256TransformSHANI);
    CheckDoubleHash(Sha256d64FromTransform<Sha256TransformSHANI>, 1);
    CheckDoubleHash(Sha256d64x2SHANI, 2);
}
#endif

TEST(Sha256ProcessorTest, PortableDoubleHashEqualsTwoHashes)
{
    for (uint32_t round = 0; round < 200; ++round) {
        const auto data{RandomBytes(64 + round % 3, round)};
        unsigned char out[32];
        Sha256d64Generic(out, data.data() + round % 3);
        EXPECT_EQ(HexStr(out), HexStr(Sha256d(std::span{data}.subspan(round % 3, 64))));
    }
}

} // namespace
