// A light client as the peer manager sees one: an inbound peer that asked
// for no transaction relay, asks for filters and filtered blocks, and whose
// handshake is complete before the test's own messages start.
//
// Thread-safety: for one test thread, as the harness.
#ifndef QUENTA_TEST_UTIL_LIGHT_CLIENT_H
#define QUENTA_TEST_UTIL_LIGHT_CLIENT_H

#include <netaddress.h>
#include <streams.h>
#include <test/util/peer_manager.h>
#include <util/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

/** Makes the node offer `services` to the peers added from now on. */
inline void OfferServices(PeerManagerHarness& harness, NodeServiceFlags services)
{
    CConnman::Options options;
    options.local_services = services;
    options.msgproc = &harness.peerman();
    options.send_buffer_max = 100'000'000;
    options.recv_flood_size = 5'000'000;
    ConnmanTestAccess::ApplyOptions(harness.connman(), options);
}

/** Adds an inbound peer, completes its handshake and reads the node's side of it. */
inline PeerManagerHarness::TestPeer& ConnectLightClient(PeerManagerHarness& harness)
{
    auto& peer{harness.Add(ConnectionType::INBOUND)};
    harness.Deliver(peer, "version",
                    Payload(int32_t{70016}, uint64_t{NODE_NONE}, GetTimeSeconds(), uint64_t{0}, CNetAddr::V1(CService{}),
                            uint64_t{0}, CNetAddr::V1(CService{}), uint64_t(0x5eed + peer.id()), std::string{"/light:1/"},
                            int32_t{0}, /*relay=*/false));
    harness.Deliver(peer, "verack");
    harness.TurnAll(peer);
    harness.Sent(peer);
    return peer;
}

} // namespace test

#endif // QUENTA_TEST_UTIL_LIGHT_CLIENT_H
