#include <test/util/asmap_encoder.h>

#include <asmap.h>
#include <util/check.h>

#include <algorithm>
#include <memory>

namespace test {
namespace {

bool AddressBit(std::span<const std::byte, 16> address, int bit)
{
    return ((std::to_integer<uint8_t>(address[bit / 8]) >> (7 - bit % 8)) & 1) != 0;
}

/** A trie node; a node without children maps its whole range to `asn`. */
struct Node {
    uint32_t asn{0};
    std::unique_ptr<Node> child[2];

    bool IsLeaf() const { return !child[0]; }
    bool IsUnmapped() const { return IsLeaf() && asn == 0; }
};

/** Merges children that map their whole ranges to one AS. */
void Collapse(Node& node)
{
    if (node.IsLeaf()) return;
    Collapse(*node.child[0]);
    Collapse(*node.child[1]);
    if (node.child[0]->IsLeaf() && node.child[1]->IsLeaf() && node.child[0]->asn == node.child[1]->asn) {
        node.asn = node.child[0]->asn;
        node.child[0].reset();
        node.child[1].reset();
    }
}

void Encode(const Node& node, AsmapWriter& out);

/** Writes a run of single-bit matches as 8-bit patterns with one shorter pattern last. */
void EncodeMatchRun(const Node* node, AsmapWriter& out)
{
    std::vector<bool> run;
    while (!node->IsLeaf() && (node->child[0]->IsUnmapped() || node->child[1]->IsUnmapped())) {
        const bool bit{node->child[0]->IsUnmapped()};
        run.push_back(bit);
        node = node->child[bit].get();
    }
    for (size_t i{0}; i < run.size(); i += 8) {
        const size_t length{std::min<size_t>(8, run.size() - i)};
        uint32_t pattern{0};
        for (size_t j{0}; j < length; ++j) pattern = (pattern << 1) | run[i + j];
        out.Match(pattern, int(length));
    }
    Encode(*node, out);
}

void Encode(const Node& node, AsmapWriter& out)
{
    if (node.IsLeaf()) {
        Assert(node.asn != 0);
        out.Return(node.asn);
    } else if (node.child[0]->IsUnmapped() || node.child[1]->IsUnmapped()) {
        EncodeMatchRun(&node, out);
    } else {
        AsmapWriter zero;
        Encode(*node.child[0], zero);
        out.Jump(uint32_t(zero.BitCount()));
        out.Append(zero);
        Encode(*node.child[1], out);
    }
}

} // namespace

std::array<std::byte, 16> MappedIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    std::array<std::byte, 16> out{};
    out[10] = out[11] = std::byte{0xFF};
    out[12] = std::byte{a};
    out[13] = std::byte{b};
    out[14] = std::byte{c};
    out[15] = std::byte{d};
    return out;
}

void AsmapWriter::Bit(bool bit) { m_bits.push_back(bit); }

void AsmapWriter::Integer(uint32_t value, uint32_t minimum, std::span<const uint8_t> class_bits)
{
    Assert(value >= minimum);
    uint64_t rest{value - minimum};
    for (size_t i{0}; i < class_bits.size(); ++i) {
        const uint64_t size{uint64_t{1} << class_bits[i]};
        if (i + 1 < class_bits.size()) {
            Bit(rest >= size);
            if (rest >= size) {
                rest -= size;
                continue;
            }
        }
        Assert(rest < size);
        for (int b{class_bits[i] - 1}; b >= 0; --b) Bit(((rest >> b) & 1) != 0);
        return;
    }
}

void AsmapWriter::Return(uint32_t asn)
{
    Integer(uint32_t(AsmapInstruction::RETURN), ASMAP_TYPE_MIN, ASMAP_TYPE_BITS);
    Integer(asn, ASMAP_ASN_MIN, ASMAP_ASN_BITS);
}

void AsmapWriter::Jump(uint32_t distance)
{
    Integer(uint32_t(AsmapInstruction::JUMP), ASMAP_TYPE_MIN, ASMAP_TYPE_BITS);
    Integer(distance, ASMAP_JUMP_MIN, ASMAP_JUMP_BITS);
}

void AsmapWriter::Match(uint32_t pattern, int length)
{
    Assert(length >= 1 && length <= 8);
    Integer(uint32_t(AsmapInstruction::MATCH), ASMAP_TYPE_MIN, ASMAP_TYPE_BITS);
    Integer((uint32_t{1} << length) | (pattern & ((uint32_t{1} << length) - 1)), ASMAP_MATCH_MIN, ASMAP_MATCH_BITS);
}

void AsmapWriter::Default(uint32_t asn)
{
    Integer(uint32_t(AsmapInstruction::DEFAULT), ASMAP_TYPE_MIN, ASMAP_TYPE_BITS);
    Integer(asn, ASMAP_ASN_MIN, ASMAP_ASN_BITS);
}

void AsmapWriter::Append(const AsmapWriter& other)
{
    m_bits.insert(m_bits.end(), other.m_bits.begin(), other.m_bits.end());
}

std::vector<std::byte> AsmapWriter::Finish() const
{
    std::vector<std::byte> out((m_bits.size() + 7) / 8);
    for (size_t i{0}; i < m_bits.size(); ++i) {
        if (m_bits[i]) out[i / 8] |= std::byte(1 << (i % 8));
    }
    return out;
}

std::vector<std::byte> EncodeAsmap(std::span<const AsmapPrefix> table)
{
    // Shorter prefixes first, so a longer one always overrides the range it narrows.
    std::vector<AsmapPrefix> sorted{table.begin(), table.end()};
    std::ranges::stable_sort(sorted, {}, &AsmapPrefix::bits);
    Node root;
    for (const AsmapPrefix& prefix : sorted) {
        Assert(prefix.bits >= 0 && prefix.bits <= 128);
        Node* node{&root};
        for (int bit{0}; bit < prefix.bits; ++bit) {
            if (node->IsLeaf()) {
                for (auto& child : node->child) {
                    child = std::make_unique<Node>();
                    child->asn = node->asn;
                }
            }
            node = node->child[AddressBit(prefix.address, bit)].get();
        }
        node->asn = prefix.asn;
    }
    Collapse(root);
    if (root.IsUnmapped()) return {};
    AsmapWriter out;
    Encode(root, out);
    return out.Finish();
}

uint32_t LongestPrefixAs(std::span<const AsmapPrefix> table, std::span<const std::byte, 16> address)
{
    int best_bits{-1};
    uint32_t asn{0};
    for (const AsmapPrefix& prefix : table) {
        bool match{true};
        for (int bit{0}; bit < prefix.bits && match; ++bit) {
            match = AddressBit(prefix.address, bit) == AddressBit(address, bit);
        }
        if (match && prefix.bits >= best_bits) {
            best_bits = prefix.bits;
            asn = prefix.asn;
        }
    }
    return asn;
}

} // namespace test
