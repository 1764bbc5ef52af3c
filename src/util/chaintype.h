// The kinds of chain a node can run on.
// Thread-safety: pure functions.
#ifndef QUENTA_UTIL_CHAINTYPE_H
#define QUENTA_UTIL_CHAINTYPE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class ChainType : int32_t {
    CHAIN_MAIN = 0,
    CHAIN_TEST = 1,
    CHAIN_SIGNET = 2,
    CHAIN_REGTEST = 3,
    CHAIN_TESTNET4 = 4,
};

/** "main", "test", "signet", "regtest" or "testnet4"; any other value is an assertion failure. */
std::string ChainTypeName(ChainType chain);

/** The chain whose name equals the text exactly (case-sensitive), or none. */
std::optional<ChainType> ChainTypeFromName(std::string_view name);

#endif // QUENTA_UTIL_CHAINTYPE_H
