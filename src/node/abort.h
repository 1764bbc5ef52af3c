// The one path for errors after which the node must not go on: a failed write
// of block or undo data, a corrupt database found while connecting blocks, a
// failed flush.
//
// Thread-safety: may be called from any thread; it holds no lock of its own,
// in particular none across the shutdown request.
#ifndef QUENTA_NODE_ABORT_H
#define QUENTA_NODE_ABORT_H

#include <atomic>
#include <functional>

struct bilingual_str;

namespace node {

class Warnings;

/**
 * Records the error as the internal-failure warning (when `warnings` is given;
 * the registry keeps the first such message), shows "A fatal internal error
 * occurred, see <debug log file> for details: <message>" through the
 * message box, sets `exit_status` to 1 and calls `shutdown_request` when it is
 * not empty, logging an error line when that reports failure.
 *
 * It never stops the process and never throws: the caller treats its own
 * operation as failed and the node winds down through its ordinary shutdown.
 * Every call tells the user again.
 */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, const bilingual_str& message, Warnings* warnings);

} // namespace node

#endif // QUENTA_NODE_ABORT_H
