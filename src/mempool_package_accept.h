// Package acceptance: a child submitted together with its parents, so that
// it can pay for parents whose own fee rate is too low for the mempool.
//
// Submission tries every transaction alone first and keeps those accepted;
// the rest are judged together only when their failures were about fees or
// about inputs a package parent provides. A package may replace mempool
// transactions only as one parent with one child. Testing judges the whole
// package together and adds nothing.
//
// Thread-safety: callers hold `cs_main`; the pool's lock is taken for the
// evaluation, the limiting of the pool and the bookkeeping after it.
#ifndef QUENTA_MEMPOOL_PACKAGE_ACCEPT_H
#define QUENTA_MEMPOOL_PACKAGE_ACCEPT_H

#include <kernel/cs_main.h>
#include <mempool_accept_result.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <threadsafety.h>

#include <functional>
#include <optional>

class Chainstate;
class CTransaction;
class CTxMemPool;
class TxValidationState;

/**
 * Tests or submits `package` (not empty, no null element) for `pool`, the
 * chainstate's mempool. `client_maxfeerate` caps each transaction's own
 * modified fee rate. Coins pulled into the chainstate's cache are dropped
 * again when testing or when the package failed; the chainstate is flushed
 * in the periodic mode. The result has one entry per transaction judged,
 * keyed by the package's wtxids.
 */
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * Test hook: when set, package submission calls it in place of each member's
 * consensus script pass; false (with the state made invalid) fails the pass.
 */
extern std::function<bool(const CTransaction&, TxValidationState&)> g_package_consensus_check_for_test;

#endif // QUENTA_MEMPOOL_PACKAGE_ACCEPT_H
