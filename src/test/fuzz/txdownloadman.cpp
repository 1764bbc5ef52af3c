// The transaction download manager under an input-driven stream of peers
// coming and going, announcements, requests, answers, mempool verdicts of
// every result class, packages and block events, over a small set of
// transactions that spend each other. When every peer has gone, nothing may
// be left behind.
#include <consensus/validation.h>
#include <node/txdownloadman.h>
#include <primitives/block.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/tx_family.h>
#include <test/util/mempool.h>
#include <util/check.h>
#include <util/time.h>

#include <chrono>
#include <vector>

namespace {

constexpr size_t MAX_OPS{300};
constexpr NodeId MAX_PEER{5};

} // namespace

FUZZ_TARGET(txdownloadman, .seeds = {fuzz::OperationSeed(1), fuzz::OperationSeed(2), fuzz::OperationSeed(3)})
{
    fuzz::DataProvider provider{buffer};
    test::MempoolHarness harness{{}, /*record=*/false};
    std::chrono::microseconds now{std::chrono::seconds{1'700'000'000}};
    SetMockTime(1'700'000'000);
    node::TxDownloadManager manager{{.m_mempool = *harness.pool, .m_deterministic = true}};

    std::vector<CTransactionRef> txs;
    uint32_t counter{0};
    const auto pick_tx{[&]() -> CTransactionRef {
        if (txs.empty() || provider.ConsumeIntegralInRange<int>(0, 3) == 0) txs.push_back(fuzz::ConsumeFamilyTx(provider, txs, counter, 3, 1));
        return provider.PickValue(std::span<const CTransactionRef>{txs});
    }};
    const auto pick_gtxid{[&]() -> GenTxid {
        const CTransactionRef tx{pick_tx()};
        return provider.ConsumeBool() ? GenTxid{tx->GetWitnessHash()} : GenTxid{tx->GetHash()};
    }};
    const auto pick_peer{[&] { return provider.ConsumeIntegralInRange<NodeId>(0, MAX_PEER); }};
    const auto pick_state{[&] {
        TxValidationState state;
        state.Invalid(static_cast<TxValidationResult>(provider.ConsumeIntegralInRange<int32_t>(1, 11)), "fuzz");
        return state;
    }};

    for (size_t op{0}; op < MAX_OPS && provider.RemainingBytes() > 0; ++op) {
        provider.CallOneOf(
            [&] {
                const NodeId peer{pick_peer()};
                manager.PeerConnected(peer, {.m_preferred_source = provider.ConsumeBool(),
                                             .m_has_relay_permission = provider.ConsumeBool(),
                                             .m_wtxid_relay = provider.ConsumeBool()});
            },
            [&] { manager.PeerDisconnected(pick_peer()); },
            [&] {
                const NodeId peer{pick_peer()};
                manager.TxAnnounced(peer, pick_gtxid(), now);
            },
            [&] {
                const NodeId peer{pick_peer()};
                const auto requests{manager.GetRequestsToSend(peer, now)};
                if (!requests.empty() && provider.ConsumeBool()) manager.TxNotFound(peer, {requests.front()});
            },
            [&] {
                const NodeId peer{pick_peer()};
                const CTransactionRef tx{pick_tx()};
                const auto [submit, package]{manager.ReceivedTx(peer, tx)};
                if (package) Assert(!submit && package->m_package_txs.size() == 2 && package->m_package_txs.front() == tx);
            },
            [&] { manager.TxAcceptedToMempool(pick_tx()); },
            [&] {
                const CTransactionRef tx{pick_tx()};
                const NodeId peer{pick_peer()};
                const auto todo{manager.MempoolRejectedTx(tx, pick_state(), peer, provider.ConsumeBool())};
                if (todo.m_package) Assert(todo.m_package->m_package_txs.front() == tx);
            },
            [&] { manager.PackageRejectedFromMempool({pick_tx(), pick_tx()}); },
            [&] {
                const NodeId peer{pick_peer()};
                const bool had_work{manager.HasOrphanWork(peer)};
                Assert((manager.NextOrphanToReconsider(peer) != nullptr) == had_work);
            },
            [&] { manager.OnTipChange(); },
            [&] {
                CBlock block;
                block.vtx.push_back(pick_tx());
                manager.OnBlockConnected(block);
            },
            [&] { manager.OnBlockDisconnected(); },
            [&] { now += std::chrono::microseconds{provider.ConsumeIntegralInRange<int64_t>(0, 70'000'000)}; });
    }
    for (NodeId peer{0}; peer <= MAX_PEER; ++peer) {
        manager.PeerDisconnected(peer);
        manager.AssertEmpty(peer);
    }
    manager.AssertEmpty();
    SetMockTime(0);
}
