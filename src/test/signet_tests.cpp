#include <consensus/merkle.h>
#include <consensus/witness_commitment.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <signet.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes out{a};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const Bytes MARKER(SIGNET_SOLUTION_MARKER.begin(), SIGNET_SOLUTION_MARKER.end());

/** The witness commitment's own 38 bytes: OP_RETURN, a 36-byte push of the header and a (made-up) hash. */
CScript CommitmentScript()
{
    Bytes bytes(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
    bytes.resize(WITNESS_COMMITMENT_MIN_SIZE, 0x33);
    return CScript(bytes.begin(), bytes.end());
}

/** A solution: the input script and the witness stack, serialized. */
Bytes Solution(const CScript& script_sig, const std::vector<Bytes>& witness)
{
    DataStream stream;
    stream << script_sig << witness;
    const auto* begin{reinterpret_cast<const unsigned char*>(stream.data())};
    return Bytes(begin, begin + stream.size());
}

CBlock SignetBlock(const std::optional<CScript>& commitment)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript() << 5 << OP_0;
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    if (commitment) coinbase.vout.emplace_back(0, *commitment);
    CMutableTransaction spend;
    uint256 prev;
    prev.data()[0] = 9;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 1});
    spend.vout.emplace_back(10, CScript() << OP_TRUE);

    CBlock block;
    block.nVersion = 0x20000000;
    uint256 parent;
    parent.data()[5] = 0xab;
    block.hashPrevBlock = parent;
    block.nTime = 1'700'000'123;
    block.nBits = 0x1f3fffff;
    block.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(spend)};
    block.hashMerkleRoot = BlockMerkleRoot(block);
    return block;
}

/** The challenge input script the block should produce when its coinbase, rewritten, carries `rewritten_commitment`. */
CScript ExpectedChallengeScript(const CBlock& block, const CScript& rewritten_commitment)
{
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vout[GetWitnessCommitmentIndex(block)].scriptPubKey = rewritten_commitment;
    std::vector<uint256> leaves{coinbase.GetHash().ToUint256()};
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 root{ComputeMerkleRoot(leaves)};
    DataStream stream;
    stream << block.nVersion << block.hashPrevBlock << root << block.nTime;
    const auto* begin{reinterpret_cast<const unsigned char*>(stream.data())};
    const Bytes commitment(begin, begin + stream.size());
    EXPECT_EQ(commitment.size(), 72u);
    return CScript() << OP_0 << commitment;
}

TEST(SignetTest, PairShape)
{
    const CScript challenge{CScript() << OP_TRUE};
    const CScript script_sig{CScript() << Bytes{1, 2, 3}};
    const std::vector<Bytes> witness{{0xaa}, {}, {0xbb, 0xcc}};
    const CScript commitment{CScript(CommitmentScript()) << Concat(MARKER, Solution(script_sig, witness))};
    const CBlock block{SignetBlock(commitment)};

    const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
    ASSERT_TRUE(pair);
    const CTransaction& challenge_tx{pair->challenge_tx};
    EXPECT_EQ(challenge_tx.version, 0u);
    EXPECT_EQ(challenge_tx.nLockTime, 0u);
    ASSERT_EQ(challenge_tx.vin.size(), 1u);
    EXPECT_TRUE(challenge_tx.vin[0].prevout.IsNull());
    EXPECT_EQ(challenge_tx.vin[0].nSequence, 0u);
    EXPECT_EQ(challenge_tx.vin[0].scriptSig.size(), 74u);
    EXPECT_EQ(challenge_tx.vin[0].scriptSig[1], 0x48);
    EXPECT_EQ(challenge_tx.vin[0].scriptSig, ExpectedChallengeScript(block, CScript(CommitmentScript()) << MARKER));
    ASSERT_EQ(challenge_tx.vout.size(), 1u);
    EXPECT_EQ(challenge_tx.vout[0].nValue, 0);
    EXPECT_EQ(challenge_tx.vout[0].scriptPubKey, challenge);

    const CTransaction& solution_tx{pair->solution_tx};
    EXPECT_EQ(solution_tx.version, 0u);
    EXPECT_EQ(solution_tx.nLockTime, 0u);
    ASSERT_EQ(solution_tx.vin.size(), 1u);
    EXPECT_EQ(solution_tx.vin[0].prevout, (COutPoint{challenge_tx.GetHash(), 0}));
    EXPECT_EQ(solution_tx.vin[0].nSequence, 0u);
    EXPECT_EQ(solution_tx.vin[0].scriptSig, script_sig);
    EXPECT_EQ(solution_tx.vin[0].scriptWitness.stack, witness);
    ASSERT_EQ(solution_tx.vout.size(), 1u);
    EXPECT_EQ(solution_tx.vout[0].nValue, 0);
    EXPECT_EQ(solution_tx.vout[0].scriptPubKey, CScript() << OP_RETURN);
}

TEST(SignetTest, NoSolutionKeepsTheCoinbase)
{
    const CScript challenge{CScript() << OP_TRUE};
    for (const CScript& commitment : {CommitmentScript(), CScript(CommitmentScript()) << MARKER}) {
        // A push of the marker alone carries no solution.
        const CBlock block{SignetBlock(commitment)};
        const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
        ASSERT_TRUE(pair);
        EXPECT_TRUE(pair->solution_tx.vin[0].scriptSig.empty());
        EXPECT_TRUE(pair->solution_tx.vin[0].scriptWitness.IsNull());
        // The signet Merkle root is then the block's own.
        EXPECT_EQ(pair->challenge_tx.vin[0].scriptSig, ExpectedChallengeScript(block, commitment));
    }
}

TEST(SignetTest, MissingPieces)
{
    const CScript challenge{CScript() << OP_TRUE};
    CBlock empty;
    EXPECT_FALSE(BuildSignetTxPair(empty, challenge));
    EXPECT_FALSE(BuildSignetTxPair(SignetBlock(std::nullopt), challenge));
}

TEST(SignetTest, MalformedSolutions)
{
    const CScript challenge{CScript() << OP_TRUE};
    const Bytes good{Solution(CScript() << OP_1, {{0x01}})};
    struct Row {
        const char* name;
        Bytes solution;
        bool parses;
    };
    const Row rows[]{
        {"good", good, true},
        {"one byte left over", Concat(good, {0x00}), false},
        {"cut short", Bytes(good.begin(), good.end() - 1), false},
        {"script only", Solution(CScript() << OP_1, {}), true},
        {"no witness count", Bytes{0x01, 0x51}, false},
        {"non-canonical length", Bytes{0xfd, 0x01, 0x00, 0x51, 0x00}, false},
        {"witness count above the limit", Bytes{0x00, 0xfe, 0x01, 0x00, 0x00, 0x02}, false},
    };
    for (const Row& row : rows) {
        const CBlock block{SignetBlock(CScript(CommitmentScript()) << Concat(MARKER, row.solution))};
        EXPECT_EQ(BuildSignetTxPair(block, challenge).has_value(), row.parses) << row.name;
    }
}

TEST(SignetTest, OnlyTheFirstMarkerPushIsTheSolution)
{
    const CScript challenge{CScript() << OP_TRUE};
    const Bytes first{Solution(CScript() << OP_2, {})};
    const Bytes second{Solution(CScript() << OP_3, {})};
    const CScript commitment{CScript(CommitmentScript()) << Concat(MARKER, first) << OP_NOP << Concat(MARKER, second)};
    const CBlock block{SignetBlock(commitment)};
    const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->solution_tx.vin[0].scriptSig, CScript() << OP_2);
    const CScript rewritten{CScript(CommitmentScript()) << MARKER << OP_NOP << Concat(MARKER, second)};
    EXPECT_EQ(pair->challenge_tx.vin[0].scriptSig, ExpectedChallengeScript(block, rewritten));
}

TEST(SignetTest, RewriteUsesShortestPushesAndDropsWhatFollowsAMalformedPush)
{
    const CScript challenge{CScript() << OP_TRUE};
    const Bytes solution{Solution(CScript() << OP_1, {})};
    const Bytes marked{Concat(MARKER, solution)};

    // The solution push and a later push written with OP_PUSHDATA1 although shorter prefixes exist.
    CScript commitment{CommitmentScript()};
    commitment.push_back(OP_PUSHDATA1);
    commitment.push_back(static_cast<unsigned char>(marked.size()));
    commitment.insert(commitment.end(), marked.begin(), marked.end());
    commitment.push_back(OP_PUSHDATA1);
    commitment.push_back(2);
    commitment.push_back(0x12);
    commitment.push_back(0x34);
    const CBlock block{SignetBlock(commitment)};
    const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
    ASSERT_TRUE(pair);
    const CScript rewritten{CScript(CommitmentScript()) << MARKER << Bytes{0x12, 0x34}};
    EXPECT_EQ(pair->challenge_tx.vin[0].scriptSig, ExpectedChallengeScript(block, rewritten));

    // A push that runs past the end ends the rewrite.
    CScript truncated{CScript(CommitmentScript()) << marked};
    truncated.push_back(0x05);
    truncated.push_back(0x01);
    const CBlock cut{SignetBlock(truncated)};
    const std::optional<SignetTxPair> cut_pair{BuildSignetTxPair(cut, challenge)};
    ASSERT_TRUE(cut_pair);
    EXPECT_EQ(cut_pair->challenge_tx.vin[0].scriptSig, ExpectedChallengeScript(cut, CScript(CommitmentScript()) << MARKER));
}

TEST(SignetTest, LastCommitmentOutputCarriesTheSolution)
{
    const CScript challenge{CScript() << OP_TRUE};
    CBlock block{SignetBlock(CScript(CommitmentScript()) << Concat(MARKER, Solution(CScript() << OP_4, {})))};
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vout.emplace_back(0, CScript(CommitmentScript()) << Concat(MARKER, Solution(CScript() << OP_5, {})));
    block.vtx[0] = MakeTransactionRef(coinbase);
    const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->solution_tx.vin[0].scriptSig, CScript() << OP_5);
}

} // namespace
