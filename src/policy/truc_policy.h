// TRUC: the topologically restricted policy that version-3 transactions opt
// into. A version-3 transaction has at most one unconfirmed parent and at most
// one unconfirmed child, version-3 and other transactions never depend on each
// other while unconfirmed, and both a TRUC transaction and a TRUC child are
// limited in size. Because a parent can have only one child, a new child may
// take the place of its sibling; the single-transaction check offers that
// sibling for eviction instead of refusing outright.
//
// Thread-safety: the checks read the mempool; the caller holds `cs_main` and
// the pool's lock across a check so that the parent entries stay valid.
#ifndef QUENTA_POLICY_TRUC_POLICY_H
#define QUENTA_POLICY_TRUC_POLICY_H

#include <policy/packages.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

/** The version that opts a transaction into TRUC. */
inline constexpr int32_t TRUC_VERSION{3};
/** Ancestor and descendant limits of a TRUC transaction, itself included. */
inline constexpr unsigned int TRUC_ANCESTOR_LIMIT{2};
inline constexpr unsigned int TRUC_DESCENDANT_LIMIT{2};
/** The largest TRUC transaction, and the largest one with an unconfirmed parent, in sigop-adjusted virtual bytes. */
inline constexpr int64_t TRUC_MAX_VSIZE{10'000};
inline constexpr int64_t TRUC_CHILD_MAX_VSIZE{1'000};

/**
 * Checks a transaction about to enter the mempool alone. `mempool_parents`
 * are its direct in-pool parents, `direct_conflicts` the txids it directly
 * conflicts with, `vsize` its sigop-adjusted virtual size. Empty when the
 * rules hold; otherwise the message naming the culprit and, when the only
 * problem is an existing child of the parent that may be evicted, that child
 * (null when none may).
 * Requires: the pool's lock held.
 */
std::optional<std::pair<std::string, CTransactionRef>> CheckTrucTransaction(const CTxMemPool& pool,
                                                                            const CTransactionRef& ptx,
                                                                            const CTxMemPool::EntryRefs& mempool_parents,
                                                                            const std::set<Txid>& direct_conflicts,
                                                                            int64_t vsize)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool);

/**
 * Checks a transaction of a package, with its parents inside the package and
 * in the mempool; a second child within a package is always a violation.
 * Empty when the rules hold, otherwise the message.
 * Requires: the pool's lock held.
 */
std::optional<std::string> CheckTrucPackage(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                            const Package& package, const CTxMemPool::EntryRefs& mempool_parents)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool);

/** Indices, in package order, of the package transactions before `ptx` (the same object) that it spends. */
std::vector<size_t> FindPackageParents(const Package& package, const CTransactionRef& ptx);

#endif // QUENTA_POLICY_TRUC_POLICY_H
