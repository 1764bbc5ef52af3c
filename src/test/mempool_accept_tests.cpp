// Mempool acceptance of single transactions over a regtest chain: the reject
// table of the checks before signatures, the result and the listener record of
// an acceptance, test-only submissions, replacement with its fee, cluster and
// sibling-eviction rules, limiting the pool, the coins cache, and the way an
// accepted transaction meets its block.
#include <mempool_accept.h>
#include <mempool_accept_workspace.h>

#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <policy/policy.h>
#include <policy/truc_policy.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <test/util/mempool.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;
using test::SpendableOutput;
using Result = MempoolAcceptResult::ResultType;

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

SpendableOutput OutputOf(const CTransactionRef& tx, uint32_t n = 0) { return {{tx->GetHash(), n}, tx->vout[n]}; }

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
        EXPECT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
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

/** The minimum relay fee of a transaction, from its virtual size. */
CAmount RelayFee(const CTransaction& tx)
{
    return CFeeRate{DEFAULT_MIN_RELAY_TX_FEE}.GetFee(static_cast<int32_t>(TransactionVirtualSize(tx, 0, g_bytes_per_sigop)));
}

void ExpectRejected(const MempoolAcceptResult& result, TxValidationResult result_class, const std::string& reason,
                    const std::optional<std::string>& debug = std::nullopt)
{
    EXPECT_EQ(result.m_result_type, Result::REJECTED);
    EXPECT_EQ(result.m_state.GetResult(), result_class) << result.m_state.ToString();
    EXPECT_EQ(result.m_state.RejectReason(), reason);
    if (debug) {
        EXPECT_EQ(result.m_state.DebugMessage(), *debug);
    }
}

TEST(MempoolAcceptTest, PreCheckRejects)
{
    AcceptFixture f;
    const int tip{f.TipHeight()};
    struct Row {
        std::string name;
        std::function<CTransactionRef()> make;
        TxValidationResult result_class;
        std::string reason;
    };
    const std::vector<Row> rows{
        {"no outputs", [&] { return f.SpendRef({f.Coin()}, 0, 0); }, TxValidationResult::TX_CONSENSUS, "bad-txns-vout-empty"},
        {"coinbase",
         [&] {
             CMutableTransaction mtx;
             mtx.vin.emplace_back(COutPoint{});
             mtx.vin[0].scriptSig = CScript{} << OP_1 << OP_1;
             mtx.vout.emplace_back(1000, test::OpTrueOutputScript());
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_CONSENSUS, "coinbase"},
        {"version 4",
         [&] {
             auto mtx{f.Spend({f.Coin()}, 1000)};
             mtx.version = 4;
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_NONSTANDARD, "version"},
        {"64 bytes without witness",
         [&] {
             auto mtx{f.Spend({f.Coin()}, 0)};
             mtx.vout = {CTxOut{0, CScript{} << OP_RETURN << std::vector<unsigned char>(2, 0xab)}};
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_NONSTANDARD, "tx-size-small"},
        {"lock time of the block after next",
         [&] {
             auto mtx{f.Spend({f.Coin()}, 1000)};
             mtx.nLockTime = static_cast<uint32_t>(tip + 1);
             mtx.vin[0].nSequence = 0xfffffffe;
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_PREMATURE, "non-final"},
        {"missing input",
         [&] {
             SpendableOutput missing{f.Coin()};
             missing.outpoint.n = 7;
             return f.SpendRef({missing}, 1000);
         },
         TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent"},
        {"relative lock not met",
         [&] {
             // Coin 0 of this run sits deep; ask for more confirmations than it has.
             auto mtx{f.Spend({f.Coin()}, 1000)};
             mtx.vin[0].nSequence = static_cast<uint32_t>(tip + 10);
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_PREMATURE, "non-BIP68-final"},
        {"immature coinbase",
         [&] { return f.SpendRef({ChainHarness::MinerOutput(f.blocks.back())}, 1000); },
         TxValidationResult::TX_PREMATURE, "bad-txns-premature-spend-of-coinbase"},
        {"outputs above inputs",
         [&] {
             auto mtx{f.Spend({f.Coin()}, 0)};
             mtx.vout[0].nValue += 1;
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout"},
        {"witness item too large",
         [&] {
             auto mtx{f.Spend({f.Coin()}, 1000)};
             mtx.vin[0].scriptWitness.stack.insert(mtx.vin[0].scriptWitness.stack.begin(),
                                                    std::vector<unsigned char>(MAX_STANDARD_P2WSH_STACK_ITEM_SIZE + 1, 1));
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_BAD_WITNESS, "bad-witness-nonstandard"},
        {"dust with a fee",
         [&] {
             auto mtx{f.Spend({f.Coin()}, 1000)};
             mtx.vout.emplace_back(0, test::OpTrueOutputScript());
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_NONSTANDARD, "dust"},
        {"below the relay fee",
         [&] {
             const auto probe{f.Spend({f.Coin()}, 0)};
             auto mtx{probe};
             mtx.vout[0].nValue -= RelayFee(CTransaction{probe}) - 1;
             return MakeTransactionRef(std::move(mtx));
         },
         TxValidationResult::TX_LOW_FEE, "min relay fee not met"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t sequence{f.Sequence()};
        const auto result{f.Submit(row.make())};
        ExpectRejected(result, row.result_class, row.reason);
        EXPECT_EQ(result.m_effective_feerate.has_value(), row.result_class == TxValidationResult::TX_LOW_FEE);
        EXPECT_EQ(f.pool->size(), 0u);
        EXPECT_EQ(f.Sequence(), sequence);
    }
    EXPECT_TRUE(f.DeliverAdditions().empty());
    f.Check();
}

TEST(MempoolAcceptTest, BoundariesThatPass)
{
    AcceptFixture f;
    // 65 bytes without witness.
    auto small{f.Spend({f.Coin()}, 0)};
    small.vout = {CTxOut{0, CScript{} << OP_RETURN << std::vector<unsigned char>(3, 0xab)}};
    EXPECT_EQ(f.Submit(MakeTransactionRef(std::move(small))).m_result_type, Result::ACCEPTED);
    // A lock time at the tip height is final in the next block.
    auto locked{f.Spend({f.Coin()}, 1000)};
    locked.nLockTime = static_cast<uint32_t>(f.TipHeight());
    locked.vin[0].nSequence = 0xfffffffe;
    EXPECT_EQ(f.Submit(MakeTransactionRef(std::move(locked))).m_result_type, Result::ACCEPTED);
    // Exactly the relay fee.
    const auto probe{f.Spend({f.Coin()}, 0)};
    auto exact{probe};
    exact.vout[0].nValue -= RelayFee(CTransaction{probe});
    const auto result{f.Submit(MakeTransactionRef(std::move(exact)))};
    EXPECT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
    // Zero fee with one dust output passes the dust rule (and then meets the relay fee).
    auto dusty{f.Spend({f.Coin()}, 0)};
    dusty.vout.emplace_back(0, test::OpTrueOutputScript());
    ExpectRejected(f.Submit(MakeTransactionRef(std::move(dusty))), TxValidationResult::TX_LOW_FEE, "min relay fee not met");
    f.Check();
}

TEST(MempoolAcceptTest, DuplicatesAndKnownTransactions)
{
    AcceptFixture f;
    const auto tx{f.Accept(f.SpendRef({f.Coin()}, 1000))};
    ExpectRejected(f.Submit(tx), TxValidationResult::TX_DUPLICATE, "txn-already-in-mempool");
    auto other_witness{CMutableTransaction{*tx}};
    other_witness.vin[0].scriptWitness.stack.insert(other_witness.vin[0].scriptWitness.stack.begin(), {1});
    const auto malleated{MakeTransactionRef(std::move(other_witness))};
    ASSERT_EQ(malleated->GetHash(), tx->GetHash());
    ExpectRejected(f.Submit(malleated), TxValidationResult::TX_DUPLICATE, "txn-same-nonwitness-data-in-mempool");

    // Once confirmed, its inputs are spent but its outputs are in the coins cache.
    f.harness.Mine({tx});
    EXPECT_EQ(f.pool->size(), 0u);
    ExpectRejected(f.Submit(tx), TxValidationResult::TX_DUPLICATE, "txn-already-known");
    f.Check();
}

TEST(MempoolAcceptTest, RollingMinimumFeeAtEquality)
{
    AcceptFixture f;
    const CFeeRate raised{5000};
    {
        LOCK(f.pool->cs_mempool);
        f.pool->RaiseMinFeeAfterEviction(raised);
    }
    const CFeeRate floor{f.pool->GetMinFee(f.pool->m_opts.size_limit_bytes)};
    ASSERT_GT(floor.GetFeePerKvB(), DEFAULT_MIN_RELAY_TX_FEE);
    const auto probe{f.Spend({f.Coin()}, 0)};
    const auto vsize{static_cast<int32_t>(TransactionVirtualSize(CTransaction{probe}, 0, g_bytes_per_sigop))};
    const CAmount required{floor.GetFee(vsize)};

    auto low{probe};
    low.vout[0].nValue -= required - 1;
    ExpectRejected(f.Submit(MakeTransactionRef(std::move(low))), TxValidationResult::TX_LOW_FEE, "mempool min fee not met",
                   std::to_string(required - 1) + " < " + std::to_string(required));
    auto exact{probe};
    exact.vout[0].nValue -= required;
    EXPECT_EQ(f.Submit(MakeTransactionRef(std::move(exact))).m_result_type, Result::ACCEPTED);
}

TEST(MempoolAcceptTest, SigopCostLimit)
{
    kernel::MemPoolOptions opts;
    opts.standard_only = false;
    AcceptFixture f{opts};
    // Each bare multisig counts 20 legacy operations at 4 cost units each.
    const CScript heavy{[] {
        CScript script;
        for (int i{0}; i < 200; ++i) script << OP_CHECKMULTISIG;
        return script;
    }()};
    ASSERT_EQ(200 * 20 * WITNESS_SCALE_FACTOR, MAX_STANDARD_TX_SIGOPS_COST);

    // A parent paying to a witness script with one signature operation, spent by the 16001 case.
    const CScript one_sigop{CScript{} << OP_CHECKSIG << OP_DROP << OP_TRUE};
    const uint256 program{[&] {
        uint256 hash;
        CSHA256().Write(one_sigop.data(), one_sigop.size()).Finalize(hash.begin());
        return hash;
    }()};
    auto parent_mtx{f.Spend({f.Coin()}, 10'000)};
    parent_mtx.vout[0].scriptPubKey = CScript{} << OP_0 << std::span<const unsigned char>{program.begin(), program.size()};
    const auto parent{f.Accept(MakeTransactionRef(std::move(parent_mtx)))};

    auto at_limit{f.Spend({f.Coin()}, 100'000)};
    at_limit.vout.emplace_back(0, heavy);
    EXPECT_EQ(f.Submit(MakeTransactionRef(std::move(at_limit))).m_result_type, Result::ACCEPTED);

    CMutableTransaction over;
    over.version = 2;
    over.vin.emplace_back(COutPoint{parent->GetHash(), 0});
    over.vin[0].scriptWitness.stack = {{}, {}, std::vector<unsigned char>(one_sigop.begin(), one_sigop.end())};
    over.vout = {CTxOut{parent->vout[0].nValue - 100'000, test::OpTrueOutputScript()}, CTxOut{0, heavy}};
    ExpectRejected(f.Submit(MakeTransactionRef(std::move(over))), TxValidationResult::TX_NONSTANDARD,
                   "bad-txns-too-many-sigops", "16001");
    f.Check();
}

TEST(MempoolAcceptTest, MissingWitnessUnlessOnlyAnchorsAreSpent)
{
    kernel::MemPoolOptions opts;
    opts.standard_only = false;
    AcceptFixture f{opts};
    // Outputs: P2WSH(OP_TRUE), a pay-to-anchor, and a bare script that the child's input script fails.
    auto parent_mtx{f.Spend({f.Coin()}, 10'000, 1)};
    parent_mtx.vout[0].nValue -= 20'000;
    parent_mtx.vout.emplace_back(10'000, CScript{} << OP_1 << std::vector<unsigned char>{0x4e, 0x73});
    parent_mtx.vout.emplace_back(10'000, CScript{} << OP_2 << OP_EQUAL);
    const auto parent{f.Accept(MakeTransactionRef(std::move(parent_mtx)))};

    // Spends output `first` without any witness, and the bare output with a failing input script.
    auto child = [&](uint32_t first) {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(COutPoint{parent->GetHash(), first});
        mtx.vin.emplace_back(COutPoint{parent->GetHash(), 2});
        mtx.vin[1].scriptSig = CScript{} << OP_3;
        mtx.vout.emplace_back(parent->vout[first].nValue + 10'000 - 5000, test::OpTrueOutputScript());
        return MakeTransactionRef(std::move(mtx));
    };
    const auto stripped{f.Submit(child(0))};
    EXPECT_EQ(stripped.m_state.GetResult(), TxValidationResult::TX_WITNESS_MISSING) << stripped.m_state.ToString();
    const auto anchor{f.Submit(child(1))};
    EXPECT_EQ(anchor.m_state.GetResult(), TxValidationResult::TX_NONSTANDARD) << anchor.m_state.ToString();
    EXPECT_EQ(anchor.m_state.RejectReason().rfind("mempool-script-verify-flag-failed", 0), 0u);
    EXPECT_EQ(f.pool->size(), 1u);
    f.Check();
}

TEST(MempoolAcceptTest, AcceptedResultAndListenerRecord)
{
    AcceptFixture f;
    f.DeliverAdditions();
    const uint64_t sequence{f.Sequence()};
    const auto parent{f.SpendRef({f.Coin()}, 2000, 2)};
    const auto result{f.Submit(parent)};
    ASSERT_EQ(result.m_result_type, Result::ACCEPTED);
    const int64_t vsize{TransactionVirtualSize(*parent, 0, g_bytes_per_sigop)};
    EXPECT_EQ(result.m_vsize, vsize);
    EXPECT_EQ(result.m_base_fee, 2000);
    EXPECT_EQ(result.m_effective_feerate, CFeeRate(2000, static_cast<int32_t>(vsize)));
    EXPECT_EQ(result.m_feerate_wtxids, std::vector{parent->GetWitnessHash()});
    EXPECT_TRUE(result.m_replaced_transactions.empty());
    EXPECT_EQ(f.Sequence(), sequence + 1);
    {
        LOCK(f.pool->cs_mempool);
        const auto entry{*f.pool->GetIter(parent->GetHash())};
        EXPECT_EQ(entry->GetSequence(), sequence);
        EXPECT_EQ(entry->GetHeight(), static_cast<uint32_t>(f.TipHeight()));
    }

    const auto child{f.Accept(f.SpendRef({OutputOf(parent, 1)}, 1000))};
    const auto events{f.DeliverAdditions()};
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].info.info.tx, parent);
    EXPECT_EQ(events[0].info.info.fee, 2000);
    EXPECT_EQ(events[0].info.info.vsize, vsize);
    EXPECT_EQ(events[0].info.info.height, static_cast<uint32_t>(f.TipHeight()));
    EXPECT_FALSE(events[0].info.limits_bypassed);
    EXPECT_FALSE(events[0].info.submitted_in_package);
    EXPECT_TRUE(events[0].info.has_no_mempool_parents);
    EXPECT_EQ(events[0].sequence, sequence);
    EXPECT_EQ(events[1].info.info.tx, child);
    EXPECT_FALSE(events[1].info.has_no_mempool_parents);
    EXPECT_EQ(events[1].sequence, sequence + 1);
    EXPECT_EQ(events[0].info.chainstate_is_current, WITH_LOCK(::cs_main, return ChainIsCurrentForFees(f.harness.chainstate())));

    // Bypassing the limits: sequence 0 in the entry, and the flag in the record.
    const auto bypassed{f.SpendRef({f.Coin()}, 0)};
    EXPECT_EQ(f.Submit(bypassed, false, /*bypass=*/true).m_result_type, Result::ACCEPTED);
    {
        LOCK(f.pool->cs_mempool);
        EXPECT_EQ((*f.pool->GetIter(bypassed->GetHash()))->GetSequence(), 0u);
    }
    const auto bypass_events{f.DeliverAdditions()};
    ASSERT_EQ(bypass_events.size(), 1u);
    EXPECT_TRUE(bypass_events[0].info.limits_bypassed);
    f.Check();
}

TEST(MempoolAcceptTest, TestOnlyChangesNothing)
{
    AcceptFixture f;
    const SpendableOutput coin{f.Coin()};
    const auto original{f.Accept(f.SpendRef({coin}, 1000))};
    f.DeliverAdditions();
    const uint64_t sequence{f.Sequence()};
    for (const auto& tx : {f.SpendRef({f.Coin()}, 1000), f.SpendRef({coin}, 5000)}) {
        const auto result{f.Submit(tx, /*test_only=*/true)};
        EXPECT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
        EXPECT_TRUE(result.m_replaced_transactions.empty());
        EXPECT_FALSE(f.pool->exists(tx->GetHash()));
    }
    EXPECT_TRUE(f.pool->exists(original->GetHash()));
    EXPECT_EQ(f.pool->size(), 1u);
    EXPECT_EQ(f.Sequence(), sequence);
    EXPECT_TRUE(f.DeliverAdditions().empty());
    EXPECT_TRUE(f.pool_signals.Deliver().empty());
    f.Check();
}

TEST(MempoolAcceptTest, Replacement)
{
    AcceptFixture f;
    const SpendableOutput coin{f.Coin()};
    const auto [original, descendant]{f.AcceptWithChild(coin)};
    f.pool_signals.Deliver();

    // Equal fee: "insufficient fee", reported with the fee rate.
    const auto poor{f.SpendRef({coin}, 2000)};
    const auto rejected{f.Submit(poor)};
    ExpectRejected(rejected, TxValidationResult::TX_LOW_FEE, "insufficient fee");
    EXPECT_TRUE(rejected.m_effective_feerate.has_value());
    EXPECT_EQ(f.pool->size(), 2u);

    const auto replacement{f.SpendRef({coin}, 5000)};
    const auto result{f.Submit(replacement)};
    ASSERT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
    std::set<Txid> replaced;
    for (const auto& tx : result.m_replaced_transactions) replaced.insert(tx->GetHash());
    EXPECT_EQ(replaced, (std::set{original->GetHash(), descendant->GetHash()}));
    EXPECT_EQ(f.pool->size(), 1u);
    const auto removals{f.pool_signals.Deliver()};
    ASSERT_EQ(removals.size(), 2u);
    for (const auto& removal : removals) EXPECT_EQ(removal.reason, MemPoolRemovalReason::REPLACED);
    f.Check();
}

TEST(MempoolAcceptTest, PrioritisedConflictsDoNotWrapTheirSum)
{
    AcceptFixture f;
    const SpendableOutput coin{f.Coin()};
    const auto [original, descendant]{f.AcceptWithChild(coin)};
    // Each conflict alone is worth the most a fee can be; together they must not look cheap.
    f.pool->PrioritiseTransaction(original->GetHash(), std::numeric_limits<CAmount>::max());
    f.pool->PrioritiseTransaction(descendant->GetHash(), std::numeric_limits<CAmount>::max());
    ExpectRejected(f.Submit(f.SpendRef({coin}, 100'000)), TxValidationResult::TX_LOW_FEE, "insufficient fee");
    EXPECT_TRUE(f.pool->exists(original->GetHash()));
    f.Check();
}

TEST(MempoolAcceptTest, ReplacementMustNotSpendWhatItReplaces)
{
    AcceptFixture f;
    const SpendableOutput coin{f.Coin()};
    const auto original{f.Accept(f.SpendRef({coin}, 1000, 2))};
    const auto tx{f.SpendRef({coin, OutputOf(original, 0)}, 50'000)};
    ExpectRejected(f.Submit(tx), TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx",
                   tx->GetHash().ToString() + " spends conflicting transaction " + original->GetHash().ToString());
    EXPECT_TRUE(f.pool->exists(original->GetHash()));
    f.Check();
}

TEST(MempoolAcceptTest, TrucSiblingEviction)
{
    AcceptFixture f;
    auto truc = [](CMutableTransaction mtx) {
        mtx.version = TRUC_VERSION;
        return MakeTransactionRef(std::move(mtx));
    };
    const auto parent{f.Accept(truc(f.Spend({f.Coin()}, 1000, 2)))};
    const auto first_child{f.Accept(truc(f.Spend({OutputOf(parent, 0)}, 1000)))};

    const auto cheap{truc(f.Spend({OutputOf(parent, 1)}, 1000))};
    ExpectRejected(f.Submit(cheap), TxValidationResult::TX_LOW_FEE, "insufficient fee (including sibling eviction)");

    const auto richer{truc(f.Spend({OutputOf(parent, 1)}, 5000))};
    const auto result{f.Submit(richer)};
    ASSERT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
    ASSERT_EQ(result.m_replaced_transactions.size(), 1u);
    EXPECT_EQ(result.m_replaced_transactions.front(), first_child);
    EXPECT_FALSE(f.pool->exists(first_child->GetHash()));

    // A non-TRUC child of a TRUC parent.
    auto plain{f.Spend({OutputOf(richer)}, 1000)};
    ExpectRejected(f.Submit(MakeTransactionRef(std::move(plain))), TxValidationResult::TX_POOL_POLICY, "TRUC-violation");
    f.Check();
}

TEST(MempoolAcceptTest, ClusterLimit)
{
    kernel::MemPoolOptions opts;
    opts.cluster_limits.max_cluster_count = 3;
    AcceptFixture f{opts};
    CTransactionRef last{f.Accept(f.SpendRef({f.Coin()}, 1000))};
    for (int i{0}; i < 2; ++i) last = f.Accept(f.SpendRef({OutputOf(last)}, 1000));
    ExpectRejected(f.Submit(f.SpendRef({OutputOf(last)}, 1000)), TxValidationResult::TX_POOL_POLICY, "too-large-cluster");
    EXPECT_EQ(f.pool->size(), 3u);
    f.Check();
}

TEST(MempoolAcceptTest, MaxFeerateCeiling)
{
    AcceptFixture f;
    const auto tx{f.SpendRef({f.Coin()}, 100'000)};
    std::vector<COutPoint> coins_to_uncache;
    LOCK(::cs_main);
    LOCK(f.pool->cs_mempool);
    MemPoolAccept accept{*f.pool, f.harness.chainstate()};
    const auto package_args{ATMPArgs::ForPackageSubmission(GetTimeSeconds(), coins_to_uncache, CFeeRate{1000})};
    auto args{ATMPArgs::ForPackageMember(package_args)};
    const auto result{accept.AcceptSingleTransactionInternal(tx, args)};
    accept.ResetSubpackageState();
    ExpectRejected(result, TxValidationResult::TX_POOL_POLICY, "max feerate exceeded", "");
    EXPECT_EQ(f.pool->size(), 0u);
}

TEST(MempoolAcceptTest, ReplacementRefusedWhenNotAllowed)
{
    AcceptFixture f;
    const SpendableOutput coin{f.Coin()};
    f.Accept(f.SpendRef({coin}, 1000));
    const auto tx{f.SpendRef({coin}, 50'000)};
    std::vector<COutPoint> coins_to_uncache;
    LOCK(::cs_main);
    LOCK(f.pool->cs_mempool);
    MemPoolAccept accept{*f.pool, f.harness.chainstate()};
    auto args{ATMPArgs::ForPackageTest(GetTimeSeconds(), coins_to_uncache)};
    Workspace ws{tx};
    EXPECT_FALSE(accept.PreChecks(args, ws));
    EXPECT_EQ(ws.m_state.GetResult(), TxValidationResult::TX_POOL_POLICY);
    EXPECT_EQ(ws.m_state.RejectReason(), "bip125-replacement-disallowed");
    accept.ResetSubpackageState();
}

TEST(MempoolAcceptTest, MempoolFullAfterEvictionAndBypassReadd)
{
    kernel::MemPoolOptions opts;
    opts.size_limit_bytes = 1;
    AcceptFixture f{opts};
    const auto tx{f.SpendRef({f.Coin()}, 1000)};
    const auto result{f.Submit(tx)};
    ExpectRejected(result, TxValidationResult::TX_LOW_FEE, "mempool full", "");
    EXPECT_EQ(result.m_effective_feerate,
              CFeeRate(1000, static_cast<int32_t>(TransactionVirtualSize(*tx, 0, g_bytes_per_sigop))));
    EXPECT_EQ(f.pool->size(), 0u);
    const auto removals{f.pool_signals.Deliver()};
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::SIZELIMIT);

    // Transactions of a disconnected block come back whatever the limit.
    const auto readded{f.SpendRef({f.Coin()}, 0)};
    EXPECT_EQ(f.Submit(readded, false, /*bypass=*/true).m_result_type, Result::ACCEPTED);
    EXPECT_TRUE(f.pool->exists(readded->GetHash()));
    EXPECT_GT(f.pool->MemoryUsage(), 1u);
    f.Check();
}

TEST(MempoolAcceptTest, ExpiryWhenThePoolIsLimited)
{
    AcceptFixture f;
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::MEMPOOL);
    const int64_t now{GetTimeSeconds()};
    const int64_t expiry{std::chrono::seconds{f.pool->m_opts.mempool_expiry}.count()};
    const auto old{f.SpendRef({f.Coin()}, 1000)};
    const auto fresh{f.SpendRef({f.Coin()}, 1000)};
    {
        LOCK(::cs_main);
        EXPECT_EQ(AcceptToMemoryPool(f.harness.chainstate(), old, now - expiry - 1, /*bypass_limits=*/true, false).m_result_type,
                  Result::ACCEPTED);
        EXPECT_EQ(AcceptToMemoryPool(f.harness.chainstate(), fresh, now - expiry, /*bypass_limits=*/true, false).m_result_type,
                  Result::ACCEPTED);
    }
    EXPECT_TRUE(capture.LinesWith("Expired").empty()) << "bypassing the limits expires nothing";
    EXPECT_TRUE(f.pool->exists(old->GetHash()));
    // The next limited acceptance expires what entered before the cut-off (now - expiry), and only that.
    f.Accept(f.SpendRef({f.Coin()}, 1000));
    EXPECT_FALSE(f.pool->exists(old->GetHash()));
    EXPECT_TRUE(f.pool->exists(fresh->GetHash()));
    EXPECT_EQ(capture.LinesWith("Expired 1 transactions from the memory pool").size(), 1u);
    const auto removals{f.pool_signals.Deliver()};
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::EXPIRY);
    f.Check();
}

TEST(MempoolAcceptTest, NoMempool)
{
    ChainHarness harness;
    harness.MineCoinbases(1);
    LOCK(::cs_main);
    const auto result{harness.chainman->ProcessTransaction(
        MakeTransactionRef(test::SpendOpTrue({ChainHarness::MinerOutput(harness.MakeBlock())}, {CTxOut{1, test::OpTrueOutputScript()}})))};
    ExpectRejected(result, TxValidationResult::TX_NO_POOL, "no-mempool", "");
}

TEST(MempoolAcceptTest, RejectsLeaveTheCoinsCacheAsTheyFoundIt)
{
    AcceptFixture f;
    f.harness.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/true);
    auto cache_size = [&] { return WITH_LOCK(::cs_main, return f.harness.chainstate().CoinsTip().GetCacheSize()); };
    const size_t before{cache_size()};
    const auto probe{f.Spend({f.Coin()}, 0)};
    auto low{probe};
    low.vout[0].nValue -= 1;
    ExpectRejected(f.Submit(MakeTransactionRef(std::move(low))), TxValidationResult::TX_LOW_FEE, "min relay fee not met");
    EXPECT_EQ(cache_size(), before);

    LOCK(::cs_main);
    EXPECT_EQ(f.harness.chainman->ProcessTransaction(f.SpendRef({f.Coin()}, 1000)).m_result_type, Result::ACCEPTED);
    EXPECT_GT(f.harness.chainstate().CoinsTip().GetCacheSize(), before);
}

TEST(MempoolAcceptTest, AcceptedSpendMeetsItsBlock)
{
    AcceptFixture f;
    const auto recorder{std::make_shared<test::BlockRemovalRecorder>()};
    f.harness.signals->SyncWithValidationInterfaceQueue();
    f.harness.signals->RegisterSharedValidationInterface(recorder);

    const auto tx{f.Accept(f.SpendRef({f.Coin()}, 1000))};
    // The key under which the acceptance cached the scripts' result, and the one block connection looks up.
    auto key_at_tip = [&] {
        LOCK(::cs_main);
        return f.harness.chainman->m_script_caches.ScriptResultKey(*tx, GetBlockScriptFlags(f.harness.Tip(), *f.harness.chainman));
    };
    const uint256 accepted_key{key_at_tip()};
    EXPECT_TRUE(WITH_LOCK(::cs_main, return f.harness.chainman->m_script_caches.m_script_results.Contains(accepted_key, false)));
    f.harness.Mine({tx});
    EXPECT_EQ(key_at_tip(), accepted_key);
    EXPECT_FALSE(f.pool->exists(tx->GetHash()));
    f.harness.signals->SyncWithValidationInterfaceQueue();
    f.harness.signals->UnregisterSharedValidationInterface(recorder);
    const auto calls{recorder->Calls()};
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, std::vector{tx->GetHash()});
    f.Check();
}

} // namespace
