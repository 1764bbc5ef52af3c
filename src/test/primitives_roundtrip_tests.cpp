// Randomized checks of the serialized forms: whatever the reader accepts, the
// writer reproduces byte for byte, and the computed sizes, weights and ids
// agree with the bytes.
#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

class RoundTripTest : public ::testing::Test
{
protected:
    std::mt19937_64 m_rng{20260101};

    uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>{0, n - 1}(m_rng); }
    bool OneIn(uint64_t n) { return Below(n) == 0; }

    std::vector<unsigned char> RandomBytes(size_t size)
    {
        std::vector<unsigned char> bytes(size);
        for (auto& b : bytes) b = static_cast<unsigned char>(Below(256));
        return bytes;
    }

    /** Mostly short, sometimes past the inline capacity, rarely past a 3-byte length prefix. */
    size_t RandomLength()
    {
        if (OneIn(50)) return 253 + Below(300);
        if (OneIn(4)) return 30 + Below(20);
        return Below(30);
    }

    CScript RandomScript()
    {
        const auto bytes{RandomBytes(RandomLength())};
        return CScript(bytes.begin(), bytes.end());
    }

    CMutableTransaction RandomTransaction()
    {
        CMutableTransaction mtx;
        mtx.version = static_cast<uint32_t>(m_rng());
        mtx.nLockTime = static_cast<uint32_t>(m_rng());
        const size_t inputs{1 + Below(4)};
        const bool witness{OneIn(2)};
        for (size_t i{0}; i < inputs; ++i) {
            uint256 hash;
            for (auto& b : hash) b = static_cast<unsigned char>(Below(256));
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(hash), static_cast<uint32_t>(m_rng())), RandomScript(),
                                 static_cast<uint32_t>(m_rng()));
            if (witness && !OneIn(3)) {
                for (size_t item{Below(4)}; item > 0; --item) mtx.vin.back().scriptWitness.stack.push_back(RandomBytes(RandomLength()));
            }
        }
        for (size_t outputs{Below(4)}; outputs > 0; --outputs) {
            mtx.vout.emplace_back(static_cast<CAmount>(m_rng()), RandomScript());
        }
        return mtx;
    }

    static std::vector<unsigned char> Bytes(const DataStream& ss)
    {
        const auto* const p{reinterpret_cast<const unsigned char*>(ss.data())};
        return {p, p + ss.size()};
    }

    static uint256 DoubleSha(const std::vector<unsigned char>& bytes)
    {
        unsigned char once[32];
        CSHA256().Write(bytes.data(), bytes.size()).Finalize(once);
        uint256 twice;
        CSHA256().Write(once, 32).Finalize(twice.data());
        return twice;
    }
};

TEST_F(RoundTripTest, Transactions)
{
    for (int round{0}; round < 500; ++round) {
        const CTransaction tx{RandomTransaction()};
        DataStream with;
        with << TX_WITH_WITNESS(tx);
        DataStream without;
        without << TX_NO_WITNESS(tx);
        ASSERT_EQ(tx.GetTotalSize(), with.size());
        ASSERT_EQ(GetTransactionWeight(tx), static_cast<int64_t>(3 * without.size() + with.size()));
        ASSERT_EQ(tx.GetHash().ToUint256(), DoubleSha(Bytes(without)));
        ASSERT_EQ(tx.GetWitnessHash().ToUint256(), DoubleSha(Bytes(with)));

        const auto expected{Bytes(with)};
        CTransactionRef back;
        with >> TX_WITH_WITNESS(back);
        ASSERT_TRUE(with.empty());
        ASSERT_EQ(back->GetWitnessHash(), tx.GetWitnessHash());
        DataStream again;
        again << TX_WITH_WITNESS(*back);
        ASSERT_EQ(Bytes(again), expected);
    }
}

TEST_F(RoundTripTest, Blocks)
{
    for (int round{0}; round < 40; ++round) {
        CBlock block;
        block.nVersion = static_cast<int32_t>(m_rng());
        block.nTime = static_cast<uint32_t>(m_rng());
        block.nBits = static_cast<uint32_t>(m_rng());
        block.nNonce = static_cast<uint32_t>(m_rng());
        for (size_t n{Below(8)}; n > 0; --n) block.vtx.push_back(MakeTransactionRef(RandomTransaction()));

        DataStream ss;
        ss << TX_WITH_WITNESS(block);
        const auto expected{Bytes(ss)};
        ASSERT_EQ(GetBlockWeight(block), static_cast<int64_t>(3 * SerializedSize(TX_NO_WITNESS(block)) + expected.size()));
        CBlock back;
        ss >> TX_WITH_WITNESS(back);
        ASSERT_TRUE(ss.empty());
        ASSERT_EQ(back.GetHash(), block.GetHash());
        ASSERT_EQ(back.vtx.size(), block.vtx.size());
        DataStream again;
        again << TX_WITH_WITNESS(back);
        ASSERT_EQ(Bytes(again), expected);
    }
}

// Damaged serializations: every one the reader accepts is written back as the bytes it consumed.
TEST_F(RoundTripTest, AcceptedMutationsReserializeIdentically)
{
    int accepted{0};
    for (int round{0}; round < 20000; ++round) {
        DataStream ss;
        ss << TX_WITH_WITNESS(CTransaction{RandomTransaction()});
        auto bytes{Bytes(ss)};
        for (size_t edits{1 + Below(3)}; edits > 0 && !bytes.empty(); --edits) {
            const size_t at{Below(bytes.size())};
            switch (Below(4)) {
            case 0: bytes[at] = static_cast<unsigned char>(Below(256)); break;
            case 1: bytes[at] ^= static_cast<unsigned char>(1U << Below(8)); break;
            case 2: bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at)); break;
            default: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), static_cast<unsigned char>(Below(256))); break;
            }
        }
        // Early bytes decide the form: also try the empty-input and flag cases directly.
        if (OneIn(10) && bytes.size() > 6) {
            bytes[4] = 0x00;
            bytes[5] = static_cast<unsigned char>(Below(4));
        }

        for (const auto& params : {TX_WITH_WITNESS, TX_NO_WITNESS}) {
            SpanReader reader{std::span<const unsigned char>{bytes}};
            CMutableTransaction mtx;
            try {
                reader >> params(mtx);
            } catch (const std::ios_base::failure&) {
                continue;
            }
            ++accepted;
            const size_t consumed{bytes.size() - reader.size()};
            DataStream written;
            written << params(CTransaction{mtx});
            ASSERT_EQ(Bytes(written), std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(consumed)))
                << "round " << round;
        }
    }
    EXPECT_GT(accepted, 1000);
}

} // namespace
