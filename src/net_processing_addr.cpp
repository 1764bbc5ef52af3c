// Address relay: receiving "addr"/"addrv2" behind a per-peer token bucket,
// forwarding fresh addresses to a few peers, answering "getaddr" and sending
// the queued addresses and our own address from the send cycle.
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <logging.h>
#include <net.h>
#include <net_local_addresses.h>
#include <net_payloads.h>
#include <netbase.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <utility>

namespace {

/** Share of the address manager a "getaddr" answer may reveal, in percent. */
constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
/** Tokens (addresses) a peer earns per second, and the cap refills stop at. */
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{MAX_ADDR_TO_SEND};
/** Addresses dated at or before this, or further ahead than the skew, are given a time 5 days ago. */
constexpr int64_t MIN_VALID_ADDR_TIME{100000000};
constexpr std::chrono::minutes MAX_ADDR_TIME_SKEW{10};
constexpr std::chrono::hours INVALID_ADDR_TIME_AGE{5 * 24};
/** Only addresses this fresh, from messages this small, are forwarded. */
constexpr std::chrono::minutes MAX_ADDR_RELAY_AGE{10};
constexpr size_t MAX_ADDRS_TO_RELAY{10};
/** Relay targets stay the same for an address for this long. */
constexpr uint64_t ADDR_RELAY_ROTATION_SECONDS{24 * 60 * 60};
constexpr uint64_t ADDR_RELAY_RANDOMIZER_ID{0x3cac0035b5866b90ULL};
/** Received addresses count as seen this much earlier than their time says. */
constexpr std::chrono::hours ADDR_TIME_PENALTY{2};
constexpr std::chrono::seconds AVG_ADDRESS_BROADCAST_INTERVAL{30};
constexpr std::chrono::hours AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24};
/** A send queue keeps this much storage after a send; a larger one is released. */
constexpr size_t MAX_ADDR_QUEUE_CAPACITY_KEPT{40};

/** Whether the peer can decode the address: any address in "addrv2", legacy-form ones in "addr". */
bool IsAddrCompatibleWithPeer(const Peer& peer, const CNetAddr& address)
{
    return peer.m_peer_wants_addrv2 || address.IsAddrV1Compatible();
}

/** Networks whose addresses are passed on even when we cannot reach them ourselves. */
bool IsRelayable(const CNetAddr& address)
{
    return address.IsIPv4() || address.IsIPv6() || address.IsOnion() || address.IsI2P() || address.IsCJDNS();
}

} // namespace

void PeerManagerImpl::ProcessAddrMessage(const std::string& type, CNode& node, Peer& peer, DataStream& payload,
                                         const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addresses;
    if (type == NetMsgType::ADDRV2) {
        payload >> CAddress::V2_NETWORK(addresses);
    } else {
        payload >> CAddress::V1_NETWORK(addresses);
    }
    ProcessAddrs(type, node, peer, std::move(addresses), interrupt);
}

void PeerManagerImpl::ProcessAddrs(const std::string& type, CNode& node, Peer& peer, std::vector<CAddress>&& addresses,
                                   const std::atomic<bool>& interrupt)
{
    if (node.m_connection_type == ConnectionType::FEELER || node.m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) {
        LogDebug(BCLog::NET, "ignoring %s message from %s peer=%d\n", type, ConnectionTypeName(node.m_connection_type),
                 node.GetId());
        return;
    }
    EnableAddressRelay(peer);

    if (addresses.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, strprintf("%s message size = %u", type, addresses.size()));
        return;
    }

    const NodeClock::time_point now{NodeClockNow()};
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        // A clock moved backwards earns nothing rather than costing tokens.
        const double elapsed{std::max(std::chrono::duration<double>(now - peer.m_addr_tokens_updated).count(), 0.0)};
        peer.m_addr_tokens = std::min(peer.m_addr_tokens + elapsed * MAX_ADDR_RATE_PER_SECOND, MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_tokens_updated = now;
    const bool rate_limit_exempt{node.HasPermission(NetPermissionFlags::Addr)};

    std::shuffle(addresses.begin(), addresses.end(), m_random);
    const NodeClock::time_point recent{now - MAX_ADDR_RELAY_AGE};
    const NodeSeconds fallback_time{std::chrono::time_point_cast<std::chrono::seconds>(now - INVALID_ADDR_TIME_AGE)};
    const NodeSeconds latest_valid_time{std::chrono::time_point_cast<std::chrono::seconds>(now + MAX_ADDR_TIME_SKEW)};
    const bool may_relay{!peer.m_sent_getaddr && addresses.size() <= MAX_ADDRS_TO_RELAY};

    std::vector<CAddress> accepted;
    uint64_t processed{0};
    uint64_t rate_limited{0};
    for (CAddress& address : addresses) {
        // Nothing of a message cut short reaches the address manager.
        if (interrupt) return;

        if (peer.m_addr_tokens >= 1.0) {
            peer.m_addr_tokens -= 1.0;
        } else if (!rate_limit_exempt) {
            ++rate_limited;
            continue;
        }
        if (!(address.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        if (address.nTime.time_since_epoch().count() <= MIN_VALID_ADDR_TIME || address.nTime > latest_valid_time) {
            address.nTime = fallback_time;
        }
        Assert(peer.m_addr_known)->insert(address.GetKey());
        if (m_bans && (m_bans->IsAddressDiscouraged(address) || m_bans->IsBanned(address))) continue;

        ++processed;
        const bool reachable{g_reachable_networks.Contains(address)};
        if (may_relay && address.nTime > recent && address.IsRoutable()) {
            RelayAddressToPeers(node.GetId(), address, reachable);
        }
        if (reachable) accepted.push_back(address);
    }
    peer.m_addr_processed_count += processed;
    peer.m_addr_rate_limited_count += rate_limited;
    LogDebug(BCLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n", addresses.size(),
             processed, rate_limited, node.GetId());

    m_addresses.Add(accepted, node.m_address, ADDR_TIME_PENALTY);
    if (addresses.size() < MAX_ADDR_TO_SEND) peer.m_sent_getaddr = false;
    if (node.m_connection_type == ConnectionType::ADDR_FETCH && addresses.size() > 1) {
        LogDebug(BCLog::NET, "addrfetch connection completed, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
    }
}

void PeerManagerImpl::RelayAddressToPeers(NodeId source, const CAddress& address, bool reachable)
{
    if (!reachable && !IsRelayable(address)) return;

    const uint64_t hash{address.SaltedHash(0, 0)};
    // Adding the hash before dividing spreads the moments the targets change across addresses.
    const uint64_t slot{(uint64_t(GetTimeSeconds()) + hash) / ADDR_RELAY_ROTATION_SECONDS};
    const CSipHasher hasher{m_conn_manager.DeterministicRandomizer(ADDR_RELAY_RANDOMIZER_ID).Write(hash).Write(slot)};
    const size_t fan_out{reachable ? 2u : 1u + (CSipHasher{hasher}.Finalize() & 1)};

    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    LOCK(m_peers_mutex);
    for (const auto& [id, peer] : m_peers) {
        if (!peer->m_addr_relay_on || id == source || !IsAddrCompatibleWithPeer(*peer, address)) continue;
        const uint64_t key{CSipHasher{hasher}.Write(uint64_t(id)).Finalize()};
        if (key > best[0].first) {
            if (fan_out == 2) best[1] = best[0];
            best[0] = {key, peer.get()};
        } else if (fan_out == 2 && key > best[1].first) {
            best[1] = {key, peer.get()};
        }
    }
    for (size_t i{0}; i < fan_out && best[i].first != 0; ++i) QueueAddressForPeer(*best[i].second, address);
}

void PeerManagerImpl::QueueAddressForPeer(Peer& peer, const CAddress& address)
{
    Assert(peer.m_addr_known);
    if (!address.IsValid() || peer.m_addr_known->contains(address.GetKey()) || !IsAddrCompatibleWithPeer(peer, address)) {
        return;
    }
    if (peer.m_addr_send_queue.size() < MAX_ADDR_TO_SEND) {
        peer.m_addr_send_queue.push_back(address);
    } else {
        peer.m_addr_send_queue[m_random.NextBelow(peer.m_addr_send_queue.size())] = address;
    }
}

void PeerManagerImpl::ProcessGetAddr(CNode& node, Peer& peer)
{
    // Answering outbound peers would let them learn which addresses we hold for their fingerprinting.
    if (!node.IsInboundConn()) {
        LogDebug(BCLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n", ConnectionTypeName(node.m_connection_type),
                 node.GetId());
        return;
    }
    EnableAddressRelay(peer);
    if (peer.m_answered_getaddr) {
        LogDebug(BCLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", node.GetId());
        return;
    }
    peer.m_answered_getaddr = true;
    peer.m_addr_send_queue.clear();
    const std::vector<CAddress> addresses{
        node.HasPermission(NetPermissionFlags::Addr)
            ? m_conn_manager.GetAddresses(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, /*network=*/std::nullopt)
            : m_conn_manager.GetAddresses(node, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND)};
    for (const CAddress& address : addresses) QueueAddressForPeer(peer, address);
}

void PeerManagerImpl::SendQueuedAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_on) return;
    LOCK(peer.m_addr_send_mutex);

    if (g_listen && !m_chain_manager.IsInitialBlockDownload() && peer.m_self_announce_next < now) {
        const bool first{peer.m_self_announce_next == std::chrono::microseconds{0}};
        // Forgetting what the peer knows lets our own address go out again.
        if (!first) peer.m_addr_known->reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            const CAddress self{*local, peer.m_local_services,
                                NodeSeconds{std::chrono::duration_cast<std::chrono::seconds>(now)}};
            if (!first) {
                QueueAddressForPeer(peer, self);
            } else if (IsAddrCompatibleWithPeer(peer, self)) {
                const std::vector<CAddress> single{self};
                if (peer.m_peer_wants_addrv2) {
                    MakeAndPushMessage(node, NetMsgType::ADDRV2, CAddress::V2_NETWORK(single));
                } else {
                    MakeAndPushMessage(node, NetMsgType::ADDR, CAddress::V1_NETWORK(single));
                }
            }
        }
        peer.m_self_announce_next = now + m_random.ExpDelay(std::chrono::microseconds{AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL});
    }

    if (now <= peer.m_addr_next_send) return;
    peer.m_addr_next_send = now + m_random.ExpDelay(std::chrono::microseconds{AVG_ADDRESS_BROADCAST_INTERVAL});

    std::vector<CAddress>& queue{peer.m_addr_send_queue};
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    std::erase_if(queue, [&](const CAddress& address) {
        const std::vector<uint8_t> key{address.GetKey()};
        if (peer.m_addr_known->contains(key)) return true;
        peer.m_addr_known->insert(key);
        return false;
    });
    if (queue.empty()) return;
    if (peer.m_peer_wants_addrv2) {
        MakeAndPushMessage(node, NetMsgType::ADDRV2, CAddress::V2_NETWORK(queue));
    } else {
        MakeAndPushMessage(node, NetMsgType::ADDR, CAddress::V1_NETWORK(queue));
    }
    queue.clear();
    if (queue.capacity() > MAX_ADDR_QUEUE_CAPACITY_KEPT) queue.shrink_to_fit();
}
