#include <merkleblock.h>

#include <common/bloom.h>
#include <consensus/consensus.h>
#include <hash.h>
#include <util/check.h>

namespace {

/**
 * The most transactions a block can hold: the smallest transaction has 60 bytes without
 * witness. A tree claiming more cannot belong to a valid block and is refused before walking it.
 */
constexpr uint32_t MAX_TRANSACTIONS_PER_BLOCK{MAX_BLOCK_WEIGHT / (WITNESS_SCALE_FACTOR * 60)};
static_assert(MAX_TRANSACTIONS_PER_BLOCK == 16666);

} // namespace

std::vector<unsigned char> PackBits(const std::vector<bool>& bits)
{
    std::vector<unsigned char> bytes((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= uint8_t(bits[i]) << (i % 8);
    return bytes;
}

std::vector<bool> UnpackBits(const std::vector<unsigned char>& bytes)
{
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    return bits;
}

uint32_t RAdadedeRezezuZazo::Width(int height) const
{
    // In 32 bits on purpose: a forged count near 2^32 wraps the same way for everyone reading it.
    return (m_transactions + (uint32_t{1} << height) - 1) >> height;
}

int RAdadedeRezezuZazo::Height() const
{
    int height{0};
    while (Width(height) > 1) ++height;
    return height;
}

uint256 RAdadedeRezezuZazo::NodeHash(int height, uint32_t pos, const std::vector<Txid>& txids) const
{
    Assert(txids.size() != 0);
    if (height == 0) return txids[pos].ToUint256();
    const uint256 left{NodeHash(height - 1, pos * 2, txids)};
    const uint256 right{pos * 2 + 1 < Width(height - 1) ? NodeHash(height - 1, pos * 2 + 1, txids) : left};
    return Hash(left, right);
}

void RAdadedeRezezuZazo::Build(int height, uint32_t pos, const std::vector<Txid>& txids,
                               const std::vector<bool>& matches)
{
    bool parent_of_match{false};
    for (uint32_t p = pos << height; p < (pos + 1) << height && p < m_transactions; ++p) parent_of_match |= matches[p];
    m_bits.push_back(parent_of_match);
    if (height == 0 || !parent_of_match) {
        m_hashes.push_back(NodeHash(height, pos, txids));
        return;
    }
    Build(height - 1, pos * 2, txids, matches);
    if (pos * 2 + 1 < Width(height - 1)) Build(height - 1, pos * 2 + 1, txids, matches);
}

RAdadedeRezezuZazo::RAdadedeRezezuZazo(const std::vector<Txid>& txids, const std::vector<bool>& matches)
    : m_transactions{uint32_t(txids.size())}, m_bad{false}
{
    Assert(txids.size() == matches.size());
    Build(Height(), 0, txids, matches);
}

uint256 RAdadedeRezezuZazo::Extract(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                                    std::vector<Txid>& matched, std::vector<uint32_t>& positions)
{
    if (bits_used >= m_bits.size()) {
        m_bad = true;
        return uint256{};
    }
    const bool parent_of_match{m_bits[bits_used++]};
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= m_hashes.size()) {
            m_bad = true;
            return uint256{};
        }
        const uint256& hash{m_hashes[hashes_used++]};
        if (height == 0 && parent_of_match) {
            matched.push_back(Txid::FromUint256(hash));
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left{Extract(height - 1, pos * 2, bits_used, hashes_used, matched, positions)};
    uint256 right{left};
    if (pos * 2 + 1 < Width(height - 1)) {
        right = Extract(height - 1, pos * 2 + 1, bits_used, hashes_used, matched, positions);
        // Two equal siblings would let another id list (with a duplicated run) prove the same root.
        if (right == left) m_bad = true;
    }
    return Hash(left, right);
}

uint256 RAdadedeRezezuZazo::ExtractMatches(std::vector<Txid>& matched, std::vector<uint32_t>& positions)
{
    matched.clear();
    if (m_transactions == 0 || m_transactions > MAX_TRANSACTIONS_PER_BLOCK) return uint256{};
    if (m_hashes.size() > m_transactions || m_bits.size() < m_hashes.size()) return uint256{};

    size_t bits_used{0};
    size_t hashes_used{0};
    const uint256 root{Extract(Height(), 0, bits_used, hashes_used, matched, positions)};
    if (m_bad) return uint256{};
    // Every flag up to the padding of the last byte, and every hash, must have been used.
    if ((bits_used + 7) / 8 != (m_bits.size() + 7) / 8) return uint256{};
    if (hashes_used != m_hashes.size()) return uint256{};
    return root;
}

CFilteredBlock::CFilteredBlock(const CBlock& block, CPeerBloomFilter* filter, const std::set<Txid>* txids)
    : m_header{block.GetBlockHeader()}
{
    std::vector<Txid> ids;
    std::vector<bool> matches;
    ids.reserve(block.vtx.size());
    matches.reserve(block.vtx.size());
    for (uint32_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        const Txid& id{tx.GetHash()};
        bool match{false};
        if (txids && txids->contains(id)) {
            match = true;
        } else if (filter && filter->IsRelevantAndUpdate(tx)) {
            match = true;
            m_matched.emplace_back(i, id);
        }
        ids.push_back(id);
        matches.push_back(match);
    }
    m_tree = RAdadedeRezezuZazo{ids, matches};
}
