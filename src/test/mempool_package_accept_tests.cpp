// Package acceptance over a regtest chain: a child paying for its parents,
// members already in the pool, failures that stop the evaluation together,
// the package-level rules (shape, TRUC, ephemeral dust, fee ceiling), the
// final limiting of the pool, replacement by one parent with one child, test
// mode, and a failing consensus pass that must leave the pool untouched.
#include <mempool_package_accept.h>

#include <consensus/validation.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/policy.h>
#include <policy/truc_policy.h>
#include <test/util/mempool.h>
#include <test/util/mempool_accept_fixture.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::AcceptFixture;
using test::OutputOf;
using test::SpendableOutput;
using Result = MempoolAcceptResult::ResultType;

PackageMempoolAcceptResult Process(AcceptFixture& f, const Package& package, bool test_accept = false,
                                   std::optional<CFeeRate> max_feerate = std::nullopt)
{
    LOCK(::cs_main);
    return ProcessNewPackage(f.harness.chainstate(), *f.pool, package, test_accept, max_feerate);
}

const MempoolAcceptResult& ResultOf(const PackageMempoolAcceptResult& result, const CTransactionRef& tx)
{
    return result.m_tx_results.at(tx->GetWitnessHash());
}

void ExpectPackageState(const PackageMempoolAcceptResult& result, PackageValidationOutcome outcome, const std::string& reason)
{
    EXPECT_EQ(result.m_state.GetResult(), outcome) << result.m_state.ToString();
    EXPECT_EQ(result.m_state.RejectReason(), reason);
}

void ExpectTxRejected(const PackageMempoolAcceptResult& result, const CTransactionRef& tx, TxValidationResult result_class,
                      const std::string& reason)
{
    const MempoolAcceptResult& r{ResultOf(result, tx)};
    EXPECT_EQ(r.m_result_type, Result::REJECTED);
    EXPECT_EQ(r.m_state.GetResult(), result_class) << r.m_state.ToString();
    EXPECT_EQ(r.m_state.RejectReason(), reason);
}

/** A zero-fee parent of `coin` and a child of it paying `child_fee`. */
std::pair<CTransactionRef, CTransactionRef> CpfpPair(AcceptFixture& f, const SpendableOutput& coin, CAmount child_fee,
                                                     uint32_t version = 2)
{
    CMutableTransaction parent{f.Spend({coin}, 0)};
    parent.version = version;
    const CTransactionRef parent_ref{MakeTransactionRef(std::move(parent))};
    return {parent_ref, f.SpendRef({OutputOf(parent_ref)}, child_fee)};
}

TEST(PackageAcceptTest, ChildPaysForItsParent)
{
    AcceptFixture f;
    const auto [parent, child]{CpfpPair(f, f.Coin(), 5000)};

    // Alone, neither gets in: one pays nothing, the other has no inputs.
    const auto parent_alone{f.Submit(parent)};
    EXPECT_EQ(parent_alone.m_state.GetResult(), TxValidationResult::TX_LOW_FEE);
    const auto child_alone{f.Submit(child)};
    EXPECT_EQ(child_alone.m_state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
    f.DeliverAdditions();

    const auto result{Process(f, {parent, child})};
    EXPECT_TRUE(result.m_state.IsValid()) << result.m_state.ToString();
    ASSERT_EQ(result.m_tx_results.size(), 2u);
    const int64_t total_vsize{*ResultOf(result, parent).m_vsize + *ResultOf(result, child).m_vsize};
    const std::vector<Wtxid> both{parent->GetWitnessHash(), child->GetWitnessHash()};
    for (const auto& tx : {parent, child}) {
        const MempoolAcceptResult& r{ResultOf(result, tx)};
        EXPECT_EQ(r.m_result_type, Result::ACCEPTED);
        EXPECT_EQ(r.m_effective_feerate, (CFeeRate{5000, static_cast<int32_t>(total_vsize)}));
        EXPECT_EQ(r.m_feerate_wtxids, both);
        EXPECT_TRUE(f.pool->exists(tx->GetHash()));
    }
    EXPECT_EQ(*ResultOf(result, parent).m_base_fee, 0);
    EXPECT_EQ(*ResultOf(result, child).m_base_fee, 5000);
    // Both announced, parent first, marked as package submissions.
    const auto added{f.DeliverAdditions()};
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].info.info.tx, parent);
    EXPECT_EQ(added[1].info.info.tx, child);
    EXPECT_TRUE(added[1].info.submitted_in_package);
    f.Check();
}

TEST(PackageAcceptTest, MembersAlreadyInThePool)
{
    AcceptFixture f;
    const auto parent{f.Accept(f.SpendRef({f.Coin()}, 3000, 2))};
    const auto child{f.SpendRef({OutputOf(parent)}, 2000)};

    const auto result{Process(f, {parent, child})};
    EXPECT_TRUE(result.m_state.IsValid());
    const MempoolAcceptResult& known{ResultOf(result, parent)};
    EXPECT_EQ(known.m_result_type, Result::MEMPOOL_ENTRY);
    EXPECT_EQ(*known.m_base_fee, 3000);
    EXPECT_EQ(*known.m_vsize, WITH_LOCK(f.pool->cs_mempool, return f.pool->GetEntry(parent->GetHash())->GetTxSize()));
    // Accepted alone: the parent's fee is not part of its rate.
    const MempoolAcceptResult& accepted{ResultOf(result, child)};
    EXPECT_EQ(accepted.m_result_type, Result::ACCEPTED);
    EXPECT_EQ(accepted.m_effective_feerate, (CFeeRate{2000, static_cast<int32_t>(*accepted.m_vsize)}));
    EXPECT_EQ(accepted.m_feerate_wtxids, std::vector<Wtxid>{child->GetWitnessHash()});

    // Same txid, other witness: not looked at, the pool's wtxid is reported.
    CMutableTransaction malleated{*child};
    malleated.vin[0].scriptWitness.stack.push_back({0x01});
    const CTransactionRef other{MakeTransactionRef(std::move(malleated))};
    ASSERT_EQ(other->GetHash(), child->GetHash());
    const auto again{Process(f, {parent, other})};
    EXPECT_TRUE(again.m_state.IsValid());
    EXPECT_EQ(ResultOf(again, other).m_result_type, Result::MEMPOOL_OTHER_WITNESS);
    EXPECT_EQ(ResultOf(again, other).m_mempool_wtxid, child->GetWitnessHash());
    f.Check();
}

TEST(PackageAcceptTest, FailureNoPackageCanCureStopsTheGroup)
{
    AcceptFixture f;
    const auto paying{f.SpendRef({f.Coin()}, 3000)};
    CMutableTransaction odd{f.Spend({f.Coin()}, 3000)};
    odd.version = 4;
    const auto nonstandard{MakeTransactionRef(std::move(odd))};
    const auto child{f.SpendRef({OutputOf(paying), OutputOf(nonstandard)}, 1000)};

    const auto result{Process(f, {paying, nonstandard, child})};
    ExpectPackageState(result, PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    EXPECT_EQ(ResultOf(result, paying).m_result_type, Result::ACCEPTED);
    ExpectTxRejected(result, nonstandard, TxValidationResult::TX_NONSTANDARD, "version");
    ExpectTxRejected(result, child, TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    EXPECT_TRUE(f.pool->exists(paying->GetHash()));
    EXPECT_EQ(f.pool->size(), 1u);
    f.Check();
}

TEST(PackageAcceptTest, PackageRules)
{
    AcceptFixture f;
    struct Row {
        std::string name;
        std::function<Package()> make;
        std::optional<CFeeRate> max_feerate;
        PackageValidationOutcome outcome;
        std::string reason;
        /** Results reported: none when the package was refused before any member was judged. */
        size_t results;
        /** The member whose result explains the failure, with its reason; none for a package-wide rule. */
        std::optional<size_t> culprit{};
        std::string culprit_reason{};
    };
    const std::vector<Row> rows{
        {"two unrelated transactions",
         [&] { return Package{f.SpendRef({f.Coin()}, 1000), f.SpendRef({f.Coin()}, 1000)}; }, std::nullopt,
         PackageValidationOutcome::PACKAGE_POLICY, "package-not-child-with-parents", 0},
        {"child of another version than its TRUC parent",
         [&] {
             const auto [parent, child]{CpfpPair(f, f.Coin(), 5000, TRUC_VERSION)};
             return Package{parent, child};
         },
         std::nullopt, PackageValidationOutcome::PACKAGE_POLICY, "TRUC-violation", 2},
        {"child leaving its parent's dust unspent",
         [&] {
             CMutableTransaction parent{f.Spend({f.Coin()}, 0)};
             parent.vout.emplace_back(0, test::OpTrueOutputScript());
             const auto parent_ref{MakeTransactionRef(std::move(parent))};
             return Package{parent_ref, f.SpendRef({OutputOf(parent_ref)}, 5000)};
         },
         std::nullopt, PackageValidationOutcome::PACKAGE_TX_FAILED, "unspent-dust", 2, 1, "missing-ephemeral-spends"},
        {"child above the caller's fee-rate ceiling",
         [&] {
             const auto [parent, child]{CpfpPair(f, f.Coin(), 50'000)};
             return Package{parent, child};
         },
         CFeeRate{100'000}, PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed", 2, 1, "max feerate exceeded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Package package{row.make()};
        const auto result{Process(f, package, /*test_accept=*/false, row.max_feerate)};
        ExpectPackageState(result, row.outcome, row.reason);
        // Members that failed alone keep that result where the group gave none.
        EXPECT_EQ(result.m_tx_results.size(), row.results);
        for (const auto& [wtxid, r] : result.m_tx_results) EXPECT_EQ(r.m_result_type, Result::REJECTED);
        if (row.culprit) {
            EXPECT_EQ(ResultOf(result, package.at(*row.culprit)).m_state.RejectReason(), row.culprit_reason);
        }
        for (const auto& tx : package) EXPECT_FALSE(f.pool->exists(tx->GetHash()));
    }
    f.Check();
}

TEST(PackageAcceptTest, FinalLimitingEvictsMembers)
{
    kernel::MemPoolOptions opts;
    opts.size_limit_bytes = 1;
    AcceptFixture f{opts};
    const auto parent{f.SpendRef({f.Coin()}, 3000, 2)};
    const auto child{f.SpendRef({OutputOf(parent)}, 3000)};

    const auto result{Process(f, {parent, child})};
    ExpectPackageState(result, PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    for (const auto& tx : {parent, child}) {
        ExpectTxRejected(result, tx, TxValidationResult::TX_POOL_POLICY, "mempool full");
        EXPECT_FALSE(f.pool->exists(tx->GetHash()));
    }
    f.Check();
}

/** A pool transaction spending a coin, and the coin for a package parent to take from it. */
struct ReplacementFixture : AcceptFixture {
    SpendableOutput coin{Coin()};
    CTransactionRef original;

    explicit ReplacementFixture(CAmount original_fee) { original = Accept(SpendRef({coin}, original_fee)); }

    /** A package replacing the original: a parent of the coin paying `parent_fee` and a child paying `child_fee`. */
    Package Replacement(CAmount parent_fee, CAmount child_fee, size_t child_outputs = 1)
    {
        const auto parent{SpendRef({coin}, parent_fee, 2)};
        return {parent, SpendRef({OutputOf(parent)}, child_fee, child_outputs)};
    }
};

TEST(PackageAcceptTest, OneParentOneChildReplaces)
{
    ReplacementFixture f{1000};
    const Package package{f.Replacement(0, 10'000)};
    const auto result{Process(f, package)};
    ASSERT_TRUE(result.m_state.IsValid()) << result.m_state.ToString();
    const MempoolAcceptResult& parent{ResultOf(result, package[0])};
    EXPECT_EQ(parent.m_result_type, Result::ACCEPTED);
    ASSERT_EQ(parent.m_replaced_transactions.size(), 1u);
    EXPECT_EQ(parent.m_replaced_transactions.front(), f.original);
    EXPECT_TRUE(ResultOf(result, package[1]).m_replaced_transactions.empty());
    EXPECT_FALSE(f.pool->exists(f.original->GetHash()));
    EXPECT_EQ(f.pool->size(), 2u);
    const auto removals{f.pool_signals.Deliver()};
    EXPECT_TRUE(std::ranges::any_of(removals, [&](const test::RemovalEvent& e) {
        return e.txid == f.original->GetHash() && e.reason == MemPoolRemovalReason::REPLACED;
    }));
    f.Check();
}

TEST(PackageAcceptTest, PackageReplacementRefusals)
{
    struct Row {
        std::string name;
        CAmount original_fee;
        std::function<Package(ReplacementFixture&)> make;
        std::string reason;
    };
    const std::vector<Row> rows{
        {"three transactions", 1000,
         [](ReplacementFixture& f) {
             const auto parent{f.SpendRef({f.coin}, 0)};
             const auto other{f.SpendRef({f.Coin()}, 0)};
             return Package{parent, other, f.SpendRef({OutputOf(parent), OutputOf(other)}, 20'000)};
         },
         "package RBF failed: package must be 1-parent-1-child"},
        {"parent with a pool parent", 1000,
         [](ReplacementFixture& f) {
             const auto pool_parent{f.Accept(f.SpendRef({f.Coin()}, 1000))};
             const auto parent{f.SpendRef({f.coin, OutputOf(pool_parent)}, 0)};
             return Package{parent, f.SpendRef({OutputOf(parent)}, 20'000)};
         },
         "package RBF failed: new transaction cannot have mempool ancestors"},
        {"package rate equal to the parent's", 1500,
         [](ReplacementFixture& f) {
             // Same shape, same fee: the two rates are equal.
             const auto parent{f.SpendRef({f.coin}, 1000)};
             return Package{parent, f.SpendRef({OutputOf(parent)}, 1000)};
         },
         "package RBF failed: package feerate is less than or equal to parent feerate"},
        {"less than the replaced fees", 10'000, [](ReplacementFixture& f) { return f.Replacement(0, 5000); },
         "package RBF failed: insufficient anti-DoS fees"},
        {"worse fee-rate diagram", 10'000,
         // More fees in all, but spread over a child of 120 outputs: less fee at every size the original held.
         [](ReplacementFixture& f) { return f.Replacement(0, 11'000, 120); },
         "package RBF failed: insufficient feerate: does not improve feerate diagram"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplacementFixture f{row.original_fee};
        const Package package{row.make(f)};
        const auto result{Process(f, package)};
        EXPECT_EQ(result.m_state.GetResult(), PackageValidationOutcome::PACKAGE_POLICY);
        EXPECT_EQ(result.m_state.RejectReason(), row.reason) << result.m_state.ToString();
        EXPECT_TRUE(f.pool->exists(f.original->GetHash()));
        for (const auto& tx : package) EXPECT_FALSE(f.pool->exists(tx->GetHash()));
        f.Check();
    }
}

TEST(PackageAcceptTest, TestModeNeverReplacesAndJudgesEachFeeAlone)
{
    ReplacementFixture f{1000};
    const Package replacing{f.Replacement(5000, 10'000)};
    const auto replaced{Process(f, replacing, /*test_accept=*/true)};
    ExpectPackageState(replaced, PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    ExpectTxRejected(replaced, replacing[0], TxValidationResult::TX_POOL_POLICY, "bip125-replacement-disallowed");

    const auto [parent, child]{CpfpPair(f, f.Coin(), 10'000)};
    const auto cpfp{Process(f, {parent, child}, /*test_accept=*/true)};
    ExpectPackageState(cpfp, PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    ExpectTxRejected(cpfp, parent, TxValidationResult::TX_LOW_FEE, "min relay fee not met");

    // A package that passes is reported but not added.
    const auto fine_parent{f.SpendRef({f.Coin()}, 2000)};
    const auto fine_child{f.SpendRef({OutputOf(fine_parent)}, 2000)};
    const uint64_t sequence{f.Sequence()};
    const auto passed{Process(f, {fine_parent, fine_child}, /*test_accept=*/true)};
    EXPECT_TRUE(passed.m_state.IsValid());
    EXPECT_EQ(ResultOf(passed, fine_child).m_result_type, Result::ACCEPTED);
    EXPECT_EQ(ResultOf(passed, fine_child).m_feerate_wtxids, std::vector<Wtxid>{fine_child->GetWitnessHash()});
    EXPECT_EQ(f.pool->size(), 1u);
    EXPECT_EQ(f.Sequence(), sequence);
    f.Check();
}

TEST(PackageAcceptTest, FailedConsensusPassLeavesThePoolUntouched)
{
    ReplacementFixture f{1000};
    const Package package{f.Replacement(0, 10'000)};
    f.DeliverAdditions();
    f.pool_signals.Deliver();
    const uint64_t sequence{f.Sequence()};
    g_package_consensus_check_for_test = [&](const CTransaction& tx, TxValidationState& state) {
        return tx.GetHash() != package[1]->GetHash() || state.Invalid(TxValidationResult::TX_CONSENSUS, "forced");
    };
    const auto result{Process(f, package)};
    g_package_consensus_check_for_test = nullptr;

    EXPECT_EQ(result.m_state.GetResult(), PackageValidationOutcome::PACKAGE_INTERNAL_ERROR);
    EXPECT_EQ(result.m_state.RejectReason(),
              "BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: " + package[1]->GetHash().ToString());
    EXPECT_EQ(ResultOf(result, package[1]).m_result_type, Result::REJECTED);
    // The parent's result is the one it got alone.
    EXPECT_EQ(ResultOf(result, package[0]).m_state.GetResult(), TxValidationResult::TX_LOW_FEE);
    // Nothing entered, nothing was replaced, nobody was told anything.
    EXPECT_TRUE(f.pool->exists(f.original->GetHash()));
    EXPECT_EQ(f.pool->size(), 1u);
    EXPECT_TRUE(f.DeliverAdditions().empty());
    EXPECT_TRUE(f.pool_signals.Deliver().empty());
    EXPECT_EQ(f.Sequence(), sequence);
    f.Check();
}

} // namespace
