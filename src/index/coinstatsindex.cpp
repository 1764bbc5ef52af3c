#include <index/coinstatsindex.h>

#include <chain.h>
#include <coins.h>
#include <dbwrapper.h>
#include <index/db_key.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <primitives/block.h>
#include <subsidy.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <cassert>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

namespace {

constexpr uint8_t DB_MUHASH{'M'};

using DBVal = CoinStatsIndex::DBVal;

} // namespace

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& indexes_dir, size_t cache_size_bytes,
                               bool memory_only, bool wipe)
    : BaseIndex{std::move(chain), "coinstatsindex", "coinstatsidx"},
      m_db{[&] {
            const fs::path old_path{indexes_dir / "coinstats"};
            std::error_code ec;
            if (fs::exists(fs::symlink_status(old_path, ec))) {
                LogWarning("Old version of coinstatsindex found at %s. This folder can be safely deleted unless you plan "
                           "to downgrade your node to version 29 or lower.",
                           PathToString(old_path));
            }
            const fs::path path{indexes_dir / "coinstatsindex"};
            fs::create_directories(path);
            return std::make_unique<BaseIndex::DB>(path / "db", cache_size_bytes, memory_only, wipe, /*obfuscate=*/false,
                                                   /*bloom_filter=*/true);
        }()}
{
}

CoinStatsIndex::~CoinStatsIndex()
{
    // The sync thread uses the database, which goes before the base's own stop would run.
    InterruptSync();
    StopSync();
}

bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount block_subsidy{GetBlockSubsidy(block.height, m_chainstate->m_chainman.GetConsensus())};
    m_totals.total_subsidy += block_subsidy;

    // The genesis block's outputs can never be spent: none of them enters the set.
    if (block.height <= 0) {
        m_totals.total_unspendables_genesis_block += block_subsidy;
    } else {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        if (m_last_block_hash != prev_hash) {
            LogError("previous block header belongs to unexpected block %s; expected %s", m_last_block_hash.ToString(),
                     prev_hash.ToString());
            return false;
        }
        const CBlock& data{*Assert(block.data)};
        const CBlockUndo& undo{*Assert(block.undo)};
        for (size_t i{0}; i < data.vtx.size(); ++i) {
            const CTransaction& tx{*data.vtx[i]};
            const bool is_coinbase{tx.IsCoinBase()};
            // A repeated coinbase overwrote coins that were never spent: it adds nothing to the set.
            if (is_coinbase && IsUnspendableDuplicateCoinbase(block.hash, block.height)) {
                m_totals.total_unspendables_bip30 += block_subsidy;
                continue;
            }
            for (uint32_t j{0}; j < tx.vout.size(); ++j) {
                const CTxOut& out{tx.vout[j]};
                if (out.scriptPubKey.IsUnspendable()) {
                    m_totals.total_unspendables_scripts += out.nValue;
                    continue;
                }
                kernel::ApplyCoinHash(m_muhash, COutPoint{tx.GetHash(), j}, Coin{out, static_cast<uint32_t>(block.height), is_coinbase});
                (is_coinbase ? m_totals.total_coinbase_amount : m_totals.total_new_outputs_ex_coinbase_amount) +=
                    static_cast<uint64_t>(out.nValue);
                ++m_totals.transaction_output_count;
                m_totals.total_amount += out.nValue;
                m_totals.bogo_size += kernel::GetBogoSize(out.scriptPubKey);
            }
            if (is_coinbase) continue;
            const CTxUndo& tx_undo{undo.vtxundo.at(i - 1)};
            for (size_t k{0}; k < tx_undo.vprevout.size(); ++k) {
                const Coin& coin{tx_undo.vprevout[k]};
                kernel::RemoveCoinHash(m_muhash, tx.vin.at(k).prevout, coin);
                m_totals.total_prevout_spent_amount += static_cast<uint64_t>(coin.out.nValue);
                --m_totals.transaction_output_count;
                m_totals.total_amount -= coin.out.nValue;
                m_totals.bogo_size -= kernel::GetBogoSize(coin.out.scriptPubKey);
            }
        }
    }

    // Whatever entered (spent coins and the subsidy) and is not accounted for by outputs went unclaimed.
    const arith_uint256 spent{m_totals.total_prevout_spent_amount + static_cast<uint64_t>(m_totals.total_subsidy)};
    const CAmount unspendables{m_totals.total_unspendables_genesis_block + m_totals.total_unspendables_bip30 +
                               m_totals.total_unspendables_scripts + m_totals.total_unspendables_unclaimed_rewards};
    const arith_uint256 accounted{m_totals.total_new_outputs_ex_coinbase_amount + m_totals.total_coinbase_amount +
                                  static_cast<uint64_t>(unspendables)};
    const arith_uint256 unclaimed_rewards{spent - accounted};
    assert(unclaimed_rewards <= arith_uint256(std::numeric_limits<CAmount>::max()));
    m_totals.total_unspendables_unclaimed_rewards += static_cast<CAmount>(unclaimed_rewards.GetLow64());

    m_muhash.Finalize(m_totals.muhash);
    m_last_block_hash = block.hash;
    CDBBatch batch{*m_db};
    batch.Write(index_util::HeightKey{static_cast<uint32_t>(block.height)}, std::pair{block.hash, m_totals});
    m_db->WriteBatch(batch, /*sync=*/false);
    return true;
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    batch.Write(DB_MUHASH, m_muhash);
    return true;
}

bool CoinStatsIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    {
        const std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
        if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*it, batch, IndexName(), block.height)) return false;
    }
    m_db->WriteBatch(batch, /*sync=*/false);
    return RevertBlock(block);
}

bool CoinStatsIndex::RevertBlock(const interfaces::BlockInfo& block)
{
    std::pair<uint256, DBVal> read_out{};
    if (block.height > 0) {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        if (!index_util::ReadRecord(*m_db, index_util::HeightKey{static_cast<uint32_t>(block.height - 1)}, read_out)) return false;
        if (read_out.first != prev_hash) {
            LogWarning("previous block header belongs to unexpected block %s; expected %s", read_out.first.ToString(),
                       prev_hash.ToString());
            if (!index_util::ReadRecord(*m_db, index_util::HashKey{prev_hash}, read_out.second)) {
                LogError("previous block header not found; expected %s", prev_hash.ToString());
                return false;
            }
        }
        read_out.first = prev_hash;
    }

    const CBlock& data{*Assert(block.data)};
    const CBlockUndo& undo{*Assert(block.undo)};
    for (size_t i{0}; i < data.vtx.size(); ++i) {
        const CTransaction& tx{*data.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        if (is_coinbase && IsUnspendableDuplicateCoinbase(block.hash, block.height)) continue;
        for (uint32_t j{0}; j < tx.vout.size(); ++j) {
            const CTxOut& out{tx.vout[j]};
            if (out.scriptPubKey.IsUnspendable()) continue;
            kernel::RemoveCoinHash(m_muhash, COutPoint{tx.GetHash(), j}, Coin{out, static_cast<uint32_t>(block.height), is_coinbase});
        }
        if (is_coinbase) continue;
        const CTxUndo& tx_undo{undo.vtxundo.at(i - 1)};
        for (size_t k{0}; k < tx_undo.vprevout.size(); ++k) {
            kernel::ApplyCoinHash(m_muhash, tx.vin.at(k).prevout, tx_undo.vprevout[k]);
        }
    }

    uint256 out;
    m_muhash.Finalize(out);
    // The totals are taken from the record below, not recomputed: the digest proves the set agrees with it.
    assert(read_out.second.muhash == out);
    m_totals = read_out.second;
    m_last_block_hash = read_out.first;
    return true;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!index_util::ReadRecord(*m_db, DB_MUHASH, m_muhash)) {
        if (m_db->Exists(DB_MUHASH)) {
            LogError("Cannot read current %s state; index may be corrupted", IndexName());
            return false;
        }
        // A new index: the empty set.
        m_muhash = MuHash3072{};
    }
    if (!block) return true;

    DBVal record;
    if (!index_util::LookupBlockRecord(*m_db, block->hash, block->height, record)) {
        LogError("Cannot read current %s state; index may be corrupted", IndexName());
        return false;
    }
    uint256 digest;
    m_muhash.Finalize(digest);
    if (digest != record.muhash) {
        LogError("Cannot read current %s state; index may be corrupted", IndexName());
        return false;
    }
    m_totals = record;
    m_last_block_hash = block->hash;
    return true;
}

std::optional<kernel::CCoinsStats> CoinStatsIndex::LookupBlockStats(const CBlockIndex& block) const
{
    kernel::CCoinsStats stats{block.nHeight, *Assert(block.phashBlock)};
    stats.index_used = true;
    DBVal record;
    if (!index_util::LookupBlockRecord(*m_db, stats.hashBlock, block.nHeight, record)) return std::nullopt;
    stats.hashSerialized = record.muhash;
    stats.nTransactionOutputs = record.transaction_output_count;
    stats.nBogoSize = record.bogo_size;
    stats.total_amount = record.total_amount;
    stats.total_subsidy = record.total_subsidy;
    stats.total_prevout_spent_amount = record.total_prevout_spent_amount;
    stats.total_new_outputs_ex_coinbase_amount = record.total_new_outputs_ex_coinbase_amount;
    stats.total_coinbase_amount = record.total_coinbase_amount;
    stats.total_unspendables_genesis_block = record.total_unspendables_genesis_block;
    stats.total_unspendables_bip30 = record.total_unspendables_bip30;
    stats.total_unspendables_scripts = record.total_unspendables_scripts;
    stats.total_unspendables_unclaimed_rewards = record.total_unspendables_unclaimed_rewards;
    return stats;
}
