#include <crypto/sha256.h>

#include <crypto/common.h>
#include <crypto/sha256_rounds.h>
#include <crypto/sha256_transforms.h>
#include <util/check.h>

#include <cstring>

#ifdef QUENTA_SHA256_X86
#include <cpuid.h>
#endif

namespace {

/** Replaces the final chaining value of a message with that of its digest's SHA-256: one padded block. */
template <typename Transform>
void HashDigestAgain(uint32_t state[8], Transform transform)
{
    // The digest followed by the padding of a 32-byte message (bit length 256).
    unsigned char block[64] = {};
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, state[i]);
    block[32] = 0x80;
    block[62] = 0x01;
    std::memcpy(state, sha256_rounds::IV, 8 * sizeof(uint32_t));
    transform(state, block, 1);
}

} // namespace

void Sha256TransformGeneric(uint32_t* state, const unsigned char* data, size_t blocks)
{
    if (blocks == 0) return;
    uint32_t s[8];
    std::memcpy(s, state, sizeof(s));
    for (size_t n = 0; n < blocks; ++n, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = ReadBE32(data + 4 * i);
        sha256_rounds::Compress(s, w);
    }
    std::memcpy(state, s, sizeof(s));
}

void Sha256d64Generic(unsigned char* out, const unsigned char* in)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(in + 4 * i);
    sha256_rounds::DoubleSha256Of64(w);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, w[i]);
}

template <Sha256TransformFn Transform>
void Sha256d64FromTransform(unsigned char* out, const unsigned char* in)
{
    // The padding block of a 64-byte message: 0x80, zeros, bit length 512.
    static constexpr unsigned char PAD64[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};
    uint32_t s[8];
    std::memcpy(s, sha256_rounds::IV, sizeof(s));
    Transform(s, in, 1);
    Transform(s, PAD64, 1);
    HashDigestAgain(s, Transform);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, s[i]);
}

#ifdef QUENTA_SHA256_X86
template void Sha256d64FromTransform<Sha256TransformSSE4>(unsigned char*, const unsigned char*);
template void Sha256d64FromTransform<Sha256TransformSHANI>(unsigned char*, const unsigned char*);
#endif

namespace {

// Written once during single-threaded start-up, read without synchronisation afterwards. The
// 1-way slots start with the portable functions so that hashing before the selection is correct.
Sha256TransformFn g_sha256_transform{Sha256TransformGeneric};
Sha256d64Fn g_sha256d64{Sha256d64Generic};
Sha256d64Fn g_sha256d64_2way{nullptr};
Sha256d64Fn g_sha256d64_4way{nullptr};
Sha256d64Fn g_sha256d64_8way{nullptr};

// Eight 64-byte blocks, stored one byte into the array so that the transforms under test read
// from an odd address.
constexpr char SELF_TEST_TEXT[] =
    "-"
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
    "eiusmod tempor incididunt ut labore et dolore magna aliqua. Et m"
    "olestie ac feugiat sed lectus vestibulum mattis ullamcorper. Mor"
    "bi blandit cursus risus at ultrices mi tempus imperdiet nulla. N"
    "unc congue nisi vita suscipit tellus mauris. Imperdiet proin fer"
    "mentum leo vel orci. Massa tempor nec feugiat nisl pretium fusce"
    " id velit. Telus in metus vulputate eu scelerisque felis. Mi tem"
    "pus imperdiet nulla malesuada pellentesque. Tristique magna sit.";
static_assert(sizeof(SELF_TEST_TEXT) == 1 + 512 + 1);

/** Row i: the chaining value after the first i blocks of the text, without padding (row 0 is the start). */
constexpr uint32_t SELF_TEST_STATES[9][8] = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {0x91f8ec6b, 0x4da10fe3, 0x1c9c292c, 0x45e18185, 0x435cc111, 0x3ca26f09, 0xeb954cae, 0x402a7069},
    {0xcabea5ac, 0x374fb97c, 0x182ad996, 0x7bd69cbf, 0x450ff900, 0xc1d2be8a, 0x6a41d505, 0xe6212dc3},
    {0xbcff09d6, 0x3e76f36e, 0x3ecb2501, 0x78866e97, 0xe1c1e2fd, 0x32f4eaff, 0x8aa6c4e5, 0xdfc024bc},
    {0xa08c5d94, 0x0a862f93, 0x6b7f2f40, 0x8f9fae76, 0x6d40439f, 0x79dcee0c, 0x3e39ff3a, 0xdc3bdbb1},
    {0x216a0895, 0x9f1a3662, 0xe99946f9, 0x87ba4364, 0x0fb5db2c, 0x12bed3d3, 0x6689c0c7, 0x292f1b04},
    {0xca3067f8, 0xbc8c2656, 0x37cb7e0d, 0x9b6b8b0f, 0x46dc380b, 0xf1287f57, 0xc42e4b23, 0x3fefe94d},
    {0x3e4c4039, 0xbb6fca8c, 0x6f27d2f7, 0x301e44a4, 0x8352ba14, 0x5769ce37, 0x48a1155f, 0xc0e1c4c6},
    {0xfe2fa9dd, 0x69d0862b, 0x1ae0db23, 0x471f9244, 0xf55c0145, 0xc30f9c3b, 0x40a84ea0, 0x5b8a266c},
};

/** Bytes 32k..32k+31: SHA-256d of block k of the text. */
constexpr unsigned char SELF_TEST_D64[256] = {
    0x09, 0x3a, 0xc4, 0xd0, 0x0f, 0xf7, 0x57, 0xe1, 0x72, 0x85, 0x79, 0x42, 0xfe, 0xe7, 0xe0, 0xa0,
    0xfc, 0x52, 0xd7, 0xdb, 0x07, 0x63, 0x45, 0xfb, 0x53, 0x14, 0x7d, 0x17, 0x22, 0x86, 0xf0, 0x52,
    0x48, 0xb6, 0x11, 0x9e, 0x6e, 0x48, 0x81, 0x6d, 0xcc, 0x57, 0x1f, 0xb2, 0x97, 0xa8, 0xd5, 0x25,
    0x9b, 0x82, 0xaa, 0x89, 0xe2, 0xfd, 0x2d, 0x56, 0xe8, 0x28, 0x83, 0x0b, 0xe2, 0xfa, 0x53, 0xb7,
    0xd6, 0x6b, 0x07, 0x85, 0x83, 0xb0, 0x10, 0xa2, 0xf5, 0x51, 0x3c, 0xf9, 0x60, 0x03, 0xab, 0x45,
    0x6c, 0x15, 0x6e, 0xef, 0xb5, 0xac, 0x3e, 0x6c, 0xdf, 0xb4, 0x92, 0x22, 0x2d, 0xce, 0xbf, 0x3e,
    0xe9, 0xe5, 0xf6, 0x29, 0x0e, 0x01, 0x4f, 0xd2, 0xd4, 0x45, 0x65, 0xb3, 0xbb, 0xf2, 0x4c, 0x16,
    0x37, 0x50, 0x3c, 0x6e, 0x49, 0x8c, 0x5a, 0x89, 0x2b, 0x1b, 0xab, 0xc4, 0x37, 0xd1, 0x46, 0xe9,
    0x3d, 0x0e, 0x85, 0xa2, 0x50, 0x73, 0xa1, 0x5e, 0x54, 0x37, 0xd7, 0x94, 0x17, 0x56, 0xc2, 0xd8,
    0xe5, 0x9f, 0xed, 0x4e, 0xae, 0x15, 0x42, 0x06, 0x0d, 0x74, 0x74, 0x5e, 0x24, 0x30, 0xce, 0xd1,
    0x9e, 0x50, 0xa3, 0x9a, 0xb8, 0xf0, 0x4a, 0x57, 0x69, 0x78, 0x67, 0x12, 0x84, 0x58, 0xbe, 0xc7,
    0x36, 0xaa, 0xee, 0x7c, 0x64, 0xa3, 0x76, 0xec, 0xff, 0x55, 0x41, 0x00, 0x2a, 0x44, 0x68, 0x4d,
    0xb6, 0x53, 0x9e, 0x1c, 0x95, 0xb7, 0xca, 0xdc, 0x7f, 0x7d, 0x74, 0x27, 0x5c, 0x8e, 0xa6, 0x84,
    0xb5, 0xac, 0x87, 0xa9, 0xf3, 0xff, 0x75, 0xf2, 0x34, 0xcd, 0x1a, 0x3b, 0x82, 0x2c, 0x2b, 0x4e,
    0x6a, 0x46, 0x30, 0xa6, 0x89, 0x86, 0x23, 0xac, 0xf8, 0xa5, 0x15, 0xe9, 0x0a, 0xaa, 0x1e, 0x9a,
    0xd7, 0x93, 0x6b, 0x28, 0xe4, 0x3b, 0xfd, 0x59, 0xc6, 0xed, 0x7c, 0x5f, 0xa5, 0x41, 0xcb, 0x51,
};

/** Calls a multi-lane double hash on the first `lanes` blocks of the text and compares. */
bool SelfTestDoubleHash(Sha256d64Fn fn, size_t lanes)
{
    unsigned char out[256];
    fn(out, reinterpret_cast<const unsigned char*>(SELF_TEST_TEXT) + 1);
    return std::memcmp(out, SELF_TEST_D64, 32 * lanes) == 0;
}

#ifdef QUENTA_SHA256_X86
sha256_internal::CpuFeatures ReadCpuFeatures(unsigned allow)
{
    sha256_internal::CpuFeatures cpu;
    uint32_t eax, ebx, ecx, edx;
    if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return cpu;
    cpu.leaf1_ecx = ecx;
    if ((allow & SHA256_ALLOW_SSE4) == 0) return cpu;
    // XGETBV faults unless the processor has it and the operating system enabled it (OSXSAVE).
    if ((ecx >> 27 & 1) && (ecx >> 28 & 1)) {
        uint32_t xcr0_lo, xcr0_hi;
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        cpu.xcr0 = (uint64_t{xcr0_hi} << 32) | xcr0_lo;
    }
    if ((ecx >> 19 & 1) && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        cpu.leaf7_ebx = ebx;
    }
    return cpu;
}
#endif

} // namespace

namespace sha256_internal {

Choice ChooseImplementation(unsigned allow, const CpuFeatures& cpu)
{
    if ((allow & SHA256_ALLOW_SSE4) == 0) return Choice::STANDARD;
    const bool sse41{(cpu.leaf1_ecx >> 19 & 1) != 0};
    if (!sse41) return Choice::STANDARD;
    const bool avx{(cpu.leaf1_ecx >> 28 & 1) != 0};
    const bool os_avx{avx && (cpu.leaf1_ecx >> 27 & 1) && (cpu.xcr0 & 0x6) == 0x6};
    const bool avx2{(allow & SHA256_ALLOW_AVX2) && (cpu.leaf7_ebx >> 5 & 1)};
    const bool shani{(allow & SHA256_ALLOW_SHANI) && (cpu.leaf7_ebx >> 29 & 1)};
    if (shani) return Choice::SHANI;
    return avx && os_avx && avx2 ? Choice::SSE4_AVX2 : Choice::SSE4;
}

Slots GetSlots()
{
    return {g_sha256_transform, g_sha256d64, g_sha256d64_2way, g_sha256d64_4way, g_sha256d64_8way};
}

void SetSlots(const Slots& slots)
{
    g_sha256_transform = slots.transform;
    g_sha256d64 = slots.d64;
    g_sha256d64_2way = slots.d64_2way;
    g_sha256d64_4way = slots.d64_4way;
    g_sha256d64_8way = slots.d64_8way;
}

} // namespace sha256_internal

CSHA256::CSHA256()
{
    Reset();
}

CSHA256& CSHA256::Reset()
{
    std::memcpy(m_state, sha256_rounds::IV, sizeof(m_state));
    m_blocks.Reset();
    return *this;
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    m_blocks.Write(m_state, data, len, g_sha256_transform);
    return *this;
}

void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    m_blocks.Pad(m_state, g_sha256_transform);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}

void CSHA256::FinalizeDouble(unsigned char hash[OUTPUT_SIZE])
{
    m_blocks.Pad(m_state, g_sha256_transform);
    HashDigestAgain(m_state, g_sha256_transform);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}

void SHA256dBatch(unsigned char* out, const unsigned char* in, size_t count)
{
    if (g_sha256d64_8way) {
        for (; count >= 8; count -= 8, out += 256, in += 512) g_sha256d64_8way(out, in);
    }
    if (g_sha256d64_4way) {
        for (; count >= 4; count -= 4, out += 128, in += 256) g_sha256d64_4way(out, in);
    }
    if (g_sha256d64_2way) {
        for (; count >= 2; count -= 2, out += 64, in += 128) g_sha256d64_2way(out, in);
    }
    for (; count > 0; --count, out += 32, in += 64) g_sha256d64(out, in);
}

bool SelfTest()
{
    const auto* text{reinterpret_cast<const unsigned char*>(SELF_TEST_TEXT) + 1};
    for (size_t blocks = 0; blocks <= 8; ++blocks) {
        uint32_t state[8];
        std::memcpy(state, SELF_TEST_STATES[0], sizeof(state));
        g_sha256_transform(state, text, blocks);
        if (std::memcmp(state, SELF_TEST_STATES[blocks], sizeof(state)) != 0) return false;
    }
    if (!SelfTestDoubleHash(g_sha256d64, 1)) return false;
    if (g_sha256d64_2way && !SelfTestDoubleHash(g_sha256d64_2way, 2)) return false;
    if (g_sha256d64_4way && !SelfTestDoubleHash(g_sha256d64_4way, 4)) return false;
    if (g_sha256d64_8way && !SelfTestDoubleHash(g_sha256d64_8way, 8)) return false;
    return true;
}

std::string SHA256AutoDetect(unsigned allow)
{
    using sha256_internal::Choice;
    sha256_internal::SetSlots({Sha256TransformGeneric, Sha256d64Generic, nullptr, nullptr, nullptr});
    std::string text{"standard"};
#ifdef QUENTA_SHA256_X86
    const Choice choice{sha256_internal::ChooseImplementation(allow, ReadCpuFeatures(allow))};
    switch (choice) {
    case Choice::STANDARD:
        break;
    case Choice::SHANI:
        sha256_internal::SetSlots({Sha256TransformSHANI, Sha256d64FromTransform<Sha256TransformSHANI>, Sha256d64x2SHANI, nullptr, nullptr});
        text = "x86_shani(1way;2way)";
        break;
    case Choice::SSE4:
    case Choice::SSE4_AVX2: {
        const bool avx2{choice == Choice::SSE4_AVX2};
        sha256_internal::SetSlots({Sha256TransformSSE4, Sha256d64FromTransform<Sha256TransformSSE4>, nullptr, Sha256d64x4SSE41,
                                   avx2 ? Sha256d64x8AVX2 : nullptr});
        text = avx2 ? "sse4(1way);sse41(4way);avx2(8way)" : "sse4(1way);sse41(4way)";
        break;
    }
    }
#else
    (void)allow;
#endif
    Assert(SelfTest());
    return text;
}
