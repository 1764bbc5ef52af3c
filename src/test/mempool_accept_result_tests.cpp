#include <mempool_accept_result.h>

#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <vector>

namespace {

Wtxid WtxidOf(unsigned char first, unsigned char last)
{
    uint256 hash;
    hash.data()[0] = first;
    hash.data()[31] = last;
    return Wtxid::FromUint256(hash);
}

TxValidationState Failed(TxValidationResult result, const char* reason)
{
    TxValidationState state;
    state.Invalid(result, reason, "details");
    return state;
}

/** Which optional members a result carries, in declaration order. */
std::vector<bool> Present(const MempoolAcceptResult& r)
{
    return {!r.m_replaced_transactions.empty(), r.m_vsize.has_value(), r.m_base_fee.has_value(),
            r.m_effective_feerate.has_value(), r.m_feerate_wtxids.has_value(), r.m_mempool_wtxid.has_value()};
}

TEST(MempoolAcceptResultTest, EachConstructorSetsExactlyItsMembers)
{
    const CTransactionRef replaced{MakeTransactionRef(CMutableTransaction{})};
    std::list<CTransactionRef> replaced_list{replaced};
    const CFeeRate rate{2000};
    const std::vector<Wtxid> wtxids{WtxidOf(1, 0), WtxidOf(2, 0)};

    const auto rejected{MempoolAcceptResult::Rejected(Failed(TxValidationResult::TX_CONSENSUS, "bad"))};
    EXPECT_EQ(rejected.m_result_type, MempoolAcceptResult::ResultType::REJECTED);
    EXPECT_EQ(rejected.m_state.ToString(), "bad, details");
    EXPECT_EQ(Present(rejected), (std::vector<bool>{false, false, false, false, false, false}));

    const auto for_fee{MempoolAcceptResult::RejectedForFee(Failed(TxValidationResult::TX_LOW_FEE, "min relay fee not met"), rate, wtxids)};
    EXPECT_EQ(for_fee.m_result_type, MempoolAcceptResult::ResultType::REJECTED);
    EXPECT_EQ(for_fee.m_state.GetResult(), TxValidationResult::TX_LOW_FEE);
    EXPECT_EQ(Present(for_fee), (std::vector<bool>{false, false, false, true, true, false}));
    EXPECT_EQ(*for_fee.m_feerate_wtxids, wtxids);

    const auto accepted{MempoolAcceptResult::Accepted(std::move(replaced_list), 141, 1000, rate, {wtxids[0]})};
    EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    EXPECT_TRUE(accepted.m_state.IsValid());
    EXPECT_EQ(Present(accepted), (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_TRUE(replaced_list.empty()) << "the caller's list is taken over";
    EXPECT_EQ(accepted.m_replaced_transactions.front(), replaced);
    EXPECT_EQ(*accepted.m_vsize, 141);
    EXPECT_EQ(*accepted.m_base_fee, 1000);
    EXPECT_EQ(*accepted.m_effective_feerate, rate);

    const auto in_mempool{MempoolAcceptResult::AlreadyInMempool(200, 300)};
    EXPECT_EQ(in_mempool.m_result_type, MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
    EXPECT_TRUE(in_mempool.m_state.IsValid());
    EXPECT_EQ(Present(in_mempool), (std::vector<bool>{false, true, true, false, false, false}));

    const auto other_witness{MempoolAcceptResult::SameTxidInMempool(wtxids[1])};
    EXPECT_EQ(other_witness.m_result_type, MempoolAcceptResult::ResultType::MEMPOOL_OTHER_WITNESS);
    EXPECT_TRUE(other_witness.m_state.IsValid());
    EXPECT_EQ(Present(other_witness), (std::vector<bool>{false, false, false, false, false, true}));
    EXPECT_EQ(*other_witness.m_mempool_wtxid, wtxids[1]);

    // A copy shares the replaced transactions and copies everything else.
    const MempoolAcceptResult copy{accepted};
    EXPECT_EQ(copy.m_replaced_transactions.front().get(), replaced.get());
    EXPECT_EQ(Present(copy), Present(accepted));
}

TEST(PackageMempoolAcceptResultTest, ResultsAreOrderedByWtxidBytes)
{
    // Byte order from the first byte: 0x01... < 0x02... < 0xff..., whatever the last bytes say.
    std::map<Wtxid, MempoolAcceptResult> results;
    results.emplace(WtxidOf(0xff, 0x00), MempoolAcceptResult::AlreadyInMempool(1, 1));
    results.emplace(WtxidOf(0x01, 0xff), MempoolAcceptResult::AlreadyInMempool(2, 2));
    results.emplace(WtxidOf(0x02, 0x00), MempoolAcceptResult::AlreadyInMempool(3, 3));
    const PackageMempoolAcceptResult package{PackageValidationState{}, std::move(results)};
    std::vector<int64_t> order;
    for (const auto& [wtxid, result] : package.m_tx_results) order.push_back(*result.m_vsize);
    EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 1}));

    PackageValidationState failed;
    failed.Invalid(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    const PackageMempoolAcceptResult single{failed, WtxidOf(5, 5),
                                            MempoolAcceptResult::Rejected(Failed(TxValidationResult::TX_CONSENSUS, "bad"))};
    EXPECT_EQ(single.m_state.RejectReason(), "transaction failed");
    ASSERT_EQ(single.m_tx_results.size(), 1U);
    EXPECT_EQ(single.m_tx_results.begin()->first, WtxidOf(5, 5));
}

} // namespace
