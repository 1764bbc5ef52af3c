// The chain interface over a node context: block look-ups and their requests,
// the answers without a mempool or fee estimators, settings and node state.
#include <interfaces/chain.h>

#include <chain.h>
#include <coins.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <test/util/chain_harness.h>
#include <test/util/node_interfaces.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/** A block hash the chain does not know. */
uint256 UnknownHash()
{
    uint256 hash;
    hash.data()[0] = 0xab;
    return hash;
}

class ChainInterfaceTest : public testing::Test
{
protected:
    explicit ChainInterfaceTest(test::ChainHarnessOptions options = {}) : m_harness{std::move(options)}
    {
        m_blocks = m_harness.chain.MineCoinbases(5);
    }

    const CBlockIndex& Entry(int height)
    {
        LOCK(::cs_main);
        return *Assert(m_harness.chain.chainstate().m_chain[height]);
    }

    test::NodeInterfaceHarness m_harness;
    std::unique_ptr<interfaces::Chain> m_chain{interfaces::MakeChain(m_harness.node)};
    std::vector<CBlock> m_blocks;
};

TEST_F(ChainInterfaceTest, HeightsAndHashesOfTheActiveChain)
{
    EXPECT_EQ(m_chain->getHeight(), 5);
    for (int height{0}; height <= 5; ++height) EXPECT_EQ(m_chain->getBlockHash(height), Entry(height).GetBlockHash());
    EXPECT_EQ(m_chain->getBlockHash(5), m_blocks.back().GetHash());
    for (const int height : {-1, 6}) EXPECT_FALSE(m_chain->haveBlockOnDisk(height)) << height;
    for (int height{0}; height <= 5; ++height) EXPECT_TRUE(m_chain->haveBlockOnDisk(height)) << height;
    EXPECT_EQ(m_chain->context(), &m_harness.node);
}

TEST_F(ChainInterfaceTest, EmptyAndGenesisOnlyChains)
{
    CBlockIndex* tip;
    {
        LOCK(::cs_main);
        CChain& active{m_harness.chain.chainstate().m_chain};
        tip = active.Tip();
        active.AssignTip(*active.Genesis());
    }
    EXPECT_EQ(m_chain->getHeight(), 0);
    {
        LOCK(::cs_main);
        m_harness.chain.chainstate().m_chain.Clear();
    }
    EXPECT_EQ(m_chain->getHeight(), std::nullopt);
    EXPECT_FALSE(m_chain->haveBlockOnDisk(0));
    LOCK(::cs_main);
    m_harness.chain.chainstate().m_chain.AssignTip(*tip);
}

TEST_F(ChainInterfaceTest, FoundBlockWritesWhatWasAskedFor)
{
    const CBlockIndex& block{Entry(3)};
    uint256 hash;
    int height{-1};
    int64_t time{0}, max_time{0}, mtp{0};
    bool in_active{false};
    CBlockLocator locator;
    CBlock data;
    uint256 next_hash;
    const interfaces::FoundBlock next{interfaces::FoundBlock{}.hash(next_hash)};
    const interfaces::FoundBlock request{interfaces::FoundBlock{}
                                             .hash(hash)
                                             .height(height)
                                             .time(time)
                                             .maxTime(max_time)
                                             .mtpTime(mtp)
                                             .inActiveChain(in_active)
                                             .locator(locator)
                                             .nextBlock(next)
                                             .data(data)};
    ASSERT_TRUE(m_chain->findBlock(block.GetBlockHash(), request));
    EXPECT_TRUE(request.found);
    EXPECT_EQ(hash, block.GetBlockHash());
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, block.nTime);
    EXPECT_EQ(max_time, block.nMaxTime);
    EXPECT_EQ(mtp, block.MedianTimePast());
    EXPECT_TRUE(in_active);
    EXPECT_EQ(locator.m_hashes, GetLocator(&block).m_hashes);
    EXPECT_TRUE(next.found);
    EXPECT_EQ(next_hash, Entry(4).GetBlockHash());
    EXPECT_EQ(data.GetHash(), block.GetBlockHash());
    EXPECT_EQ(data.vtx.size(), m_blocks[2].vtx.size());
}

TEST_F(ChainInterfaceTest, FoundBlockEdgeRows)
{
    // A request for nothing still finds a known block.
    const interfaces::FoundBlock nothing;
    EXPECT_TRUE(m_chain->findBlock(Entry(1).GetBlockHash(), nothing));
    EXPECT_TRUE(nothing.found);

    // An unknown hash writes nothing.
    int height{-7};
    const interfaces::FoundBlock unknown{interfaces::FoundBlock{}.height(height)};
    EXPECT_FALSE(m_chain->findBlock(UnknownHash(), unknown));
    EXPECT_FALSE(unknown.found);
    EXPECT_EQ(height, -7);

    // The tip has no next block: the outer look-up succeeds, the nested one stays not found.
    const interfaces::FoundBlock next;
    const interfaces::FoundBlock tip{interfaces::FoundBlock{}.nextBlock(next)};
    EXPECT_TRUE(m_chain->findBlock(Entry(5).GetBlockHash(), tip));
    EXPECT_TRUE(tip.found);
    EXPECT_FALSE(next.found);
}

TEST_F(ChainInterfaceTest, AncestorsAndForks)
{
    const uint256 tip{Entry(5).GetBlockHash()};
    int height{-1};
    EXPECT_TRUE(m_chain->findAncestorByHeight(tip, 2, interfaces::FoundBlock{}.height(height)));
    EXPECT_EQ(height, 2);
    EXPECT_FALSE(m_chain->findAncestorByHeight(Entry(2).GetBlockHash(), 3));
    EXPECT_FALSE(m_chain->findAncestorByHeight(UnknownHash(), 0));

    EXPECT_TRUE(m_chain->findAncestorByHash(tip, Entry(1).GetBlockHash()));
    EXPECT_FALSE(m_chain->findAncestorByHash(Entry(1).GetBlockHash(), tip));
    // An unknown descendant does not stop a known ancestor from being filled.
    EXPECT_TRUE(m_chain->findAncestorByHash(UnknownHash(), Entry(1).GetBlockHash()));

    // A side branch off height 3.
    const CBlock side{m_harness.chain.MakeBlock({}, {}, &Entry(3))};
    ASSERT_TRUE(m_harness.chain.Connect(side).IsValid());
    uint256 ancestor;
    int height1{-1}, height2{-1};
    EXPECT_TRUE(m_chain->findCommonAncestor(tip, side.GetHash(), interfaces::FoundBlock{}.hash(ancestor),
                                            interfaces::FoundBlock{}.height(height1), interfaces::FoundBlock{}.height(height2)));
    EXPECT_EQ(ancestor, Entry(3).GetBlockHash());
    EXPECT_EQ(height1, 5);
    EXPECT_EQ(height2, 4);
    bool in_active{true};
    EXPECT_TRUE(m_chain->findBlock(side.GetHash(), interfaces::FoundBlock{}.inActiveChain(in_active)));
    EXPECT_FALSE(in_active);

    // One unknown hash: the known block is still filled, the ancestor is not found.
    const interfaces::FoundBlock no_ancestor;
    int known_height{-1};
    EXPECT_FALSE(m_chain->findCommonAncestor(tip, UnknownHash(), no_ancestor, interfaces::FoundBlock{}.height(known_height), {}));
    EXPECT_FALSE(no_ancestor.found);
    EXPECT_EQ(known_height, 5);

    EXPECT_EQ(m_chain->findLocatorFork(GetLocator(&Entry(4))), 4);
    // A locator naming nothing known forks at genesis.
    EXPECT_EQ(m_chain->findLocatorFork(CBlockLocator{std::vector<uint256>{UnknownHash()}}), 0);
    // The side block is not on the active chain: its fork point is.
    LOCK(::cs_main);
    const CBlockIndex* side_entry{m_harness.chain.chainman->m_blockman.LookupBlockIndex(side.GetHash())};
    EXPECT_EQ(m_chain->findLocatorFork(GetLocator(side_entry)), 3);
}

TEST_F(ChainInterfaceTest, FirstBlockWithTimeAndHeight)
{
    int height{-1};
    EXPECT_TRUE(m_chain->findFirstBlockWithTimeAndHeight(Entry(2).nMaxTime, 0, interfaces::FoundBlock{}.height(height)));
    EXPECT_EQ(height, 2);
    EXPECT_TRUE(m_chain->findFirstBlockWithTimeAndHeight(0, 4, interfaces::FoundBlock{}.height(height)));
    EXPECT_EQ(height, 4);
    EXPECT_FALSE(m_chain->findFirstBlockWithTimeAndHeight(Entry(5).nMaxTime + 1, 0));
}

TEST(ChainInterfaceInitTest, BaseInitObjectMakesNoWalletLoader)
{
    test::NodeInterfaceHarness harness;
    /** An init object with only the base defaults. */
    class BareInit : public interfaces::Init
    {
    public:
        const char* exeName() override { return "bare"; }
    };
    BareInit bare;
    const auto chain{interfaces::MakeChain(harness.node)};
    EXPECT_EQ(bare.makeWalletLoader(*chain), nullptr);
}

} // namespace
