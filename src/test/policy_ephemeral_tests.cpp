// Ephemeral dust: the zero-fee rule for transactions with dust, and the rule
// that every child spends the dust of its unconfirmed parents.
#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <test/util/mempool.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using test::MempoolHarness;

const CFeeRate DUST_RATE{DUST_RELAY_TX_FEE};

/** A transaction spending `inputs`, with one ordinary output and, when asked, a zero-value (dust) output at index 1. */
CTransactionRef Tx(MempoolHarness& h, const std::vector<COutPoint>& inputs, bool with_dust)
{
    CMutableTransaction mtx{*h.MakeTx(inputs)};
    if (with_dust) mtx.vout.emplace_back(0, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

TEST(EphemeralPolicyTest, DustRequiresZeroFees)
{
    MempoolHarness h;
    const auto dusty{Tx(h, {h.NewCoin()}, true)};
    const auto clean{Tx(h, {h.NewCoin()}, false)};
    ASSERT_EQ(FindDustOutputs(*dusty, DUST_RATE), std::vector<uint32_t>{1});
    struct Row {
        bool dust;
        CAmount base_fee;
        CAmount mod_fee;
        bool passes;
    };
    for (const Row& row : std::vector<Row>{
             {true, 0, 0, true},
             {true, 1, 1, false},
             {true, 0, 1, false},  // prioritised up
             {true, 0, -1, false}, // prioritised down
             {true, 1, 0, false},
             {false, 1000, 1000, true},
         }) {
        TxValidationState state;
        EXPECT_EQ(PreCheckEphemeralDust(row.dust ? *dusty : *clean, DUST_RATE, row.base_fee, row.mod_fee, state), row.passes)
            << row.base_fee << "/" << row.mod_fee;
        if (!row.passes) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD);
            EXPECT_EQ(state.RejectReason(), "dust");
            EXPECT_EQ(state.DebugMessage(), "tx with dust output must be 0-fee");
        } else {
            EXPECT_TRUE(state.IsValid());
        }
    }
}

TEST(EphemeralPolicyTest, ChildrenMustSpendTheDust)
{
    MempoolHarness h;
    const auto parent{Tx(h, {h.NewCoin()}, true)};
    const COutPoint dust{parent->GetHash(), 1};
    const COutPoint other{parent->GetHash(), 0};

    auto check = [&](const Package& package, TxValidationState& state, Wtxid& wtxid) {
        LOCK(h.pool->cs_mempool);
        return CheckEphemeralDustSpent(package, DUST_RATE, *h.pool, state, wtxid);
    };

    {
        TxValidationState state;
        Wtxid wtxid;
        EXPECT_TRUE(check({parent, Tx(h, {dust, other}, false)}, state, wtxid));
        EXPECT_TRUE(state.IsValid());
    }
    {
        const auto child{Tx(h, {other}, false)};
        TxValidationState state;
        Wtxid wtxid;
        EXPECT_FALSE(check({parent, child}, state, wtxid));
        EXPECT_EQ(wtxid, child->GetWitnessHash());
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
        EXPECT_EQ(state.RejectReason(), "missing-ephemeral-spends");
        EXPECT_EQ(state.DebugMessage(), "tx " + child->GetHash().ToString() + " (wtxid=" +
                                               child->GetWitnessHash().ToString() + ") did not spend parent's ephemeral dust");
        // A null element leaves the whole package unexamined.
        TxValidationState unexamined;
        EXPECT_TRUE(check({parent, child, nullptr}, unexamined, wtxid));
        EXPECT_TRUE(unexamined.IsValid());
    }

    // A parent with dust in the pool binds a child submitted alone.
    ASSERT_TRUE(h.Add(parent));
    {
        TxValidationState state;
        Wtxid wtxid;
        const auto child{Tx(h, {other}, false)};
        EXPECT_FALSE(check({child}, state, wtxid));
        EXPECT_EQ(wtxid, child->GetWitnessHash());
        EXPECT_TRUE(check({Tx(h, {dust}, false)}, state = {}, wtxid));
    }
    // Confirmed parents are never checked: their dust may stay.
    {
        const COutPoint confirmed{h.NewCoin()};
        TxValidationState state;
        Wtxid wtxid;
        EXPECT_TRUE(check({Tx(h, {confirmed}, false)}, state, wtxid));
    }
}

} // namespace
