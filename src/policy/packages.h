// Packages: small ordered groups of related unconfirmed transactions that are
// judged together, so that a child can pay for parents that would not be
// accepted alone.
//
// These are the context-free rules: the count and weight limits, no
// duplicates, parents before children, no two transactions spending one
// output; the two recognised shapes (a child with its parents, and a child
// with parents that do not spend each other); and the package hash, which
// names a package by its members whatever their order. Nothing here looks at
// the chain or the mempool.
//
// Thread-safety: pure functions.
#ifndef QUENTA_POLICY_PACKAGES_H
#define QUENTA_POLICY_PACKAGES_H

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <primitives/transaction_hashers.h>
#include <uint256.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

/** The most transactions a package may hold. */
inline constexpr uint32_t MAX_PACKAGE_COUNT{25};
/** The most weight a package of two or more transactions may have in total. */
inline constexpr int64_t MAX_PACKAGE_WEIGHT{404'000};

/** Transactions in the submitter's order, parents expected before children. Elements are never null. */
using Package = std::vector<CTransactionRef>;

/** Txids of a package, as `IsTopologicallySorted` consumes them. */
using PackageTxidSet = std::unordered_set<Txid, SaltedTxidHasher>;

/**
 * Whether the package keeps the context-free rules, in this order: at most
 * MAX_PACKAGE_COUNT transactions ("package-too-many-transactions"), at most
 * MAX_PACKAGE_WEIGHT in total for two or more ("package-too-large"), no txid
 * twice ("package-contains-duplicates"), sorted ("package-not-sorted"),
 * conflict-free ("conflict-in-package"). On the first failure the state is
 * made invalid with PACKAGE_POLICY and that reason; on success it is left as
 * it was. An empty package is well-formed.
 */
[[nodiscard]] bool CheckPackageWellFormed(const Package& txns, PackageValidationState& state);

/**
 * No two transactions spend the same outpoint, and every transaction has an
 * input. Two inputs of one transaction that spend the same outpoint are not
 * caught here: single-transaction checks refuse them.
 */
[[nodiscard]] bool IsConflictFreePackage(const Package& txns);

/** No transaction spends an output of a transaction placed after it. */
[[nodiscard]] bool IsTopologicallySorted(const Package& txns);
/** As above, consuming a prepared set of every txid of the package. */
[[nodiscard]] bool IsTopologicallySorted(const Package& txns, PackageTxidSet later_txids);

/**
 * Two or more transactions, and the last (the child) spends an output of
 * each of the others (the parents); parents may spend each other.
 */
[[nodiscard]] bool IsChildAndParents(const Package& package);

/** `IsChildAndParents`, and no parent spends another parent. */
[[nodiscard]] bool IsChildAndIndependentParents(const Package& package);

/**
 * The single SHA-256 of the transactions' wtxids, sorted as 256-bit numbers
 * read little-endian (the order of their hex display), each fed in stored
 * byte order. Independent of the order of the transactions; an empty list
 * gives the SHA-256 of no bytes.
 */
uint256 ComputePackageHash(const std::vector<CTransactionRef>& transactions);

#endif // QUENTA_POLICY_PACKAGES_H
