#include <crypto/chacha20.h>

#include <crypto/chacha20_impl.h>
#include <crypto/common.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace chacha20_impl {
namespace {
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    a += b; d = std::rotl(d ^ a, 16);
    c += d; b = std::rotl(b ^ c, 12);
    a += b; d = std::rotl(d ^ a, 8);
    c += d; b = std::rotl(b ^ c, 7);
}

std::vector<Routine> DetectAvailable()
{
    std::vector<Routine> r{{"scalar", 1, BlocksScalar}, {"vec1", 1, BlocksVec1}, {"vec4", 4, BlocksVec4}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        r.push_back({"avx2x4", 4, BlocksAvx2x4});
        r.push_back({"avx2x8", 8, BlocksAvx2x8});
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        r.push_back({"avx512x1", 1, BlocksAvx512x1});
        r.push_back({"avx512x8", 8, BlocksAvx512x8});
        r.push_back({"avx512x16", 16, BlocksAvx512x16});
    }
#endif
    return r;
}

/** For each lane count the best routine, widest first, down to one block. */
std::vector<Routine> SelectRoutines()
{
    const auto available{Available()};
    std::vector<Routine> selected;
    for (const std::size_t lanes : {16, 8, 4, 1}) {
        // Later entries of the available list use newer instruction sets.
        const auto it{std::find_if(available.rbegin(), available.rend(), [&](const Routine& r) { return r.lanes == lanes; })};
        if (it != available.rend()) selected.push_back(*it);
    }
    return selected;
}
} // namespace

void BlocksScalar(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks)
{
    uint32_t counter{state[8]};
    uint32_t nonce0{state[9]};
    for (; blocks > 0; --blocks) {
        const uint32_t init[16]{0x61707865U, 0x3320646eU, 0x79622d32U, 0x6b206574U,
                                state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7],
                                counter, nonce0, state[10], state[11]};
        uint32_t x[16];
        std::memcpy(x, init, sizeof(x));
        for (int round = 0; round < 10; ++round) {
            QuarterRound(x[0], x[4], x[8], x[12]);
            QuarterRound(x[1], x[5], x[9], x[13]);
            QuarterRound(x[2], x[6], x[10], x[14]);
            QuarterRound(x[3], x[7], x[11], x[15]);
            QuarterRound(x[0], x[5], x[10], x[15]);
            QuarterRound(x[1], x[6], x[11], x[12]);
            QuarterRound(x[2], x[7], x[8], x[13]);
            QuarterRound(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t word{x[i] + init[i]};
            auto* const dst{reinterpret_cast<unsigned char*>(out) + 4 * i};
            if (in != nullptr) word ^= ReadLE32(reinterpret_cast<const unsigned char*>(in) + 4 * i);
            WriteLE32(dst, word);
        }
        SecureErase(x, sizeof(x));
        if (++counter == 0) ++nonce0;
        if (in != nullptr) in += ChaCha20BlockStream::BLOCKLEN;
        out += ChaCha20BlockStream::BLOCKLEN;
    }
}

std::span<const Routine> Available()
{
    static const std::vector<Routine> routines{DetectAvailable()};
    return routines;
}

namespace {
std::vector<Routine>& Current()
{
    static std::vector<Routine> routines{SelectRoutines()};
    return routines;
}
} // namespace

std::span<const Routine> Selected() { return Current(); }

void SetSelectedForTesting(std::span<const Routine> routines)
{
    Current() = routines.empty() ? SelectRoutines() : std::vector<Routine>(routines.begin(), routines.end());
}

} // namespace chacha20_impl

// ---------------------------------------------------------------- ChaCha20BlockStream

ChaCha20BlockStream::ChaCha20BlockStream(std::span<const std::byte> key)
{
    LoadKey(key);
}

ChaCha20BlockStream::~ChaCha20BlockStream()
{
    SecureErase(m_state.data(), sizeof(m_state));
}

void ChaCha20BlockStream::LoadKey(std::span<const std::byte> key)
{
    Assert(key.size() == KEYLEN);
    const auto* const k{reinterpret_cast<const unsigned char*>(key.data())};
    for (int i = 0; i < 8; ++i) m_state[i] = ReadLE32(k + 4 * i);
    m_state[8] = m_state[9] = m_state[10] = m_state[11] = 0;
}

void ChaCha20BlockStream::SetPosition(ChaCha20Nonce nonce, uint32_t block_counter)
{
    m_state[8] = block_counter;
    m_state[9] = nonce.first;
    m_state[10] = static_cast<uint32_t>(nonce.second);
    m_state[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20BlockStream::KeystreamBlocks(std::span<std::byte> output)
{
    const std::size_t blocks{output.size() / BLOCKLEN};
    Assert(blocks * BLOCKLEN == output.size());
    Blocks(nullptr, output.data(), blocks);
}

void ChaCha20BlockStream::ApplyBlocks(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes)
{
    Assert(in_bytes.size() == out_bytes.size());
    const std::size_t blocks{out_bytes.size() / BLOCKLEN};
    Assert(blocks * BLOCKLEN == out_bytes.size());
    Blocks(in_bytes.data(), out_bytes.data(), blocks);
}

void ChaCha20BlockStream::Blocks(const std::byte* in, std::byte* out, std::size_t blocks)
{
    for (const auto& routine : chacha20_impl::Selected()) {
        const std::size_t n{blocks - blocks % routine.lanes};
        if (n == 0) continue;
        routine.fn(m_state.data(), in, out, n);
        // Words 8 and 9 count blocks as one 64-bit number.
        const uint64_t position{(uint64_t{m_state[9]} << 32 | m_state[8]) + n};
        m_state[8] = static_cast<uint32_t>(position);
        m_state[9] = static_cast<uint32_t>(position >> 32);
        if (in != nullptr) in += n * BLOCKLEN;
        out += n * BLOCKLEN;
        blocks -= n;
    }
}

// ---------------------------------------------------------------- ChaCha20

ChaCha20::ChaCha20(std::span<const std::byte> key) : m_block{key} {}

ChaCha20::~ChaCha20()
{
    SecureErase(m_buffer.data(), m_buffer.size());
}

void ChaCha20::LoadKey(std::span<const std::byte> key)
{
    m_block.LoadKey(key);
    SecureErase(m_buffer.data(), m_buffer.size());
    m_buffer_left = 0;
}

void ChaCha20::SetPosition(ChaCha20Nonce nonce, uint32_t block_counter)
{
    m_block.SetPosition(nonce, block_counter);
    m_buffer_left = 0;
}

void ChaCha20::Keystream(std::span<std::byte> output)
{
    if (output.empty()) return;
    if (m_buffer_left > 0) {
        const std::size_t n{std::min<std::size_t>(output.size(), m_buffer_left)};
        std::memcpy(output.data(), m_buffer.data() + m_buffer.size() - m_buffer_left, n);
        m_buffer_left -= n;
        output = output.subspan(n);
    }
    const std::size_t whole{output.size() - output.size() % m_buffer.size()};
    if (whole > 0) {
        m_block.KeystreamBlocks(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        m_block.KeystreamBlocks(m_buffer);
        std::memcpy(output.data(), m_buffer.data(), output.size());
        m_buffer_left = m_buffer.size() - output.size();
    }
}

void ChaCha20::Apply(std::span<const std::byte> input, std::span<std::byte> output)
{
    Assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_buffer_left > 0) {
        const std::size_t n{std::min<std::size_t>(input.size(), m_buffer_left)};
        const std::byte* const ks{m_buffer.data() + m_buffer.size() - m_buffer_left};
        for (std::size_t i = 0; i < n; ++i) output[i] = input[i] ^ ks[i];
        m_buffer_left -= n;
        input = input.subspan(n);
        output = output.subspan(n);
    }
    const std::size_t whole{input.size() - input.size() % m_buffer.size()};
    if (whole > 0) {
        m_block.ApplyBlocks(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_block.KeystreamBlocks(m_buffer);
        for (std::size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_buffer_left = m_buffer.size() - input.size();
    }
}

// ---------------------------------------------------------------- RekeyingChaCha20

RekeyingChaCha20::RekeyingChaCha20(std::span<const std::byte> key, uint32_t rekey_interval)
    : m_chacha20{key}, m_rekey_interval{rekey_interval}
{
}

void RekeyingChaCha20::Apply(std::span<const std::byte> input, std::span<std::byte> output)
{
    m_chacha20.Apply(input, output);
    if (++m_chunk_counter == m_rekey_interval) {
        std::byte new_key[ChaCha20::KEYLEN];
        m_chacha20.Keystream(new_key);
        m_chacha20.LoadKey(new_key);
        SecureErase(new_key, sizeof(new_key));
        m_chunk_counter = 0;
        ++m_rekey_counter;
        m_chacha20.SetPosition({0, m_rekey_counter}, 0);
    }
}
