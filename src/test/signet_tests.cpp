#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/witness_commitment.h>
#include <key.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/execution_data.h>
#include <script/script.h>
#include <script/sighash.h>
#include <serialize.h>
#include <signet.h>
#include <streams.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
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

TEST(SignetTest, NoCoinbaseOrNoCommitment)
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

std::unique_ptr<const CChainParams> SigNetWithChallenge(const CScript& challenge)
{
    CChainParams::SigNetOptions options;
    options.challenge_bytes = std::vector<uint8_t>(challenge.begin(), challenge.end());
    return CChainParams::MakeSigNet(options);
}

bool Logged(const test::LogCapture& capture, const std::string& text)
{
    const std::vector<std::string> lines{capture.Lines()};
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

constexpr const char* PARSE_FAILURE{"CheckSignetBlockSolution: Errors in block (block solution parse failure)"};
constexpr const char* INVALID_SOLUTION{"CheckSignetBlockSolution: Errors in block (block solution invalid)"};

TEST(SignetSolutionTest, TrivialChallenges)
{
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::VALIDATION);

    // A challenge that leaves true on the stack needs no solution at all.
    const auto op_true{SigNetWithChallenge(CScript() << OP_TRUE)};
    EXPECT_TRUE(CheckSignetBlockSolution(SignetBlock(CommitmentScript()), op_true->GetConsensus()));

    const auto op_false{SigNetWithChallenge(CScript() << OP_FALSE)};
    EXPECT_FALSE(CheckSignetBlockSolution(SignetBlock(CommitmentScript()), op_false->GetConsensus()));
    EXPECT_TRUE(Logged(capture, INVALID_SOLUTION));
    EXPECT_FALSE(Logged(capture, PARSE_FAILURE));

    // Without a witness commitment there is nothing to parse, whatever the challenge.
    capture.Clear();
    EXPECT_FALSE(CheckSignetBlockSolution(SignetBlock(std::nullopt), op_true->GetConsensus()));
    EXPECT_TRUE(Logged(capture, PARSE_FAILURE));

    capture.Clear();
    const Bytes extra{Concat(Solution(CScript(), {}), {0x00})};
    EXPECT_FALSE(CheckSignetBlockSolution(SignetBlock(CScript(CommitmentScript()) << Concat(MARKER, extra)), op_true->GetConsensus()));
    EXPECT_TRUE(Logged(capture, PARSE_FAILURE));
}

TEST(SignetSolutionTest, GenesisNeedsNoSolution)
{
    const auto impossible{SigNetWithChallenge(CScript() << OP_FALSE)};
    EXPECT_TRUE(CheckSignetBlockSolution(impossible->GenesisBlock(), impossible->GetConsensus()));
}

/** A challenge of one key: a signature over solution_tx commits to the block, its solution left out. */
class SignedSolutionTest : public ::testing::Test
{
protected:
    SignedSolutionTest() { m_key.MakeNewKey(/*compressed=*/true); }

    /** Signs `block` (whose commitment carries a placeholder solution) and puts the real solution in. */
    CBlock Sign(CBlock block, const CScript& challenge, bool witness)
    {
        const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
        EXPECT_TRUE(pair);
        std::vector<unsigned char> signature;
        CScript script_sig;
        std::vector<Bytes> stack;
        if (witness) {
            // Pay to witness key hash: the script code is the key-hash script.
            const CScript script_code{CScript() << OP_DUP << OP_HASH160 << ToBytes(m_key.GetPubKey().GetKeyId()) << OP_EQUALVERIFY << OP_CHECKSIG};
            const uint256 hash{SignatureHash(script_code, pair->solution_tx, 0, SIGHASH_ALL, 0, SigVersion::WITNESS_V0)};
            EXPECT_TRUE(m_key.SignECDSA(hash, signature));
            signature.push_back(SIGHASH_ALL);
            const CPubKey pubkey{m_key.GetPubKey()};
            stack = {signature, Bytes(pubkey.begin(), pubkey.end())};
        } else {
            const uint256 hash{SignatureHash(challenge, pair->solution_tx, 0, SIGHASH_ALL, 0, SigVersion::BASE)};
            EXPECT_TRUE(m_key.SignECDSA(hash, signature));
            signature.push_back(SIGHASH_ALL);
            script_sig << signature;
        }
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout[GetWitnessCommitmentIndex(block)].scriptPubKey = CScript(CommitmentScript()) << Concat(MARKER, Solution(script_sig, stack));
        block.vtx[0] = MakeTransactionRef(coinbase);
        block.hashMerkleRoot = BlockMerkleRoot(block);
        return block;
    }

    static Bytes ToBytes(const CKeyID& id) { return Bytes(id.begin(), id.end()); }

    EccContextHolder m_ecc;
    CKey m_key;
};

TEST_F(SignedSolutionTest, SignatureCommitsToTheBlock)
{
    const CPubKey pubkey{m_key.GetPubKey()};
    const CScript bare{CScript() << Bytes(pubkey.begin(), pubkey.end()) << OP_CHECKSIG};
    const CScript witness_v0{CScript() << OP_0 << ToBytes(pubkey.GetKeyId())};
    for (const auto& [challenge, witness] : {std::pair{bare, false}, std::pair{witness_v0, true}}) {
        const auto params{SigNetWithChallenge(challenge)};
        const Consensus::Params& consensus{params->GetConsensus()};
        const CBlock placeholder{SignetBlock(CScript(CommitmentScript()) << Concat(MARKER, Solution(CScript(), {})))};
        const CBlock signed_block{Sign(placeholder, challenge, witness)};
        EXPECT_TRUE(CheckSignetBlockSolution(signed_block, consensus)) << witness;

        // Changing what the block commits to breaks the signature.
        CBlock later{signed_block};
        ++later.nTime;
        EXPECT_FALSE(CheckSignetBlockSolution(later, consensus)) << witness;
        CBlock other_parent{signed_block};
        other_parent.hashPrevBlock = uint256{};
        EXPECT_FALSE(CheckSignetBlockSolution(other_parent, consensus)) << witness;
        CBlock other_transactions{signed_block};
        other_transactions.vtx.pop_back();
        EXPECT_FALSE(CheckSignetBlockSolution(other_transactions, consensus)) << witness;
        // The header's nonce and bits are not signed: a miner grinds them after signing.
        CBlock other_nonce{signed_block};
        other_nonce.nNonce += 12345;
        EXPECT_TRUE(CheckSignetBlockSolution(other_nonce, consensus)) << witness;

        // Another key's signature does not satisfy the challenge.
        CKey other;
        other.MakeNewKey(true);
        std::swap(m_key, other);
        const CBlock wrong_key{Sign(placeholder, challenge, witness)};
        std::swap(m_key, other);
        EXPECT_FALSE(CheckSignetBlockSolution(wrong_key, consensus)) << witness;
    }
}

} // namespace
