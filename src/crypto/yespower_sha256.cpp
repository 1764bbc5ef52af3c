#include <crypto/yespower_sha256.h>

#include <crypto/common.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace yespower_sha256 {
namespace {
constexpr uint32_t K[64]{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t INITIAL_STATE[8]{
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

void Transform(uint32_t state[8], const unsigned char block[64], Sha256Work& w)
{
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0{std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)};
        const uint32_t s1{std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10)};
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a{state[0]}, b{state[1]}, c{state[2]}, d{state[3]};
    uint32_t e{state[4]}, f{state[5]}, g{state[6]}, h{state[7]};
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1{h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]};
        const uint32_t t2{(std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))};
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}
} // namespace

void Sha256Init(Sha256Ctx& ctx)
{
    std::copy(std::begin(INITIAL_STATE), std::end(INITIAL_STATE), ctx.state);
    ctx.bit_count = 0;
}

void Sha256Update(Sha256Ctx& ctx, std::span<const unsigned char> data, Sha256Work& work)
{
    size_t used{static_cast<size_t>((ctx.bit_count >> 3) & 63)};
    ctx.bit_count += static_cast<uint64_t>(data.size()) << 3;
    if (used != 0) {
        const size_t take{std::min(data.size(), 64 - used)};
        std::memcpy(ctx.buf + used, data.data(), take);
        data = data.subspan(take);
        used += take;
        if (used < 64) return;
        Transform(ctx.state, ctx.buf, work);
    }
    while (data.size() >= 64) {
        Transform(ctx.state, data.data(), work);
        data = data.subspan(64);
    }
    if (!data.empty()) std::memcpy(ctx.buf, data.data(), data.size());
}

void Sha256Final(Sha256Ctx& ctx, std::span<unsigned char, OUTPUT_SIZE> out, Sha256Work& work)
{
    const uint64_t bit_count{ctx.bit_count};
    const size_t used{static_cast<size_t>((bit_count >> 3) & 63)};
    // One 0x80 byte, zeros up to 56 mod 64, then the 64-bit big-endian bit count.
    unsigned char pad[72]{0x80};
    const size_t pad_len{used < 56 ? 56 - used : 120 - used};
    WriteBE64(pad + pad_len, bit_count);
    Sha256Update(ctx, std::span{pad, pad_len + 8}, work);
    for (int i = 0; i < 8; ++i) WriteBE32(out.data() + 4 * i, ctx.state[i]);
}

void Sha256(std::span<const unsigned char> data, std::span<unsigned char, OUTPUT_SIZE> out)
{
    Sha256Ctx ctx;
    Sha256Work work;
    Sha256Init(ctx);
    Sha256Update(ctx, data, work);
    Sha256Final(ctx, out, work);
}

void HmacSha256Init(HmacSha256Ctx& ctx, std::span<const unsigned char> key, Sha256Work& work)
{
    unsigned char key_block[64]{};
    if (key.size() > 64) {
        Sha256Init(ctx.inner);
        Sha256Update(ctx.inner, key, work);
        Sha256Final(ctx.inner, std::span<unsigned char, OUTPUT_SIZE>{key_block, OUTPUT_SIZE}, work);
    } else {
        std::copy(key.begin(), key.end(), key_block);
    }
    unsigned char pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = key_block[i] ^ 0x36;
    Sha256Init(ctx.inner);
    Sha256Update(ctx.inner, pad, work);
    for (int i = 0; i < 64; ++i) pad[i] = key_block[i] ^ 0x5c;
    Sha256Init(ctx.outer);
    Sha256Update(ctx.outer, pad, work);
}

void HmacSha256Update(HmacSha256Ctx& ctx, std::span<const unsigned char> data, Sha256Work& work)
{
    Sha256Update(ctx.inner, data, work);
}

void HmacSha256Final(HmacSha256Ctx& ctx, std::span<unsigned char, OUTPUT_SIZE> out, Sha256Work& work)
{
    unsigned char inner_hash[OUTPUT_SIZE];
    Sha256Final(ctx.inner, inner_hash, work);
    Sha256Update(ctx.outer, inner_hash, work);
    Sha256Final(ctx.outer, out, work);
}

void HmacSha256(std::span<const unsigned char> key, std::span<const unsigned char> data,
                std::span<unsigned char, OUTPUT_SIZE> out)
{
    HmacSha256Ctx ctx;
    Sha256Work work;
    HmacSha256Init(ctx, key, work);
    HmacSha256Update(ctx, data, work);
    HmacSha256Final(ctx, out, work);
}

void Pbkdf2Sha256OneIteration(std::span<const unsigned char> password, std::span<const unsigned char> salt,
                              std::span<unsigned char> out)
{
    Sha256Work work;
    HmacSha256Ctx salted;
    HmacSha256Init(salted, password, work);
    HmacSha256Update(salted, salt, work);
    for (uint32_t block = 1; !out.empty(); ++block) {
        HmacSha256Ctx ctx{salted};
        unsigned char counter[4];
        WriteBE32(counter, block);
        HmacSha256Update(ctx, counter, work);
        unsigned char u1[OUTPUT_SIZE];
        HmacSha256Final(ctx, u1, work);
        const size_t take{std::min(out.size(), OUTPUT_SIZE)};
        std::copy(u1, u1 + take, out.begin());
        out = out.subspan(take);
    }
}

} // namespace yespower_sha256
