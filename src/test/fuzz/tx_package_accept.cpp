// Packages decoded from the input: parents spending mature coins of a
// regtest chain (or earlier accepted transactions), and usually a child of
// them, with fees, versions, dust and witnesses taken from the input; tested
// or submitted through ProcessNewPackage. Whatever they are, nothing
// crashes, the pool stays consistent with the chain's coins, every result is
// keyed by a wtxid of the package, and testing changes nothing.
#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <mempool_package_accept.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/** A 110-block chain whose first ten coinbases are mature, kept for the whole process. */
struct PackageSetup {
    test::ChainHarness harness{{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    std::vector<CBlock> mined{harness.MineCoinbases(110)};
};

/** A transaction spending `inputs` into `outputs` outputs, shaped by the input. */
CTransactionRef MakeTx(fuzz::DataProvider& provider, const std::vector<test::SpendableOutput>& inputs, int outputs)
{
    CMutableTransaction mtx;
    mtx.version = provider.PickValue<uint32_t>({2, 2, 3, 1});
    CAmount in_value{0};
    const CScript op_true{test::OpTrueScript()};
    for (const test::SpendableOutput& input : inputs) {
        CTxIn& in{mtx.vin.emplace_back(input.outpoint)};
        in_value += input.out.nValue;
        in.scriptWitness.stack = {std::vector<unsigned char>(op_true.begin(), op_true.end())};
        if (provider.ConsumeIntegralInRange(0, 15) == 0) in.scriptWitness.stack.push_back(provider.ConsumeRandomLengthBytes(8));
        in.nSequence = provider.PickValue<uint32_t>({CTxIn::SEQUENCE_FINAL, 0xfffffffd, 1});
    }
    const CAmount fee{provider.PickValue<CAmount>({0, 0, 200, 1000, 20'000, provider.ConsumeIntegralInRange<CAmount>(0, in_value)})};
    for (int n{0}; n < outputs; ++n) {
        const bool dust{provider.ConsumeIntegralInRange(0, 15) == 0};
        mtx.vout.emplace_back(dust ? 0 : std::max<CAmount>((in_value - fee) / outputs, 0), test::OpTrueOutputScript());
    }
    return MakeTransactionRef(std::move(mtx));
}

std::vector<test::SpendableOutput> OutputsOf(const CTransactionRef& tx)
{
    std::vector<test::SpendableOutput> outputs;
    for (uint32_t n{0}; n < tx->vout.size(); ++n) outputs.push_back({{tx->GetHash(), n}, tx->vout[n]});
    return outputs;
}

} // namespace

FUZZ_TARGET(tx_package_accept, .seeds = {std::string(40, '\x00'), std::string(120, '\x03'), std::string(200, '\x55')})
{
    static PackageSetup setup;
    test::ChainHarness& harness{setup.harness};
    fuzz::DataProvider provider{buffer};

    kernel::MemPoolOptions opts;
    opts.check_interval = 1;
    opts.standard_only = provider.ConsumeBool();
    if (provider.ConsumeIntegralInRange(0, 7) == 0) opts.size_limit_bytes = provider.ConsumeIntegralInRange<int64_t>(0, 50'000);
    bilingual_str error;
    CTxMemPool pool{opts, error};

    LOCK(::cs_main);
    Chainstate& chainstate{harness.chainstate()};
    // Each input starts from an empty pool of its own.
    CTxMemPool* const previous{chainstate.m_mempool};
    chainstate.m_mempool = &pool;

    std::vector<test::SpendableOutput> spendable;
    for (size_t i{0}; i < 10; ++i) spendable.push_back(test::ChainHarness::MinerOutput(setup.mined[i]));
    for (int round{0}; round < 4 && provider.RemainingBytes() > 0; ++round) {
        auto pick = [&] { return spendable[provider.ConsumeIntegralInRange<size_t>(0, spendable.size() - 1)]; };
        Package package;
        std::vector<test::SpendableOutput> parent_outputs;
        for (int parents{provider.ConsumeIntegralInRange(1, 3)}; parents > 0; --parents) {
            package.push_back(MakeTx(provider, {pick()}, provider.ConsumeIntegralInRange(1, 2)));
            parent_outputs.push_back(OutputsOf(package.back()).front());
        }
        if (provider.ConsumeIntegralInRange(0, 5) != 0) {
            if (provider.ConsumeBool()) parent_outputs.push_back(pick());
            package.push_back(MakeTx(provider, parent_outputs, 1));
        }
        if (provider.ConsumeIntegralInRange(0, 9) == 0) std::swap(package.front(), package.back());

        const bool test_accept{provider.ConsumeIntegralInRange(0, 2) == 0};
        const std::optional<CFeeRate> max_feerate{provider.ConsumeBool() ? std::optional<CFeeRate>{CFeeRate{provider.ConsumeIntegralInRange<CAmount>(0, 1'000'000)}}
                                                                          : std::nullopt};
        const size_t size_before{pool.size()};
        const uint64_t sequence_before{WITH_LOCK(pool.cs_mempool, return pool.CurrentSequence())};
        const PackageMempoolAcceptResult result{ProcessNewPackage(chainstate, pool, package, test_accept, max_feerate)};

        for (const auto& entry : result.m_tx_results) {
            Assert(std::ranges::any_of(package, [&](const CTransactionRef& tx) { return tx->GetWitnessHash() == entry.first; }));
            const MempoolAcceptResult& tx_result{entry.second};
            Assert((tx_result.m_result_type == MempoolAcceptResult::ResultType::REJECTED) == tx_result.m_state.IsInvalid());
        }
        if (test_accept) {
            Assert(pool.size() == size_before);
            Assert(WITH_LOCK(pool.cs_mempool, return pool.CurrentSequence()) == sequence_before);
        }
        for (const CTransactionRef& tx : package) {
            if (!test_accept && pool.exists(tx->GetHash())) {
                for (const auto& output : OutputsOf(tx)) spendable.push_back(output);
            }
        }
        pool.check(chainstate.CoinsTip(), chainstate.m_chain.Height() + 1);
    }
    chainstate.m_mempool = previous;
}
