// The encrypted transport against its cryptography measured in the same run:
// encoding and decoding 1 MB messages against bare sealing and opening of the
// same bytes, and a whole handshake between two transports against the key
// creation and ECDH it cannot avoid.
#include <bench/compare.h>
#include <chainparams.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <net_transport.h>
#include <random.h>
#include <util/chaintype.h>
#include <v2_packet_cipher.h>
#include <v2_transport.h>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

constexpr size_t READ_SIZE{65536};

/** Moves everything `from` offers into `to` in socket-sized reads; returns the messages that completed. */
size_t Pump(Transport& from, Transport& to)
{
    size_t messages{0};
    while (true) {
        const auto [bytes, more, type]{from.PeekBytesToSend(false)};
        if (bytes.empty()) return messages;
        const size_t n{std::min(bytes.size(), READ_SIZE)};
        std::span<const uint8_t> read{bytes.first(n)};
        while (!read.empty()) {
            if (!to.FeedReceivedBytes(read)) std::abort();
            if (to.HasCompleteMessage()) {
                bool reject;
                CNetMessage msg{to.GetReceivedMessage({}, reject)};
                benchmark::DoNotOptimize(msg);
                ++messages;
            }
        }
        from.MarkBytesSent(n);
    }
}

/** "vs_reference" is bare Seal plus Open over our time: 0.8 or more. */
void V2TransportEncodeDecode(benchmark::State& state)
{
    const EccContextHolder ecc;
    SelectChainParams(ChainType::CHAIN_REGTEST);
    const size_t payload_size{size_t(state.range(0))};
    V2Transport initiator{0, true};
    V2Transport responder{1, false};
    Pump(initiator, responder);
    Pump(responder, initiator);
    Pump(initiator, responder);
    const std::vector<unsigned char> payload(payload_size, 0x5A);
    const auto ours{[&] {
        CSerializedNetMsg msg;
        msg.msg_type = "block";
        msg.payload = payload;
        if (!initiator.QueueMessageForSending(msg)) std::abort();
        if (Pump(initiator, responder) != 1) std::abort();
    }};

    std::array<std::byte, 32> key{};
    RekeyingChaCha20Poly1305Aead seal{key, V2PacketCipher::REKEY_PERIOD};
    RekeyingChaCha20Poly1305Aead open{key, V2PacketCipher::REKEY_PERIOD};
    const std::vector<std::byte> plain(payload_size + 1, std::byte{0x5A});
    std::vector<std::byte> sealed(plain.size() + RekeyingChaCha20Poly1305Aead::EXPANSION);
    std::vector<std::byte> opened(plain.size());
    const auto reference{[&] {
        seal.Seal({}, plain, {}, sealed);
        if (!open.Open(sealed, {}, {}, opened)) std::abort();
        benchmark::DoNotOptimize(opened.data());
    }};
    bench::CompareRounds(state, ours, reference, int64_t(payload_size));
}

/** "vs_reference" is two key creations with their encodings and two ECDHs over a whole handshake: 0.8 or more. */
void V2TransportHandshake(benchmark::State& state)
{
    const EccContextHolder ecc;
    SelectChainParams(ChainType::CHAIN_REGTEST);
    const auto ours{[] {
        V2Transport initiator{0, true};
        V2Transport responder{1, false};
        Pump(initiator, responder);
        Pump(responder, initiator);
        Pump(initiator, responder);
        if (responder.QueryInfo().transport_type != TransportType::V2) std::abort();
    }};
    const auto reference{[] {
        std::array<std::byte, 32> ent_a, ent_b;
        GetRandBytes(ent_a);
        GetRandBytes(ent_b);
        const CKey a{MakeRandomKey()}, b{MakeRandomKey()};
        const EllSwiftKey ell_a{a.CreateEllSwift(ent_a)}, ell_b{b.CreateEllSwift(ent_b)};
        const ECDHSecret secret_a{a.DeriveBIP324Secret(ell_b, ell_a, true)};
        const ECDHSecret secret_b{b.DeriveBIP324Secret(ell_a, ell_b, false)};
        if (secret_a != secret_b) std::abort();
    }};
    bench::CompareRounds(state, ours, reference);
}

} // namespace

BENCHMARK(V2TransportEncodeDecode)->Arg(1'000'000)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(V2TransportHandshake)->Iterations(21)->Unit(benchmark::kMillisecond);
