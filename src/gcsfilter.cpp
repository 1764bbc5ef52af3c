#include <gcsfilter.h>

#include <crypto/siphash.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

void CheckBitCount(int nbits)
{
    if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
}

/** Appends bits, most significant first, to a byte vector. */
class BitWriter
{
public:
    explicit BitWriter(std::vector<unsigned char>& out) : m_out{out} {}

    /** Appends the low `nbits` bits of `data`. */
    void Write(uint64_t data, int nbits)
    {
        CheckBitCount(nbits);
        while (nbits > 0) {
            const int bits{std::min(8 - m_offset, nbits)};
            // Move the next `bits` bits to the top, then down to the byte's first free bit.
            m_buffer |= static_cast<uint8_t>((data << (64 - nbits)) >> (56 + m_offset));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    /** Appends the partial byte, its unused low bits 0, if it holds any bit. */
    void Flush()
    {
        if (m_offset == 0) return;
        m_out.push_back(m_buffer);
        m_buffer = 0;
        m_offset = 0;
    }

private:
    std::vector<unsigned char>& m_out;
    uint8_t m_buffer{0};
    int m_offset{0}; //!< bits of m_buffer in use, from the top
};

/** Reads bits, most significant first, from a span reader. */
class BitReader
{
public:
    explicit BitReader(SpanReader& in) : m_in{in} {}

    uint64_t Read(int nbits)
    {
        CheckBitCount(nbits);
        uint64_t data{0};
        while (nbits > 0) {
            if (m_offset == 8) {
                m_in >> m_buffer;
                m_offset = 0;
            }
            const int bits{std::min(8 - m_offset, nbits)};
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }

private:
    SpanReader& m_in;
    uint8_t m_buffer{0};
    int m_offset{8}; //!< bits of m_buffer already read; 8 means none buffered
};

uint64_t ShiftLeft(uint64_t value, unsigned bits) { return bits >= 64 ? 0 : value << bits; }

void GolombRiceWrite(BitWriter& writer, uint8_t P, uint64_t x)
{
    for (uint64_t q{P >= 64 ? 0 : x >> P}; q > 0;) {
        const int ones{static_cast<int>(std::min<uint64_t>(q, 64))};
        writer.Write(~uint64_t{0}, ones);
        q -= ones;
    }
    writer.Write(0, 1);
    writer.Write(x, P);
}

uint64_t GolombRiceRead(BitReader& reader, uint8_t P)
{
    uint64_t q{0};
    while (reader.Read(1) == 1) ++q;
    const uint64_t r{reader.Read(P)};
    return ShiftLeft(q, P) + r;
}

} // namespace

GolombCodedSetFilter::GolombCodedSetFilter(const Params& params) : m_params{params}, m_encoded{0x00} {}

GolombCodedSetFilter::GolombCodedSetFilter() : GolombCodedSetFilter(Params{}) {}

GolombCodedSetFilter::GolombCodedSetFilter(const Params& params, std::vector<unsigned char> encoded_filter)
    : m_params{params}, m_encoded{std::move(encoded_filter)}
{
    SpanReader reader{std::span<const unsigned char>{m_encoded}};
    // The range check keeps the count far below 2^32.
    m_N = static_cast<uint32_t>(ReadCompactSize(reader));
    m_F = uint64_t{m_N} * m_params.m_M;
}

GolombCodedSetFilter::GolombCodedSetFilter(const Params& params, const ElementSet& elements) : m_params{params}
{
    if (elements.size() > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(elements.size());
    m_F = uint64_t{m_N} * m_params.m_M;

    VectorWriter count_writer{m_encoded, 0};
    WriteCompactSize(count_writer, m_N);
    if (elements.empty()) return;

    BitWriter writer{m_encoded};
    uint64_t last{0};
    for (const uint64_t value : HashElementSet(elements)) {
        GolombRiceWrite(writer, m_params.m_P, value - last);
        last = value;
    }
    writer.Flush();
}

uint64_t GolombCodedSetFilter::HashElement(std::span<const unsigned char> element) const
{
    const uint64_t hash{CSipHasher{m_params.m_siphash_k0, m_params.m_siphash_k1}.Write(element).Finalize()};
    // Maps the hash uniformly onto [0, F) without a division.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * m_F) >> 64);
}

std::vector<uint64_t> GolombCodedSetFilter::HashElementSet(const ElementSet& elements) const
{
    std::vector<uint64_t> hashes;
    hashes.reserve(elements.size());
    for (const Element& element : elements) hashes.push_back(HashElement(element));
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

bool GolombCodedSetFilter::MatchSortedHashes(const uint64_t* element_hashes, size_t size) const
{
    SpanReader reader{std::span<const unsigned char>{m_encoded}};
    const uint64_t n{ReadCompactSize(reader)};
    Assert(n == m_N);
    BitReader bits{reader};

    uint64_t value{0};
    size_t i{0};
    for (uint32_t code{0}; code < m_N; ++code) {
        value += GolombRiceRead(bits, m_params.m_P);
        for (;;) {
            if (i == size) return false;
            if (element_hashes[i] == value) return true;
            if (element_hashes[i] > value) break;
            ++i;
        }
    }
    return false;
}

bool GolombCodedSetFilter::MatchElement(std::span<const unsigned char> element) const
{
    const uint64_t hash{HashElement(element)};
    return MatchSortedHashes(&hash, 1);
}

bool GolombCodedSetFilter::MatchAny(const ElementSet& elements) const
{
    const std::vector<uint64_t> hashes{HashElementSet(elements)};
    return MatchSortedHashes(hashes.data(), hashes.size());
}
