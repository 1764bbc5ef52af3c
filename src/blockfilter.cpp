#include <blockfilter.h>

#include <crypto/common.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <undo.h>
#include <util/string.h>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

const std::array<std::pair<BlockFilterType, std::string>, 1> g_filter_types{{
    {BlockFilterType::Basic, "basic"},
}};

/** Basic filter parameters: P and M chosen for a false-positive rate near 1/784931. */
constexpr uint8_t BASIC_FILTER_P{19};
constexpr uint32_t BASIC_FILTER_M{784931};

/**
 * Every non-empty output script of the block except OP_RETURN outputs, and
 * every non-empty script of a spent coin (those are not tested for OP_RETURN).
 */
GolombCodedSetFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo)
{
    GolombCodedSetFilter::ElementSet elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) {
            const CScript& script{txout.scriptPubKey};
            if (script.empty() || script[0] == OP_RETURN) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& coin : tx_undo.vprevout) {
            const CScript& script{coin.out.scriptPubKey};
            if (script.empty()) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

} // namespace

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter)
    : m_filter_type{filter_type}, m_block_hash{block_hash}, m_filter{ParamsOrThrow(), std::move(filter)}
{
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    : m_filter_type{filter_type}, m_block_hash{block.GetHash()}, m_filter{ParamsOrThrow(), BasicFilterElements(block, block_undo)}
{
}

bool BlockFilter::MakeParams(GolombCodedSetFilter::Params& params) const
{
    if (m_filter_type != BlockFilterType::Basic) return false;
    // The keys come from the block hash so every block hashes its scripts differently.
    params.m_siphash_k0 = ReadLE64(m_block_hash.begin());
    params.m_siphash_k1 = ReadLE64(m_block_hash.begin() + 8);
    params.m_P = BASIC_FILTER_P;
    params.m_M = BASIC_FILTER_M;
    return true;
}

GolombCodedSetFilter::Params BlockFilter::ParamsOrThrow() const
{
    GolombCodedSetFilter::Params params;
    if (!MakeParams(params)) throw std::invalid_argument("unknown filter_type");
    return params;
}

uint256 BlockFilter::ComputeFilterHash() const { return Hash(GetEncodedFilter()); }

uint256 BlockFilter::ChainFilterHeader(const uint256& prev_header) const { return Hash(ComputeFilterHash(), prev_header); }

const std::string& BlockFilterTypeToName(BlockFilterType filter_type)
{
    static const std::string unknown;
    for (const auto& [type, name] : g_filter_types) {
        if (type == filter_type) return name;
    }
    return unknown;
}

bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& KnownBlockFilterTypes()
{
    static const std::set<BlockFilterType> types{[] {
        std::set<BlockFilterType> all;
        for (const auto& entry : g_filter_types) all.insert(entry.first);
        return all;
    }()};
    return types;
}

const std::string& BlockFilterTypeList()
{
    static const std::string list{[] {
        std::vector<std::string> names;
        for (const auto& entry : g_filter_types) names.push_back(entry.second);
        return JoinStrings(names, ", ");
    }()};
    return list;
}
