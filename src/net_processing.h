// The peer manager: handles the messages of every peer and decides what the
// node announces to whom. This declares the part of its interface that the
// node's own transaction submission uses; the message handling joins it.
//
// Thread-safety: every operation may be called from any thread; the peer
// manager guards its state with locks of its own.
#ifndef QUENTA_NET_PROCESSING_H
#define QUENTA_NET_PROCESSING_H

#include <node/types.h>
#include <primitives/transaction.h>

class PeerManager
{
public:
    virtual ~PeerManager() = default;

    /** Queues `wtxid` for announcement to all peers; the message-handling thread announces it later. */
    virtual void AnnounceTransaction(const Wtxid& wtxid) = 0;

    /**
     * Schedules `tx` for private broadcast, through short-lived connections
     * that carry nothing else: SUCCESS when scheduled or already scheduled,
     * PRIVATE_QUEUE_FULL when the queue is full.
     */
    virtual node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
};

#endif // QUENTA_NET_PROCESSING_H
