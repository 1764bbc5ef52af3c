// Compact block filters: a Golomb-coded set of the scripts a block pays to
// and spends from, its filter hash and the chain of filter headers, and the
// kinds of filter with their names (what -blockfilterindex, the filter RPCs
// and REST accept).
//
// Thread-safety: a BlockFilter is an immutable value, readable from any
// thread. The name table is constant; KnownBlockFilterTypes and
// BlockFilterTypeList build their values once, on first use, under the
// language's thread-safe initialisation of function-local statics.
#ifndef QUENTA_BLOCKFILTER_H
#define QUENTA_BLOCKFILTER_H

#include <gcsfilter.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CBlock;
class CBlockUndo;

enum class BlockFilterType : uint8_t {
    Basic = 0,
    Invalid = 255,
};

/** The type's name; an empty text for a type without one. */
const std::string& BlockFilterTypeToName(BlockFilterType filter_type);

/** Sets `filter_type` to the type named exactly `name` (case-sensitive) and returns true; false, leaving it alone, for any other text. */
bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type);

/** Every type that has a name. */
const std::set<BlockFilterType>& KnownBlockFilterTypes();

/** The names of every type, in table order, joined with ", ". */
const std::string& BlockFilterTypeList();

/** One block's filter of one type. */
class BlockFilter
{
public:
    /** An Invalid-typed placeholder with a zero block hash and the empty default filter. */
    BlockFilter() = default;

    /** A filter as stored. Throws std::invalid_argument for an unknown type, std::ios_base::failure for a bad count. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter);

    /**
     * Builds the filter of a block from the block and the coins it spent.
     * Throws std::invalid_argument for an unknown type.
     */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GolombCodedSetFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** Double SHA-256 of the encoded filter. */
    uint256 ComputeFilterHash() const;
    /** Double SHA-256 of this filter's hash followed by the previous block's filter header. */
    uint256 ChainFilterHeader(const uint256& prev_header) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << GetEncodedFilter();
    }

private:
    /** The filter parameters of this type and block; false for a type without them. */
    bool MakeParams(GolombCodedSetFilter::Params& params) const;
    GolombCodedSetFilter::Params ParamsOrThrow() const;

    BlockFilterType m_filter_type{BlockFilterType::Invalid};
    uint256 m_block_hash;
    GolombCodedSetFilter m_filter;
};

#endif // QUENTA_BLOCKFILTER_H
