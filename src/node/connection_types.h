// The type of a peer connection, fixed when the connection is created, and
// the type of transport it runs; their names (log lines, the peer listing)
// and the predicates other code tests on a connection type.
//
// Thread-safety: plain values and pure functions.
#ifndef QUENTA_NODE_CONNECTION_TYPES_H
#define QUENTA_NODE_CONNECTION_TYPES_H

#include <cstdint>
#include <string>

enum class ConnectionType : uint32_t {
    /** Initiated by the peer. */
    INBOUND = 0,
    /** The default automatic outbound connection: blocks, transactions and addresses. */
    OUTBOUND_FULL_RELAY = 1,
    /** Opened for -connect, -addnode or the add-node RPC. */
    MANUAL = 2,
    /** Short-lived automatic connection that tests whether an address is reachable. */
    FEELER = 3,
    /** Automatic outbound connection relaying blocks only (anchors are of this type). */
    BLOCK_RELAY_ONLY = 4,
    /** Short-lived automatic connection that only asks for addresses. */
    ADDR_FETCH = 5,
    /** Short-lived connection over Tor or I2P that hands one transaction to a peer. */
    PRIVATE_BROADCAST = 6,
};

enum class TransportType : uint8_t {
    /** An encrypted-capable transport whose handshake has not told v1 from v2 yet. */
    DETECTING = 0,
    V1 = 1,
    V2 = 2,
};

/** "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only", "addr-fetch", "private-broadcast". */
std::string ConnectionTypeName(ConnectionType type);
/** "detecting", "v1", "v2". */
std::string TransportTypeName(TransportType type);

constexpr bool IsInboundType(ConnectionType type) { return type == ConnectionType::INBOUND; }
bool IsFullOrBlockRelayOutbound(ConnectionType type);
bool IsFullOutboundOrManual(ConnectionType type);
/** Whether the peer must offer the services the node wants: automatic outbound types except feelers. */
bool ExpectsServiceBits(ConnectionType type);

#endif // QUENTA_NODE_CONNECTION_TYPES_H
