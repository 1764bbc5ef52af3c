// Internal to the ChaCha20 module: the block function over several blocks at
// once, written with compiler vector types so that each instruction-set file
// that includes it gets its own vectorised copy.
//
// The state is held "lane-sliced": vector i holds word i of L consecutive
// blocks, so the rounds are plain element-wise vector operations; the result
// is transposed back into block order before it is stored.
//
// Everything here has internal linkage on purpose: each including file is
// compiled with different instruction-set flags, and no copy may be shared.
#ifndef QUENTA_CRYPTO_CHACHA20_LANES_H
#define QUENTA_CRYPTO_CHACHA20_LANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

template <typename V, int N>
inline V RotlLanes(V v)
{
    return (v << N) | (v >> (32 - N));
}

template <typename V>
inline void QuarterRoundLanes(V& a, V& b, V& c, V& d)
{
    a += b; d ^= a; d = RotlLanes<V, 16>(d);
    c += d; b ^= c; b = RotlLanes<V, 12>(b);
    a += b; d ^= a; d = RotlLanes<V, 8>(d);
    c += d; b ^= c; b = RotlLanes<V, 7>(b);
}

// One transpose stage exchanges bit K of the row index with bit K of the
// column index; applying it for every bit transposes an L x L matrix.
template <typename V, std::size_t L, std::size_t K, std::size_t... I>
inline V StageLow(V a, V b, std::index_sequence<I...>)
{
    return __builtin_shufflevector(a, b, ((I & K) ? (L + I - K) : I)...);
}

template <typename V, std::size_t L, std::size_t K, std::size_t... I>
inline V StageHigh(V a, V b, std::index_sequence<I...>)
{
    return __builtin_shufflevector(a, b, ((I & K) ? (L + I) : (I + K))...);
}

template <typename V, std::size_t L, std::size_t K>
inline void TransposeStage(V* v)
{
#pragma GCC unroll 16
    for (std::size_t r = 0; r < L; ++r) {
        if (r & K) continue;
        const V a{v[r]};
        const V b{v[r + K]};
        v[r] = StageLow<V, L, K>(a, b, std::make_index_sequence<L>{});
        v[r + K] = StageHigh<V, L, K>(a, b, std::make_index_sequence<L>{});
    }
}

template <typename V, std::size_t L>
inline void Transpose(V* v)
{
    if constexpr (L >= 2) TransposeStage<V, L, 1>(v);
    if constexpr (L >= 4) TransposeStage<V, L, 2>(v);
    if constexpr (L >= 8) TransposeStage<V, L, 4>(v);
    if constexpr (L >= 16) TransposeStage<V, L, 8>(v);
}

/** L blocks at a time; `blocks` must be a multiple of L. See chacha20_impl.h. */
template <typename V, std::size_t L>
inline void BlocksLanes(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    static_assert(sizeof(V) == 4 * L && 16 % L == 0);
    constexpr std::size_t BLOCKLEN{64};
    V lane_index;
    for (std::size_t i = 0; i < L; ++i) lane_index[i] = static_cast<uint32_t>(i);

    uint32_t counter{state[8]};
    uint32_t nonce0{state[9]};
    for (; blocks > 0; blocks -= L) {
        V init[16];
        init[0] = V{} + 0x61707865U;
        init[1] = V{} + 0x3320646eU;
        init[2] = V{} + 0x79622d32U;
        init[3] = V{} + 0x6b206574U;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) init[4 + i] = V{} + state[i];
        init[12] = (V{} + counter) + lane_index;
        // A lane whose counter wrapped continues with the next nonce word.
        init[13] = (V{} + nonce0) - (V)(init[12] < lane_index);
        init[14] = V{} + state[10];
        init[15] = V{} + state[11];

        V x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = init[i];
        for (int round = 0; round < 10; ++round) {
            QuarterRoundLanes(x[0], x[4], x[8], x[12]);
            QuarterRoundLanes(x[1], x[5], x[9], x[13]);
            QuarterRoundLanes(x[2], x[6], x[10], x[14]);
            QuarterRoundLanes(x[3], x[7], x[11], x[15]);
            QuarterRoundLanes(x[0], x[5], x[10], x[15]);
            QuarterRoundLanes(x[1], x[6], x[11], x[12]);
            QuarterRoundLanes(x[2], x[7], x[8], x[13]);
            QuarterRoundLanes(x[3], x[4], x[9], x[14]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] += init[i];

        // Group g of L words becomes, after transposing, words g*L .. g*L+L-1
        // of each block: vector g*L + c belongs to block c.
#pragma GCC unroll 4
        for (std::size_t g = 0; g < 16 / L; ++g) Transpose<V, L>(&x[g * L]);
#pragma GCC unroll 16
        for (std::size_t c = 0; c < L; ++c) {
#pragma GCC unroll 4
            for (std::size_t g = 0; g < 16 / L; ++g) {
                const std::size_t offset{BLOCKLEN * c + sizeof(V) * g};
                V w{x[g * L + c]};
                if (in != nullptr) {
                    V m;
                    std::memcpy(&m, in + offset, sizeof(V));
                    w ^= m;
                }
                std::memcpy(out + offset, &w, sizeof(V));
            }
        }

        const uint32_t before{counter};
        counter += static_cast<uint32_t>(L);
        if (counter < before) ++nonce0;
        if (in != nullptr) in += L * BLOCKLEN;
        out += L * BLOCKLEN;
    }
}

/**
 * One block at a time with the state held by rows (four words a vector);
 * diagonal rounds rotate rows 1-3 into place and back. For the odd blocks
 * that the lane-parallel routines leave over.
 */
template <typename V>
inline void BlocksRows(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    static_assert(sizeof(V) == 16);
    constexpr std::size_t BLOCKLEN{64};
    const V row0{0x61707865U, 0x3320646eU, 0x79622d32U, 0x6b206574U};
    const V row1{state[0], state[1], state[2], state[3]};
    const V row2{state[4], state[5], state[6], state[7]};
    uint32_t counter{state[8]};
    uint32_t nonce0{state[9]};
    for (; blocks > 0; --blocks) {
        const V row3{counter, nonce0, state[10], state[11]};
        V a{row0}, b{row1}, c{row2}, d{row3};
        for (int round = 0; round < 10; ++round) {
            QuarterRoundLanes(a, b, c, d);
            b = __builtin_shufflevector(b, b, 1, 2, 3, 0);
            c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
            d = __builtin_shufflevector(d, d, 3, 0, 1, 2);
            QuarterRoundLanes(a, b, c, d);
            b = __builtin_shufflevector(b, b, 3, 0, 1, 2);
            c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
            d = __builtin_shufflevector(d, d, 1, 2, 3, 0);
        }
        V rows[4]{a + row0, b + row1, c + row2, d + row3};
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            if (in != nullptr) {
                V m;
                std::memcpy(&m, in + 16 * r, sizeof(V));
                rows[r] ^= m;
            }
            std::memcpy(out + 16 * r, &rows[r], sizeof(V));
        }
        if (++counter == 0) ++nonce0;
        if (in != nullptr) in += BLOCKLEN;
        out += BLOCKLEN;
    }
}

} // namespace

#endif // QUENTA_CRYPTO_CHACHA20_LANES_H
