// The parameter record of a network: its consensus rules, the peer-to-peer
// magic and ports, address prefixes, seeds, the genesis block and the tables
// that speed up or trust the initial synchronisation. One constructor per
// network (main, test, testnet4, signet, regtest) fills it, optionally tuned
// by the deployment, signet and regression-test option records.
//
// Thread-safety: a record is built completely by its network constructor and
// never changes afterwards, so any number of threads may read it without locks.
#ifndef QUENTA_KERNEL_CHAINPARAMS_H
#define QUENTA_KERNEL_CHAINPARAMS_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/chaintype.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

/** The 4 bytes that open every peer-to-peer message and every block-file record. */
using MessageStartChars = std::array<uint8_t, 4>;

/** A UTXO snapshot the node accepts. */
struct AssumeutxoEntry {
    int height;
    /** Hash of the serialised UTXO set that the snapshot must produce. */
    uint256 utxo_hash;
    /** Transactions in the chain up to and including the base block. */
    uint64_t chain_tx_count;
    /** Hash of the snapshot's base block. */
    uint256 block_hash;
};

/** Transaction statistics for estimating verification progress. */
struct ChainTxStats {
    /** Seconds since the epoch. */
    int64_t time;
    /** Transactions in the chain up to that time. */
    uint64_t tx_count;
    /** Estimated transactions per second after that time. */
    double tx_rate;
};

/** Tuning of the low-work headers pre-synchronisation. */
struct HeadersSyncParams {
    /** Must be positive wherever pre-synchronisation starts. */
    uint64_t commitment_period{0};
    /** Headers kept buffered during the redownload phase. */
    uint64_t redownload_buffer_len{0};
};

/**
 * The genesis block shared by every network: one coinbase paying `reward` to
 * the genesis key, whose input script carries the genesis text.
 */
CBlock MakeGenesisBlock(uint32_t time, uint32_t nonce, uint32_t bits, CAmount reward);

/**
 * The constants of one network. Only the network constructors (and the
 * factories that call them) create a record; it is handed out as a unique
 * owner of a const record.
 */
class CChainParams
{
public:
    /** Version-byte kinds of base58check encodings. */
    enum Base58Kind {
        PubkeyAddress,
        ScriptAddress,
        SecretKey,
        ExtPublicKey,
        ExtSecretKey,
        MAX_BASE58_KINDS
    };

    /** New signalling window of one version-bits deployment. */
    struct VersionBitsOverride {
        int64_t start_time;
        int64_t timeout;
        int min_activation_height;
    };

    /** Activation changes requested by options; applied by every network. */
    struct DeploymentOptions {
        std::unordered_map<Consensus::DeploymentPos, VersionBitsOverride> version_bits_overrides;
        std::unordered_map<Consensus::BuriedRule, int> height_overrides;
    };

    struct SigNetOptions : DeploymentOptions {
        /** The block challenge; absent means the default signet. */
        std::optional<std::vector<uint8_t>> challenge_bytes;
        /** DNS seeds in place of none. */
        std::optional<std::vector<std::string>> seed_hosts;
    };

    struct RegressionTestOptions : DeploymentOptions {
        /** Prune from a much lower height, for tests of pruning. */
        bool fastprune{false};
        /** Enforce the BIP94 time-warp rule. */
        bool bip94{false};
    };

    static std::unique_ptr<const CChainParams> MakeMainNet(const DeploymentOptions& opts);
    static std::unique_ptr<const CChainParams> MakeTestNet(const DeploymentOptions& opts);
    static std::unique_ptr<const CChainParams> MakeTestNet4(const DeploymentOptions& opts);
    static std::unique_ptr<const CChainParams> MakeSigNet(const SigNetOptions& opts);
    static std::unique_ptr<const CChainParams> MakeRegTest(const RegressionTestOptions& opts);

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return message_start; }
    uint16_t GetDefaultPort() const { return default_port; }
    /** Automatic pruning runs only while the tip is above this height. */
    uint64_t PruneAfterHeight() const { return prune_after_height; }
    /** Estimated size of the block files, in GB. */
    uint64_t AssumedBlockchainSize() const { return assumed_blockchain_size_gb; }
    /** Estimated size of the chainstate, in GB. */
    uint64_t AssumedChainStateSize() const { return assumed_chainstate_size_gb; }
    const std::vector<std::string>& DNSSeeds() const { return dns_seeds; }
    const std::vector<uint8_t>& Base58Prefix(Base58Kind kind) const { return base58_prefixes[kind]; }
    /** Human-readable part of bech32 and bech32m addresses. */
    const std::string& Bech32HRP() const { return bech32_prefix; }
    ChainType GetChainType() const { return chain_type; }
    const CBlock& GenesisBlock() const { return genesis; }
    /** Network id, address length (compact size), address bytes and big-endian port, repeated. */
    const std::vector<uint8_t>& FixedSeeds() const { return fixed_seeds; }
    /** Whether -checkblockindex and -checkmempool default to on. */
    bool DefaultConsistencyChecks() const { return default_consistency_checks; }
    /** Whether the RPC that sets a mock time is allowed. */
    bool AllowsMockTime() const { return mockable_chain; }
    const std::vector<AssumeutxoEntry>& AssumeutxoEntries() const { return assumeutxo_entries; }
    const ChainTxStats& TxStats() const { return tx_stats; }
    const HeadersSyncParams& HeadersSync() const { return headers_sync; }

    /** The first snapshot entry at this height, if any. */
    std::optional<AssumeutxoEntry> AssumeutxoForHeight(int height) const;
    /** The first snapshot entry with this base block, if any. */
    std::optional<AssumeutxoEntry> AssumeutxoForBlockhash(const uint256& block_hash) const;
    /** The height of every snapshot entry, in table order. */
    std::vector<int> GetAvailableSnapshotHeights() const;

    /** A finished network record moves into its owner; records are never copied or reassigned. */
    CChainParams(CChainParams&&) = default;
    CChainParams& operator=(CChainParams&&) = delete;
    CChainParams(const CChainParams&) = delete;
    CChainParams& operator=(const CChainParams&) = delete;

protected:
    CChainParams() = default;

    /** Overwrites the heights and version-bits windows that the options name. */
    void ApplyDeploymentOptions(const DeploymentOptions& opts);

    Consensus::Params consensus;
    MessageStartChars message_start{};
    uint16_t default_port{0};
    uint64_t prune_after_height{0};
    uint64_t assumed_blockchain_size_gb{0};
    uint64_t assumed_chainstate_size_gb{0};
    std::vector<std::string> dns_seeds;
    std::array<std::vector<uint8_t>, MAX_BASE58_KINDS> base58_prefixes;
    std::string bech32_prefix;
    ChainType chain_type{ChainType::CHAIN_MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixed_seeds;
    bool default_consistency_checks{false};
    bool mockable_chain{false};
    std::vector<AssumeutxoEntry> assumeutxo_entries;
    ChainTxStats tx_stats{};
    HeadersSyncParams headers_sync;
};

/**
 * The network whose built-in parameters use this message start, trying main,
 * test, testnet4, regtest and the default signet in that order. A signet with
 * its own challenge is never recognised.
 */
std::optional<ChainType> ChainTypeForMessageStart(const MessageStartChars& message);

#endif // QUENTA_KERNEL_CHAINPARAMS_H
