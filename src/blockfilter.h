// The kinds of compact block filter and their names. The names are what
// -blockfilterindex, the filter RPCs and REST accept.
//
// Thread-safety: the name table is constant; KnownBlockFilterTypes and
// BlockFilterTypeList build their values once, on first use, under the
// language's thread-safe initialisation of function-local statics.
#ifndef QUENTA_BLOCKFILTER_H
#define QUENTA_BLOCKFILTER_H

#include <cstdint>
#include <set>
#include <string>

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

#endif // QUENTA_BLOCKFILTER_H
