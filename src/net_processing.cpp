#include <net_processing.h>

#include <atomic>

namespace {

class PeerManagerImpl final : public PeerManager
{
public:
    void SetBestBlock(int32_t height, std::chrono::seconds time) override
    {
        m_best_height = height;
        m_best_time = time.count();
    }
    void StartScheduledTasks(CScheduler&) override {}
    void AnnounceTransaction(const Wtxid&) override {}
    // Without connections nothing can carry a private broadcast: the queue takes nothing.
    node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef&) override
    {
        return node::TransactionError::PRIVATE_QUEUE_FULL;
    }

private:
    std::atomic<int32_t> m_best_height{-1};
    std::atomic<int64_t> m_best_time{0};
};

} // namespace

std::unique_ptr<PeerManager> PeerManager::Make(CConnman&, AddrMan&, BanMan*, ChainstateManager&, CTxMemPool&,
                                               node::Warnings&, Options)
{
    return std::make_unique<PeerManagerImpl>();
}
