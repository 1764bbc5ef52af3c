// A coins view that shows the outputs of pool transactions, and of package
// transactions under evaluation, as unspent coins over a base view. Whether
// another pool transaction already spends such an output is not its concern:
// acceptance checks conflicts itself.
//
// Thread-safety: one thread at a time; lookups take the pool's lock.
#ifndef QUENTA_TXMEMPOOL_COINS_VIEW_H
#define QUENTA_TXMEMPOOL_COINS_VIEW_H

#include <coins.h>
#include <primitives/transaction.h>
#include <primitives/transaction_hashers.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

class CTxMemPool;

/** The height of every coin this view makes up; such coins are never coinbase outputs. */
inline constexpr uint32_t MEMPOOL_COIN_HEIGHT{0x7FFFFFFF};

class CCoinsViewMemPool : public CCoinsViewBacked
{
public:
    /** Requires: `in_view` not null. */
    CCoinsViewMemPool(CCoinsView* in_view, const CTxMemPool& mempool_in);

    /** A package coin, else an output of a pool transaction, else the base view's answer. */
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Makes the outputs of a package transaction visible. */
    void AddPackageTransaction(const CTransactionRef& tx);
    /** Forgets the package coins and the outpoints served so far. */
    void Reset();
    /** Every outpoint served from the pool or the package coins, for the caller to uncache. */
    const std::unordered_set<COutPoint, SaltedOutpointHasher>& GetPackageCoinOutpoints() const
    {
        return m_package_outpoints;
    }

private:
    std::unordered_map<COutPoint, Coin, SaltedOutpointHasher> m_package_coins;
    mutable std::unordered_set<COutPoint, SaltedOutpointHasher> m_package_outpoints;
    const CTxMemPool& mempool;
};

#endif // QUENTA_TXMEMPOOL_COINS_VIEW_H
