// The node's own addresses: a process-wide table of the endpoints at which it
// believes other nodes can reach it, each with a score saying how much it is
// trusted, and the choice of the endpoint to advertise to a given peer.
//
// Start-up, the listener, port mapping and the onion and I2P services add
// entries; peers that report an entry as the address they see raise its score.
// Only `g_discover` lets addresses learned by the node itself (below the
// manual score) in, and privacy-network addresses are offered only to peers
// of the same network.
//
// Thread-safety: `g_local_addresses_mutex` is a leaf lock held only for short
// work on the table; every function may be called from any thread.
// `g_listen` and `g_discover` are written by start-up before the network
// threads run.
#ifndef QUENTA_NET_LOCAL_ADDRESSES_H
#define QUENTA_NET_LOCAL_ADDRESSES_H

#include <netaddress.h>
#include <sync.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

class CNode;

/** How much an own address is trusted, by where it came from. Repetition raises it further. */
enum LocalAddressScore : int {
    /** An address of one of the machine's network interfaces. */
    SCORE_INTERFACE = 1,
    /** A routable address the listener bound. */
    SCORE_BIND = 2,
    /** The external endpoint a port-mapping gateway granted. */
    SCORE_MAPPED = 3,
    /** Given by the operator (-externalip), or the node's own onion or I2P service. */
    SCORE_MANUAL = 4,
};

struct LocalAddressInfo {
    int32_t score{0};
    /** The port advertised with the address. */
    uint16_t port{0};

    friend bool operator==(const LocalAddressInfo&, const LocalAddressInfo&) = default;
};

/** Whether the node accepts inbound connections (-listen). */
extern std::atomic_bool g_listen;
/** Whether the node may learn its own addresses (-discover). */
extern std::atomic_bool g_discover;

extern GlobalMutex g_local_addresses_mutex;
/** Keyed by address alone: one port per address. */
extern std::map<CNetAddr, LocalAddressInfo> g_local_addresses GUARDED_BY(g_local_addresses_mutex);

/**
 * Adds the endpoint, or raises an existing entry given a score at least its
 * own (to that score plus one, with the new port). False for an unroutable
 * address, for a score below SCORE_MANUAL without `g_discover`, and for an
 * unreachable network unless `even_if_unreachable`; true otherwise, also when
 * an existing entry kept its higher score.
 */
bool AddLocal(const CService& endpoint, int score, bool even_if_unreachable = false);
/** AddLocal with the address and GetListenPort. */
bool AddLocal(const CNetAddr& address, int score, bool even_if_unreachable = false);
/** Removes the entry of the endpoint's address, whatever its port. */
void RemoveLocal(const CService& endpoint);
/** A peer saw us at this address: adds 1 to its score (up to the int maximum); false without an entry. */
bool BumpLocalScore(const CService& endpoint);
bool IsLocalAddress(const CNetAddr& address);
std::map<CNetAddr, LocalAddressInfo> LocalAddressesSnapshot();

/** Adds the machine's interface addresses with SCORE_INTERFACE when `g_discover` is on. */
void Discover();

/**
 * The port to advertise: the first "-bind" endpoint with a port, else the
 * first "-whitebind" endpoint without noban, else "-port" or the chain's
 * default.
 */
uint16_t GetListenPort();

/**
 * The own endpoint the peer can reach best (by reachability from its
 * address, then score); the unset address with GetListenPort when there is
 * none or the node does not listen.
 */
CService SelectLocalAddress(const CNode& peer);

/**
 * The endpoint to advertise to the peer, if routable: SelectLocalAddress, or
 * now and then the address the peer says it sees (with our own port on
 * connections we opened, which cannot show it).
 */
std::optional<CService> GetLocalAddrForPeer(CNode& peer);

#endif // QUENTA_NET_LOCAL_ADDRESSES_H
