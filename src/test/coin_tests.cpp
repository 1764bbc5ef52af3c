// Coin lookup for callers outside validation: chain coins with their block's
// height, mempool outputs with the mempool height, everything else spent.

#include <gtest/gtest.h>

#include <node/coin.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <hash.h>
#include <test/util/chain_harness.h>
#include <test/util/mempool.h>
#include <txmempool_coins_view.h>
#include <validation.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(FindCoinsTest, ChainMempoolAndSpentCoins)
{
    test::MempoolHarness mempool{{}, /*record=*/false};
    test::ChainHarness chain{{.coins_on_disk = true, .mempool = mempool.pool.get()}};
    const std::vector<CBlock> blocks{chain.MineCoinbases(COINBASE_MATURITY + 2)};
    const test::SpendableOutput unspent{test::ChainHarness::MinerOutput(blocks[1])};
    const test::SpendableOutput spent_in_chain{test::ChainHarness::MinerOutput(blocks[0])};
    const CTxOut paid{COIN, test::OpTrueOutputScript()};
    const CBlock spending{chain.Mine({MakeTransactionRef(test::SpendOpTrue({spent_in_chain}, {paid}))})};
    const COutPoint spending_output{spending.vtx[1]->GetHash(), 0};

    const CTransactionRef waiting{mempool.MakeTx({mempool.NewCoin()}, /*outputs=*/2)};
    ASSERT_TRUE(mempool.Add(waiting));
    // The chain's coins come from the database, not from a cache still holding them.
    chain.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/true);

    struct Case {
        const char* name;
        COutPoint outpoint;
        std::optional<Coin> expected; //!< none: a spent coin
    };
    const std::vector<Case> cases{
        {"confirmed and unspent", unspent.outpoint, Coin{unspent.out, 2, /*coinbase=*/true}},
        {"output of a confirmed spend", spending_output, Coin{paid, COINBASE_MATURITY + 3, /*coinbase=*/false}},
        {"spent in the chain", spent_in_chain.outpoint, std::nullopt},
        {"output of a mempool transaction", COutPoint{waiting->GetHash(), 1},
         Coin{waiting->vout[1], MEMPOOL_COIN_HEIGHT, /*coinbase=*/false}},
        {"beyond the outputs of a mempool transaction", COutPoint{waiting->GetHash(), 2}, std::nullopt},
        {"unknown", COutPoint{Txid::FromUint256(Hash(std::string{"unknown"})), 0}, std::nullopt},
    };

    std::map<COutPoint, Coin> coins;
    // Whatever the caller left in a value is replaced.
    for (const Case& c : cases) coins.try_emplace(c.outpoint, Coin{CTxOut{5, test::OpTrueOutputScript()}, 7, true});
    node::FindCoins(*chain.chainman, *mempool.pool, coins);

    ASSERT_EQ(coins.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coin& found{coins.at(c.outpoint)};
        if (c.expected) {
            EXPECT_EQ(found, *c.expected);
        } else {
            EXPECT_TRUE(found.IsSpent());
            EXPECT_EQ(found.out.nValue, -1);
            EXPECT_TRUE(found.out.scriptPubKey.empty());
        }
    }
    // What the lookup read from the database stays in the tip cache.
    EXPECT_TRUE(WITH_LOCK(::cs_main, return chain.chainstate().CoinsTip().HaveCoinInCache(unspent.outpoint)));

    std::map<COutPoint, Coin> none;
    node::FindCoins(*chain.chainman, *mempool.pool, none);
    EXPECT_TRUE(none.empty());
}

} // namespace
