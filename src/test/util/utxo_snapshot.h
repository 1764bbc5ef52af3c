// Writing UTXO snapshot files in tests, the way the snapshot-dumping command
// writes them: the header, then one group per transaction in the order the
// coins database returns its coins. Also the reference regtest chain whose
// coins the chain parameters' snapshot entries describe, and snapshot bytes
// assembled by hand for malformed-file cases.
//
// Thread-safety: for one test thread.
#ifndef QUENTA_TEST_UTIL_UTXO_SNAPSHOT_H
#define QUENTA_TEST_UTIL_UTXO_SNAPSHOT_H

#include <coins.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Chainstate;
namespace node {
class SnapshotMetadata;
} // namespace node

namespace test {

class ChainHarness;

/** What a snapshot writer reports about the file it wrote. */
struct SnapshotSummary {
    uint64_t coins_written{0};
    uint256 base_hash;
    int base_height{0};
    uint256 txoutset_hash;
    uint64_t nchaintx{0};
};

/** Writes the coins of `chainstate` at its tip (flushed first) to a new snapshot file at `path`. */
SnapshotSummary WriteSnapshot(Chainstate& chainstate, const fs::path& path);

/** Appends one coin group: the transaction id, the count, then each output index and coin. */
void WriteCoinGroup(DataStream& out, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins);

/** A whole snapshot file: `header`, then the coins in their order, neighbours of one transaction in one group. */
std::string EncodeSnapshot(const node::SnapshotMetadata& header, const std::vector<std::pair<COutPoint, Coin>>& coins);

/** The content hash a chain's snapshot entry must list for exactly these coins (each outpoint once). */
uint256 CoinsContentHash(const std::vector<std::pair<COutPoint, Coin>>& coins);

/**
 * Grows the harness's chain to `height` the way the reference regtest chain grows: blocks 1 to
 * 200 hold only their coinbase, blocks 201 to 234 each also spend the miner output of the block
 * 200 below them, the later ones hold only their coinbase again. `blocks` holds the harness's
 * chain from height 1 to its tip and receives the new blocks.
 */
void GrowReferenceChain(ChainHarness& harness, std::vector<CBlock>& blocks, int height);

} // namespace test

#endif // QUENTA_TEST_UTIL_UTXO_SNAPSHOT_H
