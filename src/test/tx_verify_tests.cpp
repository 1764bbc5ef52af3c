#include <consensus/tx_verify.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

CMutableTransaction LockedTx(uint32_t lock_time, uint32_t sequence)
{
    CMutableTransaction tx;
    uint256 prev;
    prev.data()[0] = 7;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript(), sequence);
    tx.vout.emplace_back(1, CScript() << OP_TRUE);
    tx.nLockTime = lock_time;
    return tx;
}

TEST(TxVerifyTest, Finality)
{
    struct Row {
        uint32_t lock_time;
        uint32_t sequence;
        int height;
        int64_t time;
        bool final;
    };
    const Row rows[]{
        {0, 0, 0, 0, true},                                      // no lock time
        {99, 0, 100, 0, true},                                   // height below the block's
        {100, 0, 100, 0, false},                                 // equal height is not enough
        {100, CTxIn::SEQUENCE_FINAL, 100, 0, true},              // unless every input is final
        {499'999'999, 0, 499'999'999, 2'000'000'000, false},     // still a height: the time does not matter
        {499'999'999, 0, 500'000'000, 0, true},
        {500'000'000, 0, 1'000'000'000, 500'000'000, false},     // a time: compared with the time
        {500'000'000, 0, 0, 500'000'001, true},
        {0xffffffff, 0, 0, int64_t{0xffffffff}, false},          // compared in 64 bits
        {0xffffffff, 0, 0, int64_t{0xffffffff} + 1, true},
        {0xffffffff, 0xfffffffe, 0, 0, false},
    };
    for (const Row& row : rows) {
        const CTransaction tx{LockedTx(row.lock_time, row.sequence)};
        EXPECT_EQ(IsFinalTx(tx, row.height, row.time), row.final) << row.lock_time << " at " << row.height << "/" << row.time;
    }
    CMutableTransaction no_inputs{LockedTx(1000, 0)};
    no_inputs.vin.clear();
    EXPECT_TRUE(IsFinalTx(CTransaction{no_inputs}, 10, 0));
}

TEST(TxVerifyTest, LegacySigOpCount)
{
    CMutableTransaction tx{LockedTx(0, 0)};
    tx.vin[0].scriptSig = CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY;
    tx.vout[0].scriptPubKey = CScript() << OP_1 << OP_CHECKMULTISIG;
    tx.vout.emplace_back(1, CScript() << OP_CHECKMULTISIGVERIFY << OP_CHECKSIG);
    EXPECT_EQ(GetLegacySigOpCount(CTransaction{tx}), 2u + 20u + 21u);
}

} // namespace
