// Why a transaction left the mempool. Every removal carries one reason; the
// validation signals pass it on to listeners, and logs and RPC show its text.
// Thread-safety: a plain enumeration and a pure function.
#ifndef QUENTA_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define QUENTA_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <string>

/** The reasons, with stable values; there are exactly these six. */
enum class MemPoolRemovalReason {
    EXPIRY = 0,    //!< older than the expiry time
    SIZELIMIT = 1, //!< evicted to keep the mempool within its size limit
    REORG = 2,     //!< invalid or immature after a reorganisation, or a descendant of such a transaction
    BLOCK = 3,     //!< confirmed by a connected block
    CONFLICT = 4,  //!< spends an output that a connected block's transaction spends
    REPLACED = 5,  //!< replaced by a replacement transaction or package
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced"; any other value is an internal bug. */
std::string MemPoolRemovalReasonName(MemPoolRemovalReason reason);

#endif // QUENTA_KERNEL_MEMPOOL_REMOVAL_REASON_H
