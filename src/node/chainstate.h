// Chainstate loading at start-up: the block tree from the block-index
// database, the genesis block, the chainstates (with a snapshot chainstate an
// earlier run left on disk), each chainstate's coins database (finishing an
// interrupted write-down) and cache, its tip and candidates, and then a check
// of the last blocks against the files and the coins.
//
// Each step returns a status and the message start-up shows the user; most
// failures can be cured by rebuilding the databases, which start-up offers.
//
// Thread-safety: LoadChainstate and VerifyLoadedChainstate take cs_main for
// their whole work; the interrupt signal may be raised by any thread and is
// polled while the block tree loads and while blocks are verified.
#ifndef QUENTA_NODE_CHAINSTATE_H
#define QUENTA_NODE_CHAINSTATE_H

#include <init/option_defaults.h>
#include <kernel/cs_main.h>
#include <threadsafety.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <tuple>

class ChainstateManager;
class CTxMemPool;

namespace node {

struct CacheBudget;

struct ChainstateLoadOptions {
    /** Handed to the first chainstate. */
    CTxMemPool* mempool{nullptr};
    bool coins_db_in_memory{false};
    /** The coins databases are being rebuilt: their contents are discarded and treated as empty. */
    bool wipe_chainstate_db{false};
    bool prune{false};
    /** A verification that had to skip its level-3 checks fails instead of warning. */
    bool require_full_verification{true};
    /** How many of the last blocks verification checks ("-checkblocks"), and how thoroughly ("-checklevel"). */
    int64_t check_blocks{DEFAULT_CHECKBLOCKS};
    int64_t check_level{DEFAULT_CHECKLEVEL};
    /** Run when a read from a coins database fails; empty for none. */
    std::function<void()> coins_error_cb{};
};

/** Values are fixed. */
enum class ChainstateLoadStatus : uint32_t {
    LOAD_OK = 0,
    LOAD_FAILED = 1,               //!< rebuilding the databases may help
    LOAD_FAILED_FATAL = 2,         //!< rebuilding does not help; start-up stops
    LOAD_INCOMPATIBLE_DB = 3,      //!< the databases belong to another chain or use an unsupported format
    LOAD_INSUFFICIENT_DBCACHE = 4, //!< the required level-3 verification did not fit the cache
    LOAD_INTERRUPTED = 5,          //!< the interrupt signal was raised; no message
};

/** The status and the message for the user, empty for LOAD_OK and LOAD_INTERRUPTED. */
using ChainstateLoadResult = std::tuple<ChainstateLoadStatus, bilingual_str>;

/**
 * Loads the block tree, creates the chainstates and opens their coins databases and caches
 * within the coins budgets of `cache_sizes`. A snapshot chainstate found on disk is deleted when
 * the coins are being rebuilt; otherwise, once its background chainstate has reached the
 * snapshot's base, the two are compared: a validated snapshot's coins take the background
 * chainstate's place, leaving one chainstate, and any other verdict is LOAD_FAILED_FATAL. On
 * failure the manager keeps what was created so far; start-up destroys it before trying again.
 * A failed directory move of that clean-up is reported as fatal and its filesystem error
 * propagates. Takes cs_main.
 */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const CacheBudget& cache_sizes,
                                    const ChainstateLoadOptions& options);

/** The part of LoadChainstate after the chainstates exist: block tree, coins, tips and candidates. */
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Checks the last blocks of every chainstate with coins, and that no tip lies in the future. Takes cs_main. */
ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // QUENTA_NODE_CHAINSTATE_H
