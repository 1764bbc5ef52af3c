// A peer manager for tests of transaction submission: it records what the
// node asks it to announce or to broadcast privately, and answers private
// broadcasts with a result the test chooses.
//
// Thread-safety: for one test thread.
#ifndef QUENTA_TEST_UTIL_PEER_MANAGER_H
#define QUENTA_TEST_UTIL_PEER_MANAGER_H

#include <net_processing.h>
#include <node/types.h>
#include <primitives/transaction.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace test {

class RecordingPeerManager : public PeerManager
{
public:
    void SetBestBlock(int32_t, std::chrono::seconds) override {}
    void StartScheduledTasks(CScheduler&) override {}
    void AnnounceTransaction(const Wtxid& wtxid) override { announced.push_back(wtxid); }
    node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) override
    {
        privately.push_back(tx->GetWitnessHash());
        return private_result;
    }
    std::vector<Wtxid> announced;
    std::vector<Wtxid> privately;
    node::TransactionError private_result{node::TransactionError::SUCCESS};
};

} // namespace test

#endif // QUENTA_TEST_UTIL_PEER_MANAGER_H
