// Database verification: re-checks the most recent blocks of a chainstate
// against the block files, the undo files and the coins, at one of five levels
// of thoroughness. It changes nothing on disk: blocks are undone and connected
// again only in a temporary coins cache that is thrown away.
//
// Thread-safety: the caller holds cs_main for the whole verification, so no
// block is connected meanwhile; progress goes to the notifications on the
// calling thread.
#ifndef QUENTA_VERIFY_DB_H
#define QUENTA_VERIFY_DB_H

#include <kernel/cs_main.h>
#include <threadsafety.h>

#include <cstdint>

class CCoinsView;
class Chainstate;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace kernel {
class Notifications;
} // namespace kernel

/** The outcome of a verification. Values are fixed. */
enum class VerifyDBResult : uint32_t {
    VERIFY_OK = 0,                     //!< every requested check passed, or there was nothing to check
    VERIFY_CORRUPTED_BLOCK_DB = 1,     //!< a block, an undo record or the coins are inconsistent
    VERIFY_INTERRUPTED = 2,            //!< the node's interrupt signal was raised
    VERIFY_SKIPPED_LEVEL3 = 3,         //!< levels 3 and 4 were skipped: the undone coins would not fit the cache budget
    VERIFY_SKIPPED_MISSING_BLOCKS = 4, //!< the walk stopped at a block without data (pruned, or below a snapshot)
};

class CVerifyDB
{
public:
    /** Reports the start of verification (0 %) to `notifications`, which must outlive the verifier. */
    explicit CVerifyDB(kernel::Notifications& notifications);
    /** Reports the end (100 %). */
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /**
     * Checks the last `nCheckDepth` blocks of the chainstate's chain (the whole chain above genesis
     * when below 1 or beyond the height) at `nCheckLevel`, clamped to 0..4, using a temporary
     * cache over `coinsview`, which must be at the chain's tip. Each level adds to the ones below:
     * 0 reads the blocks, 1 checks them, 2 reads their undo data, 3 undoes them on the coins,
     * 4 connects them again. Every error is one error line.
     */
    [[nodiscard]] VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                          CCoinsView& coinsview, int nCheckLevel, int nCheckDepth)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    kernel::Notifications& m_notifications;
};

#endif // QUENTA_VERIFY_DB_H
