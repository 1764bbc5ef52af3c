// Transactions decoded from the input, spending mature coins of a regtest
// chain and one another, offered to AcceptToMemoryPool one after the other.
// Whatever they are, acceptance never crashes, the pool stays consistent with
// the chain's coins after each, and a test-only submission changes nothing.
#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <mempool_accept.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <ios>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A 110-block chain whose first ten coinbases are mature, kept for the whole process. */
struct AcceptSetup {
    test::ChainHarness harness{{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    std::vector<CBlock> mined{harness.MineCoinbases(110)};
};

CScript OutputScript(fuzz::DataProvider& provider)
{
    switch (provider.ConsumeIntegralInRange(0, 4)) {
    case 0: return CScript{} << OP_1 << std::vector<unsigned char>{0x4e, 0x73};
    case 1: return CScript{} << OP_RETURN << provider.ConsumeRandomLengthBytes(8);
    case 2: {
        const std::vector<uint8_t> bytes{provider.ConsumeRandomLengthBytes(40)};
        return CScript(bytes.begin(), bytes.end());
    }
    default: return test::OpTrueOutputScript();
    }
}

/** A transaction built from the input over the given spendable outputs, or decoded from raw bytes. */
CTransactionRef MakeTx(fuzz::DataProvider& provider, const std::vector<test::SpendableOutput>& spendable)
{
    if (provider.ConsumeIntegralInRange(0, 7) == 0) {
        const std::vector<uint8_t> raw{provider.ConsumeRandomLengthBytes(300)};
        DataStream stream{std::span{raw}};
        CMutableTransaction mtx;
        try {
            stream >> TX_WITH_WITNESS(mtx);
        } catch (const std::ios_base::failure&) {
            return nullptr;
        }
        return MakeTransactionRef(std::move(mtx));
    }
    CMutableTransaction mtx;
    mtx.version = provider.PickValue<uint32_t>({1, 2, 3, 3, provider.ConsumeIntegral<uint32_t>()});
    CAmount in_value{0};
    for (int n{provider.ConsumeIntegralInRange(1, 3)}; n > 0; --n) {
        const test::SpendableOutput& input{spendable[provider.ConsumeIntegralInRange<size_t>(0, spendable.size() - 1)]};
        CTxIn& in{mtx.vin.emplace_back(input.outpoint)};
        in_value += input.out.nValue;
        const CScript op_true{test::OpTrueScript()};
        in.scriptWitness.stack = {std::vector<unsigned char>(op_true.begin(), op_true.end())};
        if (provider.ConsumeIntegralInRange(0, 7) == 0) in.scriptWitness.stack = {provider.ConsumeRandomLengthBytes(90)};
        in.nSequence = provider.PickValue<uint32_t>({CTxIn::SEQUENCE_FINAL, 0xfffffffd, 0, provider.ConsumeIntegral<uint32_t>()});
    }
    const int outputs{provider.ConsumeIntegralInRange(1, 3)};
    const CAmount fee{provider.PickValue<CAmount>({0, 100, 1000, 50'000, provider.ConsumeIntegral<CAmount>()})};
    for (int n{0}; n < outputs; ++n) {
        const CAmount value{provider.ConsumeIntegralInRange(0, 9) == 0 ? provider.ConsumeIntegralInRange<CAmount>(0, 1000)
                                                                       : (in_value - fee) / outputs};
        mtx.vout.emplace_back(value, OutputScript(provider));
    }
    if (provider.ConsumeBool()) mtx.nLockTime = provider.ConsumeIntegralInRange<uint32_t>(0, 200);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

FUZZ_TARGET(tx_pool_accept, .seeds = {std::string(40, '\x00'), std::string(120, '\x03'), std::string(200, '\x55')})
{
    static AcceptSetup setup;
    test::ChainHarness& harness{setup.harness};
    fuzz::DataProvider provider{buffer};

    kernel::MemPoolOptions opts;
    opts.check_interval = 1;
    opts.standard_only = provider.ConsumeBool();
    opts.size_limit_bytes = provider.ConsumeBool() ? opts.size_limit_bytes : provider.ConsumeIntegralInRange<int64_t>(0, 50'000);
    opts.cluster_limits.max_cluster_count = provider.ConsumeIntegralInRange<uint32_t>(1, 64);
    bilingual_str error;
    CTxMemPool pool{opts, error};

    LOCK(::cs_main);
    Chainstate& chainstate{harness.chainstate()};
    // Each input starts from an empty pool of its own.
    CTxMemPool* const previous{chainstate.m_mempool};
    chainstate.m_mempool = &pool;

    std::vector<test::SpendableOutput> spendable;
    for (size_t i{0}; i < 10; ++i) spendable.push_back(test::ChainHarness::MinerOutput(setup.mined[i]));
    const int64_t now{GetTimeSeconds()};
    for (int round{0}; round < 8 && provider.RemainingBytes() > 0; ++round) {
        const CTransactionRef tx{MakeTx(provider, spendable)};
        if (!tx) continue;
        if (provider.ConsumeIntegralInRange(0, 7) == 0) pool.PrioritiseTransaction(tx->GetHash(), provider.ConsumeIntegralInRange<CAmount>(-10'000, 10'000));
        const bool test_only{provider.ConsumeIntegralInRange(0, 3) == 0};
        const bool bypass{provider.ConsumeIntegralInRange(0, 7) == 0};
        const size_t size_before{pool.size()};
        const uint64_t sequence_before{WITH_LOCK(pool.cs_mempool, return pool.CurrentSequence())};
        const MempoolAcceptResult result{AcceptToMemoryPool(chainstate, tx, now, bypass, test_only)};
        Assert((result.m_result_type == MempoolAcceptResult::ResultType::REJECTED) == result.m_state.IsInvalid());
        if (test_only) {
            Assert(pool.size() == size_before);
            Assert(WITH_LOCK(pool.cs_mempool, return pool.CurrentSequence()) == sequence_before);
        }
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED && !test_only) {
            for (uint32_t n{0}; n < tx->vout.size(); ++n) spendable.push_back({{tx->GetHash(), n}, tx->vout[n]});
        }
        pool.check(chainstate.CoinsTip(), chainstate.m_chain.Height() + 1);
    }
    chainstate.m_mempool = previous;
}
