// The orphan pool under an input-driven stream of additions, announcers,
// removals, departures, blocks and work-set moves, with transactions that
// spend each other's outputs and budgets small enough that trimming is
// frequent. Every step ends with the pool's own consistency check.
#include <node/txorphanage.h>
#include <primitives/block.h>
#include <random.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/tx_family.h>
#include <util/check.h>

#include <vector>

namespace {

constexpr size_t MAX_OPS{300};
constexpr NodeId MAX_PEER{9};

} // namespace

FUZZ_TARGET(txorphanage, .seeds = {fuzz::OperationSeed(1), fuzz::OperationSeed(2), fuzz::OperationSeed(3)})
{
    fuzz::DataProvider provider{buffer};
    FastRandomContext rng{/*deterministic=*/true};
    // At least one latency point per possible peer, as the node's connection cap guarantees.
    const auto latency_limit{provider.ConsumeIntegralInRange<uint32_t>(MAX_PEER + 1, 400)};
    const auto reserve{provider.ConsumeIntegralInRange<int64_t>(1, 100'000)};
    const auto orphanage{provider.ConsumeBool() ? node::CreateTxOrphanage() : node::CreateTxOrphanage(latency_limit, reserve)};
    std::vector<CTransactionRef> known;
    uint32_t counter{0};
    const auto pick_tx{[&]() -> CTransactionRef {
        if (known.empty() || provider.ConsumeIntegralInRange<int>(0, 3) == 0) known.push_back(fuzz::ConsumeFamilyTx(provider, known, counter, 24, 3000));
        return provider.PickValue(std::span<const CTransactionRef>{known});
    }};
    const auto pick_peer{[&] { return provider.ConsumeIntegralInRange<NodeId>(0, MAX_PEER); }};

    for (size_t op{0}; op < MAX_OPS && provider.RemainingBytes() > 0; ++op) {
        provider.CallOneOf(
            [&] {
                const CTransactionRef tx{pick_tx()};
                const bool was_stored{orphanage->ContainsOrphan(tx->GetWitnessHash())};
                const bool added{orphanage->AddTx(tx, pick_peer())};
                Assert(!(added && was_stored));
            },
            [&] {
                const CTransactionRef tx{pick_tx()};
                const NodeId peer{pick_peer()};
                if (orphanage->AddAnnouncer(tx->GetWitnessHash(), peer)) Assert(orphanage->PeerAnnouncementCount(peer) > 0);
            },
            [&] {
                const CTransactionRef tx{pick_tx()};
                orphanage->RemoveOrphan(tx->GetWitnessHash());
                Assert(!orphanage->ContainsOrphan(tx->GetWitnessHash()));
            },
            [&] {
                const NodeId peer{pick_peer()};
                orphanage->EraseForPeer(peer);
                Assert(orphanage->UsageByPeer(peer) == 0);
            },
            [&] {
                CBlock block;
                for (int i{provider.ConsumeIntegralInRange<int>(1, 3)}; i > 0; --i) block.vtx.push_back(pick_tx());
                orphanage->EraseForBlock(block);
                for (const auto& tx : block.vtx) Assert(!orphanage->ContainsOrphan(tx->GetWitnessHash()));
            },
            [&] {
                for (const auto& [wtxid, peer] : orphanage->AddChildrenToWorkSet(*pick_tx(), rng)) {
                    Assert(orphanage->IsAnnouncedBy(wtxid, peer));
                    Assert(orphanage->HasReconsiderable(peer));
                }
            },
            [&] {
                const NodeId peer{pick_peer()};
                const bool had_work{orphanage->HasReconsiderable(peer)};
                Assert((orphanage->TakeReconsiderable(peer) != nullptr) == had_work);
            },
            [&] {
                const CTransactionRef parent{pick_tx()};
                const NodeId peer{pick_peer()};
                for (const auto& child : orphanage->ChildrenFromPeer(parent, peer)) {
                    Assert(orphanage->IsAnnouncedBy(child->GetWitnessHash(), peer));
                }
            },
            [&] {
                size_t announcements{0};
                for (const auto& entry : orphanage->ListOrphans()) announcements += entry.m_announcers.size();
                Assert(announcements == orphanage->AnnouncementCount());
            });
        orphanage->CheckInvariants();
    }
}
