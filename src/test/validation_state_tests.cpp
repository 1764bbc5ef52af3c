#include <consensus/validation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidationStateTest, FreshStateIsValidWithoutClassOrText)
{
    const BlockValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_FALSE(state.IsInvalid());
    EXPECT_FALSE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationOutcome::BLOCK_RESULT_NONE);
    EXPECT_EQ(state.RejectReason(), "");
    EXPECT_EQ(state.DebugMessage(), "");
    EXPECT_EQ(state.ToString(), "Valid");
    EXPECT_EQ(TxValidationState{}.GetResult(), TxValidationResult::TX_UNSET);
    EXPECT_EQ(PackageValidationState{}.GetResult(), PackageValidationOutcome::PACKAGE_UNSET);
}

TEST(ValidationStateTest, TextForms)
{
    struct Row {
        std::string reason;
        std::string debug;
        std::string text;
    };
    const Row rows[]{
        {"bad-prevblk", "", "bad-prevblk"},
        {"time-too-old", "block's timestamp is too early", "time-too-old, block's timestamp is too early"},
        {"", "only a debug message", ", only a debug message"},
    };
    for (const Row& row : rows) {
        BlockValidationState state;
        EXPECT_FALSE(state.Invalid(BlockValidationOutcome::BLOCK_BAD_HEADER, row.reason, row.debug));
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.ToString(), row.text);
    }
}

TEST(ValidationStateTest, ErrorOnValidStateBecomesTheReason)
{
    TxValidationState state;
    EXPECT_FALSE(state.Error("disk full"));
    EXPECT_TRUE(state.IsError());
    EXPECT_FALSE(state.IsInvalid());
    EXPECT_EQ(state.RejectReason(), "disk full");
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_UNSET);
    EXPECT_EQ(state.ToString(), "disk full");
}

TEST(ValidationStateTest, ErrorAfterInvalidKeepsTheVerdict)
{
    BlockValidationState state;
    state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-devfund", "actual=1");
    state.Error("write failed");
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationOutcome::BLOCK_CONSENSUS_RULE);
    EXPECT_EQ(state.RejectReason(), "bad-cb-devfund");
    EXPECT_EQ(state.DebugMessage(), "actual=1");
    EXPECT_EQ(state.ToString(), "bad-cb-devfund, actual=1");
}

TEST(ValidationStateTest, InvalidAfterErrorReplacesTextButStaysError)
{
    BlockValidationState state;
    state.Error("write failed");
    state.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    EXPECT_TRUE(state.IsError());
    EXPECT_FALSE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), BlockValidationOutcome::BLOCK_MALLEATED);
    EXPECT_EQ(state.RejectReason(), "bad-txnmrklroot");
    EXPECT_EQ(state.DebugMessage(), "hashMerkleRoot mismatch");
}

TEST(ValidationStateTest, SecondInvalidOverwritesAndCopiesAreIndependent)
{
    PackageValidationState state;
    state.Invalid(PackageValidationOutcome::PACKAGE_POLICY, "package-not-child-with-parents", "first");
    const PackageValidationState copy{state};
    state.Invalid(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    EXPECT_EQ(state.GetResult(), PackageValidationOutcome::PACKAGE_TX_FAILED);
    EXPECT_EQ(state.ToString(), "transaction failed");
    EXPECT_EQ(copy.GetResult(), PackageValidationOutcome::PACKAGE_POLICY);
    EXPECT_EQ(copy.ToString(), "package-not-child-with-parents, first");
}

} // namespace
