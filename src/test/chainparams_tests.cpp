#include <kernel/chainparams.h>

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <deploymentinfo.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int64_t NO_TIMEOUT{std::numeric_limits<int64_t>::max()};
const std::string GENESIS_TEXT{"23/Nov/2026 Varnel: Regulators weigh new rules for digital cash as markets slide"};
const std::string GENESIS_PUBKEY{"04678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb6"
                                 "49f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5f"};
const std::string MERKLE_ROOT{"78ac426400f5e577f61f2272ad3b8bff07a981f8c650ea38d7a2f7ef3cae2522"};
const std::string DEFAULT_CHALLENGE{"512103ad5e0edad18cb1f0fc0d28a3d4f1f3e445640337489abb10404f2d1e086be43021"
                                    "0359ef5021964fe22d6f8e05b2463c9540ce96883fe3b278760f048f5189f2e6c452ae"};
const std::vector<uint8_t> TEST_PREFIXES[]{{127}, {196}, {239}, {0x04, 0x35, 0x87, 0xcf}, {0x04, 0x35, 0x83, 0x94}};

/** Everything one network's record must hold with default options. */
struct NetworkExpectation {
    ChainType chain;
    MessageStartChars message_start;
    uint16_t port;
    uint64_t prune_after_height;
    uint64_t blockchain_gb, chainstate_gb;
    int halving_interval;
    int64_t testdummy_start;
    uint32_t testdummy_period, testdummy_threshold;
    std::string pow_limit;
    uint32_t pow_limit_compact;
    bool allow_min_difficulty, bip94, no_retargeting;
    int early_pow_limit_shift;
    int early_subsidy_last_height;
    CAmount early_subsidy;
    std::string dev_fund_script;
    int dev_fund_percent, dev_fund_end_height;
    bool signet_blocks;
    std::string signet_challenge;
    std::string genesis_hash;
    uint32_t genesis_time, genesis_nonce, genesis_bits;
    std::vector<std::string> dns_seeds;
    std::vector<std::vector<uint8_t>> base58;
    std::string bech32;
    std::vector<uint8_t> fixed_seeds;
    bool consistency_checks, mockable;
    std::vector<int> snapshot_heights;
    ChainTxStats tx_stats;
    HeadersSyncParams headers_sync;
};

const std::vector<uint8_t> MAIN_PREFIXES[]{{23}, {63}, {151}, {0x04, 0x88, 0xb2, 0x1e}, {0x04, 0x88, 0xad, 0xe4}};
const std::string TEST_POW_LIMIT{"003fffff" + std::string(56, '0')};

const NetworkExpectation NETWORKS[]{
    {ChainType::CHAIN_MAIN, {0xa1, 0xc0, 0x26, 0x11}, 19333, 100'000, 2, 1, 2'100'000, -2, 2016, 1815,
     "000fffff" + std::string(56, '0'), 0x1f0fffff, false, false, false, 4, 100, 100'000'000,
     "0014d4b4a24a0bc3542932ce62bdcf32684b94874f5d", 5, 2'100'000, false, "",
     "c9e024d1197bf472fd20661f165491f89528abc7cf9a0d306d036fcb3a53ae6a", 1795448014, 2368, 0x1f0fffff,
     {"seed1.quenta.invalid", "seed2.quenta.invalid", "seed3.quenta.invalid", "seed4.quenta.invalid"},
     {std::begin(MAIN_PREFIXES), std::end(MAIN_PREFIXES)}, "vnl", {0x01, 0x04, 192, 0, 2, 33, 0x4b, 0x85}, false, false,
     {}, {1795448014, 1, 0.0}, {649, 15400}},
    {ChainType::CHAIN_TEST, {0xa1, 0xc0, 0x7e, 0x58}, 29333, 1000, 1, 1, 2'100'000, -2, 2016, 1512,
     TEST_POW_LIMIT, 0x1f3fffff, true, false, false, 0, 0, 0, "", 0, 0, false, "",
     "8430b4b783d49035733ca739c54cb0193f459814935fcc5d54a4a2488677b6c1", 1795448015, 2464, 0x1f3fffff,
     {}, {std::begin(TEST_PREFIXES), std::end(TEST_PREFIXES)}, "tvnl", {}, false, false,
     {}, {1795448015, 1, 0.0}, {682, 14613}},
    {ChainType::CHAIN_TESTNET4, {0xa1, 0xc0, 0x74, 0x35}, 49333, 1000, 1, 1, 2'100'000, -2, 2016, 1512,
     TEST_POW_LIMIT, 0x1f3fffff, true, false, false, 0, 0, 0, "", 0, 0, false, "",
     "8430b4b783d49035733ca739c54cb0193f459814935fcc5d54a4a2488677b6c1", 1795448015, 2464, 0x1f3fffff,
     {}, {std::begin(TEST_PREFIXES), std::end(TEST_PREFIXES)}, "tvnl", {}, false, false,
     {}, {1795448015, 1, 0.0}, {616, 16199}},
    {ChainType::CHAIN_SIGNET, {0x0a, 0x03, 0xcf, 0x40}, 38333, 1000, 25, 5, 2'100'000, -2, 2016, 1815,
     TEST_POW_LIMIT, 0x1f3fffff, false, false, false, 0, 0, 0, "", 0, 0, true, DEFAULT_CHALLENGE,
     "8430b4b783d49035733ca739c54cb0193f459814935fcc5d54a4a2488677b6c1", 1795448015, 2464, 0x1f3fffff,
     {}, {std::begin(TEST_PREFIXES), std::end(TEST_PREFIXES)}, "tvnl", {}, false, false,
     {}, {1788925860, 32273793, 0.3977566114505673}, {629, 15885}},
    {ChainType::CHAIN_REGTEST, {0xa1, 0xc0, 0xde, 0xbf}, 39333, 1000, 0, 0, 150, 0, 144, 108,
     "7f" + std::string(62, 'f'), 0x207fffff, true, false, true, 0, 0, 0, "", 0, 0, false, "",
     "c9808f2f710cc6370b8d4c5692235fcf5e86d9af3e6cd742af0212f06da23d80", 1795448016, 5, 0x207fffff,
     {"dummySeed.invalid."}, {std::begin(TEST_PREFIXES), std::end(TEST_PREFIXES)}, "rvnl", {}, true, true,
     {110, 200, 299}, {0, 0, 0.001}, {275, 7017}},
};

std::unique_ptr<const CChainParams> MakeDefault(ChainType chain)
{
    switch (chain) {
    case ChainType::CHAIN_MAIN: return CChainParams::MakeMainNet({});
    case ChainType::CHAIN_TEST: return CChainParams::MakeTestNet({});
    case ChainType::CHAIN_TESTNET4: return CChainParams::MakeTestNet4({});
    case ChainType::CHAIN_SIGNET: return CChainParams::MakeSigNet({});
    case ChainType::CHAIN_REGTEST: return CChainParams::MakeRegTest({});
    }
    return nullptr;
}

uint256 Hash256(const std::string& hex) { return *uint256::FromHex(hex); }

/** Double SHA-256 straight from the hash primitive, independent of the code under test. */
std::array<unsigned char, CSHA256::OUTPUT_SIZE> DoubleSha256(std::span<const unsigned char> bytes)
{
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> once, twice;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(once.data());
    CSHA256().Write(once.data(), once.size()).Finalize(twice.data());
    return twice;
}

MessageStartChars DoubleSha256Prefix(const std::vector<uint8_t>& bytes)
{
    const auto hash{DoubleSha256(bytes)};
    return {hash[0], hash[1], hash[2], hash[3]};
}

void PrintTo(const NetworkExpectation& network, std::ostream* os) { *os << ChainTypeName(network.chain); }

class NetworkTableTest : public testing::TestWithParam<NetworkExpectation>
{
};

TEST_P(NetworkTableTest, RecordHoldsEveryValue)
{
    const NetworkExpectation& want{GetParam()};
    const auto params{MakeDefault(want.chain)};
    const Consensus::Params& c{params->GetConsensus()};

    EXPECT_EQ(params->GetChainType(), want.chain);
    EXPECT_EQ(params->MessageStart(), want.message_start);
    EXPECT_EQ(params->GetDefaultPort(), want.port);
    EXPECT_EQ(params->PruneAfterHeight(), want.prune_after_height);
    EXPECT_EQ(params->AssumedBlockchainSize(), want.blockchain_gb);
    EXPECT_EQ(params->AssumedChainStateSize(), want.chainstate_gb);

    EXPECT_EQ(c.nHalvingInterval, want.halving_interval);
    EXPECT_TRUE(c.script_flags_by_block.empty());
    EXPECT_EQ(c.nBip34Height, 1);
    EXPECT_TRUE(c.hashBip34Block.IsNull());
    EXPECT_EQ(c.nCltvHeight, 1);
    EXPECT_EQ(c.nDersigHeight, 1);
    EXPECT_EQ(c.nCsvHeight, 1);
    EXPECT_EQ(c.nSegwitHeight, 0);
    EXPECT_EQ(c.nMinVersionBitsWarningHeight, 0);
    const auto& dummy{c.deployments[Consensus::VB_TESTDUMMY]};
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(dummy.start_time, want.testdummy_start);
    EXPECT_EQ(dummy.timeout, NO_TIMEOUT);
    EXPECT_EQ(dummy.min_activation_height, 0);
    EXPECT_EQ(dummy.period, want.testdummy_period);
    EXPECT_EQ(dummy.threshold, want.testdummy_threshold);

    EXPECT_EQ(c.pow_limit.GetHex(), want.pow_limit);
    EXPECT_EQ(UintToArith256(c.pow_limit).GetCompact(), want.pow_limit_compact);
    EXPECT_EQ(c.fAllowMinDifficultyBlocks, want.allow_min_difficulty);
    EXPECT_EQ(c.fEnforceBip94, want.bip94);
    EXPECT_EQ(c.fNoRetargeting, want.no_retargeting);
    EXPECT_EQ(c.nTargetSpacing, 60);
    EXPECT_EQ(c.nTargetTimespan, 3600);
    EXPECT_EQ(c.nRunningMaxTimeHeight, 0);
    EXPECT_EQ(c.nEarlyPowLimitShift, want.early_pow_limit_shift);
    EXPECT_EQ(c.nEarlySubsidyLastHeight, want.early_subsidy_last_height);
    EXPECT_EQ(c.nEarlySubsidy, want.early_subsidy);
    EXPECT_EQ(HexStr(c.dev_fund_script), want.dev_fund_script);
    EXPECT_EQ(c.dev_fund_percent, want.dev_fund_percent);
    EXPECT_EQ(c.dev_fund_end_height, want.dev_fund_end_height);
    EXPECT_TRUE(c.nMinimumChainWork.IsNull());
    EXPECT_TRUE(c.hashAssumeValid.IsNull());
    EXPECT_EQ(c.fSignetBlocks, want.signet_blocks);
    EXPECT_EQ(HexStr(c.signet_challenge), want.signet_challenge);

    EXPECT_EQ(c.hashGenesisBlock.GetHex(), want.genesis_hash);
    EXPECT_EQ(params->GenesisBlock().GetHash(), c.hashGenesisBlock);
    EXPECT_EQ(params->GenesisBlock().hashMerkleRoot.GetHex(), MERKLE_ROOT);
    EXPECT_EQ(params->GenesisBlock().nTime, want.genesis_time);
    EXPECT_EQ(params->GenesisBlock().nNonce, want.genesis_nonce);
    EXPECT_EQ(params->GenesisBlock().nBits, want.genesis_bits);

    EXPECT_EQ(params->DNSSeeds(), want.dns_seeds);
    for (int kind = 0; kind < CChainParams::MAX_BASE58_KINDS; ++kind) {
        EXPECT_EQ(params->Base58Prefix(static_cast<CChainParams::Base58Kind>(kind)), want.base58[kind]) << kind;
    }
    EXPECT_EQ(params->Bech32HRP(), want.bech32);
    EXPECT_EQ(params->FixedSeeds(), want.fixed_seeds);
    EXPECT_EQ(params->DefaultConsistencyChecks(), want.consistency_checks);
    EXPECT_EQ(params->AllowsMockTime(), want.mockable);
    EXPECT_EQ(params->GetAvailableSnapshotHeights(), want.snapshot_heights);
    EXPECT_EQ(params->TxStats().time, want.tx_stats.time);
    EXPECT_EQ(params->TxStats().tx_count, want.tx_stats.tx_count);
    EXPECT_EQ(params->TxStats().tx_rate, want.tx_stats.tx_rate);
    EXPECT_EQ(params->HeadersSync().commitment_period, want.headers_sync.commitment_period);
    EXPECT_EQ(params->HeadersSync().redownload_buffer_len, want.headers_sync.redownload_buffer_len);
}

TEST_P(NetworkTableTest, GenesisHeaderHashesAndMeetsItsTarget)
{
    const NetworkExpectation& want{GetParam()};
    const auto params{MakeDefault(want.chain)};
    const CBlock& genesis{params->GenesisBlock()};

    // The 80 header bytes, field by field.
    DataStream header;
    header << genesis.GetBlockHeader();
    ASSERT_EQ(header.size(), 80U);
    DataStream expected;
    expected << int32_t{1} << uint256{} << Hash256(MERKLE_ROOT) << want.genesis_time << want.genesis_bits
             << want.genesis_nonce;
    EXPECT_EQ(HexStr(std::span{header.data(), header.size()}), HexStr(std::span{expected.data(), expected.size()}));

    // The block id is the double SHA-256 of those bytes.
    const std::span<const unsigned char> header_bytes{reinterpret_cast<const unsigned char*>(header.data()), header.size()};
    EXPECT_EQ(uint256{DoubleSha256(header_bytes)}, Hash256(want.genesis_hash));

    // The yespower hash meets the header's own target, which is the network's limit in compact form.
    bool negative, overflow;
    arith_uint256 target;
    target.SetCompact(genesis.nBits, &negative, &overflow);
    EXPECT_FALSE(negative);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(genesis.nBits, UintToArith256(params->GetConsensus().pow_limit).GetCompact());
    EXPECT_LE(target, UintToArith256(params->GetConsensus().pow_limit));
    EXPECT_LE(UintToArith256(genesis.GetPoWHash()), target);
}

INSTANTIATE_TEST_SUITE_P(AllNetworks, NetworkTableTest, testing::ValuesIn(NETWORKS),
                         [](const testing::TestParamInfo<NetworkExpectation>& info) {
                             return ChainTypeName(info.param.chain);
                         });

TEST(ChainParamsTests, GenesisCoinbaseLayout)
{
    const CBlock genesis{MakeGenesisBlock(1795448014, 2368, 0x1f0fffff, 500'000'000'000)};
    EXPECT_EQ(genesis.nVersion, 1);
    EXPECT_TRUE(genesis.hashPrevBlock.IsNull());
    ASSERT_EQ(genesis.vtx.size(), 1U);
    const CTransaction& coinbase{*genesis.vtx[0]};
    EXPECT_EQ(coinbase.version, 1U);
    EXPECT_EQ(coinbase.nLockTime, 0U);
    EXPECT_TRUE(coinbase.IsCoinBase());

    ASSERT_EQ(coinbase.vin.size(), 1U);
    const CTxIn& in{coinbase.vin[0]};
    EXPECT_TRUE(in.prevout.hash.IsNull());
    EXPECT_EQ(in.prevout.n, 0xffffffffU);
    EXPECT_EQ(in.nSequence, 0xffffffffU);
    EXPECT_TRUE(in.scriptWitness.IsNull());
    const std::vector<uint8_t> script_sig{in.scriptSig.begin(), in.scriptSig.end()};
    ASSERT_EQ(script_sig.size(), 89U);
    EXPECT_EQ(HexStr(std::span{script_sig}.first(9)), "04ffff001d01044c50");
    EXPECT_EQ(std::string(script_sig.begin() + 9, script_sig.end()), GENESIS_TEXT);

    ASSERT_EQ(coinbase.vout.size(), 1U);
    EXPECT_EQ(coinbase.vout[0].nValue, 500'000'000'000);
    const std::vector<uint8_t> script_pubkey{coinbase.vout[0].scriptPubKey.begin(), coinbase.vout[0].scriptPubKey.end()};
    ASSERT_EQ(script_pubkey.size(), 67U);
    EXPECT_EQ(HexStr(script_pubkey), "41" + GENESIS_PUBKEY + "ac");

    // One transaction: the Merkle root is its id.
    EXPECT_EQ(genesis.hashMerkleRoot, coinbase.GetHash().ToUint256());
    EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), MERKLE_ROOT);
}

TEST(ChainParamsTests, MainFixedSeedIsOneIpv4EndpointOnTheDefaultPort)
{
    const auto params{CChainParams::MakeMainNet({})};
    const auto& seeds{params->FixedSeeds()};
    ASSERT_EQ(seeds.size(), 8U);
    EXPECT_EQ(seeds[0], 1);  // IPv4
    EXPECT_EQ(seeds[1], 4);  // address length as a compact size
    EXPECT_EQ((seeds[6] << 8) | seeds[7], params->GetDefaultPort());
}

TEST(ChainParamsTests, SignetMessageStartFollowsTheChallenge)
{
    const std::vector<uint8_t> default_challenge{*ParseHexBytes(DEFAULT_CHALLENGE)};
    std::vector<uint8_t> serialized{0x47};
    serialized.insert(serialized.end(), default_challenge.begin(), default_challenge.end());

    test::LogCapture capture;
    const auto signet{CChainParams::MakeSigNet({})};
    EXPECT_EQ(signet->MessageStart(), DoubleSha256Prefix(serialized));
    EXPECT_TRUE(capture.Lines().empty());

    CChainParams::SigNetOptions custom;
    custom.challenge_bytes = std::vector<uint8_t>{0x51};
    const auto op_true{CChainParams::MakeSigNet(custom)};
    EXPECT_EQ(op_true->MessageStart(), (MessageStartChars{0x54, 0xd2, 0x6f, 0xbd}));
    EXPECT_EQ(op_true->MessageStart(), DoubleSha256Prefix({0x01, 0x51}));
    EXPECT_EQ(op_true->GetConsensus().signet_challenge, std::vector<uint8_t>{0x51});
    EXPECT_TRUE(op_true->GetConsensus().fSignetBlocks);
    EXPECT_EQ(op_true->TxStats().time, 0);
    EXPECT_EQ(op_true->TxStats().tx_count, 0U);
    EXPECT_EQ(op_true->TxStats().tx_rate, 0.0);
    EXPECT_EQ(op_true->AssumedBlockchainSize(), 0U);
    EXPECT_EQ(op_true->AssumedChainStateSize(), 0U);
    // Signet offers no snapshot, whatever the challenge.
    EXPECT_TRUE(op_true->GetAvailableSnapshotHeights().empty());
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"Signet with challenge 51\n"});

    // Any byte string defines a signet, the empty one included.
    custom.challenge_bytes = std::vector<uint8_t>{};
    const auto empty{CChainParams::MakeSigNet(custom)};
    EXPECT_EQ(empty->MessageStart(), DoubleSha256Prefix({0x00}));
    EXPECT_TRUE(empty->GetConsensus().signet_challenge.empty());
}

TEST(ChainParamsTests, SignetSeedHostsReplaceTheEmptySeedList)
{
    CChainParams::SigNetOptions options;
    options.seed_hosts = std::vector<std::string>{"b.example:1234", "a.example"};
    const auto signet{CChainParams::MakeSigNet(options)};
    EXPECT_EQ(signet->DNSSeeds(), (std::vector<std::string>{"b.example:1234", "a.example"}));
    EXPECT_TRUE(signet->FixedSeeds().empty());
}

TEST(ChainParamsTests, RegtestOptions)
{
    CChainParams::RegressionTestOptions options;
    options.fastprune = true;
    options.bip94 = true;
    const auto regtest{CChainParams::MakeRegTest(options)};
    EXPECT_EQ(regtest->PruneAfterHeight(), 100U);
    EXPECT_TRUE(regtest->GetConsensus().fEnforceBip94);
    // The options change nothing that the genesis block depends on.
    EXPECT_EQ(regtest->GetConsensus().hashGenesisBlock, CChainParams::MakeRegTest({})->GetConsensus().hashGenesisBlock);
}

TEST(ChainParamsTests, DeploymentOptionsOverrideOnlyWhatTheyName)
{
    CChainParams::DeploymentOptions options;
    options.height_overrides[Consensus::BURIED_SEGWIT] = 100;
    options.height_overrides[Consensus::BURIED_BIP65] = 7;
    options.version_bits_overrides[Consensus::VB_TESTDUMMY] = {.start_time = 0, .timeout = 999999999, .min_activation_height = 42};
    const auto main{CChainParams::MakeMainNet(options)};
    const Consensus::Params& c{main->GetConsensus()};
    EXPECT_EQ(c.nSegwitHeight, 100);
    EXPECT_EQ(c.nCltvHeight, 7);
    EXPECT_EQ(c.nBip34Height, 1);
    EXPECT_EQ(c.nDersigHeight, 1);
    EXPECT_EQ(c.nCsvHeight, 1);
    const auto& dummy{c.deployments[Consensus::VB_TESTDUMMY]};
    EXPECT_EQ(dummy.start_time, 0);
    EXPECT_EQ(dummy.timeout, 999999999);
    EXPECT_EQ(dummy.min_activation_height, 42);
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(dummy.period, 2016U);
    EXPECT_EQ(dummy.threshold, 1815U);
}

TEST(ChainParamsTests, SnapshotLookups)
{
    struct Row {
        ChainType chain;
        int height;
        std::string utxo_hash;
        uint64_t chain_tx_count;
        std::string block_hash;
    };
    const Row rows[]{
        {ChainType::CHAIN_REGTEST, 110, "30c17ad3a5e3f482f50d5b01cb149d5c2feac899d5f2a4f521e1ff43362fc253", 111,
         "6e11813e559325e6931565063e68718d723fa2e3ccd3ba326341bd9005fe7a6e"},
        {ChainType::CHAIN_REGTEST, 200, "2f267ac149568ab7bb891a7f9e01918aa12bfbec95130d359fca45eb40883f07", 201,
         "13ffd53d39b49fd3b19dd8001e92b89dad024230c806030c17fe3cf32f9e8b9f"},
        {ChainType::CHAIN_REGTEST, 299, "07b1804bfaff1767d6ddb85b919889874cd22128e1821fcf11fc797bd6b98db6", 334,
         "e872d6b1eca4ac696e9ac0e5096e62848b9d2d1b61692b132c15fd244ae1df65"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(ChainTypeName(row.chain) + " " + std::to_string(row.height));
        const auto params{MakeDefault(row.chain)};
        const auto by_height{params->AssumeutxoForHeight(row.height)};
        ASSERT_TRUE(by_height);
        EXPECT_EQ(by_height->utxo_hash.GetHex(), row.utxo_hash);
        EXPECT_EQ(by_height->chain_tx_count, row.chain_tx_count);
        EXPECT_EQ(by_height->block_hash.GetHex(), row.block_hash);
        const auto by_hash{params->AssumeutxoForBlockhash(Hash256(row.block_hash))};
        ASSERT_TRUE(by_hash);
        EXPECT_EQ(by_hash->height, row.height);
        EXPECT_FALSE(params->AssumeutxoForHeight(row.height + 1));
    }
    // A row belongs to its own network only; signet offers no snapshot.
    EXPECT_TRUE(MakeDefault(ChainType::CHAIN_SIGNET)->AssumeutxoEntries().empty());
    EXPECT_FALSE(MakeDefault(ChainType::CHAIN_SIGNET)->AssumeutxoForHeight(110));
    EXPECT_FALSE(MakeDefault(ChainType::CHAIN_REGTEST)->AssumeutxoForHeight(160000));
    EXPECT_FALSE(MakeDefault(ChainType::CHAIN_REGTEST)->AssumeutxoForBlockhash(uint256{}));
    EXPECT_FALSE(CChainParams::MakeMainNet({})->AssumeutxoForHeight(0));
}

TEST(ChainParamsTests, ChainTypeForMessageStart)
{
    for (const auto& network : NETWORKS) {
        EXPECT_EQ(ChainTypeForMessageStart(network.message_start), network.chain) << ChainTypeName(network.chain);
    }
    CChainParams::SigNetOptions custom;
    custom.challenge_bytes = std::vector<uint8_t>{0x51};
    EXPECT_EQ(ChainTypeForMessageStart(CChainParams::MakeSigNet(custom)->MessageStart()), std::nullopt);
    EXPECT_EQ(ChainTypeForMessageStart({0, 0, 0, 0}), std::nullopt);
}

TEST(DeploymentInfoTests, Names)
{
    EXPECT_EQ(VersionBitsDeploymentNames[Consensus::VB_TESTDUMMY].name, "testdummy");
    EXPECT_TRUE(VersionBitsDeploymentNames[Consensus::VB_TESTDUMMY].optional_rule);

    struct Row {
        Consensus::BuriedRule rule;
        int16_t code;
        std::string name;
        std::string option_name;
    };
    for (const Row& row : {Row{Consensus::BURIED_BIP34, -32768, "bip34", "bip34"}, Row{Consensus::BURIED_BIP65, -32767, "bip65", "cltv"},
                           Row{Consensus::BURIED_BIP66, -32766, "bip66", "dersig"}, Row{Consensus::BURIED_CSV, -32765, "csv", "csv"},
                           Row{Consensus::BURIED_SEGWIT, -32764, "segwit", "segwit"}}) {
        EXPECT_EQ(static_cast<int16_t>(row.rule), row.code);
        EXPECT_EQ(BuriedDeploymentName(row.rule), row.name);
        EXPECT_EQ(BuriedDeploymentFromName(row.option_name), row.rule);
    }
    EXPECT_EQ(BuriedDeploymentFromName("bip65"), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName("CLTV"), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName(""), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName("segwit "), std::nullopt);
}

TEST(DeploymentInfoDeathTest, UnknownBuriedRuleIsAProgrammingError)
{
    EXPECT_DEATH((void)BuriedDeploymentName(static_cast<Consensus::BuriedRule>(0)), "ValidDeployment\\(dep\\)");
}

} // namespace
