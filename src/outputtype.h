// Output types: the address families a user can ask for (legacy,
// script-hash-wrapped witness v0, native witness v0, witness v1), their names
// and the family a destination belongs to.
// Thread-safety: pure functions over constant data.
#ifndef QUENTA_OUTPUTTYPE_H
#define QUENTA_OUTPUTTYPE_H

#include <addresstype.h>

#include <array>
#include <optional>
#include <string>

enum class OutputType {
    LEGACY,
    P2SH_SEGWIT,
    BECH32,
    BECH32M,
    UNKNOWN,
};

/** The selectable types, in the order users and the wallet see them; UNKNOWN is not one. */
inline constexpr std::array<OutputType, 4> AllOutputTypes{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                                        OutputType::BECH32M};

/** The name text of a type, alive until exit; a value outside the enumeration stops the program. */
const std::string& OutputTypeName(OutputType type);

/** Exact, case-sensitive match of a selectable type's name; "unknown" and anything else give nothing. */
std::optional<OutputType> OutputTypeFromName(const std::string& name);

/** The selectable names, each in double quotes, separated by ", ". */
std::string OutputTypeNameList();

/** The family of a destination; nothing for kinds without one (no destination, bare key, anchor). */
std::optional<OutputType> OutputTypeForDestination(const CTxDestination& dest);

#endif // QUENTA_OUTPUTTYPE_H
