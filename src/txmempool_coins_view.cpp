#include <txmempool_coins_view.h>

#include <txmempool.h>
#include <util/check.h>

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* in_view, const CTxMemPool& mempool_in)
    : CCoinsViewBacked{Assert(in_view)}, mempool{mempool_in}
{
    m_package_coins.max_load_factor(1.0);
    m_package_outpoints.max_load_factor(1.0);
}

std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    if (const auto it{m_package_coins.find(outpoint)}; it != m_package_coins.end()) return it->second;
    if (const CTransactionRef ptx{mempool.FindTx(outpoint.hash)}) {
        if (outpoint.n >= ptx->vout.size()) return std::nullopt;
        m_package_outpoints.insert(outpoint);
        return Coin{ptx->vout[outpoint.n], MEMPOOL_COIN_HEIGHT, /*coinbase=*/false};
    }
    return base->GetCoin(outpoint);
}

void CCoinsViewMemPool::AddPackageTransaction(const CTransactionRef& tx)
{
    for (uint32_t n{0}; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        m_package_coins.try_emplace(outpoint, tx->vout[n], MEMPOOL_COIN_HEIGHT, /*coinbase=*/false);
        m_package_outpoints.insert(outpoint);
    }
}

void CCoinsViewMemPool::Reset()
{
    m_package_coins.clear();
    m_package_outpoints.clear();
}
