#include <test/util/utxo_snapshot.h>

#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <serialize.h>
#include <test/util/chain_harness.h>
#include <txdb_coins.h>
#include <util/check.h>
#include <validation.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace test {
namespace {

/** Reference chain: the heights whose blocks spend, and the fee each spend pays. */
constexpr int FIRST_SPEND_HEIGHT{201};
constexpr int LAST_SPEND_HEIGHT{234};
constexpr int SPEND_DEPTH{200};
constexpr CAmount SPEND_FEE{10'000};

} // namespace

void WriteCoinGroup(DataStream& out, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins)
{
    out << txid;
    WriteCompactSize(out, coins.size());
    for (const auto& [index, coin] : coins) {
        WriteCompactSize(out, index);
        out << coin;
    }
}

std::string EncodeSnapshot(const node::SnapshotMetadata& header, const std::vector<std::pair<COutPoint, Coin>>& coins)
{
    DataStream out;
    out << header;
    for (size_t i{0}; i < coins.size();) {
        const Txid txid{coins[i].first.hash};
        std::vector<std::pair<uint32_t, Coin>> group;
        for (; i < coins.size() && coins[i].first.hash == txid; ++i) group.emplace_back(coins[i].first.n, coins[i].second);
        WriteCoinGroup(out, txid, group);
    }
    return out.str();
}

uint256 CoinsContentHash(const std::vector<std::pair<COutPoint, Coin>>& coins)
{
    CCoinsViewDB db{DBParams{.path = "snapshot-content", .cache_size_bytes = 1 << 20, .memory_only = true}, CoinsViewOptions{}};
    CCoinsViewCache cache{&db};
    for (const auto& [outpoint, coin] : coins) cache.EmplaceCoinUnchecked(outpoint, Coin{coin});
    cache.SetBestBlock(uint256::FromHex(std::string(64, '1')).value());
    cache.Flush(/*reallocate=*/false);
    kernel::CCoinsStats stats;
    Assert(kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, *db.Cursor(), stats));
    return stats.hashSerialized;
}

SnapshotSummary WriteSnapshot(Chainstate& chainstate, const fs::path& path)
{
    chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
    CCoinsViewDB& db{WITH_LOCK(::cs_main, return chainstate.CoinsDB())};
    const std::optional<kernel::CCoinsStats> stats{
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, db, chainstate.m_blockman)};
    Assert(stats);
    const std::unique_ptr<CCoinsViewCursor> cursor{db.Cursor()};
    const CBlockIndex* const base{WITH_LOCK(::cs_main, return chainstate.m_blockman.LookupBlockIndex(stats->hashBlock))};
    Assert(base);

    AutoFile file{OpenCFile(path, "wb")};
    if (file.IsNull()) throw std::runtime_error("cannot create " + PathToString(path));
    file << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), base->GetBlockHash(), stats->coins_count};

    SnapshotSummary summary{.base_hash = base->GetBlockHash(), .base_height = base->nHeight,
                            .txoutset_hash = stats->hashSerialized, .nchaintx = base->m_chain_tx_count};
    std::optional<Txid> group_txid;
    std::vector<std::pair<uint32_t, Coin>> group;
    const auto write_group{[&] {
        if (group.empty()) return;
        DataStream bytes;
        WriteCoinGroup(bytes, *group_txid, group);
        file.write(bytes);
        summary.coins_written += group.size();
        group.clear();
    }};
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        if (!cursor->GetKey(key) || !cursor->GetValue(coin)) continue;
        if (group_txid != key.hash) {
            write_group();
            group_txid = key.hash;
        }
        group.emplace_back(key.n, std::move(coin));
    }
    write_group();
    Assert(summary.coins_written == stats->coins_count);
    if (file.fclose() != 0) throw std::runtime_error("cannot close " + PathToString(path));
    return summary;
}

void GrowReferenceChain(ChainHarness& harness, std::vector<CBlock>& blocks, int height)
{
    Assert(harness.Tip().nHeight == static_cast<int>(blocks.size()));
    for (int next{harness.Tip().nHeight + 1}; next <= height; ++next) {
        std::vector<CTransactionRef> txs;
        if (next >= FIRST_SPEND_HEIGHT && next <= LAST_SPEND_HEIGHT) {
            const SpendableOutput spent{ChainHarness::MinerOutput(blocks[next - SPEND_DEPTH - 1])};
            txs.push_back(MakeTransactionRef(SpendOpTrue({spent}, {CTxOut{spent.out.nValue - SPEND_FEE, OpTrueOutputScript()}})));
        }
        blocks.push_back(harness.Mine(txs));
    }
}

} // namespace test
