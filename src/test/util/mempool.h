// Test helpers for the mempool: a pool with its own confirmed coins, valid
// transactions over them of a chosen weight, additions through change sets,
// and a listener that records removal notifications.
//
// Thread-safety: for one test thread. Events are delivered when the test
// calls `Deliver`, on its own thread.
#ifndef QUENTA_TEST_UTIL_MEMPOOL_H
#define QUENTA_TEST_UTIL_MEMPOOL_H

#include <coins.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <random.h>
#include <scheduler.h>
#include <test/util/transaction.h>
#include <txmempool.h>
#include <util/task_runner.h>
#include <validationinterface.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace test {

/** One removal notification. */
struct RemovalEvent {
    Txid txid;
    MemPoolRemovalReason reason;
    uint64_t sequence;
    friend bool operator==(const RemovalEvent&, const RemovalEvent&) = default;
};

class RemovalRecorder : public CValidationInterface
{
public:
    std::vector<RemovalEvent> events;

protected:
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        events.push_back({tx->GetHash(), reason, sequence});
    }
};

/** Records what listeners learn of pool transactions confirmed by a block: the height and the txids, per call. */
class BlockRemovalRecorder : public CValidationInterface
{
public:
    std::vector<std::pair<unsigned int, std::vector<Txid>>> Calls()
    {
        const std::lock_guard lock{m_mutex};
        return m_calls;
    }

protected:
    void MempoolTransactionsRemovedForBlock(const std::shared_ptr<const CBlock>&,
                                            const std::vector<RemovedMempoolTransactionInfo>& removed, unsigned int height) override
    {
        std::vector<Txid> txids;
        for (const auto& r : removed) txids.push_back(r.info.tx->GetHash());
        const std::lock_guard lock{m_mutex};
        m_calls.emplace_back(height, std::move(txids));
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<unsigned int, std::vector<Txid>>> m_calls;
};

/** Validation signals whose queue runs only when the test asks, with a removal recorder registered. */
class RecordedSignals
{
public:
    RecordedSignals() { signals.RegisterValidationInterface(&recorder); }
    ~RecordedSignals() { signals.UnregisterAllValidationInterfaces(); }

    /** Delivers everything queued and returns the removals recorded so far (and forgets them). */
    std::vector<RemovalEvent> Deliver()
    {
        signals.FlushBackgroundCallbacks();
        return std::exchange(recorder.events, {});
    }

    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    RemovalRecorder recorder;
};

/** What a staged addition carries beside the transaction. */
struct StageOptions {
    int64_t time{0};
    uint32_t height{1};
    int64_t sigop_cost{0};
};

/**
 * A pool over a coins cache of its own. Transactions spend confirmed coins
 * made by `NewCoin` or outputs of earlier transactions; every output holds
 * `OUTPUT_VALUE`, so the fee is the input value minus the outputs.
 */
class MempoolHarness
{
public:
    static constexpr CAmount OUTPUT_VALUE{100'000};

    explicit MempoolHarness(kernel::MemPoolOptions opts = {}, bool record = true)
    {
        opts.check_interval = 1;
        if (record) {
            recorded.emplace();
            opts.signals = &recorded->signals;
        }
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
    }
    ~MempoolHarness() { pool.reset(); }

    /** A confirmed coin worth `value`. */
    COutPoint NewCoin(CAmount value = 10 * OUTPUT_VALUE)
    {
        uint256 hash;
        rng.FillBytes(std::span{hash.data(), hash.size()});
        const COutPoint outpoint{Txid::FromUint256(hash), 0};
        coins.AddCoin(outpoint, Coin{CTxOut{value, CScript{} << OP_TRUE}, 1, false}, false);
        return outpoint;
    }

    /**
     * A transaction spending `inputs` with `outputs` outputs of OUTPUT_VALUE;
     * with a `weight`, its first input's witness pads it to exactly that.
     */
    CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, size_t outputs = 1, int64_t weight = 0)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
        for (size_t i{0}; i < outputs; ++i) mtx.vout.emplace_back(OUTPUT_VALUE, CScript{} << OP_TRUE);
        // A distinct lock time keeps txids apart when the same coins are spent twice.
        mtx.nLockTime = static_cast<uint32_t>(++m_counter);
        if (weight > 0) Assert(PadWitnessToWeight(mtx, weight));
        return MakeTransactionRef(std::move(mtx));
    }

    /** Input value minus output value, from the coins and the pool. */
    CAmount FeeOf(const CTransaction& tx)
    {
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) {
            if (const auto coin{coins.GetCoin(txin.prevout)}) {
                in += coin->out.nValue;
            } else if (const auto parent{pool->FindTx(txin.prevout.hash)}) {
                in += parent->vout.at(txin.prevout.n).nValue;
            }
        }
        CAmount out{0};
        for (const CTxOut& o : tx.vout) out += o.nValue;
        return in - out;
    }

    /** Stages `tx` alone, applies it when it fits the cluster limits, and checks the pool. */
    std::optional<CTxMemPool::txiter> Add(const CTransactionRef& tx, StageOptions opts = {})
    {
        std::optional<CTxMemPool::txiter> added;
        {
            LOCK(pool->cs_mempool);
            const auto changeset{pool->OpenChangeSet()};
            const auto handle{changeset->StageAddition(tx, FeeOf(*tx), opts.time, opts.height, pool->CurrentSequence(),
                                                       false, opts.sigop_cost, LockPoints{})};
            if (!changeset->CheckClusterLimits()) return std::nullopt;
            changeset->Apply();
            added = handle;
        }
        Check();
        return added;
    }

    /** A new transaction spending one fresh coin, added. */
    CTxMemPool::txiter AddSingle(size_t outputs = 1, StageOptions opts = {}, int64_t weight = 0)
    {
        return *Assert(Add(MakeTx({NewCoin()}, outputs, weight), opts));
    }

    void Check() { pool->check(coins, /*spendheight=*/100); }

    std::vector<RemovalEvent> Deliver() { return recorded ? recorded->Deliver() : std::vector<RemovalEvent>{}; }

    FastRandomContext rng{/*deterministic=*/true};
    CCoinsViewCache coins{&CoinsViewEmpty::Get()};
    std::optional<RecordedSignals> recorded;
    std::unique_ptr<CTxMemPool> pool;

private:
    uint64_t m_counter{0};
};

} // namespace test

#endif // QUENTA_TEST_UTIL_MEMPOOL_H
