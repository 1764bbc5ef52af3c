// Statistics of the set of unspent outputs: counts, a size estimate, the total
// amount and optionally a hash of the whole set, either the double SHA-256 of
// every coin in a fixed serialization or the MuHash3072 multiset hash of the
// same per-coin serialization. The per-coin helpers serve the coin-statistics
// index too, which keeps a rolling MuHash block by block.
//
// Thread-safety: ComputeUTXOStats takes cs_main only while it opens the cursor
// and looks up the best block; the walk runs on the cursor's consistent view,
// so it may run on any thread while the chain moves on.
#ifndef QUENTA_KERNEL_COINSTATS_H
#define QUENTA_KERNEL_COINSTATS_H

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

class CCoinsViewCursor;
class CCoinsViewDB;
class COutPoint;
class CScript;
class Coin;
class MuHash3072;
namespace node {
class BlockManager;
} // namespace node

namespace kernel {

/** The set hash to compute; the values are stable. */
enum class CoinStatsHashType {
    HASH_SERIALIZED = 0, //!< double SHA-256 over every coin's serialization ("hash_serialized_3")
    MUHASH = 1,          //!< MuHash3072 over the same serializations ("muhash")
    NONE = 2,            //!< no hash ("none")
};

struct CCoinsStats {
    //! Height and hash of the block the coins belong to.
    int nHeight{0};
    uint256 hashBlock;
    //! Distinct transactions with at least one unspent output.
    uint64_t nTransactions{0};
    uint64_t nTransactionOutputs{0};
    //! Sum of GetBogoSize over all outputs.
    uint64_t nBogoSize{0};
    //! The serialized hash or the MuHash result; zero for CoinStatsHashType::NONE.
    uint256 hashSerialized;
    //! Estimated size of the coins database on disk.
    uint64_t nDiskSize{0};
    //! Sum of all output amounts; absent once the sum overflowed.
    std::optional<CAmount> total_amount{0};
    //! Coins read.
    uint64_t coins_count{0};

    //! Whether the statistics came from the coin-statistics index; the fields below are filled only then.
    bool index_used{false};
    CAmount total_subsidy{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_bip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};
    arith_uint256 total_prevout_spent_amount{0};
    arith_uint256 total_new_outputs_ex_coinbase_amount{0};
    arith_uint256 total_coinbase_amount{0};

    CCoinsStats() = default;
    CCoinsStats(int block_height, const uint256& block_hash) : nHeight{block_height}, hashBlock{block_hash} {}
};

/** Thrown by an interruption callback to abandon a walk; passes through ComputeUTXOStats to its caller. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** Estimated bytes of one output: 50 + the script's length. */
uint64_t GetBogoSize(const CScript& script_pub_key);

/** Writes one coin's serialization: txid, index, height × 2 + coinbase flag, amount, script with its length. */
void TxOutSer(DataStream& stream, const COutPoint& outpoint, const Coin& coin);

/** Adds one coin's serialization to the multiset hash. */
void ApplyCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
/** Removes one coin's serialization from the multiset hash. */
void RemoveCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

/**
 * Walks every coin from the cursor's position on and adds it to `stats`
 * (counts, bogo size, total amount and the set hash of `hash_type`). The
 * cursor must visit all outputs of one transaction together. False, with an
 * error line, when a record cannot be read. `interruption_point`, when set,
 * runs once per coin and may throw StopHashingException.
 */
[[nodiscard]] bool ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsViewCursor& cursor, CCoinsStats& stats,
                                    const std::function<void()>& interruption_point = {});

/**
 * The statistics of the whole coins database at its best block, or none, with
 * an error line, when a record cannot be read or the best block is not in the
 * block index (for instance a database that was never written).
 * Requires: cs_main not held.
 */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, const CCoinsViewDB& view,
                                            node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

} // namespace kernel

#endif // QUENTA_KERNEL_COINSTATS_H
