// Partial Merkle trees as a peer or an RPC caller hands them in, and trees
// built from arbitrary id lists and match sets. Invariants: reading and
// writing a tree keeps its bytes; a non-zero root lists as many positions as
// ids, in ascending order, each below the transaction count; a built tree
// gives back the full tree's root and exactly the marked ids.
#include <merkleblock.h>

#include <consensus/merkle.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

namespace {

void CheckRead(fuzz::DataProvider& provider)
{
    const std::vector<uint8_t> bytes{provider.ConsumeRemainingBytes()};
    DataStream s{bytes};
    RAdadedeRezezuZazo tree;
    try {
        s >> tree;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream again;
    again << tree;
    const std::span<const std::byte> consumed{std::as_bytes(std::span{bytes}).first(bytes.size() - s.size())};
    Assert(std::ranges::equal(std::span<const std::byte>{again}, consumed));

    std::vector<Txid> matched;
    std::vector<uint32_t> positions;
    const uint256 root{tree.ExtractMatches(matched, positions)};
    if (root.IsNull()) return;
    Assert(matched.size() == positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        Assert(positions[i] < tree.GetNumTransactions());
        if (i > 0) Assert(positions[i - 1] < positions[i]);
    }
}

void CheckBuilt(fuzz::DataProvider& provider)
{
    const size_t count{provider.ConsumeIntegralInRange<size_t>(1, 600)};
    std::vector<Txid> ids;
    std::vector<bool> matches;
    std::vector<Txid> expected;
    std::vector<uint256> leaves;
    for (size_t i = 0; i < count; ++i) {
        uint256 id;
        // Distinct ids (the position is part of each): equal siblings are refused by design.
        id.data()[0] = provider.ConsumeIntegral<uint8_t>();
        id.data()[1] = uint8_t(i);
        id.data()[2] = uint8_t(i >> 8);
        ids.push_back(Txid::FromUint256(id));
        leaves.push_back(id);
        matches.push_back(provider.ConsumeBool());
        if (matches.back()) expected.push_back(ids.back());
    }
    DataStream s;
    s << RAdadedeRezezuZazo{ids, matches};
    RAdadedeRezezuZazo tree;
    s >> tree;
    std::vector<Txid> matched;
    std::vector<uint32_t> positions;
    Assert(tree.ExtractMatches(matched, positions) == ComputeMerkleRoot(leaves));
    Assert(matched == expected);
}

} // namespace

FUZZ_TARGET(partial_merkle_tree, .seeds = {std::string("\x00\x03\x00\x00\x00\x00\x01\x00", 8),
                                          std::string("\x01\x01\x00\x00\x00\x01") + std::string(32, '\x11') +
                                              std::string("\x01\x01", 2)})
{
    fuzz::DataProvider provider{buffer};
    if (provider.ConsumeBool()) {
        CheckBuilt(provider);
    } else {
        CheckRead(provider);
    }
}
