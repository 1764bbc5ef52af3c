#include <test/fuzz/input_generator.h>

#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace fuzz {
namespace {

// Bytes that sit on boundaries of integer ranges or carry meaning in text formats.
constexpr std::array<uint8_t, 26> INTERESTING_BYTES{0x00, 0x01, 0x7f, 0x80, 0xfc, 0xfd, 0xfe, 0xff, '0',
                                                    '9',  '-',  '+',  '.',  ':',  '"',  '\\', '[',  ']',
                                                    '{',  '}',  ',',  'e',  ' ',  '\n', '\r', '='};

} // namespace

InputGenerator::InputGenerator(uint64_t rng_seed, std::vector<std::vector<uint8_t>> seeds, size_t max_size)
    : m_rng{rng_seed}, m_seeds{std::move(seeds)}, m_max_size{max_size}
{
    for (auto& seed : m_seeds) {
        if (seed.size() > m_max_size) seed.resize(m_max_size);
    }
}

size_t InputGenerator::Below(size_t n)
{
    Assert(n > 0);
    return static_cast<size_t>(m_rng() % n);
}

std::vector<uint8_t> InputGenerator::RandomBytes(size_t length)
{
    std::vector<uint8_t> out(length);
    for (uint8_t& b : out) b = static_cast<uint8_t>(m_rng());
    return out;
}

const std::vector<uint8_t>& InputGenerator::AnySeed() { return m_seeds[Below(m_seeds.size())]; }

std::vector<uint8_t> InputGenerator::Next()
{
    const size_t index{m_produced++};
    if (index == 0) return {};
    if (index <= m_seeds.size()) return m_previous = m_seeds[index - 1];

    std::vector<uint8_t> input;
    const size_t kind{Below(8)};
    if (kind == 0 || m_seeds.empty()) {
        // Mostly short strings: binary formats reject long random ones at the first length field.
        constexpr std::array<size_t, 4> LENGTH_BOUNDS{8, 32, 256, 4096};
        input = RandomBytes(Below(std::min(m_max_size, LENGTH_BOUNDS[Below(LENGTH_BOUNDS.size())]) + 1));
        if (m_seeds.empty() && kind >= 4) Mutate(input);
    } else {
        input = kind == 1 ? m_previous : AnySeed();
        // Mostly one or two mutations, sometimes a pile of them.
        const size_t count{1 + Below(2) + (Below(4) == 0 ? Below(8) : 0)};
        for (size_t i{0}; i < count; ++i) Mutate(input);
    }
    if (input.size() > m_max_size) input.resize(m_max_size);
    return m_previous = input;
}

void InputGenerator::Mutate(std::vector<uint8_t>& input)
{
    const auto pos = [&](size_t extra) { return Below(input.size() + extra); };
    switch (Below(10)) {
    case 0: // flip a bit
        if (!input.empty()) input[pos(0)] ^= static_cast<uint8_t>(1U << Below(8));
        break;
    case 1: // overwrite a byte
        if (!input.empty()) input[pos(0)] = static_cast<uint8_t>(m_rng());
        break;
    case 2: // overwrite a byte with a boundary or syntax byte
        if (!input.empty()) input[pos(0)] = INTERESTING_BYTES[Below(INTERESTING_BYTES.size())];
        break;
    case 3: // nudge a byte up or down
        if (!input.empty()) input[pos(0)] += static_cast<uint8_t>(Below(2) == 0 ? 1 : 0xff);
        break;
    case 4: { // insert random bytes, or a run of one byte
        const size_t at{pos(1)};
        const size_t n{1 + Below(8)};
        const std::vector<uint8_t> bytes{
            Below(2) == 0 ? RandomBytes(n)
                          : std::vector<uint8_t>(n, INTERESTING_BYTES[Below(INTERESTING_BYTES.size())])};
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
    }
    case 5: { // erase a range
        if (input.empty()) break;
        const size_t at{pos(0)};
        const size_t n{1 + Below(std::min<size_t>(input.size() - at, 16))};
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
    }
    case 6: // truncate
        if (!input.empty()) input.resize(pos(0));
        break;
    case 7: { // duplicate a range at another place
        if (input.empty()) break;
        const size_t from{pos(0)};
        const size_t n{1 + Below(std::min<size_t>(input.size() - from, 32))};
        const std::vector<uint8_t> range(input.begin() + static_cast<std::ptrdiff_t>(from),
                                         input.begin() + static_cast<std::ptrdiff_t>(from + n));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pos(1)), range.begin(), range.end());
        break;
    }
    case 8: { // splice: a prefix of this input, then a suffix of a seed
        if (m_seeds.empty()) break;
        const std::vector<uint8_t>& other{AnySeed()};
        input.resize(pos(1));
        const size_t from{Below(other.size() + 1)};
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
    }
    default: { // insert a piece of a seed
        if (m_seeds.empty()) break;
        const std::vector<uint8_t>& other{AnySeed()};
        if (other.empty()) break;
        const size_t from{Below(other.size())};
        const size_t n{1 + Below(other.size() - from)};
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pos(1)),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
    }
    }
}

} // namespace fuzz
