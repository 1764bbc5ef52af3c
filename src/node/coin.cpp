#include <node/coin.h>

#include <sync.h>
#include <txmempool.h>
#include <txmempool_coins_view.h>
#include <validation.h>

#include <optional>
#include <utility>

namespace node {

void FindCoins(ChainstateManager& chainman, const CTxMemPool& mempool, std::map<COutPoint, Coin>& coins)
{
    LOCK2(::cs_main, mempool.cs_mempool);
    CCoinsViewCache& chain_view{chainman.CurrentChainstate().CoinsTip()};
    const CCoinsViewMemPool mempool_view{&chain_view, mempool};
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{mempool_view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            coin.Clear();
        }
    }
}

} // namespace node
