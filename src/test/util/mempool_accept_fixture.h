// The chain and pool the mempool acceptance tests share: a regtest chain of
// 120 blocks whose first 100 coinbases are mature, a pool its chainstate keeps
// in step (consistency check after every change) with its own recorded
// signals, and helpers to spend harness coins and submit transactions.
//
// Thread-safety: for one test thread.
#ifndef QUENTA_TEST_UTIL_MEMPOOL_ACCEPT_FIXTURE_H
#define QUENTA_TEST_UTIL_MEMPOOL_ACCEPT_FIXTURE_H

#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <mempool_accept.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/chain_harness.h>
#include <test/util/mempool.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace test {

/** What listeners learn of each accepted transaction. */
struct AddedEvent {
    NewMempoolTransactionInfo info;
    uint64_t sequence;
};

class AdditionRecorder : public CValidationInterface
{
public:
    std::vector<AddedEvent> events;

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        events.push_back({info, sequence});
    }
};

inline SpendableOutput OutputOf(const CTransactionRef& tx, uint32_t n = 0) { return {{tx->GetHash(), n}, tx->vout[n]}; }

/** A chain of 120 blocks whose first 100 coinbases are mature, and a pool kept by its chainstate. */
struct AcceptFixture {
    explicit AcceptFixture(kernel::MemPoolOptions opts = {})
        : pool{[&] {
              opts.check_interval = 1;
              opts.signals = &pool_signals.signals;
              bilingual_str error;
              return std::make_unique<CTxMemPool>(opts, error);
          }()}
    {
        pool_signals.signals.RegisterValidationInterface(&additions);
        for (const CBlock& block : harness.MineCoinbases(120)) blocks.push_back(block);
    }
    ~AcceptFixture() { pool_signals.signals.UnregisterValidationInterface(&additions); }

    test::RecordedSignals pool_signals;
    AdditionRecorder additions;
    std::unique_ptr<CTxMemPool> pool;
    ChainHarness harness{ChainHarnessOptions{.mempool = pool.get()}};
    std::vector<CBlock> blocks;

    /** A mature coinbase output not handed out before. */
    SpendableOutput Coin() { return ChainHarness::MinerOutput(blocks.at(m_next_coin++)); }

    /** Spends `inputs` into `outputs` P2WSH(OP_TRUE) outputs sharing what is left after `fee`. */
    CMutableTransaction Spend(const std::vector<SpendableOutput>& inputs, CAmount fee, size_t outputs = 1)
    {
        CAmount total{0};
        for (const auto& in : inputs) total += in.out.nValue;
        std::vector<CTxOut> outs;
        for (size_t i{0}; i < outputs; ++i) {
            const CAmount share{(total - fee) / static_cast<CAmount>(outputs)};
            outs.emplace_back(i + 1 == outputs ? total - fee - share * static_cast<CAmount>(outputs - 1) : share,
                              test::OpTrueOutputScript());
        }
        return test::SpendOpTrue(inputs, std::move(outs));
    }
    CTransactionRef SpendRef(const std::vector<SpendableOutput>& inputs, CAmount fee, size_t outputs = 1)
    {
        return MakeTransactionRef(Spend(inputs, fee, outputs));
    }

    MempoolAcceptResult Submit(const CTransactionRef& tx, bool test_only = false, bool bypass = false)
    {
        LOCK(::cs_main);
        return AcceptToMemoryPool(harness.chainstate(), tx, GetTimeSeconds(), bypass, test_only);
    }
    /** Submits `tx`, which must be accepted. */
    CTransactionRef Accept(const CTransactionRef& tx)
    {
        const auto result{Submit(tx)};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return tx;
    }

    /** Accepts a spend of `coin` paying 1000 with two outputs, and a child of its second output paying 1000. */
    std::pair<CTransactionRef, CTransactionRef> AcceptWithChild(const SpendableOutput& coin)
    {
        const auto parent{Accept(SpendRef({coin}, 1000, 2))};
        return {parent, Accept(SpendRef({OutputOf(parent, 1)}, 1000))};
    }

    uint64_t Sequence()
    {
        LOCK(pool->cs_mempool);
        return pool->CurrentSequence();
    }
    void Check()
    {
        LOCK(::cs_main);
        pool->check(harness.chainstate().CoinsTip(), harness.Tip().nHeight + 1);
    }
    std::vector<AddedEvent> DeliverAdditions()
    {
        pool_signals.signals.FlushBackgroundCallbacks();
        return std::exchange(additions.events, {});
    }
    int TipHeight() { return harness.Tip().nHeight; }

private:
    size_t m_next_coin{0};
};

} // namespace test

#endif // QUENTA_TEST_UTIL_MEMPOOL_ACCEPT_FIXTURE_H
