#include <crypto/yespower.h>

#include <crypto/common.h>
#include <crypto/yespower_sha256.h>
#include <util/log_hook.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <emmintrin.h>

#if !defined(__SSE2__) || !defined(__x86_64__)
#error "The proof-of-work hash is written for 128-bit SSE2 vectors on x86-64."
#endif

namespace {
constexpr unsigned char POW_PERSONALIZATION[]{'V', 'a', 'r', 'n', 'e', 'l', '-', 'Y', 'e', 's',
                                              'p', 'o', 'w', 'e', 'r', '-', '2', '0', '2', '6'};
} // namespace

const yespower_params pow_yespower_params{
    .version = YESPOWER_1_0,
    .N = 2048,
    .r = 32,
    .pers = POW_PERSONALIZATION,
    .perslen = sizeof(POW_PERSONALIZATION),
};

namespace {
using Vec = __m128i;

// The mixing steps must stay in registers: a call boundary would spill every vector.
#define YESPOWER_INLINE inline __attribute__((always_inline))

/**
 * A 64-byte sub-block in the permuted word order: position p holds word
 * (5*p mod 16) of the sub-block in its natural order, so v[k] = positions
 * 4k..4k+3. Salsa20 then works on whole vectors (the diagonals), and each
 * vector is one pwxform gather of two 64-bit lanes.
 */
struct SubBlock {
    Vec v[4];
};
static_assert(sizeof(SubBlock) == 64);

constexpr size_t SUB_BLOCK_BYTES{64};
constexpr size_t SMALL_BLOCK_BYTES{128}; // a block of r = 1: two sub-blocks

/** The parts of the algorithm in which yespower 0.5 and 1.0 differ. */
struct Version10 {
    static constexpr int SALSA_DOUBLE_ROUNDS{1}; // Salsa20/2
    static constexpr int PWX_ROUNDS{3};
    static constexpr uint64_t PWX_MASK{0x7FF0};
    static constexpr size_t SBOX_BYTES{32768};
    static constexpr size_t SBOX_COUNT{3};
    static constexpr bool SBOX_WRITES{true};
    static size_t XAreaBytes(size_t block_bytes) { return block_bytes + 64; }
};

struct Version05 {
    static constexpr int SALSA_DOUBLE_ROUNDS{4}; // Salsa20/8
    static constexpr int PWX_ROUNDS{6};
    static constexpr uint64_t PWX_MASK{0xFF0};
    static constexpr size_t SBOX_BYTES{4096};
    static constexpr size_t SBOX_COUNT{2};
    static constexpr bool SBOX_WRITES{false};
    static size_t XAreaBytes(size_t block_bytes) { return 2 * block_bytes; }
};

template <int N>
YESPOWER_INLINE Vec Rotl(Vec x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

/** The Salsa20 core with 2*DOUBLE_ROUNDS rounds on a sub-block in permuted order, input added back. */
template <int DOUBLE_ROUNDS>
YESPOWER_INLINE void Salsa(Vec& x0, Vec& x1, Vec& x2, Vec& x3)
{
    const Vec y0{x0}, y1{x1}, y2{x2}, y3{x3};
    for (int i = 0; i < DOUBLE_ROUNDS; ++i) {
        // Column round: the diagonal layout lines each quarter-round up lane by lane.
        x1 = _mm_xor_si128(x1, Rotl<7>(_mm_add_epi32(x0, x3)));
        x2 = _mm_xor_si128(x2, Rotl<9>(_mm_add_epi32(x1, x0)));
        x3 = _mm_xor_si128(x3, Rotl<13>(_mm_add_epi32(x2, x1)));
        x0 = _mm_xor_si128(x0, Rotl<18>(_mm_add_epi32(x3, x2)));
        // The row round is the same after rotating the lanes of x1, x2 and x3.
        x1 = _mm_shuffle_epi32(x1, 0x93);
        x2 = _mm_shuffle_epi32(x2, 0x4E);
        x3 = _mm_shuffle_epi32(x3, 0x39);
        x3 = _mm_xor_si128(x3, Rotl<7>(_mm_add_epi32(x0, x1)));
        x2 = _mm_xor_si128(x2, Rotl<9>(_mm_add_epi32(x3, x0)));
        x1 = _mm_xor_si128(x1, Rotl<13>(_mm_add_epi32(x2, x3)));
        x0 = _mm_xor_si128(x0, Rotl<18>(_mm_add_epi32(x1, x2)));
        x1 = _mm_shuffle_epi32(x1, 0x39);
        x2 = _mm_shuffle_epi32(x2, 0x4E);
        x3 = _mm_shuffle_epi32(x3, 0x93);
    }
    x0 = _mm_add_epi32(x0, y0);
    x1 = _mm_add_epi32(x1, y1);
    x2 = _mm_add_epi32(x2, y2);
    x3 = _mm_add_epi32(x3, y3);
}

/** The S-boxes and the write offset, carried through every pwxform of one hash. */
struct SBoxState {
    unsigned char* s0;
    unsigned char* s1;
    unsigned char* s2;
    size_t w;
};

/**
 * The four gathers of the sub-block being mixed. Lane 0 of each gather is held
 * twice, in the vector and as a plain 64-bit copy that always has the same
 * value: the copy yields the S-box offsets of the next round straight from
 * integer registers, keeping a vector-to-integer move off the critical path.
 */
struct Gathers {
    Vec x0, x1, x2, x3;
    uint64_t l0, l1, l2, l3;
};

/** One pwxform gather: both 64-bit lanes become hi*lo + S0 entry, XOR S1 entry. */
template <uint64_t MASK>
YESPOWER_INLINE void Gather(Vec& x, uint64_t& lane0, const unsigned char* s0, const unsigned char* s1)
{
    const unsigned char* const e0{s0 + (lane0 & MASK)};
    const unsigned char* const e1{s1 + ((lane0 >> 32) & MASK)};
    lane0 = ((lane0 >> 32) * (lane0 & 0xffffffff) + ReadLE64(e0)) ^ ReadLE64(e1);
    // Swapping the halves of each lane puts hi under lo in one non-destructive step.
    x = _mm_mul_epu32(_mm_shuffle_epi32(x, 0xB1), x);
    x = _mm_add_epi64(x, _mm_load_si128(reinterpret_cast<const Vec*>(e0)));
    x = _mm_xor_si128(x, _mm_load_si128(reinterpret_cast<const Vec*>(e1)));
}

YESPOWER_INLINE void Store(unsigned char* p, Vec x) { _mm_store_si128(reinterpret_cast<Vec*>(p), x); }

/** pwxform on one sub-block; the gathers run in order 0..3, each seeing every earlier S-box write. */
template <class V>
YESPOWER_INLINE void Pwxform(Gathers& g, SBoxState& sb)
{
    constexpr uint64_t M{V::PWX_MASK};
    unsigned char* const s0{sb.s0};
    unsigned char* const s1{sb.s1};
    if constexpr (V::SBOX_WRITES) {
        static_assert(V::PWX_ROUNDS == 3);
        unsigned char* const w0{s0 + sb.w};
        unsigned char* const w1{s1 + sb.w};
        Gather<M>(g.x0, g.l0, s0, s1);
        Store(w0, g.x0);
        Gather<M>(g.x1, g.l1, s0, s1);
        Store(w1, g.x1);
        Gather<M>(g.x2, g.l2, s0, s1);
        Store(w0 + 16, g.x2);
        Gather<M>(g.x3, g.l3, s0, s1);
        Store(w1 + 16, g.x3);
        Gather<M>(g.x0, g.l0, s0, s1);
        Store(w0 + 32, g.x0);
        Gather<M>(g.x1, g.l1, s0, s1);
        Store(w1 + 32, g.x1);
        Gather<M>(g.x2, g.l2, s0, s1);
        Gather<M>(g.x3, g.l3, s0, s1);
        Gather<M>(g.x0, g.l0, s0, s1);
        Store(w0 + 48, g.x0);
        Gather<M>(g.x1, g.l1, s0, s1);
        Store(w1 + 48, g.x1);
        Gather<M>(g.x2, g.l2, s0, s1);
        Gather<M>(g.x3, g.l3, s0, s1);
        sb.s0 = sb.s2;
        sb.s1 = s0;
        sb.s2 = s1;
        sb.w = (sb.w + 64) & M;
    } else {
        for (int i = 0; i < V::PWX_ROUNDS; ++i) {
            Gather<M>(g.x0, g.l0, s0, s1);
            Gather<M>(g.x1, g.l1, s0, s1);
            Gather<M>(g.x2, g.l2, s0, s1);
            Gather<M>(g.x3, g.l3, s0, s1);
        }
    }
}

/** What a block mixer does with the second operand of its input. */
enum class Operand {
    NONE,           //!< the input is `in` alone
    XOR,            //!< the input is in XOR other
    XOR_WRITE_BACK, //!< the input is in XOR other, and it is also stored over other
};

template <Operand OP>
YESPOWER_INLINE void LoadInput(const SubBlock* in, SubBlock* other, size_t i, Vec& t0, Vec& t1, Vec& t2, Vec& t3)
{
    t0 = in[i].v[0];
    t1 = in[i].v[1];
    t2 = in[i].v[2];
    t3 = in[i].v[3];
    if constexpr (OP != Operand::NONE) {
        t0 = _mm_xor_si128(t0, other[i].v[0]);
        t1 = _mm_xor_si128(t1, other[i].v[1]);
        t2 = _mm_xor_si128(t2, other[i].v[2]);
        t3 = _mm_xor_si128(t3, other[i].v[3]);
    }
    if constexpr (OP == Operand::XOR_WRITE_BACK) {
        other[i].v[0] = t0;
        other[i].v[1] = t1;
        other[i].v[2] = t2;
        other[i].v[3] = t3;
    }
}

YESPOWER_INLINE void StoreSubBlock(SubBlock& out, Vec x0, Vec x1, Vec x2, Vec x3)
{
    out.v[0] = x0;
    out.v[1] = x1;
    out.v[2] = x2;
    out.v[3] = x3;
}

/**
 * BlockMix_pwxform over `count` sub-blocks. `out` may be `in` (each input
 * sub-block is read before the output at its index is written).
 * Returns Integerify of the output: word 0 of its last sub-block.
 */
template <class V, Operand OP>
uint32_t BlockMixPwxform(const SubBlock* in, SubBlock* other, SubBlock* out, size_t count, SBoxState& sb)
{
    Gathers g;
    LoadInput<OP == Operand::NONE ? Operand::NONE : Operand::XOR>(in, other, count - 1, g.x0, g.x1, g.x2, g.x3);
    g.l0 = static_cast<uint64_t>(_mm_cvtsi128_si64(g.x0));
    g.l1 = static_cast<uint64_t>(_mm_cvtsi128_si64(g.x1));
    g.l2 = static_cast<uint64_t>(_mm_cvtsi128_si64(g.x2));
    g.l3 = static_cast<uint64_t>(_mm_cvtsi128_si64(g.x3));
    for (size_t i = 0; i < count; ++i) {
        Vec t0, t1, t2, t3;
        LoadInput<OP>(in, other, i, t0, t1, t2, t3);
        g.x0 = _mm_xor_si128(g.x0, t0);
        g.x1 = _mm_xor_si128(g.x1, t1);
        g.x2 = _mm_xor_si128(g.x2, t2);
        g.x3 = _mm_xor_si128(g.x3, t3);
        g.l0 ^= static_cast<uint64_t>(_mm_cvtsi128_si64(t0));
        g.l1 ^= static_cast<uint64_t>(_mm_cvtsi128_si64(t1));
        g.l2 ^= static_cast<uint64_t>(_mm_cvtsi128_si64(t2));
        g.l3 ^= static_cast<uint64_t>(_mm_cvtsi128_si64(t3));
        Pwxform<V>(g, sb);
        if (i + 1 < count) StoreSubBlock(out[i], g.x0, g.x1, g.x2, g.x3);
    }
    Salsa<V::SALSA_DOUBLE_ROUNDS>(g.x0, g.x1, g.x2, g.x3);
    StoreSubBlock(out[count - 1], g.x0, g.x1, g.x2, g.x3);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(g.x0));
}

/** BlockMix_salsa on a block of two sub-blocks (the S-box fill). Returns Integerify of the output. */
template <class V, Operand OP>
uint32_t BlockMixSalsa(const SubBlock* in, SubBlock* other, SubBlock* out)
{
    static_assert(OP != Operand::XOR_WRITE_BACK);
    Vec a0, a1, a2, a3, b0, b1, b2, b3;
    LoadInput<OP>(in, other, 0, a0, a1, a2, a3);
    LoadInput<OP>(in, other, 1, b0, b1, b2, b3);
    Vec x0{_mm_xor_si128(a0, b0)}, x1{_mm_xor_si128(a1, b1)}, x2{_mm_xor_si128(a2, b2)}, x3{_mm_xor_si128(a3, b3)};
    Salsa<V::SALSA_DOUBLE_ROUNDS>(x0, x1, x2, x3);
    StoreSubBlock(out[0], x0, x1, x2, x3);
    x0 = _mm_xor_si128(x0, b0);
    x1 = _mm_xor_si128(x1, b1);
    x2 = _mm_xor_si128(x2, b2);
    x3 = _mm_xor_si128(x3, b3);
    Salsa<V::SALSA_DOUBLE_ROUNDS>(x0, x1, x2, x3);
    StoreSubBlock(out[1], x0, x1, x2, x3);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x0));
}

/**
 * Prefetches a block of V in the order the mixer reads it: its last 64-byte
 * line first (read before the loop starts), then lines 0, 1, 2, ... so that
 * the line needed next is always the one requested earliest.
 */
inline void PrefetchBlock(const SubBlock* block, size_t count)
{
    _mm_prefetch(reinterpret_cast<const char*>(block + count - 1), _MM_HINT_T0);
    for (size_t i = 0; i + 1 < count; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(block + i), _MM_HINT_T0);
    }
}

/**
 * SMix1: V_i = X; from i = 2 on, X ^= V_Wrap(Integerify(X), i); X = blockmix(X).
 * Each blockmix writes straight into V_{i+1} (the copy V_{i+1} = X), the
 * last one into X. mix<OP>(in, other, out) is the block mixer. Returns Integerify(X).
 */
template <class Mix>
uint32_t SMix1(SubBlock* x, size_t count, SubBlock* v, uint32_t n, Mix&& mix)
{
    std::copy(x, x + count, v);
    uint32_t integer{0};
    uint32_t p{1}; // the largest power of two not above i
    for (uint32_t i = 0; i < n; ++i) {
        SubBlock* const vi{v + size_t{i} * count};
        SubBlock* const dst{i + 1 < n ? vi + count : x};
        if (i < 2) {
            integer = mix.template operator()<Operand::NONE>(vi, nullptr, dst);
        } else {
            if ((i & (i - 1)) == 0) p = i;
            const uint32_t j{(integer & (p - 1)) + (i - p)};
            SubBlock* const vj{v + size_t{j} * count};
            PrefetchBlock(vj, count);
            integer = mix.template operator()<Operand::XOR>(vi, vj, dst);
        }
    }
    return integer;
}

/** Reorders 64-byte sub-blocks from natural little-endian words into the permuted order. */
void Permute(const unsigned char* in, SubBlock* out, size_t count)
{
    for (size_t b = 0; b < count; ++b) {
        uint32_t words[16];
        for (int p = 0; p < 16; ++p) words[p] = ReadLE32(in + b * SUB_BLOCK_BYTES + 4 * ((5 * p) % 16));
        std::memcpy(&out[b], words, sizeof(words));
    }
}

void Unpermute(const SubBlock* in, unsigned char* out, size_t count)
{
    for (size_t b = 0; b < count; ++b) {
        uint32_t words[16];
        std::memcpy(words, &in[b], sizeof(words));
        for (int p = 0; p < 16; ++p) WriteLE32(out + b * SUB_BLOCK_BYTES + 4 * ((5 * p) % 16), words[p]);
    }
}

template <class V>
size_t RegionBytes(const yespower_params& params)
{
    const size_t block_bytes{SMALL_BLOCK_BYTES * params.r};
    return block_bytes + block_bytes * params.N + V::XAreaBytes(block_bytes) + V::SBOX_COUNT * V::SBOX_BYTES;
}

size_t RegionBytes(const yespower_params& params)
{
    return params.version == YESPOWER_1_0 ? RegionBytes<Version10>(params) : RegionBytes<Version05>(params);
}

/** The hash itself, in a region of RegionBytes<V> bytes aligned to 64. */
template <class V>
void Compute(unsigned char* region, std::span<const unsigned char> input, const yespower_params& params,
             std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output)
{
    const uint32_t n{params.N};
    const size_t count{2 * size_t{params.r}}; // sub-blocks per block
    const size_t block_bytes{SMALL_BLOCK_BYTES * params.r};
    unsigned char* const b{region};
    SubBlock* const v{reinterpret_cast<SubBlock*>(region + block_bytes)};
    SubBlock* const x{reinterpret_cast<SubBlock*>(region + block_bytes + block_bytes * n)};
    unsigned char* const s{region + block_bytes + block_bytes * n + V::XAreaBytes(block_bytes)};
    const std::span<const unsigned char> pers{params.pers, params.pers ? params.perslen : 0};

    unsigned char h[yespower_sha256::OUTPUT_SIZE];
    yespower_sha256::Sha256(input, h);
    if constexpr (V::SBOX_WRITES) {
        yespower_sha256::Pbkdf2Sha256OneIteration(h, pers, std::span{b, SMALL_BLOCK_BYTES});
    } else {
        yespower_sha256::Pbkdf2Sha256OneIteration(h, input, std::span{b, block_bytes});
    }
    std::memcpy(h, b, sizeof(h));

    // Fill the S-boxes: SMix1 over the whole S area with BlockMix_salsa on the first 128 bytes of B.
    Permute(b, x, 2);
    constexpr uint32_t fill_blocks{V::SBOX_COUNT * V::SBOX_BYTES / SMALL_BLOCK_BYTES};
    SMix1(x, 2, reinterpret_cast<SubBlock*>(s), fill_blocks,
          []<Operand OP>(const SubBlock* in, SubBlock* other, SubBlock* out) {
              return BlockMixSalsa<V, OP>(in, other, out);
          });

    SBoxState sb{s, s + V::SBOX_BYTES, V::SBOX_COUNT > 2 ? s + 2 * V::SBOX_BYTES : nullptr, 0};
    auto mix{[&sb, count]<Operand OP>(const SubBlock* in, SubBlock* other, SubBlock* out) {
        return BlockMixPwxform<V, OP>(in, other, out, count, sb);
    }};

    // X starts as B (its first 128 bytes now the S-box fill's result).
    if constexpr (V::SBOX_WRITES) {
        // yespower 1.0 widens the first 128 bytes to the whole block.
        for (size_t k = 2; k < count; k += 2) {
            BlockMixPwxform<V, Operand::NONE>(x + k - 2, nullptr, x + k, 2, sb);
        }
    } else {
        Permute(b + SMALL_BLOCK_BYTES, x + 2, count - 2);
    }
    uint32_t integer{SMix1(x, count, v, n, mix)};

    // SMix2: ((N + 2) / 3) rounded up to even iterations; in 0.5 the ones past the
    // rounded-down count only read V.
    const uint32_t third{(n + 2) / 3};
    const uint32_t nloop_all{third + (third & 1)};
    const uint32_t nloop_rw{V::SBOX_WRITES ? nloop_all : third & ~1U};
    for (uint32_t i = 0; i < nloop_all; ++i) {
        SubBlock* const vj{v + size_t{integer & (n - 1)} * count};
        PrefetchBlock(vj, count);
        if (i < nloop_rw) {
            integer = BlockMixPwxform<V, Operand::XOR_WRITE_BACK>(x, vj, x, count, sb);
        } else {
            integer = BlockMixPwxform<V, Operand::XOR>(x, vj, x, count, sb);
        }
    }
    Unpermute(x, b, count);

    if constexpr (V::SBOX_WRITES) {
        yespower_sha256::HmacSha256(std::span{b + block_bytes - SUB_BLOCK_BYTES, SUB_BLOCK_BYTES}, h, output);
    } else {
        yespower_sha256::Pbkdf2Sha256OneIteration(h, std::span{b, block_bytes}, output);
        if (params.pers) {
            unsigned char mac[yespower_sha256::OUTPUT_SIZE];
            yespower_sha256::HmacSha256(output, pers, mac);
            yespower_sha256::Sha256(mac, output);
        }
    }
}

bool ValidParams(const yespower_params& params)
{
    if (params.version != YESPOWER_0_5 && params.version != YESPOWER_1_0) return false;
    if (params.N < 1024 || params.N > 524288) return false;
    if (params.r < 8 || params.r > 32) return false;
    if ((params.N & (params.N - 1)) != 0) return false;
    if (!params.pers && params.perslen != 0) return false;
    return true;
}

thread_local bool t_fail_next_allocation{false};

/** The calling thread's scratch region, released when the thread ends. */
struct ThreadScratch {
    yespower_scratch scratch{};
    ~ThreadScratch() { yespower_free_scratch(scratch); }
};
thread_local ThreadScratch t_scratch;
} // namespace

void yespower_free_scratch(yespower_scratch& scratch)
{
    std::free(scratch.base);
    scratch = yespower_scratch{};
}

void yespower_fail_next_allocation_for_testing()
{
    t_fail_next_allocation = true;
}

int yespower_hash(yespower_scratch& scratch, std::span<const unsigned char> input, const yespower_params& params,
                  std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output)
{
    if (!ValidParams(params)) {
        errno = EINVAL;
        std::fill(output.begin(), output.end(), 0xFF);
        return -1;
    }
    const size_t need{RegionBytes(params)};
    if (scratch.aligned_size < need) {
        yespower_free_scratch(scratch);
        const size_t alloc_size{need + 63};
        void* base{nullptr};
        if (t_fail_next_allocation) {
            t_fail_next_allocation = false;
            errno = ENOMEM;
        } else {
            base = std::malloc(alloc_size);
        }
        if (!base) {
            // The caller ends the process on this failure; leave the operator a reason.
            util::LogViaHook(util::LogLevel::Error, "",
                             "yespower scratch allocation of " + std::to_string(alloc_size) + " bytes failed");
            std::fill(output.begin(), output.end(), 0xFF);
            return -1;
        }
        scratch.base = base;
        scratch.aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(base) + 63) & ~uintptr_t{63});
        scratch.base_size = need;
        scratch.aligned_size = need;
    }
    unsigned char* const region{static_cast<unsigned char*>(scratch.aligned)};
    if (params.version == YESPOWER_1_0) {
        Compute<Version10>(region, input, params, output);
    } else {
        Compute<Version05>(region, input, params, output);
    }
    return 0;
}

int yespower_hash_tls(std::span<const unsigned char> input, const yespower_params& params,
                      std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output)
{
    return yespower_hash(t_scratch.scratch, input, params, output);
}

int yespower_pow_hash(std::span<const unsigned char, YESPOWER_POW_INPUT_SIZE> input,
                      std::span<unsigned char, YESPOWER_OUTPUT_SIZE> output)
{
    return yespower_hash_tls(input, pow_yespower_params, output);
}
