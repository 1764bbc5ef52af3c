// Connecting a full regtest block of P2WPKH spends whose coins lie in the
// coins database on disk (the coins cache emptied before every run).
//
// ConnectBlockP2wpkh/<par>/<prefetch> builds the same chain twice: once with
// the connecting thread alone (-par=1) and once with <par> - 1 script-check
// workers and <prefetch> input-prefetch threads, and connects the block on
// each. Counters, all measured in the same run:
//   speedup: the -par=1 connect time over this configuration's (target at
//            -par=16 on an idle 16-core machine: at least 10);
//   connect_per_input/secp: the -par=1 connect time per input over one bare
//            libsecp256k1 ECDSA verification of the same inputs (target: at
//            most 1.5).
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <test/util/chain_harness.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/** Spends per block: about 4 million weight units of one-input, one-output P2WPKH transactions. */
constexpr int SPENDS{9'000};
constexpr int FAN_OUTPUTS{1'500};

/** What one signature check of the block costs without any script machinery. */
struct BareCheck {
    CPubKey pubkey;
    uint256 hash;
    std::vector<unsigned char> sig;
};

/** A harness whose tip is followed by `block`, a block of SPENDS signed P2WPKH spends. */
struct SpendChain {
    std::unique_ptr<test::ChainHarness> harness;
    CBlock block;
    std::vector<BareCheck> bare;
};

SpendChain BuildSpendChain(int par, int prefetch)
{
    SpendChain chain;
    chain.harness = std::make_unique<test::ChainHarness>(test::ChainHarnessOptions{
        .script_check_threads = par - 1, .prevout_fetch_threads = prefetch, .coins_on_disk = true, .coins_cache_bytes = size_t{1} << 30});
    test::ChainHarness& harness{*chain.harness};
    const CKey& key{test::FundKey()};
    const CScript p2wpkh{test::P2wpkhOutputScript(key)};
    const CAmount value{COIN};

    const std::vector<CBlock> mined{harness.MineCoinbases(100 + SPENDS / FAN_OUTPUTS + 1)};
    std::vector<CTransactionRef> fans;
    for (int f{0}; f * FAN_OUTPUTS < SPENDS; ++f) {
        fans.push_back(MakeTransactionRef(test::SpendOpTrue({test::ChainHarness::MinerOutput(mined[f])},
                                                            std::vector<CTxOut>(FAN_OUTPUTS, CTxOut{value, p2wpkh}))));
    }
    harness.Mine(fans);

    const CPubKey pubkey{key.GetPubKey()};
    std::vector<CTransactionRef> spends;
    for (int i{0}; i < SPENDS; ++i) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{fans[i / FAN_OUTPUTS]->GetHash(), static_cast<uint32_t>(i % FAN_OUTPUTS)});
        tx.vout.emplace_back(value - 1000, test::OpTrueOutputScript());
        test::SignP2wpkh(tx, key, {CTxOut{value, p2wpkh}});
        const CKeyID id{pubkey.GetKeyId()};
        const CScript script_code{CScript{} << OP_DUP << OP_HASH160 << std::span<const unsigned char>{id.data(), 20}
                                            << OP_EQUALVERIFY << OP_CHECKSIG};
        std::vector<unsigned char> sig{tx.vin[0].scriptWitness.stack[0]};
        sig.pop_back(); // the hash type
        chain.bare.push_back({pubkey, SignatureHash(script_code, tx, 0, SIGHASH_ALL, value, SigVersion::WITNESS_V0), sig});
        spends.push_back(MakeTransactionRef(std::move(tx)));
    }
    chain.block = harness.MakeBlock(spends);
    // Stored, and the coins written to disk: every connection reads them from the database.
    harness.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/true);
    return chain;
}

/** Connects the chain's block on the prefetching overlay over an empty coins cache; the time it took. */
Clock::duration Connect(SpendChain& chain, benchmark::State& state)
{
    test::ChainHarness& harness{*chain.harness};
    // Stored only: ProcessNewBlock would connect it to the tip.
    (void)harness.Store(chain.block);
    LOCK(::cs_main);
    Chainstate& cs{harness.chainstate()};
    cs.CoinsTip().Flush(/*reallocate=*/true);
    CBlockIndex* entry{harness.chainman->m_blockman.LookupBlockIndex(chain.block.GetHash())};
    CoinsViewOverlay& overlay{*cs.m_coins_views->m_connect_block_view};
    BlockValidationState validation;
    const Clock::time_point start{Clock::now()};
    {
        const auto reset{overlay.StartFetching(chain.block)};
        if (!cs.ConnectBlock(chain.block, validation, entry, overlay)) state.SkipWithError(validation.ToString().c_str());
    }
    return Clock::now() - start;
}

void ConnectBlockP2wpkh(benchmark::State& state)
{
    const int par{static_cast<int>(state.range(0))};
    const int prefetch{static_cast<int>(state.range(1))};
    SpendChain alone{BuildSpendChain(1, 0)};
    SpendChain subject{BuildSpendChain(par, prefetch)};

    Clock::duration alone_time{};
    Clock::duration subject_time{};
    Clock::duration bare_time{};
    for (auto _ : state) {
        alone_time += Connect(alone, state);
        subject_time += Connect(subject, state);
        const Clock::time_point start{Clock::now()};
        for (const BareCheck& check : alone.bare) {
            if (!check.pubkey.Verify(check.hash, check.sig)) state.SkipWithError("bare verification failed");
        }
        bare_time += Clock::now() - start;
    }
    const double runs{static_cast<double>(state.iterations())};
    state.counters["ms/block"] = std::chrono::duration<double, std::milli>(subject_time).count() / runs;
    state.counters["inputs/s"] = SPENDS * runs / std::chrono::duration<double>(subject_time).count();
    state.counters["speedup"] = std::chrono::duration<double>(alone_time) / std::chrono::duration<double>(subject_time);
    state.counters["connect_per_input/secp"] = std::chrono::duration<double>(alone_time) / std::chrono::duration<double>(bare_time);
}

BENCHMARK(ConnectBlockP2wpkh)
    ->ArgNames({"par", "prefetch"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({16, 0})
    ->Args({16, 4})
    ->Args({16, 8})
    ->Args({16, 16})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
