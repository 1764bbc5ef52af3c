// The chainstate keeps its mempool in step with the tip: a new tip bumps the
// pool's update counter (template long polls wait on it).
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;

std::unique_ptr<CTxMemPool> MakePool()
{
    kernel::MemPoolOptions opts;
    opts.check_interval = 1;
    bilingual_str error;
    return std::make_unique<CTxMemPool>(opts, error);
}

TEST(ChainstateMempoolTest, NewTipCountsAsAnUpdate)
{
    const auto pool{MakePool()};
    ChainHarness harness{ChainHarnessOptions{.mempool = pool.get()}};
    harness.MineCoinbases(2);
    LOCK(::cs_main);
    const unsigned int before{pool->GetTransactionsUpdated()};
    harness.chainstate().UpdateTip(*harness.chainman->ActiveTip());
    EXPECT_EQ(pool->GetTransactionsUpdated(), before + 1);
}

} // namespace
