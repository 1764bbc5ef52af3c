// Helpers for tests of the block files and the block-index database: a
// notification recorder, blocks of chosen sizes, a block manager over a
// temporary blocks directory, and a switch that replaces the proof-of-work
// hash with a fixed value for the duration of a test.
//
// Thread-safety: for one test thread; the proof-of-work switch is process-wide.
#ifndef QUENTA_TEST_UTIL_BLOCK_STORAGE_H
#define QUENTA_TEST_UTIL_BLOCK_STORAGE_H

#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/temp_dir.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test {

/** Remembers the block and header tips, progress reports, fatal errors and flush errors it is told about, and the warnings now raised. */
class RecordingNotifications : public kernel::Notifications
{
public:
    struct HeaderTip {
        SynchronizationState state;
        int64_t height;
        int64_t timestamp;
        bool presync;
    };
    std::vector<HeaderTip> header_tips;
    struct BlockTip {
        SynchronizationState state;
        const CBlockIndex* tip;
        double progress;
    };
    std::vector<BlockTip> block_tips;
    /** While set, every block tip is answered with "interrupted". */
    bool interrupt_block_tip{false};
    struct Progress {
        std::string title;
        int percent;
        bool resume_possible;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    std::vector<Progress> progress_reports;
    std::vector<std::string> fatal_errors;
    std::vector<std::string> flush_errors;
    /** The raised warnings with their untranslated texts. */
    std::map<kernel::KernelWarning, std::string> warnings;

    /** When set, also receives every block tip (the node's own notifications, for tip waiters). */
    kernel::Notifications* forward_block_tip{nullptr};

    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress) override
    {
        block_tips.push_back({state, &index, verification_progress});
        if (interrupt_block_tip) return kernel::Interrupted{};
        if (forward_block_tip) return forward_block_tip->blockTip(state, index, verification_progress);
        return {};
    }
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override
    {
        header_tips.push_back({state, height, timestamp, presync});
    }
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override
    {
        progress_reports.push_back({title.original, progress_percent, resume_possible});
    }
    void fatalError(const bilingual_str& message) override { fatal_errors.push_back(message.original); }
    void flushError(const bilingual_str& message) override { flush_errors.push_back(message.original); }
    void warningSet(kernel::KernelWarning id, const bilingual_str& message) override { warnings[id] = message.original; }
    void warningUnset(kernel::KernelWarning id) override { warnings.erase(id); }
};

/** While it lives, every header's proof-of-work hash is `hash` (zero meets every target). */
class FixedPowHash
{
public:
    explicit FixedPowHash(bool pass = true)
    {
        pow_testing::ClearResultCache();
        m_previous = pow_testing::SetPowHashFunction(pass ? &Zero : &Max);
    }
    ~FixedPowHash()
    {
        pow_testing::SetPowHashFunction(m_previous);
        pow_testing::ClearResultCache();
    }
    FixedPowHash(const FixedPowHash&) = delete;
    FixedPowHash& operator=(const FixedPowHash&) = delete;

private:
    pow_testing::PowHashFunction m_previous;
    static uint256 Zero(const CBlockHeader&) { return uint256{}; }
    static uint256 Max(const CBlockHeader&) { return uint256::FromHex(std::string(64, 'f')).value(); }
};

/**
 * A block on `prev` with one transaction whose input script holds `script_size` bytes of
 * `fill`, and a correct Merkle root.
 */
inline CBlock MakeBlock(const uint256& prev, uint32_t time, size_t script_size, uint8_t fill = 0x51, uint32_t nonce = 0)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    const std::vector<unsigned char> script(script_size, fill);
    tx.vin[0].scriptSig = CScript(script.begin(), script.end());
    tx.vout.emplace_back(50, CScript{});
    CBlock block;
    block.nVersion = 1;
    block.hashPrevBlock = prev;
    block.nTime = time;
    block.nBits = 0x207fffff;
    block.nNonce = nonce;
    block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    block.hashMerkleRoot = BlockMerkleRoot(block);
    return block;
}

/** The block's serialized size with witness data. */
inline size_t BlockSize(const CBlock& block) { return SerializedSize(TX_WITH_WITNESS(block)); }

/** A blocks directory with its block-index database in a temporary directory, on regtest by default. */
class BlockStorageSetup
{
public:
    TempDir tmp;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    RecordingNotifications notifications;
    fs::path blocks_dir{tmp.path() / "blocks"};

    node::BlockManager::Options Options(bool use_xor = true, bool fast_prune = false)
    {
        fs::create_directories(blocks_dir);
        return {
            .chainparams = *params,
            .use_xor = use_xor,
            .prune_target = 0,
            .fast_prune = fast_prune,
            .blocks_dir = blocks_dir,
            .notifications = notifications,
            .block_tree_db_params = {.path = blocks_dir / "index", .cache_size_bytes = 1 << 20, .obfuscate_values = true},
        };
    }

    std::unique_ptr<node::BlockManager> Make(bool use_xor = true, bool fast_prune = false)
    {
        return std::make_unique<node::BlockManager>(interrupt, Options(use_xor, fast_prune));
    }
};

} // namespace test

#endif // QUENTA_TEST_UTIL_BLOCK_STORAGE_H
