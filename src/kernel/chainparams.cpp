#include <kernel/chainparams.h>

#include <consensus/merkle.h>
#include <hash.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

/** The genesis coinbase's text: a date, the product word and a headline, 80 ASCII bytes without terminator. */
constexpr std::string_view GENESIS_TEXT{"23/Nov/2026 Varnel: Regulators weigh new rules for digital cash as markets slide"};
static_assert(GENESIS_TEXT.size() == 80);

/** The genesis output pays this uncompressed key. */
constexpr std::string_view GENESIS_PUBKEY_HEX{
    "04678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb6"
    "49f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5f"};

/** 5000 coins: the reward of the genesis coinbase on every network. */
constexpr CAmount GENESIS_REWARD{5000 * COIN};

/** All networks share one genesis text, key and reward, so one coinbase and one Merkle root. */
constexpr std::string_view GENESIS_MERKLE_ROOT{"78ac426400f5e577f61f2272ad3b8bff07a981f8c650ea38d7a2f7ef3cae2522"};

/** The 1-of-2 bare multisig that signs the blocks of the default signet. */
constexpr std::string_view DEFAULT_SIGNET_CHALLENGE_HEX{
    "512103ad5e0edad18cb1f0fc0d28a3d4f1f3e445640337489abb10404f2d1e086be430210359ef5021964fe22d6f8e05b2463c9540ce96883fe3b278760f048f5189f2e6c452ae"};

std::vector<uint8_t> HexBytes(std::string_view hex) { return Assert(ParseHexBytes(hex)).value(); }

uint256 HashFromHex(std::string_view hex) { return Assert(uint256::FromHex(hex)).value(); }

/**
 * Stops the program when a genesis constant and the hashing disagree; the
 * report names the field and the expected value as a constant expression.
 */
void CheckGenesisConstant(const uint256& actual, std::string_view field, std::string_view expected_hex,
                          const util::SourceLocation& loc = util::SourceLocation::current())
{
    if (actual == HashFromHex(expected_hex)) return;
    ReportAssertionFailure(loc.file_name(), loc.line(), loc.function_name(),
                           strprintf("%s == uint256{\"%s\"}", field, expected_hex));
}

/** Builds the network's genesis block and stops the program unless it hashes to `hash_hex`. */
void SetGenesis(CBlock& genesis, Consensus::Params& consensus, uint32_t time, uint32_t nonce, uint32_t bits,
                std::string_view hash_hex)
{
    genesis = MakeGenesisBlock(time, nonce, bits, GENESIS_REWARD);
    consensus.hashGenesisBlock = genesis.GetHash();
    CheckGenesisConstant(consensus.hashGenesisBlock, "consensus.hashGenesisBlock", hash_hex);
    CheckGenesisConstant(genesis.hashMerkleRoot, "genesis.hashMerkleRoot", GENESIS_MERKLE_ROOT);
}

} // namespace

CBlock MakeGenesisBlock(uint32_t time, uint32_t nonce, uint32_t bits, CAmount reward)
{
    const std::vector<uint8_t> pubkey{HexBytes(GENESIS_PUBKEY_HEX)};
    const std::span<const unsigned char> text{reinterpret_cast<const unsigned char*>(GENESIS_TEXT.data()), GENESIS_TEXT.size()};

    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.vin.resize(1);
    coinbase.vout.resize(1);
    // The number pushes are data pushes of script numbers, never the small-number opcodes.
    coinbase.vin[0].scriptSig.PushData(CScriptNum::serialize(486604799));
    coinbase.vin[0].scriptSig.PushData(CScriptNum::serialize(4));
    coinbase.vin[0].scriptSig.PushData(text);
    coinbase.vout[0].nValue = reward;
    coinbase.vout[0].scriptPubKey.PushData(pubkey);
    coinbase.vout[0].scriptPubKey << OP_CHECKSIG;

    CBlock genesis;
    genesis.nVersion = 1;
    genesis.nTime = time;
    genesis.nBits = bits;
    genesis.nNonce = nonce;
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    genesis.hashMerkleRoot = BlockMerkleRoot(genesis);
    return genesis;
}

void CChainParams::ApplyDeploymentOptions(const DeploymentOptions& opts)
{
    for (const auto& [dep, height] : opts.height_overrides) {
        switch (dep) {
        case Consensus::BURIED_BIP34: consensus.nBip34Height = height; break;
        case Consensus::BURIED_BIP65: consensus.nCltvHeight = height; break;
        case Consensus::BURIED_BIP66: consensus.nDersigHeight = height; break;
        case Consensus::BURIED_CSV: consensus.nCsvHeight = height; break;
        case Consensus::BURIED_SEGWIT: consensus.nSegwitHeight = height; break;
        }
    }
    for (const auto& [pos, window] : opts.version_bits_overrides) {
        if (!Consensus::ValidDeployment(pos)) continue;
        auto& deployment{consensus.deployments[pos]};
        deployment.start_time = window.start_time;
        deployment.timeout = window.timeout;
        deployment.min_activation_height = window.min_activation_height;
    }
}

std::optional<AssumeutxoEntry> CChainParams::AssumeutxoForHeight(int height) const
{
    const auto it{std::ranges::find(assumeutxo_entries, height, &AssumeutxoEntry::height)};
    if (it == assumeutxo_entries.end()) return std::nullopt;
    return *it;
}

std::optional<AssumeutxoEntry> CChainParams::AssumeutxoForBlockhash(const uint256& block_hash) const
{
    const auto it{std::ranges::find(assumeutxo_entries, block_hash, &AssumeutxoEntry::block_hash)};
    if (it == assumeutxo_entries.end()) return std::nullopt;
    return *it;
}

std::vector<int> CChainParams::GetAvailableSnapshotHeights() const
{
    std::vector<int> heights;
    heights.reserve(assumeutxo_entries.size());
    for (const auto& entry : assumeutxo_entries) heights.push_back(entry.height);
    return heights;
}

namespace {

/** Address prefixes shared by all test networks. */
void SetTestPrefixes(std::array<std::vector<uint8_t>, CChainParams::MAX_BASE58_KINDS>& prefixes)
{
    prefixes[CChainParams::PubkeyAddress] = {127};
    prefixes[CChainParams::ScriptAddress] = {196};
    prefixes[CChainParams::SecretKey] = {239};
    prefixes[CChainParams::ExtPublicKey] = {0x04, 0x35, 0x87, 0xcf};
    prefixes[CChainParams::ExtSecretKey] = {0x04, 0x35, 0x83, 0x94};
}

/** The buried rules are active from the first blocks on every network. */
void SetBuriedHeights(Consensus::Params& consensus)
{
    consensus.nBip34Height = 1;
    consensus.hashBip34Block = uint256{};
    consensus.nCltvHeight = 1;
    consensus.nDersigHeight = 1;
    consensus.nCsvHeight = 1;
    consensus.nSegwitHeight = 0;
    consensus.nMinVersionBitsWarningHeight = 0;
}

class MainNetParams : public CChainParams
{
public:
    explicit MainNetParams(const DeploymentOptions& opts)
    {
        consensus.fSignetBlocks = false;
        consensus.signet_challenge.clear();
        chain_type = ChainType::CHAIN_MAIN;
        consensus.nHalvingInterval = 2'100'000;
        consensus.script_flags_by_block.clear();
        SetBuriedHeights(consensus);
        consensus.deployments[Consensus::VB_TESTDUMMY] = Consensus::VersionBitsDeployment{
            .bit = 28,
            .start_time = Consensus::VersionBitsDeployment::NEVER_ACTIVE,
            .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
            .min_activation_height = 0,
            .period = 2016,
            .threshold = 1815,
        };
        consensus.pow_limit = HashFromHex("000fffff00000000000000000000000000000000000000000000000000000000");
        consensus.fAllowMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        consensus.nTargetSpacing = 60;
        consensus.nRunningMaxTimeHeight = 0;
        consensus.nEarlyPowLimitShift = 4;
        consensus.nEarlySubsidyLastHeight = 100;
        consensus.nEarlySubsidy = 1 * COIN;
        consensus.dev_fund_script = HexBytes("0014d4b4a24a0bc3542932ce62bdcf32684b94874f5d");
        consensus.dev_fund_percent = 5;
        consensus.dev_fund_end_height = 2'100'000;
        consensus.nTargetTimespan = 60 * 60;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumeValid = uint256{};

        ApplyDeploymentOptions(opts);

        message_start = {0xa1, 0xc0, 0x26, 0x11};
        default_port = 19333;
        prune_after_height = 100'000;
        assumed_blockchain_size_gb = 2;
        assumed_chainstate_size_gb = 1;

        SetGenesis(genesis, consensus, 1795448014, 2368, 0x1f0fffff,
                   "c9e024d1197bf472fd20661f165491f89528abc7cf9a0d306d036fcb3a53ae6a");

        // The network has no operated seeders yet: the names lie under the reserved
        // ".invalid" domain so that no lookup can reach a third party's servers.
        dns_seeds = {
            "seed1.quenta.invalid",
            "seed2.quenta.invalid",
            "seed3.quenta.invalid",
            "seed4.quenta.invalid",
        };
        base58_prefixes[PubkeyAddress] = {23};
        base58_prefixes[ScriptAddress] = {63};
        base58_prefixes[SecretKey] = {151};
        base58_prefixes[ExtPublicKey] = {0x04, 0x88, 0xb2, 0x1e};
        base58_prefixes[ExtSecretKey] = {0x04, 0x88, 0xad, 0xe4};
        bech32_prefix = "vnl";
        // IPv4 (network id 1), 4 address bytes, port 19333 big-endian.
        fixed_seeds = {0x01, 0x04, 192, 0, 2, 33, 0x4b, 0x85};
        default_consistency_checks = false;
        mockable_chain = false;
        assumeutxo_entries = {};
        tx_stats = ChainTxStats{.time = 1795448014, .tx_count = 1, .tx_rate = 0.0};
        headers_sync = HeadersSyncParams{.commitment_period = 649, .redownload_buffer_len = 15400};
    }
};

/** The consensus values test, testnet4 and signet share. */
void SetPublicTestConsensus(Consensus::Params& consensus, uint32_t threshold, bool allow_min_difficulty)
{
    consensus.nHalvingInterval = 2'100'000;
    consensus.script_flags_by_block.clear();
    SetBuriedHeights(consensus);
    consensus.deployments[Consensus::VB_TESTDUMMY] = Consensus::VersionBitsDeployment{
        .bit = 28,
        .start_time = Consensus::VersionBitsDeployment::NEVER_ACTIVE,
        .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
        .min_activation_height = 0,
        .period = 2016,
        .threshold = threshold,
    };
    consensus.pow_limit = HashFromHex("003fffff00000000000000000000000000000000000000000000000000000000");
    consensus.fAllowMinDifficultyBlocks = allow_min_difficulty;
    consensus.fEnforceBip94 = false;
    consensus.fNoRetargeting = false;
    consensus.nTargetSpacing = 60;
    consensus.nTargetTimespan = 60 * 60;
    consensus.nMinimumChainWork = uint256{};
    consensus.hashAssumeValid = uint256{};
}

/** The genesis block of test, testnet4 and signet, with its checks. */
void SetPublicTestGenesis(CBlock& genesis, Consensus::Params& consensus)
{
    SetGenesis(genesis, consensus, 1795448015, 2464, 0x1f3fffff,
               "8430b4b783d49035733ca739c54cb0193f459814935fcc5d54a4a2488677b6c1");
}

class TestNetParams : public CChainParams
{
public:
    explicit TestNetParams(const DeploymentOptions& opts)
    {
        consensus.fSignetBlocks = false;
        consensus.signet_challenge.clear();
        chain_type = ChainType::CHAIN_TEST;
        SetPublicTestConsensus(consensus, 1512, /*allow_min_difficulty=*/true);

        ApplyDeploymentOptions(opts);

        message_start = {0xa1, 0xc0, 0x7e, 0x58};
        default_port = 29333;
        prune_after_height = 1000;
        assumed_blockchain_size_gb = 1;
        assumed_chainstate_size_gb = 1;

        SetPublicTestGenesis(genesis, consensus);

        dns_seeds.clear();
        SetTestPrefixes(base58_prefixes);
        bech32_prefix = "tvnl";
        fixed_seeds.clear();
        default_consistency_checks = false;
        mockable_chain = false;
        assumeutxo_entries = {};
        tx_stats = ChainTxStats{.time = 1795448015, .tx_count = 1, .tx_rate = 0.0};
        headers_sync = HeadersSyncParams{.commitment_period = 682, .redownload_buffer_len = 14613};
    }
};

class TestNet4Params : public CChainParams
{
public:
    explicit TestNet4Params(const DeploymentOptions& opts)
    {
        consensus.fSignetBlocks = false;
        consensus.signet_challenge.clear();
        chain_type = ChainType::CHAIN_TESTNET4;
        SetPublicTestConsensus(consensus, 1512, /*allow_min_difficulty=*/true);

        ApplyDeploymentOptions(opts);

        message_start = {0xa1, 0xc0, 0x74, 0x35};
        default_port = 49333;
        prune_after_height = 1000;
        assumed_blockchain_size_gb = 1;
        assumed_chainstate_size_gb = 1;

        SetPublicTestGenesis(genesis, consensus);

        dns_seeds.clear();
        SetTestPrefixes(base58_prefixes);
        bech32_prefix = "tvnl";
        fixed_seeds.clear();
        default_consistency_checks = false;
        mockable_chain = false;
        assumeutxo_entries = {};
        tx_stats = ChainTxStats{.time = 1795448015, .tx_count = 1, .tx_rate = 0.0};
        headers_sync = HeadersSyncParams{.commitment_period = 616, .redownload_buffer_len = 16199};
    }
};

class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        std::vector<uint8_t> challenge;
        fixed_seeds.clear();
        dns_seeds.clear();
        if (options.challenge_bytes) {
            challenge = *options.challenge_bytes;
            tx_stats = ChainTxStats{.time = 0, .tx_count = 0, .tx_rate = 0.0};
            assumed_blockchain_size_gb = 0;
            assumed_chainstate_size_gb = 0;
            LogInfo("Signet with challenge %s", HexStr(challenge));
        } else {
            challenge = HexBytes(DEFAULT_SIGNET_CHALLENGE_HEX);
            tx_stats = ChainTxStats{.time = 1788925860, .tx_count = 32273793, .tx_rate = 0.3977566114505673};
            assumed_blockchain_size_gb = 25;
            assumed_chainstate_size_gb = 5;
        }
        if (options.seed_hosts) dns_seeds = *options.seed_hosts;

        chain_type = ChainType::CHAIN_SIGNET;
        consensus.fSignetBlocks = true;
        consensus.signet_challenge = challenge;
        SetPublicTestConsensus(consensus, 1815, /*allow_min_difficulty=*/false);

        ApplyDeploymentOptions(options);

        // Every challenge defines its own network: the magic is taken from its hash.
        const uint256 challenge_hash{(HashWriter{} << consensus.signet_challenge).GetHash()};
        std::copy_n(challenge_hash.begin(), message_start.size(), message_start.begin());
        default_port = 38333;
        prune_after_height = 1000;

        SetPublicTestGenesis(genesis, consensus);

        SetTestPrefixes(base58_prefixes);
        bech32_prefix = "tvnl";
        default_consistency_checks = false;
        mockable_chain = false;
        // No signet chain can be grown here: its blocks must satisfy a challenge whose keys are held elsewhere.
        assumeutxo_entries = {};
        headers_sync = HeadersSyncParams{.commitment_period = 629, .redownload_buffer_len = 15885};
    }
};

class RegTestParams : public CChainParams
{
public:
    explicit RegTestParams(const RegressionTestOptions& opts)
    {
        consensus.fSignetBlocks = false;
        consensus.signet_challenge.clear();
        chain_type = ChainType::CHAIN_REGTEST;
        consensus.nHalvingInterval = 150;
        consensus.script_flags_by_block.clear();
        SetBuriedHeights(consensus);
        consensus.deployments[Consensus::VB_TESTDUMMY] = Consensus::VersionBitsDeployment{
            .bit = 28,
            .start_time = 0,
            .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
            .min_activation_height = 0,
            .period = 144,
            .threshold = 108,
        };
        consensus.pow_limit = HashFromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = opts.bip94;
        consensus.fNoRetargeting = true;
        consensus.nTargetSpacing = 60;
        consensus.nTargetTimespan = 60 * 60;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumeValid = uint256{};

        ApplyDeploymentOptions(opts);

        message_start = {0xa1, 0xc0, 0xde, 0xbf};
        default_port = 39333;
        prune_after_height = opts.fastprune ? 100 : 1000;
        assumed_blockchain_size_gb = 0;
        assumed_chainstate_size_gb = 0;

        SetGenesis(genesis, consensus, 1795448016, 5, 0x207fffff,
                   "c9808f2f710cc6370b8d4c5692235fcf5e86d9af3e6cd742af0212f06da23d80");

        // Regression tests must never reach out to the network.
        dns_seeds = {"dummySeed.invalid."};
        SetTestPrefixes(base58_prefixes);
        bech32_prefix = "rvnl";
        fixed_seeds.clear();
        default_consistency_checks = true;
        mockable_chain = true;
        assumeutxo_entries = {
            {
                .height = 110,
                .utxo_hash = HashFromHex("30c17ad3a5e3f482f50d5b01cb149d5c2feac899d5f2a4f521e1ff43362fc253"),
                .chain_tx_count = 111,
                .block_hash = HashFromHex("6e11813e559325e6931565063e68718d723fa2e3ccd3ba326341bd9005fe7a6e"),
            },
            {
                .height = 200,
                .utxo_hash = HashFromHex("2f267ac149568ab7bb891a7f9e01918aa12bfbec95130d359fca45eb40883f07"),
                .chain_tx_count = 201,
                .block_hash = HashFromHex("13ffd53d39b49fd3b19dd8001e92b89dad024230c806030c17fe3cf32f9e8b9f"),
            },
            {
                .height = 299,
                .utxo_hash = HashFromHex("07b1804bfaff1767d6ddb85b919889874cd22128e1821fcf11fc797bd6b98db6"),
                .chain_tx_count = 334,
                .block_hash = HashFromHex("e872d6b1eca4ac696e9ac0e5096e62848b9d2d1b61692b132c15fd244ae1df65"),
            },
        };
        tx_stats = ChainTxStats{.time = 0, .tx_count = 0, .tx_rate = 0.001};
        headers_sync = HeadersSyncParams{.commitment_period = 275, .redownload_buffer_len = 7017};
    }
};

} // namespace

// The network classes add no members: each record is moved into a plain
// CChainParams, so no owner ever deletes a network class through its base.
std::unique_ptr<const CChainParams> CChainParams::MakeMainNet(const DeploymentOptions& opts)
{
    return std::make_unique<const CChainParams>(MainNetParams{opts});
}

std::unique_ptr<const CChainParams> CChainParams::MakeTestNet(const DeploymentOptions& opts)
{
    return std::make_unique<const CChainParams>(TestNetParams{opts});
}

std::unique_ptr<const CChainParams> CChainParams::MakeTestNet4(const DeploymentOptions& opts)
{
    return std::make_unique<const CChainParams>(TestNet4Params{opts});
}

std::unique_ptr<const CChainParams> CChainParams::MakeSigNet(const SigNetOptions& opts)
{
    return std::make_unique<const CChainParams>(SigNetParams{opts});
}

std::unique_ptr<const CChainParams> CChainParams::MakeRegTest(const RegressionTestOptions& opts)
{
    return std::make_unique<const CChainParams>(RegTestParams{opts});
}

std::optional<ChainType> ChainTypeForMessageStart(const MessageStartChars& message)
{
    const auto mainnet{CChainParams::MakeMainNet({})};
    const auto testnet{CChainParams::MakeTestNet({})};
    const auto testnet4{CChainParams::MakeTestNet4({})};
    const auto regtest{CChainParams::MakeRegTest({})};
    const auto signet{CChainParams::MakeSigNet({})};
    for (const auto* params : {mainnet.get(), testnet.get(), testnet4.get(), regtest.get(), signet.get()}) {
        if (params->MessageStart() == message) return params->GetChainType();
    }
    return std::nullopt;
}
