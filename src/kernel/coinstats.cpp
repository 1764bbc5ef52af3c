#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <serialize.h>
#include <sync.h>
#include <txdb_coins.h>

#include <cassert>
#include <map>
#include <memory>
#include <variant>

namespace kernel {

namespace {

using Outputs = std::map<uint32_t, Coin>;
using SetHasher = std::variant<HashWriter, MuHash3072, std::monostate>;

SetHasher MakeHasher(CoinStatsHashType hash_type)
{
    switch (hash_type) {
    case CoinStatsHashType::HASH_SERIALIZED: return HashWriter{};
    case CoinStatsHashType::MUHASH: return MuHash3072{};
    case CoinStatsHashType::NONE: return std::monostate{};
    }
    assert(false);
}

void ApplyStats(CCoinsStats& stats, const Outputs& outputs)
{
    assert(!outputs.empty());
    ++stats.nTransactions;
    for (const auto& [index, coin] : outputs) {
        ++stats.nTransactionOutputs;
        if (stats.total_amount) {
            CAmount sum;
            if (__builtin_add_overflow(*stats.total_amount, coin.out.nValue, &sum)) {
                stats.total_amount.reset();
            } else {
                stats.total_amount = sum;
            }
        }
        stats.nBogoSize += GetBogoSize(coin.out.scriptPubKey);
    }
}

/** `scratch` is the walk's one serialization buffer, so that hashing a coin allocates nothing. */
void ApplyHash(SetHasher& hasher, DataStream& scratch, const Txid& txid, const Outputs& outputs)
{
    if (std::holds_alternative<std::monostate>(hasher)) return;
    for (const auto& [index, coin] : outputs) {
        scratch.clear();
        TxOutSer(scratch, COutPoint{txid, index}, coin);
        if (auto* writer{std::get_if<HashWriter>(&hasher)}) {
            writer->write(std::span{scratch});
        } else {
            std::get<MuHash3072>(hasher).AddElement(std::span{scratch});
        }
    }
}

uint256 FinishHash(SetHasher& hasher)
{
    if (auto* writer{std::get_if<HashWriter>(&hasher)}) return writer->GetHash();
    if (auto* muhash{std::get_if<MuHash3072>(&hasher)}) {
        uint256 out;
        muhash->Finalize(out);
        return out;
    }
    return uint256{};
}

} // namespace

uint64_t GetBogoSize(const CScript& script_pub_key)
{
    return 32 /* txid */ + 4 /* index */ + 4 /* height and coinbase flag */ + 8 /* amount */ +
           2 /* script length */ + script_pub_key.size();
}

void TxOutSer(DataStream& stream, const COutPoint& outpoint, const Coin& coin)
{
    const uint32_t height_code{static_cast<uint32_t>(coin.nHeight) * 2 + (coin.fCoinBase ? 1U : 0U)};
    stream << outpoint << height_code << coin.out.nValue << coin.out.scriptPubKey;
}

void ApplyCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    DataStream stream;
    TxOutSer(stream, outpoint, coin);
    muhash.AddElement(std::span{stream});
}

void RemoveCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    DataStream stream;
    TxOutSer(stream, outpoint, coin);
    muhash.RemoveElement(std::span{stream});
}

bool ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsViewCursor& cursor, CCoinsStats& stats,
                      const std::function<void()>& interruption_point)
{
    SetHasher hasher{MakeHasher(hash_type)};
    DataStream scratch;
    Txid prev_txid;
    Outputs outputs;
    while (cursor.Valid()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) {
            LogError("%s: unable to read value", "ComputeUTXOStats");
            return false;
        }
        if (!outputs.empty() && key.hash != prev_txid) {
            ApplyStats(stats, outputs);
            ApplyHash(hasher, scratch, prev_txid, outputs);
            outputs.clear();
        }
        prev_txid = key.hash;
        outputs[key.n] = std::move(coin);
        ++stats.coins_count;
        cursor.Next();
    }
    if (!outputs.empty()) {
        ApplyStats(stats, outputs);
        ApplyHash(hasher, scratch, prev_txid, outputs);
    }
    stats.hashSerialized = FinishHash(hasher);
    return true;
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, const CCoinsViewDB& view,
                                            node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* pindex;
    {
        LOCK(::cs_main);
        cursor = view.Cursor();
        pindex = blockman.LookupBlockIndex(cursor->GetBestBlock());
    }
    // A database that was never written, or one ahead of the block index, has
    // no block to describe: report it instead of stopping the node.
    if (!pindex) {
        LogError("%s: best block %s of the coins database is not in the block index", "ComputeUTXOStats",
                 cursor->GetBestBlock().ToString());
        return std::nullopt;
    }
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};
    if (!ComputeUTXOStats(hash_type, *cursor, stats, interruption_point)) return std::nullopt;
    stats.nDiskSize = view.EstimateSize();
    return stats;
}

} // namespace kernel
