#include <coinsviewoverlay.h>

#include <crypto/siphash.h>
#include <logging.h>
#include <random.h>
#include <util/check.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

namespace {

/** Hashes txids for the set of a block's transactions, under a salt of its own. */
class SaltedTxidHasher
{
    PresaltedSipHasher m_hasher;

public:
    SaltedTxidHasher() : m_hasher{FastRandomContext{}.Next64(), FastRandomContext{}.Next64()} {}
    size_t operator()(const Txid& txid) const { return m_hasher.Hash256(txid.ToUint256()); }
};

std::string SubmitFailureText(ThreadPool::SubmitError error)
{
    switch (error) {
    case ThreadPool::SubmitError::Inactive: return "No active workers";
    case ThreadPool::SubmitError::Interrupted: return "Interrupted";
    }
    return "Unknown error";
}

/** Waits for a worker to publish an entry: a short spin, then a blocking wait. */
void WaitReady(const std::atomic_flag& ready)
{
    for (int spin{0}; spin < 100; ++spin) {
        if (ready.test(std::memory_order_acquire)) return;
    }
    ready.wait(false, std::memory_order_acquire);
}

} // namespace

CoinsViewOverlay::InputToFetch::InputToFetch(InputToFetch&& other) noexcept : outpoint{other.outpoint}
{
    Assert(!other.coin);
    Assert(!other.ready.test(std::memory_order_relaxed));
}

CoinsViewOverlay::CoinsViewOverlay(CCoinsView* base, std::shared_ptr<ThreadPool> thread_pool)
    : CCoinsViewCache(base), m_thread_pool{std::move(thread_pool)}
{
}

CoinsViewOverlay::~CoinsViewOverlay()
{
    StopFetching();
}

CCoinsViewCache::ResetGuard CoinsViewOverlay::StartFetching(const CBlock& block)
{
    Assert(m_futures.empty());
    Assert(m_inputs.empty());
    Assert(m_input_head.load(std::memory_order_relaxed) == 0);
    Assert(m_input_tail == 0);

    const size_t workers{m_thread_pool ? m_thread_pool->WorkersCount() : 0};
    if (workers == 0 || block.vtx.size() < 2) return ResetGuard{*this};

    // Coins made inside the block are found in the overlay when connecting reaches them; only
    // inputs spending earlier transactions of the block are skipped, so one spending a later
    // transaction of the same block is queued (and found missing).
    std::unordered_set<Txid, SaltedTxidHasher> block_txids;
    block_txids.reserve(block.vtx.size());
    block_txids.insert(block.vtx[0]->GetHash());
    for (size_t i{1}; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        for (const CTxIn& input : tx.vin) {
            if (!block_txids.contains(input.prevout.hash)) m_inputs.emplace_back(input.prevout);
        }
        block_txids.insert(tx.GetHash());
    }
    if (m_inputs.empty()) return ResetGuard{*this};

    std::vector<std::function<void()>> tasks(workers, [this] {
        while (ProcessInput()) {
        }
    });
    auto submitted{m_thread_pool->Submit(std::move(tasks))};
    if (submitted) {
        m_futures = std::move(*submitted);
    } else {
        LogWarning("Failed to submit prevout fetch tasks (%s); falling back to single-threaded fetching for this block.",
                   SubmitFailureText(submitted.error()));
        m_inputs.clear();
        StopFetching();
    }
    return ResetGuard{*this};
}

bool CoinsViewOverlay::ProcessInput()
{
    const uint32_t index{m_input_head.fetch_add(1, std::memory_order_relaxed)};
    if (index >= m_inputs.size()) return false;
    InputToFetch& input{m_inputs[index]};
    // The connecting thread got here first and fetches the coin itself.
    if (input.claimed.exchange(true, std::memory_order_acq_rel)) return true;
    try {
        input.coin = base->PeekCoin(input.outpoint);
    } catch (...) {
        input.error = std::current_exception();
    }
    Assert(!input.ready.test_and_set(std::memory_order_release));
    input.ready.notify_one();
    return true;
}

std::optional<Coin> CoinsViewOverlay::GetCoinFromBase(const COutPoint& outpoint) const
{
    const uint32_t tail{m_input_tail};
    if (tail < m_inputs.size() && m_inputs[tail].outpoint == outpoint) {
        m_input_tail = tail + 1;
        InputToFetch& input{m_inputs[tail]};
        if (!input.claimed.exchange(true, std::memory_order_acq_rel)) {
            // No worker has reached this entry yet: fetching it here beats waiting for one.
            return base->PeekCoin(outpoint);
        }
        WaitReady(input.ready);
        if (input.error) std::rethrow_exception(input.error);
        std::optional<Coin> coin{std::move(input.coin)};
        input.coin.reset();
        return coin;
    }
    // Out of queue order: a serial lookup. The tail stays, so the queued entry can still be
    // taken when its outpoint is asked for.
    return base->PeekCoin(outpoint);
}

void CoinsViewOverlay::StopFetching()
{
    if (m_futures.empty()) {
        Assert(m_inputs.empty());
        Assert(m_input_head.load(std::memory_order_relaxed) == 0);
        Assert(m_input_tail == 0);
        return;
    }
    m_input_head.store(static_cast<uint32_t>(m_inputs.size()), std::memory_order_relaxed);
    // A worker inside ProcessInput finishes its entry first.
    for (auto& future : m_futures) future.wait();
    m_futures.clear();
    m_inputs.clear();
    m_input_head.store(0, std::memory_order_relaxed);
    m_input_tail = 0;
}

void CoinsViewOverlay::Flush(bool reallocate)
{
    if (m_input_tail != m_inputs.size()) {
        LogWarning("Block %s input prevout prefetch queue was not fully consumed; inputs were accessed out of order, "
                   "so prefetching degraded to serial lookups for this block.",
                   GetBestBlock().ToString());
    }
    StopFetching();
    CCoinsViewCache::Flush(reallocate);
}

void CoinsViewOverlay::Reset()
{
    StopFetching();
    CCoinsViewCache::Reset();
}
