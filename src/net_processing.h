// The peer manager: the protocol logic that answers peers' messages, asks
// them for headers, blocks and transactions, decides what the node announces
// to whom, and follows the chain through the validation signals.
//
// Stand-in until the peer-to-peer layer lands: it has the class's name,
// factory and the calls start-up and transaction submission make; with no
// peers it announces nothing and only records the best block that start-up
// tells it.
//
// Thread-safety: every operation may be called from any thread; the record
// is atomic.
#ifndef QUENTA_NET_PROCESSING_H
#define QUENTA_NET_PROCESSING_H

#include <node/types.h>
#include <primitives/transaction.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <memory>

class AddrMan;
class BanMan;
class CConnman;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
namespace node {
class Warnings;
} // namespace node

class PeerManager : public CValidationInterface
{
public:
    struct Options {
        /** Transactions from peers are not accepted (-blocksonly). */
        bool ignore_incoming_txs{false};
    };

    static std::unique_ptr<PeerManager> Make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                             ChainstateManager& chainman, CTxMemPool& mempool,
                                             node::Warnings& warnings, Options options);

    /** Records the height and time of the best block, for the version messages. */
    virtual void SetBestBlock(int32_t height, std::chrono::seconds time) = 0;
    /** Schedules the periodic peer tasks (stale-tip checks, address broadcasts). */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;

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
