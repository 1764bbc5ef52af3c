// "tx", "inv", "notfound", "feefilter" and "mempool" from two handshaken
// peers through the peer manager, with the clock moving between turns:
// transactions chained on each other (so that orphans, rejections and
// relays between the peers all happen), entries of every inventory kind,
// and raw bytes. No input may crash the node; once both peers are gone the
// download manager holds nothing (FinalizeNode checks it).
#include <consensus/amount.h>
#include <net_payloads.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/peer_manager.h>
#include <util/check.h>
#include <util/time.h>

#include <array>
#include <string>
#include <vector>

namespace {

uint256 FuzzedHash(fuzz::DataProvider& provider)
{
    const auto bytes{provider.ConsumeFixedBytes<32>()};
    return uint256{std::span<const uint8_t>{bytes}};
}

/** A transaction spending earlier ones (or made-up outpoints), so parents and children meet. */
CTransactionRef FuzzedTx(fuzz::DataProvider& provider, const std::vector<CTransactionRef>& earlier)
{
    CMutableTransaction tx;
    tx.version = provider.ConsumeIntegralInRange<uint32_t>(1, 3);
    tx.vin.resize(provider.ConsumeIntegralInRange(1, 2));
    for (CTxIn& in : tx.vin) {
        if (!earlier.empty() && provider.ConsumeBool()) {
            in.prevout = COutPoint{earlier[provider.ConsumeIntegralInRange<size_t>(0, earlier.size() - 1)]->GetHash(), 0};
        } else {
            in.prevout = COutPoint{Txid::FromUint256(FuzzedHash(provider)), provider.ConsumeIntegralInRange<uint32_t>(0, 1)};
        }
        if (provider.ConsumeBool()) in.scriptWitness.stack = {{0x51}};
    }
    tx.vout.resize(provider.ConsumeIntegralInRange(1, 2));
    for (CTxOut& out : tx.vout) {
        out.nValue = provider.ConsumeIntegralInRange<CAmount>(0, MAX_MONEY);
        out.scriptPubKey = CScript{} << OP_TRUE;
    }
    tx.nLockTime = provider.ConsumeIntegral<uint32_t>();
    return MakeTransactionRef(std::move(tx));
}

std::vector<uint8_t> InvPayload(fuzz::DataProvider& provider, const std::vector<CTransactionRef>& earlier)
{
    static constexpr std::array<uint32_t, 6> KINDS{INV_TX, INV_WTX, INV_WITNESS_TX, INV_BLOCK, INV_FILTERED_BLOCK, 0x77};
    std::vector<CInv> invs(provider.ConsumeIntegralInRange(0, 6));
    for (CInv& inv : invs) {
        inv.type = KINDS[provider.ConsumeIntegralInRange<size_t>(0, KINDS.size() - 1)];
        if (!earlier.empty() && provider.ConsumeBool()) {
            const CTransactionRef& tx{earlier[provider.ConsumeIntegralInRange<size_t>(0, earlier.size() - 1)]};
            inv.hash = inv.type == INV_WTX ? tx->GetWitnessHash().ToUint256() : tx->GetHash().ToUint256();
        } else {
            inv.hash = FuzzedHash(provider);
        }
    }
    std::vector<uint8_t> out;
    VectorWriter{out, 0, invs};
    return out;
}

} // namespace

FUZZ_TARGET(tx_relay_messages)
{
    static test::PeerManagerHarness harness;
    fuzz::DataProvider provider{buffer};
    const int64_t start{GetTimeSeconds()};
    const ConnectionType types[]{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY,
                                 ConnectionType::BLOCK_RELAY_ONLY};
    const NetPermissionFlags permissions[]{NetPermissionFlags::None, NetPermissionFlags::NoBan,
                                           NetPermissionFlags::ForceRelay, NetPermissionFlags::Mempool};
    std::vector<test::PeerManagerHarness::TestPeer*> peers;
    for (int i = 0; i < 2; ++i) {
        auto& peer{harness.Add(types[provider.ConsumeIntegralInRange<size_t>(0, std::size(types) - 1)],
                               test::PeerManagerHarness::Loopback(),
                               permissions[provider.ConsumeIntegralInRange<size_t>(0, std::size(permissions) - 1)])};
        harness.Turn(peer);
        std::vector<uint8_t> version;
        VectorWriter{version, 0,
                     VersionRecord{.version = 70017, .services = NODE_NETWORK | NODE_WITNESS, .time = GetTimeSeconds(),
                                   .receiver = {}, .nonce = 99, .user_agent = "/f:1/", .start_height = 0,
                                   .relay = provider.ConsumeBool()}};
        harness.Deliver(peer, "version", version);
        if (provider.ConsumeBool()) harness.Deliver(peer, "wtxidrelay");
        harness.Deliver(peer, "verack");
        harness.TurnAll(peer);
        peers.push_back(&peer);
    }

    std::vector<CTransactionRef> txs;
    for (int step = 0; step < 48 && provider.RemainingBytes() > 0; ++step) {
        auto& peer{*peers[provider.ConsumeIntegralInRange<size_t>(0, peers.size() - 1)]};
        if (peer.node->m_marked_for_disconnect) continue;
        switch (provider.ConsumeIntegralInRange(0, 7)) {
        case 0:
            SetMockTime(GetTimeSeconds() + provider.ConsumeIntegralInRange<int64_t>(0, 700));
            break;
        case 1:
        case 2: {
            txs.push_back(FuzzedTx(provider, txs));
            std::vector<uint8_t> payload;
            VectorWriter{payload, 0, TX_WITH_WITNESS(*txs.back())};
            harness.Deliver(peer, "tx", std::move(payload));
            break;
        }
        case 3:
            harness.Deliver(peer, provider.ConsumeBool() ? "inv" : "notfound", InvPayload(provider, txs));
            break;
        case 4:
            harness.Deliver(peer, "feefilter", provider.ConsumeBytes(provider.ConsumeIntegralInRange<size_t>(0, 9)));
            break;
        case 5:
            harness.Deliver(peer, "mempool");
            break;
        default: {
            static constexpr std::array<const char*, 5> TYPES{"tx", "inv", "notfound", "feefilter", "mempool"};
            harness.Deliver(peer, TYPES[provider.ConsumeIntegralInRange<size_t>(0, TYPES.size() - 1)],
                            provider.ConsumeRandomLengthBytes(300));
            break;
        }
        }
        harness.Turn(peer);
        harness.Sent(peer);
    }
    for (auto* peer : peers) peer->node->CloseSocketDisconnect();
    harness.Reap();
    SetMockTime(start);
}
