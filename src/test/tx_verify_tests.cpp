#include <consensus/tx_verify.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

CTransaction TxWithLockTime(uint32_t lock_time, std::vector<uint32_t> sequences)
{
    CMutableTransaction mtx;
    mtx.nLockTime = lock_time;
    for (size_t i = 0; i < sequences.size(); ++i) {
        mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)}, CScript{}, sequences[i]);
    }
    mtx.vout.emplace_back(1, CScript{});
    return CTransaction{mtx};
}

TEST(TxVerifyTest, IsFinalTx)
{
    constexpr uint32_t FINAL{CTxIn::SEQUENCE_FINAL};
    constexpr uint32_t OPEN{FINAL - 1};
    constexpr int64_t FAR_TIME{int64_t{1} << 40};
    struct Case {
        const char* name;
        uint32_t lock_time;
        std::vector<uint32_t> sequences;
        int height;
        int64_t time;
        bool final;
    };
    const Case cases[]{
        {"zero lock time", 0, {OPEN}, 0, 0, true},
        {"height lock reached", 100, {OPEN}, 101, 0, true},
        {"height lock equal to the height", 100, {OPEN}, 100, FAR_TIME, false},
        {"height lock equal, every input final", 100, {FINAL, FINAL}, 100, 0, true},
        {"height lock equal, one input open", 100, {FINAL, OPEN}, 100, 0, false},
        {"height lock without inputs", 100, {}, 50, 0, true},
        {"499,999,999 is a height: time ignored", 499'999'999, {OPEN}, 499'999'999, FAR_TIME, false},
        {"499,999,999 passed by the height", 499'999'999, {OPEN}, 500'000'000, 0, true},
        {"500,000,000 is a time: height ignored", 500'000'000, {OPEN}, 600'000'000, 500'000'000, false},
        {"500,000,000 passed by the time", 500'000'000, {OPEN}, 0, 500'000'001, true},
        {"largest lock time against a larger time", 0xffffffff, {OPEN}, 0, int64_t{0xffffffff} + 1, true},
        {"largest lock time against the same time", 0xffffffff, {OPEN}, 0, int64_t{0xffffffff}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFinalTx(TxWithLockTime(c.lock_time, c.sequences), c.height, c.time), c.final) << c.name;
    }
}

TEST(TxVerifyTest, LegacySigOpCount)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0}, CScript{} << OP_CHECKSIG << OP_CHECKSIGVERIFY);
    mtx.vin.emplace_back(COutPoint{Txid{}, 1}, CScript{} << OP_1 << OP_CHECKMULTISIG);
    mtx.vout.emplace_back(1, CScript{} << OP_2 << OP_3 << OP_CHECKMULTISIGVERIFY);
    mtx.vout.emplace_back(1, CScript{} << OP_CHECKSIG);
    // Multisigs count 20 whatever their key count.
    EXPECT_EQ(GetLegacySigOpCount(CTransaction{mtx}), 2U + 20U + 20U + 1U);
}

} // namespace
