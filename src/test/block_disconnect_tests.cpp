#include <validation.h>

#include <coins.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <test/util/chainstate_setup.h>
#include <test/util/log_capture.h>
#include <test/util/regtest_headers.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t FUNDING_HEIGHT{5};

/**
 * A block at height 1 (a coinbase with a spendable and an OP_RETURN output, and one
 * transaction spending two coins of an earlier funding transaction), its undo data, and a
 * coins view in the state connecting it left. Each case spoils one of them.
 */
struct Fixture {
    CMutableTransaction funding;
    CBlock block;
    CBlockUndo undo;

    COutPoint Spent(uint32_t n) const { return COutPoint{CTransaction{funding}.GetHash(), n}; }
    Coin FundingCoin(uint32_t n) const { return Coin{CTxOut{funding.vout[n]}, FUNDING_HEIGHT, false}; }
};

Fixture MakeFixture(const CBlockHeader& parent, uint32_t salt)
{
    Fixture f;
    f.funding.vin.resize(1);
    f.funding.vin[0].prevout = COutPoint{Txid::FromUint256(parent.GetHash()), salt};
    for (CAmount value : {1000, 2000, 3000}) f.funding.vout.emplace_back(value, CScript{} << OP_TRUE << value);

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript{} << OP_1 << static_cast<int64_t>(salt);
    coinbase.vout.emplace_back(5000, CScript{} << OP_TRUE);
    coinbase.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>(4, 0xaa));
    CMutableTransaction spend;
    spend.vin = {CTxIn{f.Spent(0)}, CTxIn{f.Spent(1)}};
    spend.vout.emplace_back(1500, CScript{} << OP_2);
    spend.vout.emplace_back(1400, CScript{} << OP_3);

    f.block.nVersion = test::REGTEST_HEADER_VERSION;
    f.block.hashPrevBlock = parent.GetHash();
    f.block.nTime = parent.nTime + 60;
    f.block.nBits = parent.nBits;
    f.block.vtx = {MakeTransactionRef(std::move(coinbase)), MakeTransactionRef(std::move(spend))};
    f.block.hashMerkleRoot = BlockMerkleRoot(f.block);
    f.undo.vtxundo.resize(1);
    f.undo.vtxundo[0].vprevout = {f.FundingCoin(0), f.FundingCoin(1)};
    return f;
}

/** The view after connecting the block at height 1: its outputs added, the funding coins 0 and 1 spent. */
void Connect(CCoinsViewCache& view, const Fixture& f)
{
    for (const CTransactionRef& tx : f.block.vtx) AddCoins(view, *tx, 1);
    view.AddCoin(f.Spent(2), f.FundingCoin(2), false);
    view.SetBestBlock(f.block.GetHash());
}

struct DisconnectCase {
    const char* name;
    std::function<void(Fixture&)> spoil_data;
    std::function<void(CCoinsViewCache&, const Fixture&)> spoil_view;
    DisconnectResult result;
    std::optional<std::string> log;
};

void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class BlockDisconnectTest : public testing::TestWithParam<DisconnectCase>
{
protected:
    test::ChainstateSetup m_setup;
    ChainstateManager& m_chainman{*m_setup.chainman};
    Chainstate& m_chainstate{WITH_LOCK(::cs_main, return m_chainman.CreateInitialChainstate(nullptr))};
    const CBlockHeader m_genesis{m_chainman.GetParams().GenesisBlock()};

    /** Stores the block and, unless told not to, its undo data; returns its entry. */
    CBlockIndex& Store(const Fixture& f, bool write_undo = true) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_chainman.m_blockman.AddToBlockIndex(m_genesis, m_chainman.m_best_header);
        CBlockIndex& entry{*m_chainman.m_blockman.AddToBlockIndex(f.block, m_chainman.m_best_header)};
        const FlatFilePos pos{m_chainman.m_blockman.WriteBlock(f.block, entry.nHeight)};
        EXPECT_FALSE(pos.IsNull());
        entry.nBlockFile = pos.nFile;
        entry.nBlockPos = pos.nPos;
        entry.nStatus |= BLOCK_HAVE_DATA;
        BlockValidationState state;
        if (write_undo) {
            EXPECT_TRUE(m_chainman.m_blockman.WriteBlockUndo(f.undo, state, entry)) << state.ToString();
        }
        return entry;
    }
};

TEST_P(BlockDisconnectTest, UndoFaults)
{
    const DisconnectCase& param{GetParam()};
    Fixture f{MakeFixture(m_genesis, 0)};
    if (param.spoil_data) param.spoil_data(f);
    CoinsViewEmpty empty;
    CCoinsViewCache view{&empty};
    Connect(view, f);
    if (param.spoil_view) param.spoil_view(view, f);

    test::LogCapture log;
    LOCK(::cs_main);
    CBlockIndex& entry{Store(f)};
    const DisconnectResult result{m_chainstate.DisconnectBlock(f.block, entry, view)};
    EXPECT_EQ(result, param.result);
    if (param.log) {
        const std::vector<std::string> lines{log.Lines()};
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(*param.log) != std::string::npos; }))
            << *param.log;
    }
    if (result == DisconnectResult::DISCONNECT_FAILED) return;

    EXPECT_EQ(view.GetBestBlock(), m_genesis.GetHash());
    for (const CTransactionRef& tx : f.block.vtx) {
        for (uint32_t o{0}; o < tx->vout.size(); ++o) EXPECT_FALSE(view.HaveCoin(COutPoint{tx->GetHash(), o}));
    }
    // Restored coins carry the undo record's data (a height of 0 borrowed from the sibling).
    for (uint32_t n : {0U, 1U}) {
        const Coin& restored{view.AccessCoin(f.Spent(n))};
        ASSERT_FALSE(restored.IsSpent()) << n;
        EXPECT_EQ(restored.out, f.funding.vout[n]);
        EXPECT_EQ(restored.nHeight, FUNDING_HEIGHT);
    }
}

/** Undo coins as old records kept them when another output of their transaction was unspent. */
void StripHeights(Fixture& f)
{
    for (Coin& coin : f.undo.vtxundo[0].vprevout) {
        coin.nHeight = 0;
        coin.fCoinBase = false;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockDisconnectTest,
    testing::Values(
        DisconnectCase{"clean_with_op_return_output_absent", {}, {}, DisconnectResult::DISCONNECT_OK, {}},
        DisconnectCase{"undo_entry_too_many", [](Fixture& f) { f.undo.vtxundo.emplace_back(); }, {},
                       DisconnectResult::DISCONNECT_FAILED, "DisconnectBlock(): block and undo data inconsistent"},
        DisconnectCase{"undo_entry_too_few", [](Fixture& f) { f.undo.vtxundo.clear(); }, {},
                       DisconnectResult::DISCONNECT_FAILED, "DisconnectBlock(): block and undo data inconsistent"},
        DisconnectCase{"coin_count_mismatch", [](Fixture& f) { f.undo.vtxundo[0].vprevout.pop_back(); }, {},
                       DisconnectResult::DISCONNECT_FAILED, "DisconnectBlock(): transaction and undo data inconsistent"},
        DisconnectCase{"height_zero_with_unspent_sibling", StripHeights, {},
                       DisconnectResult::DISCONNECT_OK, {}},
        DisconnectCase{"height_zero_without_sibling", StripHeights,
                       [](CCoinsViewCache& view, const Fixture& f) { view.SpendCoin(f.Spent(2)); },
                       DisconnectResult::DISCONNECT_FAILED, {}},
        DisconnectCase{"restored_coin_already_unspent", {},
                       [](CCoinsViewCache& view, const Fixture& f) { view.AddCoin(f.Spent(1), f.FundingCoin(1), false); },
                       DisconnectResult::DISCONNECT_UNCLEAN, {}},
        DisconnectCase{"created_coin_missing", {},
                       [](CCoinsViewCache& view, const Fixture& f) { view.SpendCoin(COutPoint{f.block.vtx[1]->GetHash(), 1}); },
                       DisconnectResult::DISCONNECT_UNCLEAN, {}},
        DisconnectCase{"created_coin_differs", {},
                       [](CCoinsViewCache& view, const Fixture& f) {
                           const COutPoint out{f.block.vtx[0]->GetHash(), 0};
                           view.AddCoin(out, Coin{CTxOut{f.block.vtx[0]->vout[0]}, 2, true}, true);
                       },
                       DisconnectResult::DISCONNECT_UNCLEAN, {}}),
    [](const testing::TestParamInfo<DisconnectCase>& info) { return info.param.name; });

TEST_F(BlockDisconnectTest, MissingUndoRecordLogsTheReadFailure)
{
    Fixture f{MakeFixture(m_genesis, 1)};
    CoinsViewEmpty empty;
    CCoinsViewCache view{&empty};
    Connect(view, f);
    test::LogCapture log;
    LOCK(::cs_main);
    CBlockIndex& entry{Store(f, /*write_undo=*/false)};
    EXPECT_EQ(m_chainstate.DisconnectBlock(f.block, entry, view), DisconnectResult::DISCONNECT_FAILED);
    const std::vector<std::string> lines{log.Lines()};
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("DisconnectBlock(): failure reading undo data") != std::string::npos;
    }));
}

TEST_F(BlockDisconnectTest, CoinbaseOnlyBlock)
{
    Fixture f{MakeFixture(m_genesis, 2)};
    f.block.vtx.resize(1);
    f.block.hashMerkleRoot = BlockMerkleRoot(f.block);
    f.undo.vtxundo.clear();
    CoinsViewEmpty empty;
    CCoinsViewCache view{&empty};
    AddCoins(view, *f.block.vtx[0], 1);
    view.SetBestBlock(f.block.GetHash());
    LOCK(::cs_main);
    CBlockIndex& entry{Store(f)};
    EXPECT_EQ(m_chainstate.DisconnectBlock(f.block, entry, view), DisconnectResult::DISCONNECT_OK);
    EXPECT_FALSE(view.HaveCoin(COutPoint{f.block.vtx[0]->GetHash(), 0}));
    EXPECT_EQ(view.GetBestBlock(), m_genesis.GetHash());
}

} // namespace
