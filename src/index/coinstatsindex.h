// The coin-statistics index: for every block of the chain it follows, the
// statistics of the unspent-output set after that block (its MuHash3072
// digest, output count, bogo size and total amount) and running totals of
// what entered and left the set, so that the set's statistics at any block
// are one database read away.
//
// The set hash is kept incrementally, one multiplication per created or spent
// output, so a block costs time in proportion to its size, not to the set's.
// Each block's record goes under its height; a block that leaves the chain
// keeps it under its hash. The MuHash state itself is written only with the
// base index's commit, so after an unclean stop the index resumes from the
// committed block, whose record it checks the state against.
//
// Thread-safety: the Custom* hooks and the in-memory state belong to the base
// index's single writer. LookupBlockStats touches only the database and may
// run on any thread at the same time; each record is written whole.
#ifndef QUENTA_INDEX_COINSTATSINDEX_H
#define QUENTA_INDEX_COINSTATSINDEX_H

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class CoinStatsIndex final : public BaseIndex
{
public:
    /** The statistics after one block; 192 bytes, the 256-bit totals little-endian. */
    struct DBVal {
        uint256 muhash;
        uint64_t transaction_output_count{0};
        uint64_t bogo_size{0};
        CAmount total_amount{0};
        CAmount total_subsidy{0};
        arith_uint256 total_prevout_spent_amount{0};
        arith_uint256 total_new_outputs_ex_coinbase_amount{0};
        arith_uint256 total_coinbase_amount{0};
        CAmount total_unspendables_genesis_block{0};
        CAmount total_unspendables_bip30{0};
        CAmount total_unspendables_scripts{0};
        CAmount total_unspendables_unclaimed_rewards{0};

        template <typename Stream>
        void Serialize(Stream& s) const
        {
            ::SerializeMany(s, muhash, transaction_output_count, bogo_size, total_amount, total_subsidy,
                            ArithToUint256(total_prevout_spent_amount), ArithToUint256(total_new_outputs_ex_coinbase_amount),
                            ArithToUint256(total_coinbase_amount), total_unspendables_genesis_block,
                            total_unspendables_bip30, total_unspendables_scripts, total_unspendables_unclaimed_rewards);
        }
        template <typename Stream>
        void Unserialize(Stream& s)
        {
            uint256 prevout_spent, new_outputs, coinbase;
            ::UnserializeMany(s, muhash, transaction_output_count, bogo_size, total_amount, total_subsidy, prevout_spent,
                              new_outputs, coinbase, total_unspendables_genesis_block, total_unspendables_bip30,
                              total_unspendables_scripts, total_unspendables_unclaimed_rewards);
            total_prevout_spent_amount = UintToArith256(prevout_spent);
            total_new_outputs_ex_coinbase_amount = UintToArith256(new_outputs);
            total_coinbase_amount = UintToArith256(coinbase);
        }
    };

    /** Opens "coinstatsindex/db" under `indexes_dir`, warning once when the older "coinstats" is there. */
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& indexes_dir, size_t cache_size_bytes,
                   bool memory_only = false, bool wipe = false);
    ~CoinStatsIndex() override;

    /** The statistics after `block` (which must carry its hash), or none when the index has no record of it. */
    std::optional<kernel::CCoinsStats> LookupBlockStats(const CBlockIndex& block) const;

    BlockDataNeeds CustomDataNeeds() const override
    {
        return {.connect_undo = true, .disconnect_block = true, .disconnect_undo = true};
    }

protected:
    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::DB& IndexDB() const override { return *m_db; }

private:
    /** Rolls the set hash back over `block` and takes the totals from the record below it. */
    bool RevertBlock(const interfaces::BlockInfo& block);

    const std::unique_ptr<BaseIndex::DB> m_db;
    /** The set as indexed so far. */
    MuHash3072 m_muhash;
    /** The running totals after the last block applied; `muhash` is filled in when a record is written. */
    DBVal m_totals;
    /** The last block applied to the totals; zero before the first. */
    uint256 m_last_block_hash;
};

/** The node's coin-statistics index while -coinstatsindex runs it; start-up creates it, shutdown destroys it. */
extern std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

#endif // QUENTA_INDEX_COINSTATSINDEX_H
