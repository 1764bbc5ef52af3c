// "headers", "block" and block "inv" payloads from a handshaken peer through
// the peer manager, with the clock moving between turns: header lists shaped
// from the input (linked to the genesis, to each other or to nothing, with
// arbitrary fields), raw bytes, and blocks of arbitrary transactions. No input
// may crash the node, and the book of requested blocks stays consistent.
#include <consensus/merkle.h>
#include <net_payloads.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/peer_manager.h>
#include <util/check.h>
#include <util/time.h>

#include <string>
#include <vector>

namespace {

uint256 FuzzedHash(fuzz::DataProvider& provider)
{
    const auto bytes{provider.ConsumeFixedBytes<32>()};
    return uint256{std::span<const uint8_t>{bytes}};
}

CBlockHeader FuzzedHeader(fuzz::DataProvider& provider, const uint256& linked_prev)
{
    CBlockHeader header;
    header.nVersion = provider.ConsumeIntegral<int32_t>();
    header.hashPrevBlock = provider.ConsumeIntegralInRange(0, 3) ? linked_prev : FuzzedHash(provider);
    header.hashMerkleRoot = FuzzedHash(provider);
    header.nTime = provider.ConsumeIntegral<uint32_t>();
    header.nBits = provider.ConsumeBool() ? 0x207fffff : provider.ConsumeIntegral<uint32_t>();
    header.nNonce = provider.ConsumeIntegral<uint32_t>();
    return header;
}

std::vector<uint8_t> HeadersPayload(fuzz::DataProvider& provider, const uint256& genesis)
{
    std::vector<uint8_t> out;
    VectorWriter writer{out, 0};
    const uint64_t count{provider.ConsumeIntegralInRange<uint64_t>(0, 12)};
    WriteCompactSize(writer, provider.ConsumeIntegralInRange(0, 15) ? count : provider.ConsumeIntegral<uint64_t>());
    uint256 prev{genesis};
    for (uint64_t i = 0; i < count; ++i) {
        const CBlockHeader header{FuzzedHeader(provider, prev)};
        prev = header.GetHash();
        writer << header;
        WriteCompactSize(writer, provider.ConsumeIntegralInRange<uint64_t>(0, 1));
    }
    return out;
}

std::vector<uint8_t> BlockPayload(fuzz::DataProvider& provider, const uint256& genesis)
{
    CBlock block;
    static_cast<CBlockHeader&>(block) = FuzzedHeader(provider, genesis);
    const int txs{provider.ConsumeIntegralInRange(0, 3)};
    for (int i = 0; i < txs; ++i) {
        CMutableTransaction tx;
        tx.version = provider.ConsumeIntegral<uint32_t>();
        tx.vin.resize(provider.ConsumeIntegralInRange(0, 2));
        for (CTxIn& in : tx.vin) {
            in.prevout = COutPoint{Txid::FromUint256(FuzzedHash(provider)), provider.ConsumeIntegral<uint32_t>()};
            const auto script{provider.ConsumeRandomLengthBytes(40)};
            in.scriptSig = CScript(script.begin(), script.end());
        }
        tx.vout.resize(provider.ConsumeIntegralInRange(0, 2));
        for (CTxOut& out : tx.vout) out.nValue = provider.ConsumeIntegral<int64_t>();
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    if (provider.ConsumeBool()) block.hashMerkleRoot = BlockMerkleRoot(block);
    std::vector<uint8_t> out;
    VectorWriter{out, 0, TX_WITH_WITNESS(block)};
    return out;
}

} // namespace

FUZZ_TARGET(process_sync_messages)
{
    static test::PeerManagerHarness harness;
    fuzz::DataProvider provider{buffer};
    const int64_t start{GetTimeSeconds()};
    const uint256 genesis{harness.chain().params->GenesisBlock().GetHash()};
    const ConnectionType types[]{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY,
                                 ConnectionType::BLOCK_RELAY_ONLY};
    auto& peer{harness.Add(types[provider.ConsumeIntegralInRange<size_t>(0, std::size(types) - 1)],
                           test::PeerManagerHarness::Routable(),
                           provider.ConsumeBool() ? NetPermissionFlags::NoBan : NetPermissionFlags::None)};
    harness.Turn(peer);
    const uint64_t services{provider.ConsumeBool() ? uint64_t{NODE_NETWORK | NODE_WITNESS}
                                                   : uint64_t{NODE_NETWORK_LIMITED | NODE_WITNESS}};
    std::vector<uint8_t> version;
    VectorWriter{version, 0,
                 VersionRecord{.version = 70017, .services = services, .time = GetTimeSeconds(), .receiver = {}, .nonce = 99,
                               .user_agent = "/f:1/", .start_height = 0, .relay = true}};
    harness.Deliver(peer, "version", version);
    harness.Deliver(peer, "verack");
    harness.TurnAll(peer);

    for (int step = 0; step < 32 && provider.RemainingBytes() > 0 && !peer.node->m_marked_for_disconnect; ++step) {
        switch (provider.ConsumeIntegralInRange(0, 5)) {
        case 0:
            SetMockTime(GetTimeSeconds() + provider.ConsumeIntegralInRange<int64_t>(0, 1500));
            break;
        case 1:
            harness.Deliver(peer, "headers", HeadersPayload(provider, genesis));
            break;
        case 2:
            harness.Deliver(peer, "block", BlockPayload(provider, genesis));
            break;
        case 3: {
            std::vector<CInv> invs(provider.ConsumeIntegralInRange(0, 4));
            for (CInv& inv : invs) inv = CInv{provider.ConsumeIntegral<uint32_t>(), FuzzedHash(provider)};
            std::vector<uint8_t> payload;
            VectorWriter{payload, 0, invs};
            harness.Deliver(peer, "inv", std::move(payload));
            break;
        }
        default: {
            const char* type{provider.ConsumeBool() ? "headers" : "block"};
            harness.Deliver(peer, type, provider.ConsumeRandomLengthBytes(400));
            break;
        }
        }
        harness.Turn(peer);
        harness.Sent(peer);
        Assert(PeerManagerTestAccess::GetCounters(harness.peerman()) == PeerManagerTestAccess::CountFromRecords(harness.peerman()));
    }
    peer.node->CloseSocketDisconnect();
    harness.Reap();
    SetMockTime(start);
}
