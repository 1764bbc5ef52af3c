#include <arith_uint256.h>
#include <chain.h>
#include <crypto/sha256.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <test/util/block_storage.h>
#include <test/util/chain_harness.h>
#include <test/util/log_capture.h>
#include <test/util/regtest_headers.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;
using test::SpendableOutput;

constexpr CAmount FEE{1000};

/** A hash no block or transaction has. */
uint256 SomeHash(uint8_t first)
{
    uint256 hash;
    hash.data()[0] = first;
    return hash;
}

/** An OP_TRUE spend of `input` paying its value less FEE to one OP_TRUE output. */
CTransactionRef SpendAll(const SpendableOutput& input)
{
    return MakeTransactionRef(test::SpendOpTrue({input}, {CTxOut{input.out.nValue - FEE, test::OpTrueOutputScript()}}));
}

TEST(BlockConnectTest, CoinbasesAndSpendConnectAndDisconnectRestoresTheView)
{
    ChainHarness harness;
    const std::vector<CBlock> blocks{harness.MineCoinbases(101)};
    EXPECT_EQ(harness.Tip().nHeight, 101);

    const CTransactionRef spend{MakeTransactionRef(test::SpendOpTrue(
        {ChainHarness::MinerOutput(blocks[0]), ChainHarness::MinerOutput(blocks[1])},
        {CTxOut{5 * COIN, test::OpTrueOutputScript()}, CTxOut{2 * COIN, test::P2wpkhOutputScript(test::FundKey())}}))};
    const CBlock block{harness.MakeBlock({spend})};
    ASSERT_TRUE(harness.Connect(block).IsValid());

    LOCK(::cs_main);
    const CBlockIndex& tip{harness.Tip()};
    EXPECT_EQ(tip.GetBlockHash(), block.GetHash());
    EXPECT_TRUE(tip.IsValid(BLOCK_VALID_FULL));
    EXPECT_TRUE(tip.nStatus & BLOCK_HAVE_UNDO_RECORD);
    EXPECT_TRUE(harness.chainman->m_blockman.m_dirty_blockindex.contains(const_cast<CBlockIndex*>(&tip)));

    Chainstate& cs{harness.chainstate()};
    CCoinsViewCache& coins{cs.CoinsTip()};
    EXPECT_EQ(coins.GetBestBlock(), block.GetHash());
    for (uint32_t o{0}; o < 2; ++o) EXPECT_TRUE(coins.HaveCoin(COutPoint{spend->GetHash(), o}));
    for (int i : {0, 1}) EXPECT_FALSE(coins.HaveCoin(ChainHarness::MinerOutput(blocks[i]).outpoint));
    // The block's fees went to its coinbase.
    EXPECT_EQ(block.vtx[0]->vout[0].nValue, 2 * 5000 * COIN - 7 * COIN + 5000 * COIN);

    CCoinsViewCache view{&coins};
    EXPECT_EQ(cs.DisconnectBlock(block, tip, view), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(view.GetBestBlock(), blocks.back().GetHash());
    for (int i : {0, 1}) {
        const SpendableOutput out{ChainHarness::MinerOutput(blocks[i])};
        const Coin& coin{view.AccessCoin(out.outpoint)};
        EXPECT_EQ(coin.out, out.out);
        EXPECT_EQ(coin.nHeight, static_cast<uint32_t>(i + 1));
        EXPECT_TRUE(coin.fCoinBase);
    }
    for (const CTransactionRef& tx : block.vtx) {
        for (uint32_t o{0}; o < tx->vout.size(); ++o) EXPECT_FALSE(view.HaveCoin(COutPoint{tx->GetHash(), o}));
    }
}

TEST(BlockConnectTest, GenesisAddsNoCoinAndJustCheckChangesNothing)
{
    ChainHarness harness;
    LOCK(::cs_main);
    Chainstate& cs{harness.chainstate()};
    const CBlock& genesis{harness.params->GenesisBlock()};
    EXPECT_FALSE(cs.CoinsTip().HaveCoin(COutPoint{genesis.vtx[0]->GetHash(), 0}));

    CBlockIndex* entry{harness.chainman->m_blockman.LookupBlockIndex(genesis.GetHash())};
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    BlockValidationState state;
    EXPECT_TRUE(cs.ConnectBlock(genesis, state, entry, view, /*fJustCheck=*/true));
    EXPECT_TRUE(view.GetBestBlock().IsNull());
}

TEST(BlockConnectTest, JustCheckWritesNoUndoAndKeepsStatus)
{
    ChainHarness harness;
    harness.MineCoinbases(2);
    const CBlock block{harness.MakeBlock()};
    LOCK(::cs_main);
    Chainstate& cs{harness.chainstate()};
    const BlockValidationState state{TestBlockValidity(cs, block, /*check_pow=*/true, /*check_merkle_root=*/true)};
    EXPECT_TRUE(state.IsValid()) << state.ToString();
    EXPECT_EQ(harness.chainman->m_blockman.LookupBlockIndex(block.GetHash()), nullptr);
    EXPECT_EQ(cs.CoinsTip().GetBestBlock(), harness.Tip().GetBlockHash());
    EXPECT_FALSE(cs.CoinsTip().HaveCoin(ChainHarness::MinerOutput(block).outpoint));

    CBlock other{block};
    other.hashPrevBlock = harness.Tip().pprev->GetBlockHash();
    const BlockValidationState off_tip{TestBlockValidity(cs, other, true, true)};
    EXPECT_EQ(off_tip.RejectReason(), "inconclusive-not-best-prevblk");
    EXPECT_EQ(off_tip.GetResult(), BlockValidationOutcome::BLOCK_RESULT_NONE);
}

/** One block to build on the harness tip, and the reject reason it must give (empty: it connects). */
struct RejectRow {
    std::string name;
    std::function<CBlock(ChainHarness&)> make;
    std::string reason;
    std::string debug{};
};

TEST(BlockConnectTest, RejectReasonsAtTheirBoundaries)
{
    ChainHarness harness{{.script_check_threads = 0}};
    const std::vector<CBlock> mined{harness.MineCoinbases(100)};
    // Outputs for later rows: a spendable OP_TRUE output, a P2WSH of a one-sigop script, and
    // a transaction whose outputs stay unspent.
    const CScript checksig_script{CScript{} << OP_CHECKSIG};
    uint256 checksig_program;
    CSHA256().Write(checksig_script.data(), checksig_script.size()).Finalize(checksig_program.begin());
    const CTransactionRef setup{MakeTransactionRef(test::SpendOpTrue(
        {ChainHarness::MinerOutput(mined[0])},
        {CTxOut{10 * COIN, test::OpTrueOutputScript()},
         CTxOut{10 * COIN, CScript{} << OP_0 << std::span<const unsigned char>{checksig_program.begin(), 32}},
         CTxOut{10 * COIN, test::OpTrueOutputScript()}}))};
    harness.Mine({setup}); // height 101
    const SpendableOutput fresh{COutPoint{setup->GetHash(), 0}, setup->vout[0]};
    const SpendableOutput checksig_out{COutPoint{setup->GetHash(), 1}, setup->vout[1]};

    const auto with_coinbase_output{[](CScript script) {
        return [script](CMutableTransaction& cb) { cb.vout.emplace_back(0, script); };
    }};
    CScript sigops_80000;
    for (int i{0}; i < 20'000; ++i) sigops_80000 << OP_CHECKSIG;

    const std::vector<RejectRow> rows{
        {"outputs overwrite unspent coins", [&](ChainHarness& h) { return h.MakeBlock({setup}); }, "bad-txns-BIP30",
         "tried to overwrite transaction"},
        {"missing input",
         [&](ChainHarness& h) {
             return h.MakeBlock({SpendAll({COutPoint{Txid::FromUint256(SomeHash(1)), 0}, CTxOut{COIN, test::OpTrueOutputScript()}})});
         },
         "bad-txns-inputs-missingorspent"},
        // The tip is at 101, so the block is at 102: the coinbase of height 3 is 99 deep.
        {"coinbase spent at depth 99", [&](ChainHarness& h) { return h.MakeBlock({SpendAll(ChainHarness::MinerOutput(mined[2]))}); },
         "bad-txns-premature-spend-of-coinbase"},
        {"coinbase spent at depth 100", [&](ChainHarness& h) { return h.MakeBlock({SpendAll(ChainHarness::MinerOutput(mined[1]))}); }, ""},
        {"relative lock time not met",
         [&](ChainHarness& h) {
             CMutableTransaction tx{test::SpendOpTrue({fresh}, {CTxOut{fresh.out.nValue - FEE, test::OpTrueOutputScript()}})};
             tx.vin[0].nSequence = 5;
             return h.MakeBlock({MakeTransactionRef(std::move(tx))});
         },
         "bad-txns-nonfinal"},
        {"sigops at the limit", [&](ChainHarness& h) { return h.MakeBlock({}, with_coinbase_output(sigops_80000)); }, ""},
        {"sigops one over the limit",
         [&](ChainHarness& h) {
             CMutableTransaction tx{test::SpendOpTrue({checksig_out}, {CTxOut{COIN, test::OpTrueOutputScript()}})};
             tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(checksig_script.begin(), checksig_script.end())};
             return h.MakeBlock({MakeTransactionRef(std::move(tx))}, with_coinbase_output(sigops_80000));
         },
         "bad-blk-sigops", "too many sigops"},
        {"coinbase pays the reward plus one",
         [&](ChainHarness& h) { return h.MakeBlock({}, [](CMutableTransaction& cb) { cb.vout[0].nValue += 1; }); }, "bad-cb-amount"},
    };
    for (const RejectRow& row : rows) {
        SCOPED_TRACE(row.name);
        const int height{WITH_LOCK(::cs_main, return harness.Tip().nHeight)};
        const BlockValidationState state{harness.Connect(row.make(harness))};
        const int new_height{WITH_LOCK(::cs_main, return harness.Tip().nHeight)};
        if (row.reason.empty()) {
            EXPECT_TRUE(state.IsValid()) << state.ToString();
            EXPECT_EQ(new_height, height + 1);
            continue;
        }
        EXPECT_EQ(state.GetResult(), BlockValidationOutcome::BLOCK_CONSENSUS_RULE);
        EXPECT_EQ(state.RejectReason(), row.reason);
        if (!row.debug.empty()) {
            EXPECT_EQ(state.DebugMessage(), row.debug);
        }
        EXPECT_EQ(new_height, height);
    }
}

TEST(BlockConnectTest, AccumulatedFeesOutOfRange)
{
    ChainHarness harness{{.script_check_threads = 0}};
    harness.MineCoinbases(1);
    // Coins this large cannot be mined on regtest; put two straight into the cache.
    std::vector<CTransactionRef> txs;
    {
        LOCK(::cs_main);
        for (uint32_t n{0}; n < 2; ++n) {
            const COutPoint outpoint{Txid::FromUint256(SomeHash(static_cast<uint8_t>(n + 7))), 0};
            harness.chainstate().CoinsTip().AddCoin(outpoint, Coin{CTxOut{MAX_MONEY, test::OpTrueOutputScript()}, 1, false}, false);
            txs.push_back(MakeTransactionRef(test::SpendOpTrue({{outpoint, CTxOut{MAX_MONEY, test::OpTrueOutputScript()}}}, {CTxOut{0, test::OpTrueOutputScript()}})));
        }
    }
    CBlock block{harness.MakeBlock(txs, [](CMutableTransaction& cb) { cb.vout[0].nValue = 0; })};
    const BlockValidationState state{harness.Connect(block)};
    EXPECT_EQ(state.RejectReason(), "bad-txns-accumulated-fee-outofrange");
    EXPECT_EQ(state.DebugMessage(), "accumulated fee in the block out of range");
}

TEST(BlockConnectTest, DevelopmentFundRows)
{
    ChainHarness harness{{.fund_chain = true, .script_check_threads = 0}};
    harness.MineCoinbases(10); // early subsidy up to height 10
    const CScript fund_script{test::P2wpkhOutputScript(test::FundKey())};
    const CAmount required{250 * COIN};
    {
        const CBlock short_one{harness.MakeBlock({}, [&](CMutableTransaction& cb) {
            cb.vout[1].nValue = required - 1;
        })};
        const BlockValidationState state{harness.Connect(short_one)};
        EXPECT_EQ(state.RejectReason(), "bad-cb-devfund");
        EXPECT_EQ(state.DebugMessage(), "coinbase pays too little to the dev fund (actual=24999999999 vs required=25000000000)");
        LOCK(::cs_main);
        EXPECT_TRUE(harness.chainman->m_blockman.LookupBlockIndex(short_one.GetHash())->nStatus & BLOCK_FAILED_VALID);
    }
    const CBlock split{harness.MakeBlock({}, [&](CMutableTransaction& cb) {
        cb.vout[1].nValue = required / 2;
        cb.vout.emplace_back(required / 2, fund_script);
    })};
    EXPECT_TRUE(harness.Connect(split).IsValid());
    const CBlock overpaid{harness.MakeBlock({}, [](CMutableTransaction& cb) { cb.vout[0].nValue += 1; })};
    EXPECT_EQ(harness.Connect(overpaid).RejectReason(), "bad-cb-amount");
}

/** A spend of a mature coinbase whose witness script does not match the output. */
CTransactionRef BadScriptSpend(const CBlock& source)
{
    CMutableTransaction tx{test::SpendOpTrue({ChainHarness::MinerOutput(source)}, {CTxOut{COIN, test::OpTrueOutputScript()}})};
    const CScript wrong{CScript{} << OP_FALSE};
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(wrong.begin(), wrong.end())};
    return MakeTransactionRef(std::move(tx));
}

TEST(BlockConnectTest, ScriptFailureInlineAndQueued)
{
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        ChainHarness harness{{.script_check_threads = threads}};
        const std::vector<CBlock> mined{harness.MineCoinbases(101)};
        const CTransactionRef bad{BadScriptSpend(mined[0])};

        const BlockValidationState alone{harness.Connect(harness.MakeBlock({bad}))};
        EXPECT_EQ(alone.GetResult(), BlockValidationOutcome::BLOCK_CONSENSUS_RULE);
        EXPECT_EQ(alone.RejectReason(), "block-script-verify-flag-failed (Witness program hash mismatch)");
        EXPECT_NE(alone.DebugMessage().find("input 0 of " + bad->GetHash().ToString()), std::string::npos);

        // With an overpaying coinbase too, the first failure recorded wins: scripts run
        // inline before the coinbase rules, queued ones are looked at after them.
        const BlockValidationState both{harness.Connect(harness.MakeBlock({bad}, [](CMutableTransaction& cb) { cb.vout[0].nValue += 1; }))};
        if (threads == 0) {
            EXPECT_EQ(both.RejectReason(), "block-script-verify-flag-failed (Witness program hash mismatch)");
        } else {
            EXPECT_EQ(both.RejectReason(), "bad-cb-amount");
        }
    }
}

TEST(BlockConnectTest, SignedSpendsVerifyOnTheQueue)
{
    ChainHarness harness{{.script_check_threads = 3}};
    const CKey& key{test::FundKey()};
    const std::vector<CBlock> mined{harness.MineCoinbases(101)};
    const std::vector<CTxOut> outs(16, CTxOut{100 * COIN, test::P2wpkhOutputScript(key)});
    const CTransactionRef fan{MakeTransactionRef(test::SpendOpTrue({ChainHarness::MinerOutput(mined[0])}, outs))};
    harness.Mine({fan});

    // Eight signed inputs each: the first spend is valid, the second has one byte of its
    // sixth signature changed.
    const auto signed_spend{[&](uint32_t first) {
        CMutableTransaction tx;
        for (uint32_t i{first}; i < first + 8; ++i) tx.vin.emplace_back(COutPoint{fan->GetHash(), i});
        tx.vout.emplace_back(700 * COIN, test::OpTrueOutputScript());
        test::SignP2wpkh(tx, key, std::vector<CTxOut>(outs.begin() + first, outs.begin() + first + 8));
        return tx;
    }};
    EXPECT_TRUE(harness.Connect(harness.MakeBlock({MakeTransactionRef(signed_spend(0))})).IsValid());

    CMutableTransaction broken{signed_spend(8)};
    broken.vin[5].scriptWitness.stack[0][10] ^= 1;
    const BlockValidationState state{harness.Connect(harness.MakeBlock({MakeTransactionRef(broken)}))};
    EXPECT_EQ(state.RejectReason().rfind("block-script-verify-flag-failed (", 0), 0u) << state.ToString();
    EXPECT_NE(state.DebugMessage().find("input 5 of "), std::string::npos) << state.ToString();
}

TEST(BlockConnectTest, ScriptVerificationLoggedOnceWhenAlwaysVerifying)
{
    test::LogCapture log;
    ChainHarness harness;
    const std::vector<CBlock> blocks{harness.MineCoinbases(3)};
    const std::vector<std::string> lines{log.LinesWith("script verification")};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Enabling script verification at block #1 (" + blocks[0].GetHash().ToString() +
                            "): assumevalid=0 (always verify).\n");
}

/** The hash of the first block any harness with these options makes. */
uint256 FirstBlockHash(const test::ChainHarnessOptions& options)
{
    ChainHarness harness{options};
    return harness.MakeBlock().GetHash();
}

struct ReasonRow {
    std::string name;
    /** Headers on top of the first block, making the best header. */
    int headers_above;
    /** Which block the assumed-valid hash names. */
    enum { FIRST, UNKNOWN } assumed_valid;
    bool high_minimum_work;
    /** Connect a sibling of the first block rather than the first block itself. */
    bool sibling;
    /** Connect the first block and then the block after it, logging the second. */
    bool second;
    std::string line; //!< the verification line expected for the block logged
};

TEST(BlockConnectTest, ScriptVerificationReasons)
{
    // Every header passes its proof of work, so the two-week margin costs no hashing.
    test::FixedPowHash pow;
    const int margin_blocks{1'209'600 / 60};
    const std::vector<ReasonRow> rows{
        {"unknown hash", 0, ReasonRow::UNKNOWN, false, false, false, "Enabling script verification at block #1 (%s): assumevalid hash not in headers."},
        {"above the assumed-valid block", 0, ReasonRow::FIRST, false, false, true, "Enabling script verification at block #2 (%s): block height above assumevalid height."},
        {"side branch", 0, ReasonRow::FIRST, false, true, false, "Enabling script verification at block #1 (%s): block not in assumevalid chain."},
        {"best header elsewhere", -2, ReasonRow::FIRST, false, false, false, "Enabling script verification at block #1 (%s): block not in best header chain."},
        {"low best-header work", margin_blocks + 1, ReasonRow::FIRST, true, false, false, "Enabling script verification at block #1 (%s): best header chainwork below minimumchainwork."},
        {"exactly two weeks ahead", margin_blocks, ReasonRow::FIRST, false, false, false, "Enabling script verification at block #1 (%s): block too recent relative to best header."},
        {"more than two weeks ahead", margin_blocks + 1, ReasonRow::FIRST, false, false, false, "Disabling script verification at block #1 (%s)."},
    };
    const uint256 first{FirstBlockHash({})};
    for (const ReasonRow& row : rows) {
        SCOPED_TRACE(row.name);
        ChainHarness harness{{.configure = [&](ChainstateManager::Options& options) {
            options.assumed_valid_block = row.assumed_valid == ReasonRow::FIRST ? first : SomeHash(1);
            if (row.high_minimum_work) options.minimum_chain_work = arith_uint256{1} << 200;
        }}};
        CBlock block{harness.MakeBlock()};
        ASSERT_EQ(block.GetHash(), first);
        const CBlockHeader& genesis{harness.params->GenesisBlock()};
        const Consensus::Params& consensus{harness.params->GetConsensus()};
        BlockValidationState state;
        if (row.headers_above > 0) {
            std::vector<CBlockHeader> headers{block};
            for (const CBlockHeader& header : test::HeaderChain(block, consensus, row.headers_above)) headers.push_back(header);
            SetMockTime(headers.back().nTime);
            ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(headers, true, state)) << state.ToString();
        } else if (row.headers_above < 0) {
            ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(test::HeaderChain(genesis, consensus, -row.headers_above, 77), true, state));
        }
        if (row.sibling) {
            ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{block}, true, state));
            block = harness.MakeBlock({}, [](CMutableTransaction& cb) { cb.vout[0].nValue -= 1; });
        }
        test::LogCapture log;
        if (row.second) {
            ASSERT_TRUE(harness.Connect(block).IsValid());
            log.Clear();
            block = harness.MakeBlock();
        }
        EXPECT_TRUE(harness.Connect(block).IsValid());
        const std::vector<std::string> lines{log.LinesWith("script verification")};
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], tinyformat::format(row.line, block.GetHash().ToString()) + "\n");
    }
}

} // namespace
