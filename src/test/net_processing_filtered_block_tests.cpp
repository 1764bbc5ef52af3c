// Filtered blocks served to a light client that loaded a Bloom filter: the
// "merkleblock" proves exactly the matching transaction against the block
// header, the transaction follows without witness, and a peer without a filter
// gets nothing.
#include <merkleblock.h>

#include <common/bloom.h>
#include <primitives/block.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/light_client.h>
#include <test/util/peer_manager.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test::Payload;
using test::PeerManagerHarness;

namespace {

class FilteredBlockServiceTest : public testing::Test
{
protected:
    FilteredBlockServiceTest()
    {
        test::OfferServices(h, NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM));
        const std::vector<CBlock> mined{h.chain().MineCoinbases(101)};
        // One transaction pays to a script the light client watches; the coinbase pays elsewhere.
        CMutableTransaction pay{test::SpendOpTrue({test::ChainHarness::MinerOutput(mined.front())},
                                                  {CTxOut{1000, WATCHED}, CTxOut{2000, test::OpTrueOutputScript()}})};
        m_paying = MakeTransactionRef(pay);
        m_block = h.chain().Mine({m_paying});
    }

    std::vector<test::WireMessage> GetFiltered(PeerManagerHarness::TestPeer& peer)
    {
        h.Deliver(peer, "getdata", Payload(std::vector<CInv>{CInv{INV_FILTERED_BLOCK, m_block.GetHash()}}));
        h.TurnAll(peer);
        return h.Sent(peer);
    }

    const std::vector<unsigned char> KEY{std::vector<unsigned char>(20, 0x5a)};
    const CScript WATCHED{CScript{} << KEY << OP_DROP << OP_TRUE};
    PeerManagerHarness h;
    CTransactionRef m_paying;
    CBlock m_block;
};

} // namespace

TEST_F(FilteredBlockServiceTest, FilteredPeerGetsTheProofAndTheMatchedTransaction)
{
    auto& peer{test::ConnectLightClient(h)};
    CPeerBloomFilter filter{10, 0.000001, 7, /*BLOOM_UPDATE_NONE*/ 0};
    filter.insert(KEY);
    h.Deliver(peer, "filterload", Payload(filter));
    h.TurnAll(peer);

    const auto sent{GetFiltered(peer)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (std::vector<std::string>{"merkleblock", "tx"}));
    DataStream merkle{sent[0].payload};
    CFilteredBlock filtered;
    merkle >> filtered;
    EXPECT_TRUE(merkle.empty());
    EXPECT_EQ(filtered.m_header.GetHash(), m_block.GetHash());
    std::vector<Txid> matched;
    std::vector<uint32_t> positions;
    EXPECT_EQ(filtered.m_tree.ExtractMatches(matched, positions), m_block.hashMerkleRoot);
    EXPECT_EQ(matched, std::vector<Txid>{m_paying->GetHash()});
    EXPECT_EQ(positions, std::vector<uint32_t>{1});
    EXPECT_EQ(sent[1].payload, Payload(TX_NO_WITNESS(*m_paying)));
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(FilteredBlockServiceTest, PeerWithoutFilterGetsNothing)
{
    auto& peer{test::ConnectLightClient(h)};
    EXPECT_TRUE(GetFiltered(peer).empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}
