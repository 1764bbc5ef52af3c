// The regtest chain harness: a chainstate manager with one chainstate over a
// temporary data directory, validation signals served by a scheduler thread,
// a mock clock that starts one second after the genesis block and advances one
// block spacing per block, and a block factory whose blocks pay the miner to
// P2WSH(OP_TRUE) and the development fund its share. Blocks go through
// ProcessNewBlock, which stores them and moves the chain to the best one, so
// the same inputs always give the same block hashes.
//
// Thread-safety: for one test thread; the mock clock is process-wide and is
// cleared when the harness is destroyed.
#ifndef QUENTA_TEST_UTIL_CHAIN_HARNESS_H
#define QUENTA_TEST_UTIL_CHAIN_HARNESS_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <test/util/block_storage.h>
#include <test/util/temp_dir.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace leveldb {
class Env;
} // namespace leveldb

namespace test {

class BlockCheckedRecorder;

/** Regtest with a 5 % development fund to FundKey's P2WPKH until height 300 and a 1-coin subsidy up to height 10. */
std::unique_ptr<const CChainParams> MakeFundTestParams();
/** `base` with the snapshots it accepts replaced by `entries`. */
std::unique_ptr<const CChainParams> WithAssumeutxoEntries(const CChainParams& base, std::vector<AssumeutxoEntry> entries);
/** The key the fund chain pays its development fund to. */
const CKey& FundKey();

/** The witness script every harness output is locked to, and its P2WSH output script. */
CScript OpTrueScript();
CScript OpTrueOutputScript();
/** The P2WPKH output script of `key`. */
CScript P2wpkhOutputScript(const CKey& key);

/** An unspent output the harness can spend: where it is and what it holds. */
struct SpendableOutput {
    COutPoint outpoint;
    CTxOut out;
};

/** A transaction spending P2WSH(OP_TRUE) outputs with the given outputs. */
CMutableTransaction SpendOpTrue(const std::vector<SpendableOutput>& inputs, std::vector<CTxOut> outputs);
/** Signs every input of `tx`, which all spend P2WPKH outputs of `key` (given in input order), with SIGHASH_ALL. */
void SignP2wpkh(CMutableTransaction& tx, const CKey& key, const std::vector<CTxOut>& spent);

struct ChainHarnessOptions {
    /** Use MakeFundTestParams in place of regtest. */
    bool fund_chain{false};
    /** Regtest's own options (activation heights and the like); unused on the fund chain. */
    CChainParams::RegressionTestOptions regtest{};
    /** The snapshots the chain accepts, in place of its own (the fund chain has none). */
    std::optional<std::vector<AssumeutxoEntry>> assumeutxo_entries{};
    int32_t script_check_threads{3};
    int32_t prevout_fetch_threads{2};
    /** Keep the coins database on disk rather than in memory. */
    bool coins_on_disk{false};
    /** Keep the block-index database on disk rather than in memory. */
    bool block_tree_on_disk{false};
    /** An existing data directory to use in place of a new temporary one (for a run in another process). */
    fs::path datadir{};
    /** A LevelDB environment for the coins database (not owned), for injected failures. */
    leveldb::Env* coins_env{nullptr};
    size_t coins_cache_bytes{8 << 20};
    /** The block manager's prune target (0: off) and small block files. */
    uint64_t prune_target{0};
    bool fast_prune{false};
    /** False: build only the manager, with no chainstate, as a restarted node has it before loading. */
    bool create_chainstate{true};
    /** The mempool the chainstate keeps in step (not owned; it must outlive the harness); none when null. */
    CTxMemPool* mempool{nullptr};
    /** Changes the manager's options before it is built. */
    std::function<void(ChainstateManager::Options&)> configure{};
};

class ChainHarness
{
public:
    explicit ChainHarness(ChainHarnessOptions options = {});
    ~ChainHarness();
    ChainHarness(const ChainHarness&) = delete;
    ChainHarness& operator=(const ChainHarness&) = delete;

    /** The harness signs, and its fund chain derives the fund's script from a key: it starts
     *  the signing context unless its user already has. */
    std::optional<EccContextHolder> ecc;
    TempDir tmp;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params;
    RecordingNotifications notifications;
    /** Serves the queued validation events on its own thread. */
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals;
    std::unique_ptr<ChainstateManager> chainman;

    /** The data directory: the given one, or the temporary one. */
    fs::path DataDir() const;
    /**
     * A new manager over the same directory and parameters with no chainstate, as a restarted
     * node has it before loading; the harness's own manager must be gone if it shares a database.
     */
    std::unique_ptr<ChainstateManager> NewManager();

    Chainstate& chainstate() const;
    const CBlockIndex& Tip() const;

    /**
     * A block on `parent` (the tip when null) holding a coinbase and `txs`: the next mock time (at least the median
     * time past + 1), the required bits, the miner's output to P2WSH(OP_TRUE) worth subsidy and
     * fees less the fund's share, the fund output, the witness commitment and a ground nonce.
     * `edit_coinbase` may change the coinbase before the commitment is added.
     */
    CBlock MakeBlock(const std::vector<CTransactionRef>& txs = {},
                     const std::function<void(CMutableTransaction&)>& edit_coinbase = {}, const CBlockIndex* parent = nullptr);
    /** Recomputes the witness commitment and Merkle root of an edited block and grinds its nonce again. */
    void Finish(CBlock& block) const;

    /**
     * Hands `block` (requested) to ProcessNewBlock and returns the state its check ended with:
     * valid when it was stored and connected or merely stored (a branch with less work), the
     * reason it was rejected otherwise (a block failing to connect is then marked failed).
     */
    BlockValidationState Connect(const CBlock& block);
    /** Stores `block` (requested) without moving the chain, as a block arriving while activation runs elsewhere. */
    [[nodiscard]] BlockValidationState Store(const CBlock& block);
    /** MakeBlock and Connect, which must succeed. */
    CBlock Mine(const std::vector<CTransactionRef>& txs = {});
    /** `count` blocks holding only their coinbase. */
    std::vector<CBlock> MineCoinbases(int count);

    /** The miner's output of a connected or made block. */
    static SpendableOutput MinerOutput(const CBlock& block);

private:
    ChainHarnessOptions m_options;
    uint32_t m_extra_nonce{0};
    std::shared_ptr<BlockCheckedRecorder> m_checked;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_CHAIN_HARNESS_H
