#include <policy/packages.h>

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <test/util/coins.h>
#include <test/util/transaction.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

class PackageTest : public testing::Test
{
protected:
    /** A transaction spending `inputs`, with `outputs` outputs; `tag` sets the lock time to tell copies apart. */
    static CTransactionRef Tx(const std::vector<COutPoint>& inputs, uint32_t outputs = 2, uint32_t tag = 0)
    {
        CMutableTransaction mtx;
        for (const COutPoint& outpoint : inputs) mtx.vin.emplace_back(outpoint);
        for (uint32_t i{0}; i < outputs; ++i) mtx.vout.emplace_back(1000, CScript{} << OP_1);
        mtx.nLockTime = tag;
        return MakeTransactionRef(std::move(mtx));
    }

    /** A transaction spending one outpoint from outside the package. */
    CTransactionRef Loose() { return Tx({test::RandomOutpoint(m_rng)}); }

    /** A transaction of exactly `weight` weight units spending one outside outpoint. */
    CTransactionRef Weighing(int64_t weight)
    {
        CMutableTransaction mtx{*Loose()};
        EXPECT_TRUE(test::PadWitnessToWeight(mtx, weight));
        return MakeTransactionRef(std::move(mtx));
    }

    static COutPoint Out(const CTransactionRef& tx, uint32_t n) { return COutPoint{tx->GetHash(), n}; }

    /** The reject reason of CheckPackageWellFormed, or "" when the package is well-formed. */
    static std::string Reason(const Package& package)
    {
        PackageValidationState state;
        if (CheckPackageWellFormed(package, state)) {
            EXPECT_TRUE(state.IsValid());
            return "";
        }
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), PackageValidationOutcome::PACKAGE_POLICY);
        EXPECT_EQ(state.DebugMessage(), "");
        return state.RejectReason();
    }

    FastRandomContext m_rng{/*deterministic=*/true};
};

TEST_F(PackageTest, WellFormedRulesInOrder)
{
    const CTransactionRef parent{Loose()};
    const CTransactionRef child{Tx({Out(parent, 0)})};
    const CTransactionRef sibling{Tx({Out(parent, 0)}, 1)};
    const CTransactionRef no_inputs{Tx({})};
    const CTransactionRef heavy{Weighing(202'001)};

    std::vector<CTransactionRef> independent_25;
    for (int i{0}; i < 25; ++i) independent_25.push_back(Loose());
    std::vector<CTransactionRef> unsorted_26{independent_25};
    unsorted_26.push_back(child);
    unsorted_26.push_back(parent);

    struct Case {
        std::string name;
        Package package;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"empty", {}, ""},
        {"a parent and its child", {parent, child}, ""},
        {"25 transactions", independent_25, ""},
        {"26 transactions, counted before anything else", unsorted_26, "package-too-many-transactions"},
        {"one transaction heavier than a package may be", {Weighing(500'000)}, ""},
        {"two transactions of 202000", {Weighing(202'000), Weighing(202'000)}, ""},
        {"two transactions of 202001", {Weighing(202'001), Weighing(202'001)}, "package-too-large"},
        {"weight is looked at before duplicates", {heavy, heavy}, "package-too-large"},
        {"the same transaction twice", {parent, parent}, "package-contains-duplicates"},
        {"duplicates are found before the conflict they also are", {child, child}, "package-contains-duplicates"},
        {"child before parent", {child, parent}, "package-not-sorted"},
        {"two children of one output", {parent, child, sibling}, "conflict-in-package"},
        {"two unrelated spends of one outside output", {Tx({Out(parent, 1)}), Tx({Out(parent, 1)}, 1)}, "conflict-in-package"},
        {"a transaction without inputs", {parent, no_inputs}, "conflict-in-package"},
        // Within one transaction a repeated input is left to the single-transaction checks.
        {"one transaction spending an output twice", {parent, Tx({Out(parent, 1), Out(parent, 1)})}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Reason(c.package), c.reason) << c.name;
}

TEST_F(PackageTest, ShapeQueries)
{
    const CTransactionRef parent_a{Loose()};
    const CTransactionRef parent_b{Loose()};
    const CTransactionRef parent_b_spends_a{Tx({Out(parent_a, 1)})};
    const CTransactionRef child_of_a{Tx({Out(parent_a, 0)})};
    const CTransactionRef child_of_both{Tx({Out(parent_a, 0), Out(parent_b, 0)})};
    const CTransactionRef child_of_chain{Tx({Out(parent_a, 0), Out(parent_b_spends_a, 0)})};

    struct Case {
        std::string name;
        Package package;
        bool child_and_parents;
        bool independent_parents;
    };
    const std::vector<Case> cases{
        {"empty", {}, false, false},
        {"one transaction", {parent_a}, false, false},
        {"a parent and its child", {parent_a, child_of_a}, true, true},
        {"two parents and their child", {parent_a, parent_b, child_of_both}, true, true},
        {"the parents in the other order", {parent_b, parent_a, child_of_both}, true, true},
        {"one parent spends the other", {parent_a, parent_b_spends_a, child_of_chain}, true, false},
        {"the child does not spend every earlier transaction", {parent_a, parent_b, child_of_a}, false, false},
        {"the child is not last", {child_of_a, parent_a}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsChildAndParents(c.package), c.child_and_parents) << c.name;
        EXPECT_EQ(IsChildAndIndependentParents(c.package), c.independent_parents) << c.name;
    }

    EXPECT_TRUE(IsTopologicallySorted({parent_a, parent_b_spends_a, child_of_chain}));
    EXPECT_FALSE(IsTopologicallySorted({parent_a, child_of_chain, parent_b_spends_a}));
    EXPECT_TRUE(IsConflictFreePackage({parent_a, parent_b, child_of_both}));
    EXPECT_FALSE(IsConflictFreePackage({parent_a, child_of_a, child_of_both}));
}

TEST_F(PackageTest, HashOfEmptyPackageIsHashOfNothing)
{
    EXPECT_EQ(HexStr(ComputePackageHash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(PackageTest, HashIsOrderIndependentAndCountsEveryMember)
{
    Package package{Loose(), Loose(), Loose(), Loose()};
    const uint256 hash{ComputePackageHash(package)};
    std::sort(package.begin(), package.end());
    do {
        EXPECT_EQ(ComputePackageHash(package), hash);
    } while (std::next_permutation(package.begin(), package.end()));

    EXPECT_NE(ComputePackageHash({package[0], package[1]}), ComputePackageHash({package[0], package[2]}));
    // A repeated member contributes its bytes again.
    EXPECT_NE(ComputePackageHash({package[0], package[0]}), ComputePackageHash({package[0]}));
}

TEST_F(PackageTest, HashSortsWtxidsByTheirLastByteFirst)
{
    // Two transactions whose wtxids order one way by their first stored byte and the other way as numbers.
    const COutPoint outside{*Txid::FromHex("0101010101010101010101010101010101010101010101010101010101010101"), 0};
    const auto tx{[&](uint32_t lock_time) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(outside);
        mtx.vout.emplace_back(1000, CScript{} << OP_1);
        mtx.nLockTime = lock_time;
        return MakeTransactionRef(std::move(mtx));
    }};
    const CTransactionRef low{tx(0)};
    const CTransactionRef high{tx(3)};
    ASSERT_EQ(low->GetWitnessHash().GetHex(), "c01aff1919d38dd2c83fef196413d8d16e4393d660af76980665b032629cd7a9");
    ASSERT_EQ(high->GetWitnessHash().GetHex(), "ceb6b5451bd71d2b2a51441769145accd5743339bee38c0f7a0bf0da7326c888");

    // SHA-256 of the stored bytes of the lower, then the higher wtxid, computed independently.
    const std::string expected{"b3da7113fed7b2d5c184b61d3b94e952a3e664e3a9100584365c4b9b90b0b10e"};
    EXPECT_EQ(HexStr(ComputePackageHash({high, low})), expected);
    EXPECT_EQ(HexStr(ComputePackageHash({low, high})), expected);
}

} // namespace
