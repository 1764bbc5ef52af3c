// An estimate of the heap memory one transaction pins: the shared object
// itself plus every buffer its inputs, outputs, scripts and witnesses own.
// Memory budgets (the mempool, the transactions of rewound blocks) compare
// sums of it against their limits, so it must stay a deterministic model of
// the allocations rather than a measurement.
// Thread-safety: a pure function of an immutable transaction.
#ifndef QUENTA_PRIMITIVES_TRANSACTION_MEMUSAGE_H
#define QUENTA_PRIMITIVES_TRANSACTION_MEMUSAGE_H

#include <memusage.h>
#include <primitives/transaction.h>

#include <cstddef>

namespace memusage {

/** The transaction object with its shared-pointer control block. */
inline constexpr size_t TRANSACTION_OBJECT_USAGE{192};

/** Estimated heap bytes of a shared transaction. Scripts short enough to live
 *  inside the script object count nothing beyond the object itself. */
inline size_t RecursiveDynamicUsage(const CTransaction& tx)
{
    size_t usage{TRANSACTION_OBJECT_USAGE + DynamicUsage(tx.vin) + DynamicUsage(tx.vout)};
    for (const CTxIn& in : tx.vin) {
        usage += MallocUsage(in.scriptSig.allocated_memory());
        usage += DynamicUsage(in.scriptWitness.stack);
        for (const auto& item : in.scriptWitness.stack) usage += DynamicUsage(item);
    }
    for (const CTxOut& out : tx.vout) usage += MallocUsage(out.scriptPubKey.allocated_memory());
    return usage;
}

} // namespace memusage

#endif // QUENTA_PRIMITIVES_TRANSACTION_MEMUSAGE_H
