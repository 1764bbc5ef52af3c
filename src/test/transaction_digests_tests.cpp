#include <primitives/transaction_digests.h>

#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

uint256 Sha256(std::span<const unsigned char> bytes)
{
    uint256 out;
    CSHA256{}.Write(bytes.data(), bytes.size()).Finalize(out.data());
    return out;
}

TEST(TransactionDigestsTests, EmptyListsHashTheEmptyString)
{
    const std::string empty_sha256{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    EXPECT_EQ(HexStr(GetSpentAmountsSHA256({})), empty_sha256);
    EXPECT_EQ(HexStr(GetInputSequencesSHA256(CTransaction{CMutableTransaction{}})), empty_sha256);
}

TEST(TransactionDigestsTests, FieldsAreLittleEndianInOrder)
{
    std::vector<CTxOut> spent{CTxOut{1, CScript{}}, CTxOut{-2, CScript{}}, CTxOut{MAX_MONEY, CScript{}}};
    const std::array<unsigned char, 24> amounts{
        0x01, 0, 0, 0, 0, 0, 0, 0,
        0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0x00, 0x00, 0x52, 0xac, 0xdf, 0xb2, 0x24, 0x1d};
    EXPECT_EQ(GetSpentAmountsSHA256(spent), Sha256(amounts));

    CMutableTransaction mtx;
    mtx.vin.resize(2);
    mtx.vin[0].nSequence = 0x01020304;
    mtx.vin[1].nSequence = 0xfffffffe;
    const std::array<unsigned char, 8> sequences{0x04, 0x03, 0x02, 0x01, 0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(GetInputSequencesSHA256(CTransaction{mtx}), Sha256(sequences));
}

} // namespace
