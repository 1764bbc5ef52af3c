#include <validation.h>

#include <kernel/chainparams.h>
#include <test/util/block_tree.h>
#include <test/util/chainstate_setup.h>
#include <test/util/regtest_headers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/** The names of this process's threads that start with "scriptch.". */
std::multiset<std::string> ScriptCheckThreadNames()
{
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("scriptch.")) names.insert(name);
    }
    return names;
}

/** A hash for made-up snapshot bases and targets. */
uint256 MadeUpHash(unsigned char byte)
{
    uint256 hash;
    hash.data()[0] = byte;
    hash.data()[31] = 0xee;
    return hash;
}

/** A stand-in mempool pointer: the manager only moves it, never uses it. */
CTxMemPool* FakeMempool()
{
    static int storage;
    return reinterpret_cast<CTxMemPool*>(&storage);
}

TEST(ChainstateManagerTest, WorkersStartWithTheManagerAndAreJoinedByIt)
{
    struct Row {
        int32_t requested;
        size_t started;
    };
    for (const Row row : {Row{-1024, 0}, Row{-1, 0}, Row{0, 0}, Row{1, 1}, Row{4, 4}, Row{15, 15}, Row{99, 15}}) {
        ASSERT_TRUE(ScriptCheckThreadNames().empty());
        {
            test::ChainstateSetup setup{row.requested};
            EXPECT_EQ(setup.chainman->m_options.script_check_threads, static_cast<int32_t>(row.started));
            EXPECT_EQ(setup.chainman->m_check_queue.HasWorkers(), row.started > 0);
            std::multiset<std::string> expected;
            for (size_t k{0}; k < row.started; ++k) expected.insert(strprintf("scriptch.%02i", k));
            // Workers name themselves once running.
            for (int tries{0}; tries < 500 && ScriptCheckThreadNames() != expected; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds{2});
            EXPECT_EQ(ScriptCheckThreadNames(), expected) << row.requested;
        }
        EXPECT_TRUE(ScriptCheckThreadNames().empty()) << "destruction joins the workers";
    }
}

TEST(ChainstateManagerTest, UnsetConsensusOptionsComeFromTheChainParameters)
{
    test::ChainstateSetup defaults;
    const CChainParams& params{*defaults.storage.params};
    EXPECT_EQ(defaults.chainman->m_options.check_block_index, 1) << "regtest checks by default";
    EXPECT_EQ(defaults.chainman->MinimumChainWork(), UintToArith256(params.GetConsensus().nMinimumChainWork));
    EXPECT_EQ(defaults.chainman->AssumedValidBlock(), params.GetConsensus().hashAssumeValid);

    test::ChainstateSetup explicit_values{0, [](ChainstateManager::Options& options) {
                                              options.check_block_index = 7;
                                              options.minimum_chain_work = arith_uint256{1234};
                                              options.assumed_valid_block = MadeUpHash(3);
                                          }};
    EXPECT_EQ(explicit_values.chainman->m_options.check_block_index, 7);
    EXPECT_EQ(explicit_values.chainman->MinimumChainWork(), arith_uint256{1234});
    EXPECT_EQ(explicit_values.chainman->AssumedValidBlock(), MadeUpHash(3));
}

class ChainstatesTest : public testing::Test
{
protected:
    test::ChainstateSetup m_setup;
    ChainstateManager& m_chainman{*m_setup.chainman};

    Chainstate& Add(std::optional<uint256> snapshot = std::nullopt) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_chainman.m_chainstates.push_back(
            std::make_unique<Chainstate>(nullptr, m_chainman.m_blockman, m_chainman, std::move(snapshot)));
        return *m_chainman.m_chainstates.back();
    }

    /** Position of a chainstate in the list, or -1 for none. */
    int Position(const Chainstate* chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        for (size_t i{0}; i < m_chainman.m_chainstates.size(); ++i) {
            if (m_chainman.m_chainstates[i].get() == chainstate) return static_cast<int>(i);
        }
        return -1;
    }
};

// Death tests run in a re-executed child: the manager's database threads make a plain fork unsafe.
using ChainstatesDeathTest = ChainstatesTest;

TEST_F(ChainstatesDeathTest, SelectionRules)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Fields {
        Assumeutxo assumeutxo;
        bool target;
        bool utxohash;
    };
    struct Row {
        const char* name;
        std::vector<Fields> chainstates;
        int current;
        int historical;
    };
    constexpr Assumeutxo OK{Assumeutxo::VALIDATED}, PENDING{Assumeutxo::PENDING}, FAILED{Assumeutxo::FAILED};
    const std::vector<Row> rows{
        {"one chainstate", {{OK, false, false}}, 0, -1},
        {"snapshot in use", {{OK, true, false}, {PENDING, false, false}}, 1, 0},
        {"snapshot validated", {{OK, true, true}, {OK, false, false}}, 1, -1},
        {"snapshot failed, target kept", {{OK, true, false}, {FAILED, false, false}}, -1, 0},
        {"snapshot failed, target cleared", {{OK, false, false}, {FAILED, false, false}}, 0, -1},
        {"failed first", {{FAILED, false, false}, {OK, false, false}}, 1, -1},
        {"failed background", {{FAILED, true, false}, {PENDING, false, false}}, 1, -1},
    };
    for (const Row& row : rows) {
        LOCK(::cs_main);
        m_chainman.m_chainstates.clear();
        for (const Fields& fields : row.chainstates) {
            Chainstate& chainstate{Add()};
            chainstate.m_assumeutxo = fields.assumeutxo;
            if (fields.target) chainstate.SetTargetBlock(MadeUpHash(1));
            if (fields.utxohash) chainstate.m_target_utxohash = MadeUpHash(2);
        }
        EXPECT_EQ(Position(m_chainman.HistoricalChainstate()), row.historical) << row.name;
        if (row.current >= 0) {
            EXPECT_EQ(Position(&m_chainman.CurrentChainstate()), row.current) << row.name;
        } else {
            EXPECT_DEATH(m_chainman.CurrentChainstate(), "") << row.name;
        }
    }
    LOCK(::cs_main);
    m_chainman.m_chainstates.clear();
}

TEST_F(ChainstatesTest, AddChainstateMovesTargetAndMempool)
{
    LOCK(::cs_main);
    Chainstate& initial{m_chainman.CreateInitialChainstate(FakeMempool())};
    EXPECT_EQ(initial.m_assumeutxo, Assumeutxo::VALIDATED);
    EXPECT_EQ(&m_chainman.CurrentChainstate(), &initial);
    EXPECT_EQ(m_chainman.HistoricalChainstate(), nullptr);

    auto snapshot{std::make_unique<Chainstate>(nullptr, m_chainman.m_blockman, m_chainman, MadeUpHash(9))};
    EXPECT_EQ(snapshot->m_assumeutxo, Assumeutxo::PENDING);
    Chainstate& added{m_chainman.AddChainstate(std::move(snapshot))};
    ASSERT_EQ(m_chainman.m_chainstates.size(), 2U);
    EXPECT_EQ(&added, m_chainman.m_chainstates.back().get());
    EXPECT_EQ(&m_chainman.CurrentChainstate(), &added);
    EXPECT_EQ(m_chainman.HistoricalChainstate(), &initial);
    EXPECT_EQ(initial.m_target_blockhash, MadeUpHash(9));
    EXPECT_EQ(initial.m_mempool, nullptr);
    EXPECT_EQ(added.m_mempool, FakeMempool());
}

TEST_F(ChainstatesDeathTest, AddChainstateInvariants)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LOCK(::cs_main);
    EXPECT_DEATH(m_chainman.CreateInitialChainstate(nullptr); m_chainman.CreateInitialChainstate(nullptr),
                 "m_chainstates.empty()");
    m_chainman.CreateInitialChainstate(nullptr);
    EXPECT_DEATH(m_chainman.AddChainstate(std::make_unique<Chainstate>(nullptr, m_chainman.m_blockman, m_chainman)),
                 "m_from_snapshot_blockhash");
    EXPECT_DEATH(m_chainman.AddChainstate(std::make_unique<Chainstate>(FakeMempool(), m_chainman.m_blockman, m_chainman, MadeUpHash(4))),
                 "!curr_chainstate.m_mempool");
    m_chainman.AddChainstate(std::make_unique<Chainstate>(nullptr, m_chainman.m_blockman, m_chainman, MadeUpHash(4)));
    // A second snapshot while the first is pending.
    EXPECT_DEATH(m_chainman.AddChainstate(std::make_unique<Chainstate>(nullptr, m_chainman.m_blockman, m_chainman, MadeUpHash(5))),
                 "m_assumeutxo == Assumeutxo::VALIDATED");
}

TEST_F(ChainstatesDeathTest, CoinsAccessorsNeedTheirViews)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LOCK(::cs_main);
    Chainstate& chainstate{m_chainman.CreateInitialChainstate(nullptr)};
    EXPECT_DEATH(chainstate.CoinsDB(), "m_coins_views");
    chainstate.m_coins_views = std::make_unique<CoinsViews>(DBParams{.path = m_setup.storage.tmp.path() / "chainstate", .memory_only = true},
                                                            CoinsViewOptions{});
    EXPECT_TRUE(chainstate.CoinsDB().GetBestBlock().IsNull());
    EXPECT_TRUE(chainstate.CoinsErrorCatcher().GetBestBlock().IsNull()) << "reads through to the database";
    EXPECT_DEATH(chainstate.CoinsTip(), "m_coins_views->m_cacheview");
}

TEST_F(ChainstatesTest, ToString)
{
    LOCK(::cs_main);
    Chainstate& initial{m_chainman.CreateInitialChainstate(nullptr)};
    EXPECT_EQ(initial.ToString(), "Chainstate [ibd] @ height -1 (null)");

    test::BlockTree tree;
    CBlockIndex* tip{&tree.Add(nullptr, 1, 0x207fffff)};
    for (int h{1}; h <= 100; ++h) tip = &tree.Add(tip, h, 0x207fffff);
    Chainstate& snapshot{Add(MadeUpHash(1))};
    snapshot.m_chain.AssignTip(*tip);
    EXPECT_EQ(snapshot.ToString(), "Chainstate [snapshot] @ height 100 (" + tip->GetBlockHash().ToString() + ")");
}

TEST(ChainstateTest, UnspendableDuplicateCoinbases)
{
    const uint256 first{*uint256::FromHex("00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e")};
    const uint256 second{*uint256::FromHex("00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f")};
    EXPECT_TRUE(IsUnspendableDuplicateCoinbase(first, 91722));
    EXPECT_TRUE(IsUnspendableDuplicateCoinbase(second, 91812));
    EXPECT_FALSE(IsUnspendableDuplicateCoinbase(second, 91722));
    EXPECT_FALSE(IsUnspendableDuplicateCoinbase(first, 91812));
    EXPECT_FALSE(IsUnspendableDuplicateCoinbase(first, 91723));
    EXPECT_FALSE(IsUnspendableDuplicateCoinbase(uint256{}, 91722));
}

/** A chainstate over headers added to the manager's block tree. */
class ChainstateTreeTest : public testing::Test
{
protected:
    test::ChainstateSetup m_setup;
    ChainstateManager& m_chainman{*m_setup.chainman};
    const Consensus::Params& m_params{m_chainman.GetConsensus()};

    /** Adds the headers to the tree (genesis first when `parent` is genesis); returns their entries. */
    std::vector<CBlockIndex*> AddHeaders(const std::vector<CBlockHeader>& headers) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        std::vector<CBlockIndex*> entries;
        for (const CBlockHeader& header : headers) {
            entries.push_back(m_chainman.m_blockman.AddToBlockIndex(header, m_chainman.m_best_header));
        }
        return entries;
    }

    CBlockIndex* Genesis() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return AddHeaders({m_chainman.GetParams().GenesisBlock()}).front();
    }
};

TEST_F(ChainstateTreeTest, FindForkInGlobalIndex)
{
    LOCK(::cs_main);
    Chainstate& chainstate{m_chainman.CreateInitialChainstate(nullptr)};
    const CBlockHeader genesis_header{m_chainman.GetParams().GenesisBlock()};
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(CBlockLocator{{genesis_header.GetHash()}}), nullptr) << "empty chain";

    CBlockIndex* genesis{Genesis()};
    const std::vector<CBlockHeader> main_headers{test::HeaderChain(genesis_header, m_params, 10)};
    const std::vector<CBlockIndex*> main{AddHeaders(main_headers)};
    const std::vector<CBlockIndex*> branch{AddHeaders(test::HeaderChain(main_headers[3], m_params, 4, /*salt=*/1))};
    chainstate.m_chain.AssignTip(*main[5]); // height 6

    const uint256 unknown{MadeUpHash(7)};
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(CBlockLocator{{unknown}}), genesis);
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(CBlockLocator{}), genesis);
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(CBlockLocator{{unknown, main[2]->GetBlockHash()}}), main[2]);
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(CBlockLocator{{main[9]->GetBlockHash()}}), main[5]) << "descends from the tip";
    // A branch entry is skipped; the locator's next hash on the chain decides.
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(CBlockLocator{{branch[3]->GetBlockHash(), main[3]->GetBlockHash()}}), main[3]);
    EXPECT_EQ(chainstate.FindForkInGlobalIndex(GetLocator(branch[3])), main[3]);
}

TEST_F(ChainstateTreeTest, CandidatesFromTheIndex)
{
    LOCK(::cs_main);
    CBlockIndex* genesis{Genesis()};
    const CBlockHeader genesis_header{m_chainman.GetParams().GenesisBlock()};
    const std::vector<CBlockHeader> headers{test::HeaderChain(genesis_header, m_params, 6)};
    const std::vector<CBlockIndex*> entries{AddHeaders(headers)};
    const std::vector<CBlockIndex*> side{AddHeaders(test::HeaderChain(headers[1], m_params, 2, /*salt=*/2))};
    // Genesis and heights 1 to 3 have their data and chain counts; height 4 has data but an
    // unknown chain count; height 5 failed; heights 6 and the side branch have headers only.
    auto give_data{[](CBlockIndex* entry, uint64_t chain_tx) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        entry->nTx = 1;
        entry->m_chain_tx_count = chain_tx;
        entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    }};
    give_data(genesis, 1);
    for (int i{0}; i < 3; ++i) give_data(entries[i], i + 2);
    give_data(entries[3], 0);
    give_data(entries[4], 6);
    entries[4]->nStatus |= BLOCK_FAILED_VALID;
    give_data(side[0], 4);

    Chainstate& chainstate{m_chainman.CreateInitialChainstate(nullptr)};
    chainstate.FillCandidatesFromIndex();
    EXPECT_EQ(chainstate.setBlockIndexCandidates,
              (std::set<CBlockIndex*, node::CBlockIndexWorkComparator>{genesis, entries[0], entries[1], entries[2], side[0]}));

    // With a tip, nothing worse than it enters.
    chainstate.ClearCandidates();
    chainstate.m_chain.AssignTip(*entries[1]);
    chainstate.FillCandidatesFromIndex();
    EXPECT_EQ(chainstate.setBlockIndexCandidates,
              (std::set<CBlockIndex*, node::CBlockIndexWorkComparator>{entries[1], entries[2], side[0]}));

    // A background chainstate keeps only entries on the way to its target; a snapshot
    // chainstate takes its base even without data; a failed one takes nothing.
    chainstate.ClearCandidates();
    chainstate.m_chain.Clear();
    chainstate.SetTargetEntry(entries[2]);
    chainstate.FillCandidatesFromIndex();
    EXPECT_EQ(chainstate.setBlockIndexCandidates,
              (std::set<CBlockIndex*, node::CBlockIndexWorkComparator>{genesis, entries[0], entries[1], entries[2]}));
    chainstate.SetTargetEntry(nullptr);
    EXPECT_FALSE(chainstate.m_target_blockhash);

    Chainstate snapshot{nullptr, m_chainman.m_blockman, m_chainman, entries[5]->GetBlockHash()};
    snapshot.m_chain.AssignTip(*entries[2]);
    snapshot.FillCandidatesFromIndex();
    EXPECT_TRUE(snapshot.setBlockIndexCandidates.contains(entries[5]));
    EXPECT_EQ(snapshot.SnapshotBase(), entries[5]);

    Chainstate failed{nullptr, m_chainman.m_blockman, m_chainman, entries[5]->GetBlockHash()};
    failed.m_assumeutxo = Assumeutxo::FAILED;
    failed.FillCandidatesFromIndex();
    EXPECT_TRUE(failed.setBlockIndexCandidates.empty());
}

} // namespace
