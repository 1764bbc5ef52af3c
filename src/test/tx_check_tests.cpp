#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

Txid Id(unsigned char byte)
{
    uint256 v;
    v.data()[0] = byte;
    return Txid::FromUint256(v);
}

/** One ordinary input and one output. */
CMutableTransaction Simple()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Id(1), 0);
    tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    return tx;
}

CMutableTransaction Coinbase(size_t script_size)
{
    CMutableTransaction tx;
    const std::vector<unsigned char> bytes(script_size, 0x51);
    tx.vin.emplace_back(COutPoint{}, CScript(bytes.begin(), bytes.end()));
    tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    return tx;
}

/** Simple() with its input script grown so the serialization without witness has the given size. */
CMutableTransaction OfSize(size_t size)
{
    CMutableTransaction tx{Simple()};
    // 4 + 1 + (36 + 5 + L + 4) + 1 + (8 + 1 + 1) + 4: a five-byte length prefix above 65,535.
    const size_t script_size{size - 65};
    const std::vector<unsigned char> bytes(script_size, 0x51);
    tx.vin[0].scriptSig = CScript(bytes.begin(), bytes.end());
    return tx;
}

std::string Check(const CMutableTransaction& mtx)
{
    TxValidationState state;
    const bool ok{CheckTransaction(CTransaction{mtx}, state)};
    if (ok) {
        EXPECT_TRUE(state.IsValid());
        return "ok";
    }
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.DebugMessage(), "");
    return state.RejectReason();
}

TEST(TxCheckTest, RulesInOrder)
{
    const struct {
        const char* name;
        std::function<CMutableTransaction()> make;
        const char* result;
    } cases[]{
        {"simple", [] { return Simple(); }, "ok"},
        {"no inputs and no outputs", [] { return CMutableTransaction{}; }, "bad-txns-vin-empty"},
        {"no outputs", [] { auto tx{Simple()}; tx.vout.clear(); return tx; }, "bad-txns-vout-empty"},
        {"exactly 1,000,000 bytes", [] { return OfSize(1'000'000); }, "ok"},
        {"1,000,001 bytes", [] { return OfSize(1'000'001); }, "bad-txns-oversize"},
        {"witness data does not count", [] {
             auto tx{OfSize(1'000'000)};
             tx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(100'000, 1));
             return tx;
         }, "ok"},
        {"negative output", [] { auto tx{Simple()}; tx.vout[0].nValue = -1; return tx; }, "bad-txns-vout-negative"},
        {"output of MAX_MONEY", [] { auto tx{Simple()}; tx.vout[0].nValue = MAX_MONEY; return tx; }, "ok"},
        {"output above MAX_MONEY", [] { auto tx{Simple()}; tx.vout[0].nValue = MAX_MONEY + 1; return tx; },
         "bad-txns-vout-toolarge"},
        {"outputs summing above MAX_MONEY", [] {
             auto tx{Simple()};
             tx.vout[0].nValue = MAX_MONEY;
             tx.vout.emplace_back(1, CScript{});
             return tx;
         }, "bad-txns-txouttotal-toolarge"},
        {"outputs are checked in order", [] {
             auto tx{Simple()};
             tx.vout[0].nValue = MAX_MONEY + 1;
             tx.vout.emplace_back(-1, CScript{});
             return tx;
         }, "bad-txns-vout-toolarge"},
        {"duplicate input", [] { auto tx{Simple()}; tx.vin.push_back(tx.vin[0]); return tx; },
         "bad-txns-inputs-duplicate"},
        {"same transaction, other index", [] { auto tx{Simple()}; tx.vin.emplace_back(Id(1), 1); return tx; }, "ok"},
        {"two null inputs are duplicates first", [] {
             CMutableTransaction tx{Coinbase(2)};
             tx.vin.push_back(tx.vin[0]);
             return tx;
         }, "bad-txns-inputs-duplicate"},
        {"a null input beside another is no coinbase", [] {
             CMutableTransaction tx{Coinbase(2)};
             tx.vin.emplace_back(Id(2), 0);
             return tx;
         }, "bad-txns-prevout-null"},
        {"coinbase script of 1 byte", [] { return Coinbase(1); }, "bad-cb-length"},
        {"coinbase script of 2 bytes", [] { return Coinbase(2); }, "ok"},
        {"coinbase script of 100 bytes", [] { return Coinbase(100); }, "ok"},
        {"coinbase script of 101 bytes", [] { return Coinbase(101); }, "bad-cb-length"},
    };
    for (const auto& c : cases) EXPECT_EQ(Check(c.make()), c.result) << c.name;
}

TEST(TxCheckTest, SizeRuleMatchesTheSerializedSize)
{
    for (const size_t size : {999'999, 1'000'000, 1'000'001}) {
        EXPECT_EQ(SerializedSize(TX_NO_WITNESS(CTransaction{OfSize(size)})), size);
    }
}

} // namespace
